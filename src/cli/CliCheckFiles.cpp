// The local files of the check: the client certificate and its key, read
// as the transports read them, for what a transfer cannot show (their dates,
// whether they belong together).
#include <openssl/pem.h>

#include <ctime>

#include "CliCheckSupport.h"

namespace sorvik::cli {

using namespace checkstep;

namespace {

// Seven hundred and twenty hours. A certificate with less than this left still passes its step,
// but as a warning; exactly 720 hours left gives none.
constexpr auto kExpiryWarning = std::chrono::hours(24 * 30);

// Empty when there is no readable date, so that the caller fails the step instead of comparing
// with a wrong one. Null is tested first because ASN1_TIME_to_tm takes it for the current time.
std::optional<TClock::time_point> TimeOf(const ASN1_TIME* aTime)
{
    std::tm tm{};
    if (!aTime || ASN1_TIME_to_tm(aTime, &tm) != 1)
        return std::nullopt;
    // The broken-down time is UTC. mktime would read it as local time and shift both ends of the
    // validity by the machine's offset.
    return TClock::from_time_t(timegm(&tm));
}

}  // namespace

// Has to run before ClientKey, which compares the key with the certificate this step leaves in
// FState. The caller supplies the time, so both ends of the validity are held against the same
// moment.
TCheckResult TGatewayCheck::ClientCertificate(TClock::time_point aNow)
{
    const TCheckStep step = TCheckStep::ClientCertificate;
    if (!UsesTls())
        return Skipped(step, "PULL_SSL_METHOD is 0: no TLS");
    if (FSettings.CertFile.empty())
        return Skipped(step, "PULL_SSL_CRT is not set: none is offered");
    return RunStep(step, [&](TCheckResult& aResult) {
        const std::string name = "PULL_SSL_CRT=" + FSettings.CertFile;
        const std::string pem = ReadLocalFile(FSettings.CertFile, "PULL_SSL_CRT", kMaxPemFileSize);
        // The BIO reads straight out of pem without a copy, so pem must live as long as it does.
        TBioPtr bio = MemoryBio(pem);
        TX509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
        if (!certificate)
            throw ECheckFailed(name + " holds no certificate in PEM (" + OpenSslError() + ")");

        const std::string subject = "\"" + NameText(X509_get_subject_name(certificate.get())) + "\"";
        const ASN1_TIME* notBefore = X509_get0_notBefore(certificate.get());
        const ASN1_TIME* notAfter = X509_get0_notAfter(certificate.get());
        const auto from = TimeOf(notBefore);
        const auto until = TimeOf(notAfter);
        // Handed over before the checks below can throw: an expired certificate fails this step,
        // yet ClientKey can still tell whether the key belongs to it. The two date pointers stay
        // good, since only the ownership moves, not the X509 object they point into.
        FState->Certificate = std::move(certificate);
        if (!from || !until)
            throw ECheckFailed(name + ": its validity dates cannot be read");
        if (aNow < *from)
            throw ECheckFailed(subject + " is valid only from " + TimeText(notBefore) +
                               ": wait, or check this machine's clock");
        if (aNow > *until)
            throw ECheckFailed(subject + " expired on " + TimeText(notAfter) +
                               ": ask the gateway's operator for a new certificate");
        aResult.Detail = subject + ", valid until " + TimeText(notAfter);
        if (*until - aNow < kExpiryWarning) {
            // Whole days, rounded down: 719 hours left show as 29 days, and anything under 24
            // hours as 0.
            const auto days = std::chrono::duration_cast<std::chrono::hours>(*until - aNow).count() / 24;
            aResult.State = TCheckState::Warning;
            aResult.Detail += " (" + std::to_string(days) + " days left): ask for a new one in time";
        }
    });
}

TCheckResult TGatewayCheck::ClientKey()
{
    const TCheckStep step = TCheckStep::ClientKey;
    if (!UsesTls())
        return Skipped(step, "PULL_SSL_METHOD is 0: no TLS");
    if (FSettings.CertFile.empty())
        return Skipped(step, "PULL_SSL_CRT is not set");
    if (!FState->Certificate)
        return Skipped(step, "needs a readable client certificate");
    return RunStep(step, [&](TCheckResult& aResult) {
        // Without PULL_SSL_KEY the transports take the key from the certificate's file.
        const bool own = !FSettings.KeyFile.empty();
        const char* param = own ? "PULL_SSL_KEY" : "PULL_SSL_CRT";
        const std::string& file = own ? FSettings.KeyFile : FSettings.CertFile;
        const std::string name = std::string(param) + "=" + file;
        const std::string pem = ReadLocalFile(file, param, kMaxPemFileSize);
        TBioPtr bio = MemoryBio(pem);
        // Blocks of other kinds are skipped, so a file holding the certificate and then its key
        // works. An encrypted key gets an empty passphrase and ends as null here.
        TKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
        if (!key)
            throw ECheckFailed(name + " holds no private key in PEM that opens without a passphrase (" +
                               OpenSslError() + ")" + (own ? "" : ": set PULL_SSL_KEY to the key's file"));
        // Compares the public key in the certificate with that of the key; dates and issuer play
        // no part.
        if (X509_check_private_key(FState->Certificate.get(), key.get()) != 1)
            throw ECheckFailed(name + " does not belong to the certificate PULL_SSL_CRT=" + FSettings.CertFile +
                               ": name the key made together with that certificate");
        const char* type = EVP_PKEY_get0_type_name(key.get());
        aResult.Detail = std::string(type ? type : "a") + " key of " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                         " bits, matches the certificate";
    });
}
}  // namespace sorvik::cli

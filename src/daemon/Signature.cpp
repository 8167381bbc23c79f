#include "daemon/Signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "daemon/DaemonSettings.h"

namespace sorvik::daemon {

namespace {

std::string Hex(const unsigned char* aData, unsigned aSize)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(aSize * 2);
    for (unsigned i = 0; i < aSize; ++i) {
        text += kDigits[aData[i] >> 4];
        text += kDigits[aData[i] & 15];
    }
    return text;
}

}  // namespace

std::string SignPost(const std::string& aSecret, const std::string& aTimestamp, const std::string& aBody)
{
    const std::string signed_ = aTimestamp + "." + aBody;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!HMAC(EVP_sha256(), aSecret.data(), static_cast<int>(aSecret.size()),
              reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), digest, &size))
        throw EDaemonSettingsError("HMAC-SHA256 is not available from the TLS library");
    return Hex(digest, size);
}

std::string Sha256Hex(const std::string& aData)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!EVP_Digest(aData.data(), aData.size(), digest, &size, EVP_sha256(), nullptr))
        throw EDaemonSettingsError("SHA-256 is not available from the TLS library");
    return Hex(digest, size);
}

}  // namespace sorvik::daemon

/*
 * Turns what OpenSSL, the file system and the transport's probe report into the texts and results
 * that the steps show. A PEM file goes through ReadLocalFile, then MemoryBio, then OpenSSL's
 * reader, and OpenSslError words a failure of that reader. ReadLocalFile and MemoryBio throw
 * ECheckFailed, so they belong inside a body run by RunStep, which makes a failed result of it.
 * The shared state is the thread's OpenSSL error queue: OpenSslError empties it, so a second call
 * for the same failure finds only the fallback.
 */
#include "CliCheckSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "client/CertificateText.h"

namespace sorvik::cli::checkstep {

std::string OpenSslError(const char* aFallback)
{
    const unsigned long first = ERR_get_error();
    // Drains the rest, or a later failure would be reported with an error left over from this one.
    while (ERR_get_error() != 0) {
    }
    if (first == 0)
        return aFallback;
    if (const char* reason = ERR_reason_error_string(first))
        return reason;
    char text[256];
    ERR_error_string_n(first, text, sizeof text);
    return text;
}

std::string Printable(std::string_view aText)
{
    return CertificatePrintable(aText);
}

std::string NameText(const X509_NAME* aName)
{
    if (!aName)
        return "(none)";
    const std::string text = CertificateNameText(aName);
    return text.empty() ? "(empty)" : text;
}

std::string TimeText(const ASN1_TIME* aTime)
{
    std::tm tm{};
    if (!aTime || ASN1_TIME_to_tm(aTime, &tm) != 1)
        return "(unreadable date)";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

int NoPassphrase(char*, int, int, void*)
{
    return 0;
}

bool IsIpAddress(const std::string& aHost)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, aHost.c_str(), address) == 1 || inet_pton(AF_INET6, aHost.c_str(), address) == 1;
}

std::string ReadLocalFile(const std::string& aFile, const char* aParam, std::size_t aMaxSize)
{
    const std::string name = std::string(aParam) + "=" + aFile;
    struct stat info {};
    if (::stat(aFile.c_str(), &info) != 0)
        throw ECheckFailed(name + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw ECheckFailed(name + ": not a regular file");
    if (static_cast<std::size_t>(info.st_size) > aMaxSize)
        throw ECheckFailed(name + ": larger than " + std::to_string(aMaxSize / 1024) + " KiB");
    std::ifstream in(aFile, std::ios::binary);
    if (!in)
        throw ECheckFailed(name + ": " + std::strerror(errno));
    std::string text;
    char buffer[64 * 1024];
    // The last, short read sets the fail bit but still delivers bytes, hence the gcount test. A
    // file of 100 KiB comes as 65536 bytes, then 36864, then nothing.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // It may have grown since stat.
        if (text.size() > aMaxSize)
            throw ECheckFailed(name + ": larger than " + std::to_string(aMaxSize / 1024) + " KiB");
    }
    if (in.bad())
        throw ECheckFailed(name + ": cannot be read");
    return text;
}

// The BIO points into aText, which must outlive it; never pass a temporary.
TBioPtr MemoryBio(const std::string& aText)
{
    TBioPtr bio(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size())));
    if (!bio)
        throw ECheckFailed("out of memory: " + OpenSslError());
    return bio;
}
std::vector<std::string> InfoLines(const TTransportProbe& aProbe)
{
    std::vector<std::string> lines;
    for (const std::string& line : aProbe.Info)
        lines.push_back("* " + Printable(line));
    return lines;
}

std::string Milliseconds(std::chrono::microseconds aTime)
{
    // Cut, not rounded: 1999 microseconds give "1 ms", 999 give "0 ms".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(aTime).count()) + " ms";
}

TCheckResult Skipped(TCheckStep aStep, std::string aWhy)
{
    return {aStep, TCheckState::Skipped, std::move(aWhy), {}};
}

}  // namespace sorvik::cli::checkstep

/*
 * Renders certificate names as printable ASCII: OpenSSL prints the name into a memory BIO, and
 * CertificatePrintable then replaces what is left outside that range.
 */
#include "client/CertificateText.h"

#include <memory>

namespace sorvik {

std::string CertificatePrintable(std::string_view aText)
{
    std::string result;
    for (char c : aText)
        result += (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F) ? '?' : c;
    return result;
}

std::string CertificateNameText(const X509_NAME* aName)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!aName || !bio)
        return {};
    // RFC 2253 escapes control characters and bytes above ASCII.
    X509_NAME_print_ex(bio.get(), aName, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's buffer, so the text is copied before bio is freed.
    return size > 0 ? CertificatePrintable(std::string_view(data, static_cast<std::size_t>(size))) : std::string();
}

}  // namespace sorvik

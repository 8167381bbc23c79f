// What a certificate says, as text fit for a log line or a terminal: its
// texts may hold anything, so every byte outside printable ASCII is shown
// as '?'. Shared by the transport's peer check and the command line's check.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace sorvik {

std::string CertificatePrintable(std::string_view aText);
// A name in RFC 2253 form; empty for none.
std::string CertificateNameText(const X509_NAME* aName);

}  // namespace sorvik

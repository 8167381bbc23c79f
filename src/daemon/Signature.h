// The signature of a post, so that its receiver can tell it came from this
// service and was not replayed long after: HMAC-SHA256 with the shared
// secret over the time stamp, a dot and the body, in lower-case hex. The
// receiver recomputes it from the two headers and the body as received:
//   { printf '%s.' "$TIMESTAMP"; cat body; } | openssl dgst -sha256 -hmac "$SECRET" -r
#pragma once

#include <string>

namespace sorvik::daemon {

inline constexpr const char* PostTimestampHeader = "X-Sorvik-Timestamp";  // seconds since 1970, UTC
inline constexpr const char* PostSignatureHeader = "X-Sorvik-Signature";  // "sha256=" and the hex digest
inline constexpr const char* PostEventHeader = "X-Sorvik-Event";          // the event id, as in the body

std::string SignPost(const std::string& aSecret, const std::string& aTimestamp, const std::string& aBody);

// SHA-256 of aData in lower-case hex.
std::string Sha256Hex(const std::string& aData);

}  // namespace sorvik::daemon

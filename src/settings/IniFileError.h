// The error of the settings file and its texts.
#pragma once

#include "connect/Exceptions.h"

namespace sorvik {

// Anything the settings file cannot do: a file the system refuses to read or
// to write (the message names the file), or a name or value that would not
// survive as one line of the file.
class EIniFileError : public Exception {
public:
    using Exception::Exception;
};

// Texts of EIniFileError, filled by FormatText.
inline constexpr const char* SIniReadError = "Cannot read the settings file \"%s\": %s";
inline constexpr const char* SIniWriteError = "Cannot write the settings file \"%s\": %s";
// The reason given for what is no settings file (a device, a pipe).
inline constexpr const char* SIniNotRegular = "not a regular file";
inline constexpr const char* SIniBadSection = "Invalid section name \"%s\" in the settings file \"%s\"";
inline constexpr const char* SIniBadKey = "Invalid key name \"%s\" in the settings file \"%s\"";
inline constexpr const char* SIniBadValue =
    "The value of \"%s\" holds a line break; the settings file \"%s\" takes one line per value";

}  // namespace sorvik

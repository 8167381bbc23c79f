// The destination numbers of one send or simple-send: those of --to, then
// those of each --to-file, read when the run starts. A file is outside data:
// anything odd in it is a usage error naming the file and the line, raised
// before anything is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::cli {

struct TCliArgs;

// Largest number file read.
inline constexpr std::size_t MaxRecipientFileSize = 16 * 1024 * 1024;

// The numbers in a file's text: one a line, blanks (space, tab, CR, VT, FF)
// at both ends cut, so CR LF line ends too; blank lines and lines whose first
// non-blank character is '#' skipped. Every other line is a number by the
// rule of service/SmsInput.h, else an error at the first such line. aFile
// names the file in the errors. Throws ECliUsage.
std::vector<std::string> ParseRecipientLines(std::string_view aText, const std::string& aFile);

// A regular file of at most MaxRecipientFileSize bytes holding at least one
// number; throws ECliUsage naming it otherwise.
std::vector<std::string> ReadRecipientFile(const std::string& aFile);

// Every number of the command line, in order.
std::vector<std::string> Recipients(const TCliArgs& aArgs);

}  // namespace sorvik::cli

#include "CliRecipients.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "CliArgs.h"
#include "service/SmsInput.h"

namespace sorvik::cli {

namespace {

// Blanks only: any other control character, at an end too, is refused
// rather than cut, so that what is left is what the file meant.
bool IsBlank(char aChar)
{
    return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\v' || aChar == '\f';
}

std::string Where(const std::string& aFile, std::size_t aLine)
{
    return "--to-file " + aFile + ": line " + std::to_string(aLine);
}

}  // namespace

std::vector<std::string> ParseRecipientLines(std::string_view aText, const std::string& aFile)
{
    // Editors on some systems begin a UTF-8 file with a byte-order mark; it
    // is no part of the first number.
    if (aText.substr(0, 3) == "\xEF\xBB\xBF")
        aText.remove_prefix(3);
    std::vector<std::string> numbers;
    std::size_t lineNumber = 0;
    std::size_t begin = 0;
    while (begin < aText.size()) {
        std::size_t end = aText.find('\n', begin);
        if (end == std::string_view::npos)
            end = aText.size();
        ++lineNumber;
        std::string_view line = aText.substr(begin, end - begin);
        begin = end + 1;
        while (!line.empty() && IsBlank(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && IsBlank(line.back()))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // The rule every entry uses; its reason shows no more of the line
        // than one printable character, as the file may hold anything,
        // terminal escapes included.
        if (const std::string fault = SmsNumberFault(line); !fault.empty())
            throw ECliUsage(Where(aFile, lineNumber) + ": " + fault);
        numbers.emplace_back(line);
    }
    return numbers;
}

std::vector<std::string> ReadRecipientFile(const std::string& aFile)
{
    const std::string name = "--to-file " + aFile;
    // Checked before it is opened: a FIFO or a device would block or never end.
    struct stat info {};
    if (::stat(aFile.c_str(), &info) != 0)
        throw ECliUsage(name + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw ECliUsage(name + ": not a regular file");
    if (static_cast<std::size_t>(info.st_size) > MaxRecipientFileSize)
        throw ECliUsage(name + ": larger than " + std::to_string(MaxRecipientFileSize / (1024 * 1024)) + " MiB");
    std::ifstream in(aFile, std::ios::binary);
    if (!in)
        throw ECliUsage(name + ": " + std::strerror(errno));
    // Read up to the limit whatever stat said: the file may have grown since.
    std::string text;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > MaxRecipientFileSize)
            throw ECliUsage(name + ": larger than " + std::to_string(MaxRecipientFileSize / (1024 * 1024)) + " MiB");
    }
    if (in.bad())
        throw ECliUsage(name + ": cannot be read");
    std::vector<std::string> numbers = ParseRecipientLines(text, aFile);
    if (numbers.empty())
        throw ECliUsage(name + ": no number in it");
    return numbers;
}

std::vector<std::string> Recipients(const TCliArgs& aArgs)
{
    std::vector<std::string> numbers = aArgs.To;
    for (const std::string& file : aArgs.ToFiles) {
        std::vector<std::string> more = ReadRecipientFile(file);
        numbers.insert(numbers.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return numbers;
}

}  // namespace sorvik::cli

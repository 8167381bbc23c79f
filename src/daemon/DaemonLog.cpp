/*
 * Writes the service's log entries to standard error and the general log file, and the client's
 * traffic to the HTTP log file. Log and LogUnlessBusy share Write, which prepares the text first
 * and takes FLock only for the output; SetFiles and Reopen exchange the files under the same lock.
 * TDaemonClientLogger feeds the client's texts in: FormatLog notes the channel and WriteLog picks
 * the destination by it, so the two must run as a pair for each text.
 */
#include "daemon/DaemonLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include "client/VelmoraWSClient.h"
#include "client/VelmoraWSPush.h"
#include "connect/ConnectHelpers.h"
#include "connect/Exceptions.h"
#include "connect/FileLogger.h"
#include "connect/TextHelpers.h"

namespace sorvik::daemon {

namespace {

bool NoFile(const std::string& aName)
{
    return aName.empty() || SameText(aName, NullDeviceName);
}

// Null means that no file is wanted or that opening failed; only aError tells which. It keeps the
// first failure when both files fail.
std::FILE* OpenAppend(const std::string& aName, std::string& aError)
{
    if (NoFile(aName))
        return nullptr;
    // Owner-only when made here, as the loggers' files (TFileStream).
    const int fd = ::open(aName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    // Saved at once, since close may change errno before the message is made.
    const int err = errno;
    if (!file && fd >= 0)
        ::close(fd);
    if (!file && aError.empty())
        aError = "cannot open the log file \"" + aName + "\": " + std::strerror(err);
    return file;
}

// A line as it may stand in a log: printable, whatever a message held.
std::string Printable(const std::string& aLine)
{
    std::string out;
    out.reserve(aLine.size());
    static constexpr char digits[] = "0123456789abcdef";
    // Unsigned, so that the shift gives a valid index. Byte 0x1b becomes "\x1b": 1 from the high
    // half, 11, the digit b, from the low one. Bytes from 0x80 up pass unchanged, which keeps
    // UTF-8 text whole.
    for (unsigned char c : aLine) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// The push listener tells who may push on its error channel, where the
// client's other front ends file it; the service says it itself, at its
// informational priority, so the listener's copy (its time stamp, a
// blank, the text) is left out.
bool IsExposureLine(const std::string& aText)
{
    // A fresh stamp is made only for its length, which relies on stamps being equally long.
    const std::size_t at = FormatLogStamp(std::chrono::system_clock::now()).size() + 1;
    for (const char* format : {SPushServesEveryone, SPushServesLoopback, SPushServesList}) {
        // Only the text before the first placeholder is compared, as what follows varies.
        const std::size_t fixed = std::strcspn(format, "%");
        if (aText.size() > at && aText.compare(at, fixed, format, fixed) == 0)
            return true;
    }
    return false;
}

}  // namespace

TDaemonLog::~TDaemonLog()
{
    if (FGeneral)
        std::fclose(FGeneral);
    if (FHttp)
        std::fclose(FHttp);
}

void TDaemonLog::OpenFiles(std::string& aError)
{
    // The pointer is cleared along with the close, so a file that does not open again is not
    // closed twice.
    if (FGeneral)
        std::fclose(std::exchange(FGeneral, nullptr));
    if (FHttp)
        std::fclose(std::exchange(FHttp, nullptr));
    FGeneral = OpenAppend(FGeneralName, aError);
    FHttp = OpenAppend(FHttpName, aError);
}

void TDaemonLog::SetFiles(const std::string& aGeneral, const std::string& aHttp)
{
    std::string error;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FGeneralName = aGeneral;
        FHttpName = aHttp;
        OpenFiles(error);
    }
    if (!error.empty())
        throw Exception(error);
}

void TDaemonLog::Reopen()
{
    std::string error;
    {
        std::lock_guard<std::mutex> lock(FLock);
        OpenFiles(error);
        ++FReopens;
    }
    // Logged after the block above has let go of FLock: Log takes the same lock, which is not
    // recursive, and would wait for itself.
    if (!error.empty())
        Log(prError, error);
    else
        Log(prInfo, "Log files opened again");
}

std::uint64_t TDaemonLog::Reopens() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FReopens;
}

void TDaemonLog::Log(TPriority aPriority, const std::string& aText)
{
    Write(aPriority, aText, true);
}

bool TDaemonLog::LogUnlessBusy(TPriority aPriority, const std::string& aText)
{
    return Write(aPriority, aText, false);
}

bool TDaemonLog::Write(TPriority aPriority, const std::string& aText, bool aWait)
{
    std::string entry;
    const std::string prefix = "<" + std::to_string(static_cast<int>(aPriority)) + ">";
    std::size_t start = 0;
    // With "<=" an empty text still gives one line holding just the prefix. Later empty lines are
    // dropped: "a\n\nb" gives two lines, and a final line break adds none.
    while (start <= aText.size()) {
        std::size_t end = aText.find('\n', start);
        if (end == std::string::npos)
            end = aText.size();
        std::string line = aText.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() || start == 0)
            entry += prefix + Printable(line) + "\n";
        start = end + 1;
    }
    const std::string stamp = FormatLogStamp(std::chrono::system_clock::now());
    std::unique_lock<std::mutex> lock(FLock, std::defer_lock);
    if (aWait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    std::cerr << entry << std::flush;
    if (FGeneral) {
        // The file has no priorities but a time: journald adds its own.
        std::size_t pos = 0;
        // Each line in entry ends in a line break and Printable left no others, so the search
        // finds one every time.
        while (pos < entry.size()) {
            const std::size_t nl = entry.find('\n', pos);
            std::fprintf(FGeneral, "%s %s\n", stamp.c_str(), entry.substr(pos, nl - pos).c_str());
            pos = nl + 1;
        }
        std::fflush(FGeneral);
    }
    return true;
}

void TDaemonLog::Http(const std::string& aText)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FHttp) {
        std::fwrite(aText.data(), 1, aText.size(), FHttp);
        // A missing line break is added, so that the next text begins on its own line.
        if (aText.empty() || aText.back() != '\n')
            std::fputc('\n', FHttp);
        std::fflush(FHttp);
    }
}

// The text is passed on without a time stamp, since Write puts its own in the file.
void TDaemonClientLogger::FormatLog(const std::string&, std::uint8_t aChannel, std::string aText, std::string& aResult)
{
    FChannel = aChannel;
    aResult = std::move(aText);
}

void TDaemonClientLogger::WriteLog(const std::string& aText)
{
    switch (FChannel) {
    case chError:
        if (!IsExposureLine(aText))
            FLog.Log(prError, aText);
        break;
    case chStatistics: FLog.Log(prInfo, aText); break;
    default:
        // Errors and statistics are matched before this test. Of the other channels, those with
        // this bit go to the HTTP file and the rest become debug lines.
        if (FChannel & 0x08)
            FLog.Http(aText);
        else
            FLog.Log(prDebug, aText);
    }
}

}  // namespace sorvik::daemon

#include "connect/FileLogger.h"

#include <cctype>
#include <cstdio>

#include <unistd.h>

#include "connect/Exceptions.h"
#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

[[noreturn]] void RaiseInvalidPattern(const std::string& aPattern)
{
    throw EConvertError("Format '" + aPattern + "' invalid or incompatible with argument");
}

// Formats aPattern with aValue as its single integer argument. Only "%%" and
// one integer conversion ([flags][width][.precision] then d, i, u, x or X)
// are accepted, so the pattern itself never reaches printf. aUsed tells
// whether the pattern held that conversion.
std::string FormatWithInteger(const std::string& aPattern, int aValue, bool& aUsed)
{
    std::string result;
    bool used = false;
    const std::size_t n = aPattern.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = aPattern[i];
        if (c != '%') {
            result.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < n && aPattern[i + 1] == '%') {
            result.push_back('%');
            i += 2;
            continue;
        }
        std::string directive = "%";
        ++i;
        while (i < n && (aPattern[i] == '-' || aPattern[i] == '0' || aPattern[i] == '+' || aPattern[i] == ' '))
            directive.push_back(aPattern[i++]);
        auto digits = [&]() {
            std::size_t count = 0;
            while (i < n && std::isdigit(static_cast<unsigned char>(aPattern[i])) && count < 3) {
                directive.push_back(aPattern[i++]);
                ++count;
            }
        };
        digits();
        if (i < n && aPattern[i] == '.') {
            directive.push_back(aPattern[i++]);
            digits();
        }
        if (used || i >= n)
            RaiseInvalidPattern(aPattern);
        const char conv = aPattern[i++];
        if (conv != 'd' && conv != 'i' && conv != 'u' && conv != 'x' && conv != 'X')
            RaiseInvalidPattern(aPattern);
        directive.push_back(conv);
        char buf[1100];
        const int len = std::snprintf(buf, sizeof buf, directive.c_str(), aValue);
        if (len < 0 || static_cast<std::size_t>(len) >= sizeof buf)
            RaiseInvalidPattern(aPattern);
        result.append(buf, static_cast<std::size_t>(len));
        used = true;
    }
    aUsed = used;
    return result;
}

// "NUL" in any case, the name the settings use, or this system's own name.
bool IsNullDevice(const std::string& aName)
{
    return aName == "/dev/null" || SameText(aName, NullDeviceName);
}

}  // namespace

TFileLogger::TFileLogger(TComponent* aOwner) : TStreamLogger(aOwner) {}

TFileLogger::~TFileLogger()
{
    CloseForDestroy();
}

void TFileLogger::SetLogFile(const std::string& aValue)
{
    if (IsLoading()) {
        FLogFile = aValue;
        LogFileChanged();
        return;
    }
    if (aValue == FLogFile)
        return;
    const bool wasOpen = Active();
    if (wasOpen) {
        FSilentClose = true;
        try {
            Close();
        } catch (...) {
            FSilentClose = false;
            throw;
        }
        FSilentClose = false;
    }
    FLogFile = aValue;
    LogFileChanged();
    if (wasOpen && !aValue.empty())
        Open();
}

void TFileLogger::LogFileChanged()
{
    FLiveNameValid = false;
    FNullFile = false;
    try {
        FNullFile = IsNullDevice(GetLogFileName(0));
    } catch (const EConvertError&) {
        // A bad pattern names no file at all; the open will say so.
    }
}

std::string TFileLogger::GetLogFileName(int N) const
{
    bool placeholder = false;
    std::string name = FormatWithInteger(FLogFile, N, placeholder);
    // Without an integer placeholder every index would give the live name
    // (also when the pattern holds "%%", which makes the name differ from
    // the pattern but not from one index to the next), and rotation would
    // delete the live file: the history then takes the index as a suffix.
    if (N > 0 && !placeholder) {
        name.push_back('.');
        name.append(std::to_string(N));
    }
    return name;
}

bool TFileLogger::DiscardsOutput() const
{
    // The null device takes everything and never fails; a logger without a
    // file fails every open, which shows only through OnException.
    return (FNullFile || (FLogFile.empty() && !OnException)) && !FormatWatched();
}

void TFileLogger::DoOpen()
{
    if (IsDesigning())
        return;
    if (!FLiveNameValid) {
        const std::string name = GetLogFileName(0);
        FLiveName = IsNullDevice(name) ? std::string("/dev/null") : name;
        FLiveNameValid = true;
    }
    // The stream locks only regular files: the null device, shared by every
    // logger that discards its text, and other devices are not locked.
    FFile.Open(FLiveName, true);
    SetStream(&FFile);
    // No seek to the end as TStreamLogger::DoOpen does: the file is opened
    // for appending, every write lands at its end.
}

void TFileLogger::DoClose()
{
    SetStream(nullptr);
    FFile.Close();
}

void TFileLogger::WriteLog(const std::string& aText)
{
    if (Stream() == &FFile) {
        // Straight to the file's buffer, which writes at once: the stream's
        // sentry has nothing to flush or check on this stream.
        const auto size = static_cast<std::streamsize>(aText.size());
        if (size != 0 && FFile.rdbuf()->sputn(aText.data(), size) != size)
            throw EConnectError("Stream write error");
    } else {
        TStreamLogger::WriteLog(aText);
    }
    // A device or pipe has no size to keep small and must never be deleted
    // or renamed: only a regular file is rotated. The open may have taken
    // the file's kind on trust; the size is asked for afresh, and with it
    // whether the file is still a regular one.
    if (FMaxFileSize > 0 && FFile.IsOpen() && FFile.IsRegular() && FFile.RegularSize() >= FMaxFileSize)
        Rotate();
}

void TFileLogger::Rotate()
{
    // The new file takes the mode of the one it follows: a mode the user
    // gave the log (readable by a group of operators, say) survives it.
    const int bits = FFile.PermissionBits();
    DoClose();
    // Every step may fail (missing file in a gap of the history, no rights,
    // a file in use): it is skipped and the rotation goes on.
    try {
        if (FRotateCount == 0) {
            ::unlink(GetLogFileName(0).c_str());
        } else {
            for (int N = FRotateCount; N >= 1; --N) {
                ::unlink(GetLogFileName(N).c_str());
                ::rename(GetLogFileName(N - 1).c_str(), GetLogFileName(N).c_str());
            }
        }
    } catch (...) {
    }
    DoOpen();
    if (bits >= 0 && FFile.PermissionBits() != bits)
        (void)FFile.SetPermissionBits(bits);  // best effort, as each step above
}

void TFileLogger::DoBeforeClose()
{
    if (!FSilentClose)
        TStreamLogger::DoBeforeClose();
}

void TFileLogger::DoAfterClose()
{
    if (!FSilentClose)
        TStreamLogger::DoAfterClose();
}

}  // namespace sorvik

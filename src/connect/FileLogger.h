// The file logger: a stream logger whose stream is a file that is appended
// to and rotated into a numbered history when it reaches a size limit. A
// file it makes is its user's alone (0600); the file that follows a rotated
// one gets the rotated one's mode.
#pragma once

#include <cstdint>
#include <string>

#include "connect/FileStream.h"
#include "connect/StreamLogger.h"

namespace sorvik {

// The name that stands for the null device (in any case, as is
// "/dev/null"): such a logger writes nothing anywhere and never rotates.
inline constexpr const char* NullDeviceName = "NUL";

class TFileLogger : public TStreamLogger {
public:
    explicit TFileLogger(TComponent* aOwner = nullptr);
    ~TFileLogger() override;

    // Name pattern of the log file, with at most one integer placeholder
    // (%d, %.2d, %u, %x, ...). Changing it on an open logger moves the logger
    // to the new file, with open events but without close events.
    const std::string& LogFile() const { return FLogFile; }
    void SetLogFile(const std::string& aValue);
    // Size at or above which the file is rotated after a write; <= 0: never.
    std::int32_t MaxFileSize() const { return FMaxFileSize; }
    void SetMaxFileSize(std::int32_t aValue) { FMaxFileSize = aValue; }
    // Number of older files kept; 0 deletes the full file.
    std::uint16_t RotateCount() const { return FRotateCount; }
    void SetRotateCount(std::uint16_t aValue) { FRotateCount = aValue; }

    // The file name for history index N, 0 being the live file. A pattern
    // without an integer placeholder gives itself for 0 and itself with
    // "." and N appended for N > 0 ("%%" alone is no placeholder), so that
    // no history name is ever the live name. A pattern that cannot take one
    // integer raises EConvertError.
    std::string GetLogFileName(int N) const;

protected:
    // On the null device or without a file name (and without OnException),
    // unless the divide hook is watching the formatting.
    bool DiscardsOutput() const override;
    void DoOpen() override;
    void DoClose() override;
    void WriteLog(const std::string& aText) override;
    void DoBeforeClose() override;
    void DoAfterClose() override;

private:
    void Rotate();
    void LogFileChanged();

    std::string FLogFile;
    std::int32_t FMaxFileSize = 0;
    std::uint16_t FRotateCount = 0;
    // One stream for the logger's life, which only changes its file at each
    // open; while it holds a file it is Stream.
    TFileStream FFile;
    // The name the live file is opened by, made from LogFile once after
    // each change of LogFile rather than at every open.
    std::string FLiveName;
    bool FLiveNameValid = false;
    // LogFile names the null device; set with LogFile, read by Discards in
    // any thread while no property changes.
    bool FNullFile = false;
    bool FSilentClose = false;  // a LogFile change closes without close events
};

}  // namespace sorvik

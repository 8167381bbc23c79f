// The file logger: a stream logger whose stream is a file that is appended
// to and rotated into a numbered history when it reaches a size limit.
#pragma once

#include <cstdint>
#include <string>

#include "connect/FileStream.h"
#include "connect/StreamLogger.h"

namespace sorvik {

// The name that stands for the null device: such a logger writes nothing
// anywhere and never rotates.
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
    // that cannot take one integer raises EConvertError.
    std::string GetLogFileName(int N) const;

protected:
    void DoOpen() override;
    void DoClose() override;
    void WriteLog(const std::string& aText) override;
    void DoBeforeClose() override;
    void DoAfterClose() override;

private:
    void Rotate();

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
    bool FLiveIsNull = false;
    bool FSilentClose = false;  // a LogFile change closes without close events
};

}  // namespace sorvik

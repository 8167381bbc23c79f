// The stream logger: turns each Log call into output text by its format
// flags and writes it onto a byte stream that a descendant opens and closes.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

#include "connect/Connect.h"

namespace sorvik {

enum TLogFormatFlag : std::uint8_t {
    lfInsertName,
    lfInsertChannel,
    lfDivideNames,
    lfDivideChannels,
    lfDivideStream,
    lfHexadecimal,
    lfStamp,
    lfAutoCR,
};

// A set of TLogFormatFlag.
class TLogFormatFlags {
public:
    constexpr TLogFormatFlags() = default;
    constexpr TLogFormatFlags(std::initializer_list<TLogFormatFlag> aFlags)
    {
        for (TLogFormatFlag f : aFlags)
            FBits = static_cast<std::uint8_t>(FBits | Bit(f));
    }
    constexpr bool Contains(TLogFormatFlag aFlag) const { return (FBits & Bit(aFlag)) != 0; }
    constexpr TLogFormatFlags& Include(TLogFormatFlag aFlag)
    {
        FBits = static_cast<std::uint8_t>(FBits | Bit(aFlag));
        return *this;
    }
    constexpr TLogFormatFlags& Exclude(TLogFormatFlag aFlag)
    {
        FBits = static_cast<std::uint8_t>(FBits & ~Bit(aFlag));
        return *this;
    }
    constexpr bool operator==(const TLogFormatFlags&) const = default;

private:
    static constexpr std::uint8_t Bit(TLogFormatFlag aFlag) { return static_cast<std::uint8_t>(1u << aFlag); }
    std::uint8_t FBits = 0;
};

// The flags of the application's two log formats.
inline constexpr TLogFormatFlags MainLogFlags{lfDivideNames, lfDivideChannels, lfDivideStream, lfStamp, lfAutoCR};
inline constexpr TLogFormatFlags HttpLogFlags{lfDivideNames, lfDivideChannels, lfDivideStream};

class TStreamLogger;
// Asked before a character (1-based index I into aText) whether a new line
// starts there; it may change aText and I but must leave I inside the text.
using TOnDivideStream = std::function<void(TStreamLogger* Sender, const std::string& aLogName, std::uint8_t aChannel,
                                           std::string& aText, std::int32_t& I, bool& aDivide)>;

class TStreamLogger : public TLogger {
public:
    explicit TStreamLogger(TComponent* aOwner = nullptr);

    TLogFormatFlags LogFlags() const { return FLogFlags; }
    void SetLogFlags(TLogFormatFlags aValue) { FLogFlags = aValue; }
    // Counted bytes after which a line is broken; 0 or less = no limit (a
    // negative length has no line to fill, as a size limit <= 0 has no file
    // size to reach).
    std::int32_t MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(std::int32_t aValue) { FMaxLineLength = aValue; }

    // Not owned: set and cleared by the descendant's open and close work.
    std::ostream* Stream() const { return FStream; }

    // The formatter's memory; it survives closing, reopening and rotation.
    const std::string& LastLogName() const { return FLastLogName; }
    std::uint8_t LastChannel() const { return FLastChannel; }
    std::int32_t LineCount() const { return FLineCount; }

    // Runs under LogLock.
    TOnDivideStream OnDivideStream;

protected:
    void SetStream(std::ostream* aStream) { FStream = aStream; }

    // Positions the stream at its end so that output is appended.
    void DoOpen() override;
    void WriteLog(const std::string& aText) override;
    void FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText,
                   std::string& aResult) override;
    virtual bool DoDivideStream(const std::string& aLogName, std::uint8_t aChannel, std::string& aText,
                                std::int32_t& I);
    // Whether DoDivideStream can answer yes at all; while it cannot, it is not
    // asked per byte. A descendant whose DoDivideStream may divide without
    // OnDivideStream overrides this to answer true.
    virtual bool DivideStreamLive() const;
    // Whether formatting would run code of the user's (the divide hook), so
    // that a text cannot be dropped unformatted without anyone noticing.
    bool FormatWatched() const { return FLogFlags.Contains(lfDivideStream) && DivideStreamLive(); }

private:
    TLogFormatFlags FLogFlags{lfInsertName, lfInsertChannel, lfDivideNames, lfDivideChannels, lfHexadecimal};
    std::int32_t FMaxLineLength = 80;
    std::ostream* FStream = nullptr;  // not owned
    // The formatter's memory, changed only by FormatLog under LogLock.
    std::string FLastLogName;
    std::uint8_t FLastChannel = 0;
    std::int32_t FLineCount = 0;
};

}  // namespace sorvik

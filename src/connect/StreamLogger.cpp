#include "connect/StreamLogger.h"

#include <chrono>

#include "connect/ConnectHelpers.h"

namespace sorvik {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& aOut, std::uint8_t aByte)
{
    aOut.push_back(HexDigits[aByte >> 4]);
    aOut.push_back(HexDigits[aByte & 0x0F]);
}

}  // namespace

TStreamLogger::TStreamLogger(TComponent* aOwner) : TLogger(aOwner) {}

void TStreamLogger::DoOpen()
{
    if (IsDesigning() || !FStream)
        return;
    FStream->seekp(0, std::ios::end);
    if (!*FStream) {
        FStream->clear();
        throw EConnectError("Cannot seek to the end of the log stream");
    }
}

void TStreamLogger::WriteLog(const std::string& aText)
{
    if (!FStream)
        return;
    WriteStreamString(aText, *FStream);
    if (!*FStream) {
        // Leave the stream usable for the next text; this one is lost.
        FStream->clear();
        throw EConnectError("Stream write error");
    }
}

bool TStreamLogger::DoDivideStream(const std::string& aLogName, std::uint8_t aChannel, std::string& aText,
                                   std::int32_t& I)
{
    bool divide = false;
    if (OnDivideStream)
        OnDivideStream(this, aLogName, aChannel, aText, I, divide);
    return divide;
}

void TStreamLogger::FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText,
                              std::string& aResult)
{
    const bool insertName = FLogFlags.Contains(lfInsertName);
    const bool insertChannel = FLogFlags.Contains(lfInsertChannel);
    const bool hexadecimal = FLogFlags.Contains(lfHexadecimal);
    const bool stamp = FLogFlags.Contains(lfStamp);

    aResult.clear();
    aResult.reserve(aText.size() * (hexadecimal ? 3 : 1) + 64);

    auto appendCounted = [this, &aResult](const std::string& aUnit) {
        aResult += aUnit;
        FLineCount += static_cast<std::int32_t>(aUnit.size());
    };
    auto channelMarker = [&]() {
        std::string m;
        AppendHex(m, aChannel);
        m.push_back(')');
        if (!hexadecimal)
            m.push_back(' ');
        return m;
    };

    // The name and channel differ from the previous character's at most at
    // the first character of a call: compare the names once, not per byte.
    bool nameChanged = FLastLogName != aLogName;
    std::int32_t I = 1;
    while (I >= 1 && static_cast<std::size_t>(I) <= aText.size()) {
        bool divided = false;
        if (nameChanged && FLogFlags.Contains(lfDivideNames))
            divided = true;
        else if (FLastChannel != aChannel && FLogFlags.Contains(lfDivideChannels))
            divided = true;
        else if (FLogFlags.Contains(lfDivideStream) && DoDivideStream(aLogName, aChannel, aText, I))
            divided = true;
        // The handler may have moved I or shortened the text; an index it left
        // outside the text ends the formatting rather than reading past it.
        if (I < 1 || static_cast<std::size_t>(I) > aText.size())
            break;
        if (divided) {
            FLineCount = 0;
        } else if (FMaxLineLength != 0 && FLineCount >= FMaxLineLength) {
            // The previous text filled its line to the limit with its last
            // character; its break was held back until text follows.
            aResult += "\r\n";
            FLineCount = 0;
        }

        const bool lineStart = FLineCount == 0;
        if (divided)
            aResult += "\r\n";
        if (lineStart && stamp)
            appendCounted(FormatLogStamp(std::chrono::system_clock::now()) + ")");
        if ((nameChanged || lineStart) && insertName) {
            appendCounted(aLogName + "-");
            if (insertChannel)
                appendCounted(channelMarker());
        } else if ((FLastChannel != aChannel || lineStart) && insertChannel) {
            appendCounted(channelMarker());
        }
        FLastChannel = aChannel;
        if (nameChanged) {
            FLastLogName = aLogName;
            nameChanged = false;
        }

        const auto byte = static_cast<std::uint8_t>(aText[static_cast<std::size_t>(I) - 1]);
        if (hexadecimal) {
            AppendHex(aResult, byte);
            aResult.push_back(' ');
            FLineCount += 3;
        } else {
            aResult.push_back(static_cast<char>(byte));
            FLineCount += 1;
        }
        ++I;

        if (FMaxLineLength != 0 && FLineCount >= FMaxLineLength && static_cast<std::size_t>(I) <= aText.size()) {
            aResult += "\r\n";
            FLineCount = 0;
        }
    }

    if (FLogFlags.Contains(lfAutoCR)) {
        aResult += "\r\n";
        FLineCount = 0;
    }
    FLastChannel = aChannel;
    if (nameChanged)
        FLastLogName = aLogName;
}

}  // namespace sorvik

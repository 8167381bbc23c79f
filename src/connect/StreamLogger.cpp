#include "connect/StreamLogger.h"

#include <chrono>

#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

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

bool TStreamLogger::DivideStreamLive() const
{
    return static_cast<bool>(OnDivideStream);
}

void TStreamLogger::FormatLog(const std::string& aLogName, std::uint8_t aChannel, std::string aText,
                              std::string& aResult)
{
    const bool insertName = FLogFlags.Contains(lfInsertName);
    const bool insertChannel = FLogFlags.Contains(lfInsertChannel);
    const bool hexadecimal = FLogFlags.Contains(lfHexadecimal);
    const bool stamp = FLogFlags.Contains(lfStamp);
    const bool divideNames = FLogFlags.Contains(lfDivideNames);
    const bool divideChannels = FLogFlags.Contains(lfDivideChannels);
    // While nothing can answer yes, the divide hook need not be asked at
    // every byte, and the bytes between line breaks go out as one run.
    const bool divideStream = FormatWatched();
    const std::int32_t width = hexadecimal ? 3 : 1;
    const std::int32_t maxLineLength = FMaxLineLength > 0 ? FMaxLineLength : 0;

    aResult.clear();
    aResult.reserve(aText.size() * static_cast<std::size_t>(width) + 64);

    auto appendChannelMarker = [&]() {
        AppendHex(aResult, aChannel);
        aResult.push_back(')');
        FLineCount += 3;
        if (!hexadecimal) {
            aResult.push_back(' ');
            ++FLineCount;
        }
    };

    // The name and channel differ from the previous character's at most at
    // the first character of a call: compare the names once, not per byte.
    bool nameChanged = FLastLogName != aLogName;
    std::int32_t I = 1;
    while (I >= 1 && static_cast<std::size_t>(I) <= aText.size()) {
        bool divided = false;
        if (nameChanged && divideNames)
            divided = true;
        else if (FLastChannel != aChannel && divideChannels)
            divided = true;
        else if (divideStream && DoDivideStream(aLogName, aChannel, aText, I))
            divided = true;
        // The handler may have moved I or shortened the text; an index it left
        // outside the text ends the formatting rather than reading past it.
        if (I < 1 || static_cast<std::size_t>(I) > aText.size())
            break;
        if (divided) {
            FLineCount = 0;
        } else if (maxLineLength != 0 && FLineCount >= maxLineLength) {
            // The previous text filled its line to the limit with its last
            // character; its break was held back until text follows.
            aResult += "\r\n";
            FLineCount = 0;
        }

        const bool lineStart = FLineCount == 0;
        if (divided)
            aResult += "\r\n";
        if (lineStart && stamp) {
            const std::size_t before = aResult.size();
            AppendLogStamp(aResult, std::chrono::system_clock::now());
            aResult.push_back(')');
            FLineCount += static_cast<std::int32_t>(aResult.size() - before);
        }
        if ((nameChanged || lineStart) && insertName) {
            aResult += aLogName;
            aResult.push_back('-');
            FLineCount += static_cast<std::int32_t>(aLogName.size()) + 1;
            if (insertChannel)
                appendChannelMarker();
        } else if ((FLastChannel != aChannel || lineStart) && insertChannel) {
            appendChannelMarker();
        }
        FLastChannel = aChannel;
        if (nameChanged) {
            FLastLogName = aLogName;
            nameChanged = false;
        }

        // The run: one byte while the divide hook is asked per byte, else up
        // to the byte that reaches the line limit, else the rest of the text.
        const std::size_t from = static_cast<std::size_t>(I) - 1;
        std::size_t count = aText.size() - from;
        if (divideStream) {
            count = 1;
        } else if (maxLineLength != 0) {
            const std::int32_t room = maxLineLength - FLineCount;
            const std::size_t fit = room <= 0 ? 1 : static_cast<std::size_t>((room + width - 1) / width);
            if (fit < count)
                count = fit;
        }
        if (hexadecimal) {
            for (std::size_t k = from; k < from + count; ++k) {
                AppendHex(aResult, static_cast<std::uint8_t>(aText[k]));
                aResult.push_back(' ');
            }
        } else {
            aResult.append(aText, from, count);
        }
        FLineCount += static_cast<std::int32_t>(count) * width;
        I += static_cast<std::int32_t>(count);

        if (maxLineLength != 0 && FLineCount >= maxLineLength && static_cast<std::size_t>(I) <= aText.size()) {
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

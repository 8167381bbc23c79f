/*
 * Tests the formatting of TStreamLogger: name and channel markers, stamps, hex output, line limits
 * and breaks, all chosen by flags. The logger remembers the last name, channel and line position,
 * so the expected output depends on the sequence of calls, not on one text alone. A small subclass
 * supplies the stream, either its own memory stream or one from the test, and a counting buffer
 * shows how many writes arrive and can make them fail. The formatting cases live in a table that
 * one test runs through.
 */
#include "connect/StreamLogger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <vector>

#include "connect/ConnectHelpers.h"

using namespace sorvik;

namespace {

// A stream logger over a memory stream, or over a stream the test supplies.
class TMemoryLogger : public TStreamLogger {
public:
    // Without a target the logger writes to its own Output, where the test can read the result.
    explicit TMemoryLogger(std::ostream* aTarget = nullptr) : FTarget(aTarget ? aTarget : &Output) {}
    // Closing has to start here: once this destructor has finished, a virtual call no longer
    // reaches this class's DoClose.
    ~TMemoryLogger() override { CloseForDestroy(); }

    std::ostringstream Output;
    bool WithoutStream = false;

protected:
    void DoOpen() override
    {
        // Skipping this leaves the logger open but without a stream, the state in which text must
        // be dropped silently.
        if (!WithoutStream)
            SetStream(FTarget);
        TStreamLogger::DoOpen();
    }
    // Only detaches the stream. The target keeps its content, so text gathers across several
    // openings.
    void DoClose() override { SetStream(nullptr); }

private:
    std::ostream* FTarget;
};

// Counts the writes that reach the stream's buffer.
class TCountingBuffer : public std::stringbuf {
public:
    int Writes = 0;
    bool Fail = false;

protected:
    // A block write to an ostream arrives here as one call, which makes Writes a count of blocks,
    // not of bytes. Returning 0 tells the stream that nothing was taken, and it then marks itself
    // as bad.
    std::streamsize xsputn(const char* aData, std::streamsize aCount) override
    {
        ++Writes;
        return Fail ? 0 : std::stringbuf::xsputn(aData, aCount);
    }
};

struct TCall {
    std::string Name;
    std::uint8_t Channel;
    std::string Text;
};

// The stamp varies with the clock; it is compared as <T>.
std::string MaskStamps(const std::string& aOutput)
{
    // Matches day, month, year and time down to milliseconds, so tests with stamps must first set
    // the date format to "dd.mm.yyyy" or the stamps stay unmasked.
    static const std::regex stamp(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})");
    return std::regex_replace(aOutput, stamp, "<T>");
}

std::string Repeat(const std::string& aUnit, int aCount)
{
    std::string s;
    for (int i = 0; i < aCount; ++i)
        s += aUnit;
    return s;
}

struct TFormatCase {
    const char* Title;
    TLogFormatFlags Flags;
    std::int32_t MaxLineLength;
    std::vector<TCall> Calls;
    std::string Expected;
    bool DivideBeforeL = false;  // an OnDivideStream that divides before each L
};

// Must equal the flags of a newly made logger, which another test checks, since table entries rely
// on it for the default format.
const TLogFormatFlags DefaultFlags{lfInsertName, lfInsertChannel, lfDivideNames, lfDivideChannels, lfHexadecimal};

// Each case starts with a new logger, whose memory holds an empty name and channel 0. That is why
// a first call on channel 1 begins with a break when channels are divided, while one on channel 0
// with an empty name does not.
std::vector<TFormatCase> FormatCases()
{
    // Markers count toward the line limit. With 80, "A-01)" takes 5 and each hex byte 3, so 5 + 25
    // * 3 = 80 and the 26th byte starts a new line. With 6, "01) ab" is full, "c" opens the next
    // line and "d" fills it; the break is written only when "e" follows.
    return {
        {"default flags: hex bytes after name and channel, same line for the same name and channel",
         DefaultFlags,
         80,
         {{"A", 1, "xy"}, {"A", 1, "z"}},
         "\r\nA-01)78 79 7A "},
        {"default flags: line limit repeats the markers",
         DefaultFlags,
         80,
         {{"A", 1, std::string(30, 'a')}},
         "\r\nA-01)" + Repeat("61 ", 25) + "\r\nA-01)" + Repeat("61 ", 5)},
        {"main log: stamped lines, empty line before a change of channel",
         MainLogFlags,
         0,
         {{"", 1, "one"}, {"", 1, "two"}, {"", 3, "err"}, {"", 1, "back"}},
         "\r\n<T>)one\r\n<T>)two\r\n\r\n<T>)err\r\n\r\n<T>)back\r\n"},
        {"main log: CR and LF inside a text are plain bytes",
         MainLogFlags,
         0,
         {{"", 1, "a\r\nb"}, {"", 1, "c"}},
         "\r\n<T>)a\r\nb\r\n<T>)c\r\n"},
        {"HTTP log: bytes unchanged, a break only when name or channel changes",
         HttpLogFlags,
         0,
         {{"C", 8, "req"}, {"C", 8, "more"}, {"C", 0x28, "hdr"}, {"", 1, "x"}},
         "\r\nreqmore\r\nhdr\r\nx"},
        {"empty text with lfAutoCR: bare break, memory takes the call's channel",
         MainLogFlags,
         0,
         {{"", 1, ""}, {"", 1, "a"}},
         "\r\n<T>)a\r\n"},
        {"empty text without lfAutoCR: nothing written, memory still changes",
         DefaultFlags,
         80,
         {{"A", 1, ""}, {"A", 1, "x"}},
         "A-01)78 "},
        {"channel marker alone: at line start and on a change of channel, same line",
         TLogFormatFlags{lfInsertChannel},
         0,
         {{"", 1, "ab"}, {"", 2, "c"}},
         "01) ab02) c"},
        {"both insert flags: a change of name writes name and channel marker",
         TLogFormatFlags{lfInsertName, lfInsertChannel},
         0,
         {{"A", 1, "x"}, {"B", 1, "y"}},
         "A-01) xB-01) y"},
        {"stamp, markers and hex",
         TLogFormatFlags{lfStamp, lfInsertName, lfInsertChannel, lfHexadecimal},
         0,
         {{"N", 3, "A"}},
         "<T>)N-03)41 "},
        {"first text on channel 0 with an empty name is not divided",
         TLogFormatFlags{lfDivideNames, lfDivideChannels},
         0,
         {{"", 0, "a"}, {"", 0, "b"}},
         "ab"},
        {"divide handler: a break even at a fresh line",
         TLogFormatFlags{lfDivideStream, lfAutoCR},
         0,
         {{"", 0, "Lab"}, {"", 0, "cLd"}},
         "\r\nLab\r\nc\r\nLd\r\n",
         true},
        {"negative line length: no limit, like 0",
         TLogFormatFlags{lfInsertChannel},
         -1,
         {{"", 1, "abc"}, {"", 1, "d"}},
         "01) abcd"},
        {"line filled by a text's last byte: the break comes before the next text",
         TLogFormatFlags{lfInsertChannel},
         6,
         {{"", 1, "abc"}, {"", 1, "d"}, {"", 1, "e"}},
         "01) ab\r\n01) cd\r\n01) e"},
    };
}

}  // namespace

TEST(StreamLogger, FormatsByFlags)
{
    SetShortDateFormat("dd.mm.yyyy");
    for (const TFormatCase& c : FormatCases()) {
        SCOPED_TRACE(c.Title);
        TMemoryLogger logger;
        logger.SetLogFlags(c.Flags);
        logger.SetMaxLineLength(c.MaxLineLength);
        if (c.DivideBeforeL)
            logger.OnDivideStream = [](TStreamLogger*, const std::string&, std::uint8_t, std::string& aText,
                                       std::int32_t& I, bool& aDivide) { aDivide = aText[I - 1] == 'L'; };
        // Log does not throw, so without this handler an error inside it would show only as a
        // puzzling difference in the output.
        logger.OnException = [](TLogger*, const std::exception& E) { ADD_FAILURE() << E.what(); };
        logger.Open();
        for (const TCall& call : c.Calls)
            logger.Log(call.Name, call.Channel, call.Text);
        EXPECT_EQ(MaskStamps(logger.Output.str()), c.Expected);
    }
}

TEST(StreamLogger, MemoryStartsEmptyAndSurvivesReopening)
{
    TMemoryLogger logger;
    EXPECT_EQ(logger.LogFlags(), DefaultFlags);
    EXPECT_EQ(logger.MaxLineLength(), 80);
    EXPECT_EQ(logger.LastChannel(), 0);
    logger.SetLogFlags(HttpLogFlags);
    logger.SetAutoOpen(true);  // each call opens and closes the stream
    logger.Log("X", 5, "ab");
    logger.Log("X", 5, "cd");
    EXPECT_FALSE(logger.Active());
    // The second call opens the stream anew, yet adds no break or marker, because name and channel
    // are remembered across closing.
    EXPECT_EQ(logger.Output.str(), "\r\nabcd");
    EXPECT_EQ(logger.LastLogName(), "X");
    EXPECT_EQ(logger.LastChannel(), 5);
    // Counts the characters on the current line, "abcd", without the break before them.
    EXPECT_EQ(logger.LineCount(), 4);
}

TEST(StreamLogger, OneStreamWritePerLogCall)
{
    SetShortDateFormat("dd.mm.yyyy");
    TCountingBuffer buffer;
    std::ostream stream(&buffer);
    TMemoryLogger logger(&stream);
    logger.SetLogFlags(MainLogFlags);
    logger.Open();
    logger.Log("", 1, "first");
    // This call needs a break for the new channel, a stamp and a text that itself contains a
    // break, and must still arrive as a single write.
    logger.Log("", 3, "second\r\nwith a break inside");
    EXPECT_EQ(buffer.Writes, 2);
}

TEST(StreamLogger, MissingStreamDropsTextAndWriteErrorsGoToOnException)
{
    std::vector<std::string> errors;
    TCountingBuffer buffer;
    std::ostream stream(&buffer);
    TMemoryLogger logger(&stream);
    logger.OnException = [&](TLogger*, const std::exception& E) { errors.push_back(E.what()); };
    logger.WithoutStream = true;
    logger.Open();
    logger.Log("A", 1, "lost");
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(buffer.Writes, 0);
    // The stream is chosen in DoOpen, so the logger has to be closed and opened again for the
    // changed setting to count.
    logger.Close();

    logger.WithoutStream = false;
    buffer.Fail = true;
    logger.Open();
    logger.Log("A", 1, "fails");  // nothing reaches the caller
    ASSERT_EQ(errors.size(), 1u);
    // The buffer works again, but the ostream would still refuse writes until its error state is
    // cleared, so the next text arriving proves that the logger clears it.
    buffer.Fail = false;
    logger.Log("A", 1, "z");  // the stream is usable again; the lost text counts in the memory
    // The byte "z" is 7A in hex. No marker or break precedes it, as name and channel are the same
    // as in the failed call.
    EXPECT_EQ(buffer.str(), "7A ");
}

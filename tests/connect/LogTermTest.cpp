/*
 * Checks TFileTermLogger, which sends formatted text both to a terminal view and to a file, and
 * the shortcut that skips formatting when nobody would see the result. A recording sink stands in
 * for the view and notes the size of the log file at the moment each text arrives, which reveals
 * the order of the two writes. Other tests cover a file that cannot be opened and the conditions
 * under which a logger, or a connection using it, reports its text as discarded.
 */
#include "connect/LogTerm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "connect/ConnectHelpers.h"

using namespace sorvik;
namespace fs = std::filesystem;

namespace {

// Records what the view would receive, and how big the file was right then.
class TRecordingSink : public ITerminalSink {
public:
    explicit TRecordingSink(fs::path aFile) : FFile(std::move(aFile)) {}
    void WriteLine(const std::string& aText) override { Record("line", aText); }
    void WriteChars(const std::string& aText) override { Record("chars", aText); }

    struct TEntry {
        std::string Kind;
        std::string Text;
        // Length of the log file when the text arrived, or 0 if its size could not be read.
        std::uintmax_t FileSizeThen;
    };
    std::vector<TEntry> Entries;

    std::string AllText() const
    {
        std::string all;
        for (const auto& e : Entries)
            all += e.Text;
        return all;
    }

private:
    void Record(const std::string& aKind, const std::string& aText)
    {
        // The overload with an error code does not throw when the file does not exist, which is
        // normal for sinks given a name that is never created.
        std::error_code ec;
        const auto size = fs::file_size(FFile, ec);
        // On failure file_size returns the largest value of its type, so the error code decides
        // and 0 is stored instead.
        Entries.push_back({aKind, aText, ec ? 0 : size});
    }
    fs::path FFile;
};

class LogTermTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "logterm-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        Dir = templ;
        SetShortDateFormat("dd.mm.yyyy");
    }
    void TearDown() override { fs::remove_all(Dir); }
    static std::string ReadFile(const fs::path& aPath)
    {
        std::ifstream in(aPath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path Dir;
};

}  // namespace

TEST_F(LogTermTest, ViewGetsTheFilesTextFirstAsLinesOrChars)
{
    // The view gets whole lines only for HTTP flags with TermChar off; the main log flags lead to
    // characters even then.
    struct {
        TLogFormatFlags Flags;
        bool TermChar;
        const char* Kind;
    } cases[] = {
        {HttpLogFlags, false, "line"},
        {HttpLogFlags, true, "chars"},
        {MainLogFlags, false, "chars"},
    };
    for (const auto& c : cases) {
        const fs::path file = Dir / "view.log";
        // Each case must start without the file, or the sizes seen by the sink would include the
        // text of the case before.
        fs::remove(file);
        TRecordingSink sink(file);
        TFileTermLogger logger;
        logger.SetLogFlags(c.Flags);
        logger.SetMaxLineLength(0);
        logger.SetTermChar(c.TermChar);
        logger.SetTerminal(&sink);
        logger.SetAutoOpen(true);
        logger.SetLogFile(file.string());
        logger.Log("C", 8, "request");
        logger.Log("C", 0x28, "headers");
        logger.Log("C", 0x28, "more");

        ASSERT_EQ(sink.Entries.size(), 3u);
        std::uintmax_t written = 0;
        for (const auto& e : sink.Entries) {
            EXPECT_EQ(e.Kind, c.Kind);
            // Each Log call opens and closes the file, so its size on disk is exact between calls.
            // The first request is a break plus 7 bytes, so the sink sees 0 for it and 9 for the
            // next text.
            EXPECT_EQ(e.FileSizeThen, written);  // the view first, then the file
            written += e.Text.size();
        }
        // View and file must end up with the same bytes, breaks included.
        EXPECT_EQ(sink.AllText(), ReadFile(file));
    }
}

TEST_F(LogTermTest, UnopenableFileStillFeedsTheView)
{
    TRecordingSink sink(Dir / "none");
    std::vector<std::string> errors;
    TFileTermLogger logger;
    logger.SetLogFlags(HttpLogFlags);
    logger.SetTerminal(&sink);
    // The directory does not exist, so opening the file fails although the name itself is valid.
    logger.SetLogFile((Dir / "missing" / "app.log").string());
    logger.OnException = [&](TLogger*, const std::exception& E) { errors.push_back(E.what()); };
    logger.Open();
    // The view alone is enough to keep the logger open.
    EXPECT_TRUE(logger.Active());
    logger.Log("", 1, "a");
    logger.Log("", 1, "b");
    // The leading break comes from the change from the empty memory to channel 1; "b" is on the
    // same channel and follows directly.
    EXPECT_EQ(sink.AllText(), "\r\nab");
    // The open error is reported once; later Log calls do not try the file again.
    EXPECT_EQ(errors.size(), 1u);

    logger.SetTerminal(nullptr);
    logger.Log("", 1, "c");  // no view: nothing, and no error
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(LogTermTest, NullLogWithoutAnyoneWatchingDiscardsBeforeFormatting)
{
    // Shared by the cases, but only the one with a view attaches it, so its text at the end must
    // come from that case alone.
    TRecordingSink sink(Dir / "none");
    struct {
        const char* Title;
        // Applied on top of an open-on-demand logger on the null device, so each entry changes
        // only what it names. The entries that must not discard add something that would notice
        // the text or the opening: a view, a real file or a handler.
        std::function<void(TFileTermLogger&)> Setup;
        bool Discards;
    } cases[] = {
        {"null device, nobody watching", [](TFileTermLogger&) {}, true},
        {"the system's own name for it", [](TFileTermLogger& l) { l.SetLogFile("/dev/null"); }, true},
        {"no file and no error handler", [](TFileTermLogger& l) { l.SetLogFile(""); }, true},
        {"closed without AutoOpen",
         [&](TFileTermLogger& l) {
             l.SetAutoOpen(false);
             l.SetLogFile((Dir / "closed.log").string());
         },
         true},
        {"a view", [&](TFileTermLogger& l) { l.SetTerminal(&sink); }, false},
        {"a real file", [&](TFileTermLogger& l) { l.SetLogFile((Dir / "app.log").string()); }, false},
        {"no file, but its open error is reported",
         [](TFileTermLogger& l) {
             l.SetLogFile("");
             l.OnException = [](TLogger*, const std::exception&) {};
         },
         false},
        {"a channel filter",
         [](TFileTermLogger& l) { l.AcceptChannel = [](TLogger*, const std::string&, std::uint8_t, bool&) {}; }, false},
        {"an open event", [](TFileTermLogger& l) { l.AfterOpen = [](TConnection*) {}; }, false},
        {"a divide hook",
         [](TFileTermLogger& l) {
             l.OnDivideStream = [](TStreamLogger*, const std::string&, std::uint8_t, std::string&, std::int32_t&,
                                   bool&) {};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Title);
        TFileTermLogger logger;
        logger.SetLogFlags(HttpLogFlags);
        logger.SetLogFile(NullDeviceName);
        logger.SetAutoOpen(true);
        c.Setup(logger);
        EXPECT_EQ(logger.Discards(), c.Discards);
        // Channel 9 differs from the 0 that a new logger remembers, so a remembered 0 proves that
        // the formatter did not run.
        logger.Log("C", 9, "text");
        // The formatter's memory shows whether the text was formatted.
        EXPECT_EQ(logger.LastChannel(), c.Discards ? 0 : 9);
    }
    EXPECT_EQ(sink.AllText(), "\r\ntext");
}

TEST_F(LogTermTest, LogConnectionSkipsTheTextOnlyWhenNothingWouldSeeIt)
{
    // Opens nothing; the test only logs through it and asks whether its text would be discarded.
    class TPlain : public TLogConnection {
    protected:
        void DoOpen() override {}
        void DoClose() override {}
    } conn;
    TFileTermLogger logger;
    logger.SetLogFile(NullDeviceName);
    logger.SetAutoOpen(true);
    EXPECT_TRUE(conn.LogDiscarded());  // no logger
    conn.SetLogger(&logger);
    EXPECT_TRUE(conn.LogDiscarded());
    int formatted = 0;
    conn.OnFormatLog = [&](TLogConnection*, std::uint8_t, std::string&) { ++formatted; };
    // The logger still writes to the null device, but skipping the text would now also skip a
    // handler that can have effects of its own.
    EXPECT_FALSE(conn.LogDiscarded());  // the handler would run
    conn.Log(1, "x");
    EXPECT_EQ(formatted, 1);
    // Removed so that the last check depends on the view alone.
    conn.OnFormatLog = nullptr;
    TRecordingSink sink(Dir / "none");
    logger.SetTerminal(&sink);
    EXPECT_FALSE(conn.LogDiscarded());
}

/*
 * Exercises TFileLogger on real files, with a fresh temporary directory for each test. MakeLogger
 * gives loggers that share the fixture's Errors list, so a failed Log shows up there and not as a
 * throw, and tests judge by that list and by the bytes on disk. Unless Open was called first, Log
 * opens, writes and closes the file around its text; after Open the file stays held and locked.
 * Size limits are checked after the write, so the text that reaches the limit goes into the
 * history with the rest.
 */
#include "connect/FileLogger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sorvik;
namespace fs = std::filesystem;

namespace {

class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so it needs the writable buffer of a std::string.
        // Dir is set only once that has succeeded, because the fatal assertion leaves SetUp.
        std::string templ = (fs::temp_directory_path() / "filelogger-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        Dir = templ;
    }
    void TearDown() override { fs::remove_all(Dir); }

    // Takes relative names: an absolute aName would replace Dir in the join.
    std::string PathOf(const std::string& aName) const { return (Dir / aName).string(); }
    // A file that cannot be opened reads as an empty text, so tests that care whether a file
    // exists ask fs::exists as well.
    static std::string ReadFile(const std::string& aPath)
    {
        std::ifstream in(aPath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces what the file held. The temporary stream is closed at the end of the statement, so
    // the bytes are in the file before a logger opens it.
    static void WriteFile(const std::string& aPath, const std::string& aData)
    {
        std::ofstream(aPath, std::ios::binary) << aData;
    }
    // A logger that writes the text bytes unchanged and records its errors.
    std::unique_ptr<TFileLogger> MakeLogger(const std::string& aFile)
    {
        auto logger = std::make_unique<TFileLogger>();
        // With no flags and no line limit a test can count file sizes from its texts: "01234" and
        // "56789" make exactly 10 bytes.
        logger->SetLogFlags({});
        logger->SetMaxLineLength(0);
        logger->SetAutoOpen(true);
        logger->SetLogFile(aFile);
        // Captures the fixture, which outlives the loggers local to a test body. Loggers made in
        // the same test add to one list, so a count of errors covers them together.
        logger->OnException = [this](TLogger*, const std::exception& E) { Errors.push_back(E.what()); };
        return logger;
    }

    fs::path Dir;
    std::vector<std::string> Errors;
};

}  // namespace

TEST_F(FileLoggerTest, FileNamesOfTheHistory)
{
    // N is the place in the history, 0 being the live file. A plain name takes a suffix only for
    // the history, while a placeholder is filled for 0 too. Precision pads with zeros and width
    // with spaces: 3 in "%.2d" gives "03", 12 in "%3d" gives " 12".
    struct {
        const char* Pattern;
        int N;
        const char* Expected;
    } cases[] = {
        {"app.log", 0, "app.log"},
        {"app.log", 2, "app.log.2"},
        {"log%d.txt", 0, "log0.txt"},
        {"log%d.txt", 3, "log3.txt"},
        {"log%.2d.txt", 3, "log03.txt"},
        {"log%3d", 12, "log 12"},
        {"100%%-%d", 1, "100%-1"},
        // "%%" alone is no placeholder: the history still gets its suffix.
        {"100%%.log", 0, "100%.log"},
        {"100%%.log", 2, "100%.log.2"},
    };
    TFileLogger logger;
    for (const auto& c : cases) {
        logger.SetLogFile(c.Pattern);
        EXPECT_EQ(logger.GetLogFileName(c.N), c.Expected) << c.Pattern << " " << c.N;
    }
    // SetLogFile accepts these patterns; the throw comes when a name is built. They cover a
    // conversion other than %d, a second placeholder, a percent sign at the end, and a width taken
    // from an argument.
    for (const char* bad : {"log%s.txt", "log%d-%d.txt", "log%", "log%n", "log%*d"}) {
        logger.SetLogFile(bad);
        EXPECT_THROW(logger.GetLogFileName(1), EConvertError) << bad;
    }
}

TEST_F(FileLoggerTest, BadPatternOrPathFailsTheOpenNotTheCaller)
{
    auto logger = MakeLogger(PathOf("log%s.txt"));
    logger->Log("", 1, "text");
    // The directory does not exist and the logger does not create it, so this open fails in the
    // file system, where the first one failed in the pattern.
    logger->SetLogFile(PathOf("missing/app.log"));
    logger->Log("", 1, "text");
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_NE(Errors[0].find("invalid or incompatible"), std::string::npos);
    EXPECT_NE(Errors[1].find("Cannot open file"), std::string::npos);
    EXPECT_FALSE(logger->Active());
}

TEST_F(FileLoggerTest, CreatesAppendsAndHoldsNothingBetweenAutoOpenCalls)
{
    WriteFile(PathOf("old.log"), "old;");
    auto logger = MakeLogger(PathOf("old.log"));
    logger->Log("", 1, "a");
    auto other = MakeLogger(PathOf("old.log"));
    other->Log("", 1, "b");  // the first logger holds no handle now
    auto fresh = MakeLogger(PathOf("new.log"));
    fresh->Log("", 1, "c");
    // Both loggers appended: neither the text from before nor that of the other logger was cut
    // off.
    EXPECT_EQ(ReadFile(PathOf("old.log")), "old;ab");
    EXPECT_EQ(ReadFile(PathOf("new.log")), "c");
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FileLoggerTest, SecondWriterOfTheSameFileFailsToOpen)
{
    auto holder = MakeLogger(PathOf("app.log"));
    // An explicit Open keeps the file locked across Log calls, unlike the automatic open, which
    // ends with each call.
    holder->Open();
    auto second = MakeLogger(PathOf("app.log"));
    // The refused text is dropped, not kept for a later try: the final content is "held;later"
    // without it.
    second->Log("", 1, "refused");
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("Cannot open file"), std::string::npos);
    holder->Log("", 1, "held;");
    holder->Close();
    second->Log("", 1, "later");
    EXPECT_EQ(ReadFile(PathOf("app.log")), "held;later");
}

TEST_F(FileLoggerTest, RotationShiftsTheHistoryOverAGap)
{
    WriteFile(PathOf("app.log.1"), "h1");
    WriteFile(PathOf("app.log.3"), "h3");  // app.log.2 missing
    auto logger = MakeLogger(PathOf("app.log"));
    logger->SetMaxFileSize(10);
    logger->SetRotateCount(3);
    logger->Log("", 1, "01234");
    // After this text the old app.log.3 is dropped from the last place, the missing app.log.2
    // leaves nothing to move there, "h1" goes from 1 to 2, and the full file becomes app.log.1.
    logger->Log("", 1, "56789");  // reaches 10 bytes: rotated with this text
    logger->Log("", 1, "next");
    EXPECT_EQ(ReadFile(PathOf("app.log")), "next");
    EXPECT_EQ(ReadFile(PathOf("app.log.1")), "0123456789");
    EXPECT_EQ(ReadFile(PathOf("app.log.2")), "h1");
    EXPECT_FALSE(fs::exists(PathOf("app.log.3")));
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FileLoggerTest, RotationKeepsTheTextOfAPercentNameWithoutPlaceholder)
{
    // The doubled percent sign stands for one in the file name. Were it counted as a placeholder,
    // places 0 and 1 would get the same name and the history would fall on the live file.
    auto logger = MakeLogger(PathOf("100%%.log"));
    logger->SetMaxFileSize(10);
    logger->SetRotateCount(1);
    logger->Log("", 1, "0123456789");
    logger->Log("", 1, "next");
    EXPECT_EQ(ReadFile(PathOf("100%.log.1")), "0123456789");
    EXPECT_EQ(ReadFile(PathOf("100%.log")), "next");
    EXPECT_TRUE(Errors.empty());
}

TEST_F(FileLoggerTest, RotationWithPatternAndOversizedFileFromEarlierRun)
{
    WriteFile(PathOf("log0.txt"), std::string(20, 'o'));
    auto logger = MakeLogger(PathOf("log%d.txt"));
    logger->SetMaxFileSize(10);
    logger->SetRotateCount(2);
    // The 20 bytes found at the open count towards the limit of 10. The text is appended first,
    // then all 21 bytes move to log1.txt.
    logger->Log("", 1, "x");
    EXPECT_EQ(ReadFile(PathOf("log1.txt")), std::string(20, 'o') + "x");
    EXPECT_TRUE(fs::exists(PathOf("log0.txt")));
    // Rotation itself makes the new live file, so it is there and empty before the next Log.
    EXPECT_EQ(fs::file_size(PathOf("log0.txt")), 0u);
    EXPECT_FALSE(fs::exists(PathOf("log%d.txt")));
}

TEST_F(FileLoggerTest, RotateCountZeroDeletesAndNoLimitGrows)
{
    auto logger = MakeLogger(PathOf("app.log"));
    logger->SetMaxFileSize(5);
    // SetRotateCount is not called, and no history is kept by default: 6 bytes pass the limit of
    // 5, and the file is emptied with the text just written.
    logger->Log("", 1, "abcdef");
    EXPECT_EQ(fs::file_size(PathOf("app.log")), 0u);
    EXPECT_FALSE(fs::exists(PathOf("app.log.1")));

    // Zero and negative limits both mean no limit: the empty file grows by 6 bytes twice and is
    // not rotated.
    for (std::int32_t limit : {0, -1}) {
        logger->SetMaxFileSize(limit);
        logger->Log("", 1, "abcdef");
    }
    EXPECT_EQ(ReadFile(PathOf("app.log")), "abcdefabcdef");
}

TEST_F(FileLoggerTest, KeptOpenLoggerRotatesWithoutEvents)
{
    auto logger = MakeLogger(PathOf("app.log"));
    logger->SetMaxFileSize(4);
    logger->SetRotateCount(1);
    int events = 0;
    logger->Open();
    // Set after Open, so the counter sees only what the two Log calls cause. Rotation has to close
    // and reopen the held file without telling the handlers.
    logger->BeforeOpen = logger->AfterOpen = logger->BeforeClose = logger->AfterClose = [&](TConnection*) { ++events; };
    logger->Log("", 1, "abcd");
    logger->Log("", 1, "ef");
    EXPECT_TRUE(logger->Active());
    EXPECT_EQ(events, 0);
    EXPECT_EQ(ReadFile(PathOf("app.log.1")), "abcd");
    EXPECT_EQ(ReadFile(PathOf("app.log")), "ef");
}

TEST_F(FileLoggerTest, NulWritesNothingAnywhere)
{
    const fs::path before = fs::current_path();
    // A logger that took the name for an ordinary file would create it in the current directory.
    // Moving into Dir makes such a file, or a rotated one, visible to the check for an empty
    // directory.
    fs::current_path(Dir);
    {
        auto a = MakeLogger("NUL");
        auto b = MakeLogger("nul");
        a->SetMaxFileSize(1);
        a->SetRotateCount(2);
        a->Open();
        b->Open();  // the null device is never locked
        for (int i = 0; i < 3; ++i) {
            a->Log("", 1, "discarded");
            b->Log("", 1, "discarded");
        }
        EXPECT_TRUE(a->Active());
    }
    // The directory is changed for the whole process, so it is put back before TearDown removes
    // Dir.
    fs::current_path(before);
    EXPECT_TRUE(Errors.empty());
    EXPECT_TRUE(fs::is_empty(Dir));
}

TEST_F(FileLoggerTest, DevicesAreSharedNotLocked)
{
    // Two loggers kept open on the same device, as two logs set to discard
    // their text are, with a size limit that a regular file would reach.
    auto a = MakeLogger("/dev/null");
    auto b = MakeLogger("/dev/null");
    for (auto* logger : {a.get(), b.get()}) {
        logger->SetMaxFileSize(1);
        logger->SetRotateCount(1);
        logger->Open();
        logger->Log("", 1, "discarded");
    }
    EXPECT_TRUE(Errors.empty());
    EXPECT_TRUE(a->Active());
    EXPECT_TRUE(b->Active());
    // Rotating here would have renamed or deleted the device node.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(FileLoggerTest, LogFileThatBecameAPipeIsSharedNotRotated)
{
    // The logger learns at its first open that the name is a regular file
    // and takes it as one at the next opens; another program then puts a
    // pipe in its place and holds it locked.
    auto logger = MakeLogger(PathOf("app.log"));
    logger->SetMaxFileSize(1);
    logger->SetRotateCount(1);
    logger->Log("", 1, "first");
    // Each text passes the limit of 1 byte, so "second" replaces "first" at the single place of
    // the history.
    logger->Log("", 1, "second");
    ASSERT_EQ(ReadFile(PathOf("app.log.1")), "second");
    fs::remove(PathOf("app.log"));
    fs::remove(PathOf("app.log.1"));
    ASSERT_EQ(::mkfifo(PathOf("app.log").c_str(), 0600), 0);
    // Opened for reading and writing, so this open does not wait for a writer, and the logger
    // finds a reader at the other end. Keeping it open also preserves the unread bytes while the
    // logger closes the pipe between its two calls.
    const int reader = ::open(PathOf("app.log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // With this lock held, a logger that insisted on its own lock would fail to open the pipe.
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);

    logger->Log("", 1, "into the pipe");
    logger->Log("", 1, " again");
    char buf[64] = {};
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    // An empty pipe makes the non-blocking read return -1, which counts here as no text instead of
    // a huge length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0u), "into the pipe again");
    EXPECT_TRUE(fs::is_fifo(PathOf("app.log")));
    EXPECT_FALSE(fs::exists(PathOf("app.log.1")));
}

TEST_F(FileLoggerTest, ChangingLogFileOnAnOpenLogger)
{
    auto logger = MakeLogger(PathOf("one.log"));
    std::vector<std::string> events;
    logger->BeforeOpen = [&](TConnection*) { events.push_back("BeforeOpen"); };
    logger->AfterOpen = [&](TConnection*) { events.push_back("AfterOpen"); };
    logger->BeforeClose = [&](TConnection*) { events.push_back("BeforeClose"); };
    logger->AfterClose = [&](TConnection*) { events.push_back("AfterClose"); };
    logger->Open();
    events.clear();

    logger->SetLogFile(PathOf("one.log"));  // same name: still held
    auto probe = MakeLogger(PathOf("one.log"));
    // Fails on the lock, which shows that setting the same name did not release the file.
    probe->Log("", 1, "p");
    EXPECT_EQ(Errors.size(), 1u);

    logger->SetLogFile(PathOf("two.log"));
    EXPECT_TRUE(logger->Active());
    // Only the opening of the new file is announced; the old one is closed without BeforeClose or
    // AfterClose.
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeOpen", "AfterOpen"}));
    EXPECT_TRUE(fs::exists(PathOf("two.log")));
    probe->Log("", 1, "p");  // one.log is free now
    EXPECT_EQ(Errors.size(), 1u);
    logger->Log("", 1, "t");
    EXPECT_EQ(ReadFile(PathOf("two.log")), "t");

    logger->SetLogFile("");
    EXPECT_FALSE(logger->Active());
    EXPECT_EQ(events.size(), 2u);
}

// A log holds what was sent and received: the files the logger makes are
// its user's alone whatever the umask, while a mode the user gave a file is
// kept, through rotation too.
TEST_F(FileLoggerTest, FilesItMakesAreOwnerOnlyAndAModeSetIsKept)
{
    // The umask belongs to the whole process, so the destructor restores it even when an assertion
    // leaves the test early. Under 022 a file created with the usual 0666 would get 0644, so a
    // 0600 below is the logger's own doing.
    struct TUmask {
        mode_t Old = ::umask(022);
        ~TUmask() { ::umask(Old); }
    } usual;
    // Gives -1 for a missing file, which equals no mode.
    auto modeOf = [](const std::string& aPath) {
        struct stat st {};
        return ::stat(aPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    auto made = MakeLogger(PathOf("made.log"));
    made->SetMaxFileSize(10);
    made->SetRotateCount(1);
    made->Log("", 1, "01234");
    EXPECT_EQ(modeOf(PathOf("made.log")), 0600);
    made->Log("", 1, "56789");  // rotated: the history and the new file alike
    made->Log("", 1, "next");
    EXPECT_EQ(modeOf(PathOf("made.log.1")), 0600);
    EXPECT_EQ(modeOf(PathOf("made.log")), 0600);
    EXPECT_EQ(ReadFile(PathOf("made.log")), "next");

    WriteFile(PathOf("shared.log"), "");
    // WriteFile leaves 0644 under this umask; 0640 differs from that and from the logger's own
    // 0600, so the checks can tell whose mode was kept.
    ASSERT_EQ(::chmod(PathOf("shared.log").c_str(), 0640), 0);
    auto shared = MakeLogger(PathOf("shared.log"));
    shared->SetMaxFileSize(10);
    shared->SetRotateCount(1);
    shared->Log("", 1, "01234");
    EXPECT_EQ(modeOf(PathOf("shared.log")), 0640);
    shared->Log("", 1, "56789");
    shared->Log("", 1, "next");
    EXPECT_EQ(modeOf(PathOf("shared.log.1")), 0640);
    // This file was created by the rotation, so its mode had to be carried over from the old one.
    EXPECT_EQ(modeOf(PathOf("shared.log")), 0640);  // the mode the user chose goes on
    EXPECT_EQ(ReadFile(PathOf("shared.log")), "next");
    EXPECT_TRUE(Errors.empty());
}

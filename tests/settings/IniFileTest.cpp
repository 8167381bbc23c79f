/*
 * Tests the settings file code at three depths: turning text into numbers, the two kinds of
 * TIniFile, and the reading and replacing of the file underneath. What both kinds share is written
 * once as TEST_P cases, whose fixture opens a TCachedIniFile or a TWriteThroughIniFile as the
 * parameter says. Those cases call Flush before they compare file contents, because the cached
 * kind writes only then, while the write-through kind has already done so. What differs between
 * the kinds has plain tests of its own. Steps that depend on permissions go through
 * RunUnprivileged, since mode bits do not hold root back.
 */
#include "settings/IniFile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "../TempDir.h"
#include "../TestEnv.h"
#include "settings/IniFileError.h"
#include "settings/IniFileIO.h"

namespace sorvik {
namespace {

using sorvik::testing::RunUnprivileged;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

TEST(IniNumberTest, TextToNumber)
{
    // The default passed in is -99, so that result marks text refused as a whole: "12abc" gives
    // -99, not 12. Hexadecimal digits fill a 32-bit pattern, so "$FFFFFFFF" is -1 and "0x80000000"
    // is INT32_MIN, while decimal 2147483648 is out of range. Leading zeros do not count against
    // the width: "$0000000000000001" is 1, but "$100000000" needs 33 bits and is refused.
    struct {
        const char* Text;
        std::int32_t Expected;
    } Cases[] = {
        {"0x1F", 31},
        {"0X1F", 31},
        {"$1F", 31},
        {"$1f", 31},
        {"12", 12},
        {"007", 7},
        {"0", 0},
        {"-12", -12},
        {"+7", 7},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"$FFFFFFFF", -1},
        {"0x80000000", INT32_MIN},
        {"65537", 65537},
        // everything else gives the default
        {"abc", -99},
        {"", -99},
        {"0x", -99},
        {"$", -99},
        {"-", -99},
        {"1 2", -99},
        {"12abc", -99},
        {"2147483648", -99},
        {"-2147483649", -99},
        {"$100000000", -99},
        {"0x-1", -99},
        {"1e3", -99},
        {"99999999999999999999999", -99},
        {"$0000000000000001", 1},
        {"--1", -99},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(IniTextToNumber(C.Text, -99), C.Expected) << C.Text;
}

// The behaviour both kinds share, run against each.
struct TKind {
    // Becomes the last part of the test name, so it must be unique and hold only letters and
    // digits.
    const char* Name;
    bool Cached;
};

// What ctest shows of a case beside its name, instead of its bytes.
void PrintTo(const TKind& aCase, std::ostream* aOut)
{
    *aOut << aCase.Name;
}

// GoogleTest builds a new fixture for each test and parameter, so the two kinds never see each
// other's files.
class IniFileKindTest : public ::testing::TestWithParam<TKind> {
protected:
    // Both kinds come back as the base type, so the test bodies can use only what TIniFile
    // declares.
    std::unique_ptr<TIniFile> Open(const std::string& aPath)
    {
        if (GetParam().Cached)
            return std::make_unique<TCachedIniFile>(aPath);
        return std::make_unique<TWriteThroughIniFile>(aPath);
    }
    TTempDir Dir;
};

TEST_P(IniFileKindTest, MissingFileReadsDefaultsAndFirstWriteCreatesIt)
{
    const std::string Path = Dir / "s.ini";
    auto Ini = Open(Path);
    EXPECT_EQ(Ini->Cached(), GetParam().Cached);
    EXPECT_EQ(Ini->FilePath(), Path);
    EXPECT_EQ(Ini->ReadText("VM_WS-Client", "LogFile", "NUL"), "NUL");
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Client", "ReceiverTimeout", 15), 15);
    EXPECT_TRUE(Ini->ReadFlag("VM_WS-Save", "Binary", true));
    // The leftover entry shows that the vector is emptied even when there is no file to read.
    std::vector<std::string> Lines{"stale"};
    Ini->ReadSectionLines("VM_WS", Lines);
    EXPECT_TRUE(Lines.empty());
    Ini->Flush();
    EXPECT_FALSE(std::filesystem::exists(Path));  // nothing written: nothing created

    Ini->WriteText("VM_WS-Save", "MSISDN", "+49 170 1");
    Ini->WriteNumber("VM_WS-Save", "PID", -5);
    Ini->WriteFlag("VM_WS-Save", "Binary", true);
    Ini->WriteFlag("VM_WS-Save", "UDHI", false);
    // The second write to the same key replaces its line where it stands, so MSISDN stays first in
    // the file expected below.
    Ini->WriteText("VM_WS-Save", "MSISDN", "+49 170 2");
    EXPECT_EQ(Ini->ReadText("vm_ws-save", "msisdn", ""), "+49 170 2");
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Save", "PID", 0), -5);
    EXPECT_TRUE(Ini->ReadFlag("VM_WS-Save", "Binary", false));
    EXPECT_FALSE(Ini->ReadFlag("VM_WS-Save", "UDHI", true));

    // The write-through kind has made the file by now; the cached kind still holds everything in
    // memory.
    EXPECT_EQ(std::filesystem::exists(Path), !GetParam().Cached);
    Ini->Flush();
    EXPECT_EQ(ReadFile(Path), "[VM_WS-Save]\nMSISDN=+49 170 2\nPID=-5\nBinary=1\nUDHI=0\n");
    EXPECT_EQ(test::Listing(Dir.Path()), "s.ini;");  // no temporary left behind
}

TEST_P(IniFileKindTest, ReadsWhatAPersonWrote)
{
    const std::string Path = Dir / "s.ini";
    // Lines end in CR LF here, and the numbers use both hexadecimal spellings. The same bytes are
    // expected after the write, except for the one changed line.
    WriteFile(Path,
              "; hand-written\r\n[VM_WS]\r\nB=2\r\nA=1\r\n\r\n[VM_WS-Save]\r\nPID=0x1F\r\nMass=$1F\r\n"
              "Priority=0X1F\r\nBinary=2\r\nUDHI=abc\r\nReportRequest=\r\n");
    auto Ini = Open(Path);
    std::vector<std::string> Lines{"old=1", "x=2"};
    Ini->ReadSectionLines("VM_WS", Lines);
    EXPECT_EQ(Lines, (std::vector<std::string>{"B=2", "A=1"}));
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Save", "PID", 0), 31);
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Save", "Mass", 1), 31);
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Save", "Priority", 0), 31);
    // A flag is read as a number: 2 is not zero and so counts as true, while "abc" further down is
    // no number and gives the default.
    EXPECT_TRUE(Ini->ReadFlag("VM_WS-Save", "Binary", false));
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Save", "UDHI", 7), 7);
    EXPECT_TRUE(Ini->ReadFlag("VM_WS-Save", "UDHI", true));
    // The key exists but has no value. As a number that gives the default, 3; as text it gives the
    // empty string and not the default "d", which is kept for missing keys.
    EXPECT_EQ(Ini->ReadNumber("VM_WS-Save", "ReportRequest", 3), 3);
    EXPECT_EQ(Ini->ReadText("VM_WS-Save", "ReportRequest", "d"), "");

    // A write keeps the comment, the line ends and the other lines.
    Ini->WriteNumber("VM_WS", "A", 5);
    Ini->Flush();
    EXPECT_EQ(ReadFile(Path),
              "; hand-written\r\n[VM_WS]\r\nB=2\r\nA=5\r\n\r\n[VM_WS-Save]\r\nPID=0x1F\r\nMass=$1F\r\n"
              "Priority=0X1F\r\nBinary=2\r\nUDHI=abc\r\nReportRequest=\r\n");
}

TEST_P(IniFileKindTest, WhatCannotBeOneLineIsRefused)
{
    const std::string Path = Dir / "s.ini";
    WriteFile(Path, "[A]\nk=1\n");
    auto Ini = Open(Path);
    EXPECT_THROW(Ini->WriteText("A", "k", "two\nlines"), EIniFileError);
    EXPECT_THROW(Ini->WriteText("A", "k=x", "1"), EIniFileError);
    // Written as it stands, this name would close its own header and open a second section, "[A]"
    // and then "[B".
    EXPECT_THROW(Ini->WriteText("A]\n[B", "k", "1"), EIniFileError);
    EXPECT_THROW(Ini->WriteText("A", "", "1"), EIniFileError);
    // Flushing after the refusals shows that none of them left a pending change in the cached
    // kind.
    Ini->Flush();
    EXPECT_EQ(Ini->ReadText("A", "k", ""), "1");
    EXPECT_EQ(ReadFile(Path), "[A]\nk=1\n");
}

TEST_P(IniFileKindTest, RefusedWriteNamesTheFileAndKeepsItIntact)
{
    // A folder that does not exist: the file system refuses the new file.
    const std::string Path = Dir / "missing/s.ini";
    auto Ini = Open(Path);
    // Both calls belong inside the try: the write-through kind fails in WriteText, the cached kind
    // not before Flush.
    try {
        Ini->WriteText("A", "k", "v");
        Ini->Flush();
        FAIL() << "no error";
    } catch (const EIniFileError& E) {
        EXPECT_NE(std::string(E.what()).find(Path), std::string::npos) << E.what();
    }
    // A cached object keeps the change and writes it once the file can be.
    std::filesystem::create_directory(Dir / "missing");
    // The write-through kind dropped its value when the write failed, so this Flush has nothing to
    // store and no file appears.
    Ini->Flush();
    EXPECT_EQ(ReadFile(Path), GetParam().Cached ? "[A]\nk=v\n" : "");
}

TEST_P(IniFileKindTest, UnreadableFileRaisesAnErrorNamingIt)
{
    // A folder stands where the file should be. It exists but cannot be read as a file, so
    // defaults would be the wrong answer.
    const std::string Path = Dir / "dir.ini";
    std::filesystem::create_directory(Path);
    try {
        // The cached kind reads the file while it is constructed, so opening must be inside the
        // try as well.
        auto Ini = Open(Path);
        Ini->ReadText("A", "k", "");
        FAIL() << "no error";
    } catch (const EIniFileError& E) {
        EXPECT_NE(std::string(E.what()).find(Path), std::string::npos) << E.what();
    }
}

// A link to a file its user may not read (/etc/shadow, say) is refused,
// not read as empty settings; a link to one they may read is followed.
TEST_P(IniFileKindTest, LinkToAFileTheUserCannotReadIsAnError)
{
    // The unprivileged user must be able to pass through the folder. Otherwise the refusal would
    // come from the folder and not from the mode of the secret file.
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
    const std::string Secret = Dir / "secret";
    WriteFile(Secret, "[A]\nk=hidden\n");
    ASSERT_EQ(::chmod(Secret.c_str(), 0), 0);
    const std::string Link = Dir / "link.ini";
    std::filesystem::create_symlink(Secret, Link);
    const std::string Readable = Dir / "readable.ini";
    WriteFile(Readable, "[A]\nk=shown\n");
    ASSERT_EQ(::chmod(Readable.c_str(), 0644), 0);
    const std::string Portable = Dir / "portable.ini";
    // The target is relative, so it is resolved from the folder that holds the link, not from the
    // current directory.
    std::filesystem::create_symlink("readable.ini", Portable);

    const bool Cached = GetParam().Cached;
    auto ReadAs = [Cached](const std::string& aPath) {
        std::unique_ptr<TIniFile> Ini;
        if (Cached)
            Ini = std::make_unique<TCachedIniFile>(aPath);
        else
            Ini = std::make_unique<TWriteThroughIniFile>(aPath);
        return Ini->ReadText("A", "k", "default");
    };
    // RunUnprivileged returns the text of the exception thrown inside it, or an empty string if
    // there was none. A read that wrongly succeeds therefore leaves Error empty and fails the
    // comparison below.
    const std::string Error = RunUnprivileged([&] {
        try {
            ReadAs(Link);
        } catch (const EIniFileError& E) {
            throw std::runtime_error(E.what());
        }
    });
    // The message names the link that was asked for, not the file it points to.
    EXPECT_EQ(Error, "Cannot read the settings file \"" + Link + "\": Permission denied");
    EXPECT_EQ(RunUnprivileged([&] {
                  if (ReadAs(Portable) != "shown")
                      throw std::runtime_error("not followed");
              }),
              "");
}

// Gives a pipe a writer after a grace period, so that a reader that opened
// it and waits comes back (and fails its test) instead of hanging the run.
class TPipeUnblocker {
public:
    explicit TPipeUnblocker(const std::string& aFifo)
        : FThread([this, aFifo] {
              // The thread tries every 20 ms for at most 3 seconds. Once a reader has the pipe
              // open, it gets one small valid settings text followed by end of file, so a blocked
              // read can finish.
              const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
              while (!FStop && std::chrono::steady_clock::now() < Deadline) {
                  const int Fd = ::open(aFifo.c_str(), O_WRONLY | O_NONBLOCK);  // fails while nobody reads
                  if (Fd >= 0) {
                      (void)!::write(Fd, "[A]\nk=1\n", 8);
                      ::close(Fd);
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~TPipeUnblocker()
    {
        // The flag must be set before the join, or the join could last until the deadline. Without
        // the join, destroying a running std::thread would end the whole process.
        FStop = true;
        FThread.join();
    }

private:
    // Must stay declared before FThread: members are built in this order, and the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

TEST_P(IniFileKindTest, WhatIsNoSettingsFileIsRefusedAtOnce)
{
    const std::string Fifo = Dir / "fifo.ini";
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    const std::string Big = Dir / "big.ini";
    // "[A]\nk=" is 6 bytes and the final line end 1, so MaxIniFileSize - 6 filler bytes make a
    // file of MaxIniFileSize + 1 bytes.
    WriteFile(Big, "[A]\nk=" + std::string(MaxIniFileSize - 6, 'x') + "\n");  // one byte too many
    struct {
        std::string Path;
        const char* Reason;
    } Cases[] = {
        {"/dev/zero", "not a regular file"},  // would be read until memory runs out
        {Fifo, "not a regular file"},         // would wait for a writer for ever
        {Big, "larger than 1048576 bytes"},
    };
    // Started before the loop so that it is already polling when the pipe's turn comes; it ends
    // with the test.
    TPipeUnblocker Unblocker(Fifo);
    for (const auto& C : Cases) {
        const auto Start = std::chrono::steady_clock::now();
        try {
            auto Ini = Open(C.Path);
            Ini->ReadText("A", "k", "");
            ADD_FAILURE() << "read " << C.Path;
        } catch (const EIniFileError& E) {
            const std::string Message = E.what();
            EXPECT_NE(Message.find(C.Path), std::string::npos) << Message;
            EXPECT_NE(Message.find(C.Reason), std::string::npos) << Message;
        }
        // The refusal has to come from looking at what the path is, not from reading it until
        // something gives way.
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(1)) << C.Path;
    }

    // Right at the limit is still a settings file.
    WriteFile(Big, "[A]\nk=" + std::string(MaxIniFileSize - 7, 'x') + "\n");
    // Only the start is compared, because the write-through kind cuts long values when it reads
    // them back.
    EXPECT_EQ(Open(Big)->ReadText("A", "k", "").substr(0, 3), "xxx");
}

TEST_P(IniFileKindTest, WritersOnSeveralThreadsLoseNothing)
{
    auto Ini = Open(Dir / "s.ini");
    std::vector<std::thread> Threads;
    // Each thread writes 20 keys of its own, so 4 threads make 80 different lines. If one thread
    // wrote back text that lacked another's change, fewer would be left.
    for (int T = 0; T < 4; ++T) {
        Threads.emplace_back([&Ini, T] {
            for (int I = 0; I < 20; ++I) {
                Ini->WriteNumber("A", "k" + std::to_string(T) + "_" + std::to_string(I), I);
                Ini->ReadNumber("A", "k0_0", 0);
            }
        });
    }
    for (auto& T : Threads)
        T.join();
    // Runs only after every thread has been joined, so for the cached kind it stores the complete
    // set.
    Ini->Flush();
    std::vector<std::string> Lines;
    // A fresh object reads the file again, so the count covers what was stored and not what Ini
    // still remembers.
    TCachedIniFile(Dir / "s.ini").ReadSectionLines("A", Lines);
    EXPECT_EQ(Lines.size(), 80u);
}

// Runs each TEST_P above once per kind and ends its name with the kind, as in ".../Cached".
INSTANTIATE_TEST_SUITE_P(Kinds, IniFileKindTest, ::testing::Values(TKind{"Cached", true}, TKind{"WriteThrough", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(IniFileTest, CachedKindReadsOnceAndFlushesOnlyChanges)
{
    TTempDir Dir;
    const std::string Path = Dir / "s.ini";
    WriteFile(Path, "[A]\nk=1\n");
    TCachedIniFile Ini(Path);
    // Changes the file behind the object's back. The object read k=1 when it was constructed and
    // keeps to that.
    WriteFile(Path, "[A]\nk=2\n");
    EXPECT_EQ(Ini.ReadNumber("A", "k", 0), 1);
    Ini.Flush();  // unchanged: the newer file stays
    EXPECT_EQ(ReadFile(Path), "[A]\nk=2\n");
    // The comparison is with the value in memory, 1, not with the 2 now in the file, so the object
    // still counts as unchanged.
    Ini.WriteNumber("A", "k", 1);  // same value: still nothing to write
    Ini.Flush();
    EXPECT_EQ(ReadFile(Path), "[A]\nk=2\n");
    Ini.WriteNumber("A", "j", 3);
    EXPECT_EQ(ReadFile(Path), "[A]\nk=2\n");
    // With a real change pending, the whole text in memory is written. That brings back k=1 and
    // overwrites the 2 put there by hand.
    Ini.Flush();
    EXPECT_EQ(ReadFile(Path), "[A]\nk=1\nj=3\n");
}

TEST(IniFileTest, WriteThroughKindGoesToTheFileEachTime)
{
    TTempDir Dir;
    const std::string Path = Dir / "s.ini";
    TWriteThroughIniFile Ini(Path);
    Ini.WriteText("A", "k", "1");
    EXPECT_EQ(ReadFile(Path), "[A]\nk=1\n");
    // An edit from outside between two calls. The next read sees it, and the next write starts
    // from it, so both k=2 and the comment survive.
    WriteFile(Path, "[A]\nk=2\n; by hand\n");
    EXPECT_EQ(Ini.ReadText("A", "k", ""), "2");
    Ini.WriteText("A", "j", "3");
    EXPECT_EQ(ReadFile(Path), "[A]\nk=2\nj=3\n; by hand\n");
}

TEST(IniFileTest, WriteThroughReadsBackAtMost2047Characters)
{
    TTempDir Dir;
    const std::string Path = Dir / "s.ini";
    const std::string Long(3000, 'h');
    TWriteThroughIniFile Through(Path);
    Through.WriteText("A", "k", Long);
    EXPECT_EQ(ReadFile(Path), "[A]\nk=" + Long + "\n");  // stored whole
    EXPECT_EQ(Through.ReadText("A", "k", ""), Long.substr(0, 2047));
    std::vector<std::string> Lines;
    Through.ReadSectionLines("A", Lines);
    // The limit counts the value alone: the entry is "k=" plus 2047 characters, 2049 in all.
    EXPECT_EQ(Lines, std::vector<std::string>{"k=" + Long.substr(0, 2047)});

    // The cached kind has no such limit and returns all 3000 characters.
    TCachedIniFile Cached(Path);
    EXPECT_EQ(Cached.ReadText("A", "k", ""), Long);
}

TEST(IniFileTest, RelativeNameBecomesFullPath)
{
    // The name is joined to the current directory and "sub/.." is folded away, so FilePath gives
    // one plain absolute path.
    TCachedIniFile Ini("sub/../s.ini");
    EXPECT_EQ(Ini.FilePath(), (std::filesystem::current_path() / "s.ini").string());
}

// --- the atomic replacement ---

TEST(IniFileIOTest, KeepsPermissionBitsAndSymbolicLinks)
{
    TTempDir Dir;
    const std::string Real = Dir / "real.ini";
    const std::string Link = Dir / "link.ini";
    WriteFile(Real, "old");
    ASSERT_EQ(::chmod(Real.c_str(), 0640), 0);
    std::filesystem::create_symlink("real.ini", Link);

    WriteIniFileText(Link, "new");
    // A rename onto the link's own name would put a regular file in its place and leave real.ini
    // with the old text. The link has to be resolved first.
    EXPECT_TRUE(std::filesystem::is_symlink(Link));
    EXPECT_EQ(ReadFile(Real), "new");
    struct stat St {};
    ASSERT_EQ(::stat(Real.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, 0640u);
    EXPECT_EQ(test::Listing(Dir.Path()), "link.ini;real.ini;");

    std::string Text;
    EXPECT_TRUE(ReadIniFileText(Link, Text));
    EXPECT_EQ(Text, "new");
    // A missing file is reported by false and not by an exception, which is how callers can tell
    // it from a file that exists but cannot be read.
    EXPECT_FALSE(ReadIniFileText(Dir / "none.ini", Text));
    EXPECT_FALSE(ReadIniFileText(Dir / "link.ini/below", Text));  // a file where a folder should be
}

// Settings may hold the gateway's password: what the program makes is its
// user's alone under the usual umask, while modes the user chose stay.
TEST(IniFileIOTest, NewFileAndFolderAreOwnerOnlyAndExistingOnesKeepTheirMode)
{
    // Puts the old umask back when the test ends, also when an ASSERT leaves it early. The umask
    // belongs to the whole process and would otherwise affect later tests.
    struct TUmask {
        mode_t Old = ::umask(022);
        ~TUmask() { ::umask(Old); }
    } Usual;
    // A path that cannot be examined gives -1, which equals no mode.
    auto ModeOf = [](const std::string& aPath) {
        struct stat St {};
        return ::stat(aPath.c_str(), &St) == 0 ? static_cast<int>(St.st_mode & 07777) : -1;
    };
    TTempDir Dir;
    const std::string Made = Dir / "config/velmora-sorvik";
    // Neither level exists yet. Both must come out as 0700, though umask 022 alone would let a
    // folder be made as 0755.
    CreateIniFolder(Made, Made + "/s.ini");
    EXPECT_EQ(ModeOf(Dir / "config"), 0700);
    EXPECT_EQ(ModeOf(Made), 0700);
    WriteIniFileText(Made + "/s.ini", "[A]\nk=1\n");
    EXPECT_EQ(ModeOf(Made + "/s.ini"), 0600);

    const std::string Shared = Dir / "shared";
    std::filesystem::create_directory(Shared);
    ASSERT_EQ(::chmod(Shared.c_str(), 0755), 0);
    WriteFile(Shared + "/s.ini", "old");
    ASSERT_EQ(::chmod((Shared + "/s.ini").c_str(), 0644), 0);
    // The folder is already there, so this call must leave its mode at 0755.
    CreateIniFolder(Shared, Shared + "/s.ini");
    WriteIniFileText(Shared + "/s.ini", "new");
    EXPECT_EQ(ModeOf(Shared), 0755);
    EXPECT_EQ(ModeOf(Shared + "/s.ini"), 0644);
    EXPECT_EQ(ReadFile(Shared + "/s.ini"), "new");
}

TEST(IniFileIOTest, LongFileNameStillWritable)
{
    TTempDir Dir;
    // The name has 254 characters, one below the usual limit of 255. A temporary name made by
    // adding a few characters to it would be too long.
    const std::string Path = Dir / (std::string(250, 'n') + ".ini");
    WriteIniFileText(Path, "a");
    // The first write creates the file and the second replaces an existing one; both must cope
    // with the long name.
    WriteIniFileText(Path, "b");
    EXPECT_EQ(ReadFile(Path), "b");
}

// Restores the file size limit and the signal it raises.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t aBytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &FOld);
        // Ignored before the limit is lowered: by default this signal ends the process, but when
        // it is ignored, the write that goes too far fails with an error instead.
        FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit New = FOld;
        // Only the soft limit is lowered. A process without privileges could not raise the hard
        // limit again afterwards.
        New.rlim_cur = aBytes;
        ::setrlimit(RLIMIT_FSIZE, &New);
    }
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &FOld);
        std::signal(SIGXFSZ, FOldHandler);
    }

private:
    rlimit FOld{};
    void (*FOldHandler)(int);
};

TEST(IniFileIOTest, FullDiskLeavesTheOldFileWhole)
{
    TTempDir Dir;
    const std::string Path = Dir / "s.ini";
    // The old file has 1007 bytes and fits under the limit of 4096; with the 8000 characters added
    // below, the new content does not.
    const std::string Old = "[A]\nk=" + std::string(1000, 'o') + "\n";
    WriteFile(Path, Old);
    TWriteThroughIniFile Ini(Path);
    // Declared outside the limited block so that the message can be checked once the limit is
    // lifted.
    std::string Error = "no error";
    {
        // No file may grow past 4 KiB, as on a full disk: the new content does
        // not fit. (Nothing is asserted here: the limit holds for the test's
        // own output too.)
        TFileSizeLimit Limit(4096);
        try {
            Ini.WriteText("A", "j", std::string(8000, 'n'));
        } catch (const EIniFileError& E) {
            Error = E.what();
        }
    }
    EXPECT_NE(Error.find(Path), std::string::npos) << Error;
    EXPECT_EQ(ReadFile(Path), Old);
    // The partly written temporary file must be gone as well.
    EXPECT_EQ(test::Listing(Dir.Path()), "s.ini;");
}

TEST(IniFileIOTest, ReadOnlyFileIsNotReplaced)
{
    // As a user's own read-only file in the user's folder: run as nobody,
    // since root may write any file.
    TTempDir Dir;
    const std::string Path = Dir / "s.ini";
    WriteFile(Path, "old");
    ASSERT_EQ(::chmod(Path.c_str(), 0444), 0);
    // Run as root, the test gives both the folder and the file to the unprivileged user. The
    // folder then allows a rename over the file, so the refusal can come only from respecting the
    // file's own mode.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(Dir.Path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(Path.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(RunUnprivileged([&] {
                  try {
                      WriteIniFileText(Path, "new");
                  } catch (const EIniFileError&) {
                      throw std::runtime_error("refused");
                  }
              }),
              "refused");
    EXPECT_EQ(ReadFile(Path), "old");
}

TEST(IniFileIOTest, FileWritableInAFolderThatIsNotIsRewrittenInPlace)
{
    // An installed program's folder: its user may write the settings file
    // but not the folder, so no new file can be made beside it.
    TTempDir Dir;
    const std::filesystem::path Folder = Dir.Path() / "app";
    const std::string Path = (Folder / "s.ini").string();
    std::filesystem::create_directory(Folder);
    // The old value is longer than the new one, so a rewrite in place that did not shorten the
    // file would leave a visible tail.
    WriteFile(Path, "; by hand\n[A]\nk=old and longer\n");
    ASSERT_EQ(::chmod(Path.c_str(), 0640), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(Path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
    // Without write permission on the folder no file can be created or renamed in it, while s.ini
    // itself can still be opened for writing.
    ASSERT_EQ(::chmod(Folder.c_str(), 0555), 0);
    struct stat Before {};
    ASSERT_EQ(::stat(Path.c_str(), &Before), 0);

    EXPECT_EQ(RunUnprivileged([&] { TWriteThroughIniFile(Path).WriteText("A", "k", "new"); }), "");
    EXPECT_EQ(ReadFile(Path), "; by hand\n[A]\nk=new\n");
    struct stat After {};
    ASSERT_EQ(::stat(Path.c_str(), &After), 0);
    // The same inode shows that the existing file was rewritten and not replaced.
    EXPECT_EQ(After.st_ino, Before.st_ino);
    EXPECT_EQ(After.st_mode & 07777, 0640u);
    EXPECT_EQ(test::Listing(Folder), "s.ini;");

    // Where the folder allows it, the file is still replaced whole.
    ASSERT_EQ(::chmod(Folder.c_str(), 0777), 0);
    EXPECT_EQ(RunUnprivileged([&] { TWriteThroughIniFile(Path).WriteText("A", "k", "newer"); }), "");
    EXPECT_EQ(ReadFile(Path), "; by hand\n[A]\nk=newer\n");
    ASSERT_EQ(::stat(Path.c_str(), &After), 0);
    // A different inode shows that a new file took the name; its mode must still be the old one.
    EXPECT_NE(After.st_ino, Before.st_ino);
    EXPECT_EQ(After.st_mode & 07777, 0640u);
    EXPECT_EQ(test::Listing(Folder), "s.ini;");
}

TEST(IniFileIOTest, ReplacementKeepsOwnerAndFurtherNames)
{
    TTempDir Dir;
    // A hard link would be cut off by a rename.
    const std::string Path = Dir / "s.ini";
    const std::string Other = Dir / "other-name.ini";
    WriteFile(Path, "old");
    // Both names now share one inode. A rename over the first would leave the second with "old",
    // so such a file has to be written in place.
    std::filesystem::create_hard_link(Path, Other);
    WriteIniFileText(Path, "new");
    EXPECT_EQ(ReadFile(Other), "new");

    // Root writing a user's file must not make it root's.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may give a file away";
    const std::string Owned = Dir / "owned.ini";
    WriteFile(Owned, "old");
    ASSERT_EQ(::chown(Owned.c_str(), 65534, 65534), 0);
    WriteIniFileText(Owned, "new");
    struct stat St {};
    ASSERT_EQ(::stat(Owned.c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, 65534u);
    EXPECT_EQ(St.st_gid, 65534u);
    EXPECT_EQ(ReadFile(Owned), "new");
}

}  // namespace
}  // namespace sorvik

// Programs run for received items: no shell between the item and the
// program, exit codes, starts that can never succeed told apart, the
// time-out and the end that kill the whole group, output logged up to its
// cap, and the item's bytes in the environment and on standard input
// whatever they hold.
#include "daemon/ProgramRun.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "daemon/ReceiveRunner.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& aPath)
{
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ended: gone, or a zombie that its new parent has yet to reap.
bool Ended(pid_t aPid)
{
    if (::kill(aPid, 0) != 0)
        return true;
    const std::string stat = ReadAll("/proc/" + std::to_string(aPid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class ProgramRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() / ("sorvik-run-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(FDir);
        fs::create_directories(FDir);
    }
    void TearDown() override { fs::remove_all(FDir); }
    TProgramResult Sh(const std::string& aScript, std::chrono::milliseconds aTimeout = 10s)
    {
        TProgramRun run;
        run.Argv = {"/bin/sh", "-c", aScript};
        run.Timeout = aTimeout;
        run.Output = [this](const std::string& aLine) { FLines.push_back(aLine); };
        return RunProgram(run);
    }
    fs::path FDir;
    std::vector<std::string> FLines;
};

TEST_F(ProgramRunTest, EndsAreToldApart)
{
    struct {
        const char* Script;
        bool Succeeded;
        const char* Described;
    } cases[] = {
        {"exit 0", true, "exit 0"},
        {"exit 3", false, "exit 3"},
        {"kill -TERM $$", false, "ended by signal 15"},
    };
    for (const auto& c : cases) {
        const TProgramResult r = Sh(c.Script);
        EXPECT_EQ(r.Succeeded(), c.Succeeded) << c.Script;
        EXPECT_EQ(r.Describe(), c.Described) << c.Script;
    }
    TProgramRun missing;
    missing.Argv = {(FDir / "no-such-program").string()};
    const TProgramResult r = RunProgram(missing);
    EXPECT_FALSE(r.Started);
    EXPECT_NE(r.Describe().find("cannot start"), std::string::npos);
}

TEST_F(ProgramRunTest, StartsThatCanNeverSucceedAreToldApart)
{
    const fs::path notExecutable = FDir / "not-executable";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    const fs::path notAProgram = FDir / "not-a-program";
    std::ofstream(notAProgram) << "\x7f"
                                  "ELF but not really";
    fs::permissions(notAProgram, fs::perms::owner_all);
    struct {
        const char* Name;
        std::vector<std::string> Argv;
        std::vector<std::string> Env;
        int Error;
    } cases[] = {
        // A sender number of 200,000 digits, as the item hands it over.
        {"argument list too long", {"true"}, {"SORVIK_FROM=" + std::string(200000, '4')}, E2BIG},
        {"missing", {(FDir / "no-such-program").string()}, {}, ENOENT},
        {"missing in PATH", {"sorvik-no-such-program"}, {}, ENOENT},
        {"not executable", {notExecutable.string()}, {}, EACCES},
        {"not a program", {notAProgram.string()}, {}, ENOEXEC},
        {"a folder", {FDir.string()}, {}, EACCES},
    };
    for (const auto& c : cases) {
        TProgramRun run;
        run.Argv = c.Argv;
        run.Env = c.Env;
        const TProgramResult r = RunProgram(run);
        EXPECT_FALSE(r.Started) << c.Name;
        EXPECT_EQ(r.StartError, c.Error) << c.Name << ": " << r.Describe();
        EXPECT_TRUE(r.CannotStart()) << c.Name;
    }
    EXPECT_FALSE(Sh("exit 3").CannotStart()) << "a failure of a program that ran";
}

TEST_F(ProgramRunTest, OutputComesLineByLineFromBothStreams)
{
    ASSERT_TRUE(Sh("echo one; echo two >&2; printf 'no end'").Succeeded());
    EXPECT_EQ(FLines, (std::vector<std::string>{"one", "two", "no end"}));
}

TEST_F(ProgramRunTest, ATimeOutKillsTheWholeGroup)
{
    const fs::path pidFile = FDir / "grandchild";
    // The program leaves a child of its own behind, which must go with it.
    const TProgramResult r = Sh("sleep 30 & echo $! > '" + pidFile.string() + "'; sleep 30", 300ms);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_FALSE(r.Succeeded());
    const pid_t grandchild = static_cast<pid_t>(std::stol(ReadAll(pidFile)));
    // Reaped by init once killed; give it the moment that takes.
    for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(grandchild, 0), 0) << "the program's child outlived the time-out";
}

TEST_F(ProgramRunTest, TheEndOfTheProgramKillsWhatItLeftRunning)
{
    const fs::path pidFile = FDir / "background";
    const TProgramResult r = Sh("sleep 30 & echo $! > '" + pidFile.string() + "'; exit 0");
    EXPECT_TRUE(r.Succeeded());
    const pid_t background = static_cast<pid_t>(std::stol(ReadAll(pidFile)));
    for (int i = 0; i < 100 && !Ended(background); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(Ended(background)) << "the program's background child outlived it";
}

TEST_F(ProgramRunTest, OutputIsPassedOnUpToItsCapAndTheRestCounted)
{
    const std::size_t cap = TProgramRun{}.OutputCap;
    const std::size_t maxLines = TProgramRun{}.OutputLines;
    auto passed = [this] {
        std::size_t bytes = 0;
        for (const std::string& line : FLines)
            bytes += line.size();
        return bytes;
    };
    // 10 MB in lines of 4,096 and one that ends: read to its end, so the
    // program never blocks on a full pipe and ends well before its time-out.
    TProgramResult r = Sh("head -c 10000000 /dev/zero | tr '\\0' a", 20s);
    EXPECT_TRUE(r.Succeeded()) << r.Describe();
    EXPECT_EQ(passed(), cap);
    EXPECT_EQ(r.OutputNotPassed, 10000000u - cap);

    // Short lines: the count of lines bounds them.
    FLines.clear();
    r = Sh("seq 1 100000");
    EXPECT_TRUE(r.Succeeded());
    ASSERT_EQ(FLines.size(), maxLines);
    EXPECT_EQ(FLines.back(), std::to_string(maxLines));
    EXPECT_GT(r.OutputNotPassed, 500000u);

    // A flood without end until its time-out: still the cap, the rest counted.
    FLines.clear();
    r = Sh("yes 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 1s);
    EXPECT_TRUE(r.TimedOut);
    EXPECT_LE(passed(), cap);
    EXPECT_LE(FLines.size(), maxLines);
    EXPECT_GT(r.OutputNotPassed, 1000000u);
}

TEST_F(ProgramRunTest, ABreakKillsTheProgramAtOnce)
{
    TProgramRun run;
    run.Argv = {"sleep", "30"};
    const auto start = std::chrono::steady_clock::now();
    run.Broken = [start] { return std::chrono::steady_clock::now() - start > 100ms; };
    const TProgramResult r = RunProgram(run);
    EXPECT_TRUE(r.Broken);
    EXPECT_FALSE(r.Succeeded());
}

TEST_F(ProgramRunTest, HostileBodiesReachTheProgramAsTheyAreWithoutAShell)
{
    std::string euros;
    for (int i = 0; i < 160; ++i)
        euros += "\xE2\x82\xAC";
    const fs::path marker = FDir / "ran";
    struct {
        std::string Text;
        const char* Variable;  // where the text is in the environment
    } cases[] = {
        {euros, "SORVIK_TEXT"},
        {"line one\nline two\r\n'quote\" $(touch " + marker.string() + ") `touch " + marker.string() + "`; |&",
         "SORVIK_TEXT"},
        {std::string("before\0after", 12), "SORVIK_HEX"},
    };
    for (const auto& c : cases) {
        TextSms sms;
        sms.msgID = "M1";
        sms.fromNumber = "$(touch " + marker.string() + ")";
        sms.toNumber = "1234";
        sms.text = c.Text;
        TProgramRun run;
        // The program writes what it got into files; no shell reads the item.
        run.Argv = {"/bin/sh", "-c",
                    "cat > \"$0/stdin\"; printf '%s' \"$SORVIK_TEXT\" > \"$0/text\"; "
                    "printf '%s' \"$SORVIK_HEX\" > \"$0/hex\"; printf '%s' \"$SORVIK_FROM\" > \"$0/from\"",
                    FDir.string()};
        run.Env = ItemEnvironment(sms, 1);
        run.Stdin = ItemBody(sms);
        ASSERT_TRUE(RunProgram(run).Succeeded());
        EXPECT_EQ(ReadAll(FDir / "stdin"), c.Text);
        if (std::string(c.Variable) == "SORVIK_TEXT") {
            EXPECT_EQ(ReadAll(FDir / "text"), c.Text);
            EXPECT_EQ(ReadAll(FDir / "hex"), "");
        } else {
            EXPECT_EQ(ReadAll(FDir / "text"), "");
            EXPECT_EQ(ReadAll(FDir / "hex"), "6265666F7265006166746572");
        }
        EXPECT_EQ(ReadAll(FDir / "from"), sms.fromNumber);
        EXPECT_FALSE(fs::exists(marker)) << "a shell ran the item's text";
    }
}

TEST_F(ProgramRunTest, AProgramThatLeavesItsInputUnreadEndsWell)
{
    // SIGPIPE at its default, which ends a process that writes to a pipe
    // nobody reads: the run must not depend on the program ignoring it.
    ::signal(SIGPIPE, SIG_DFL);
    TProgramRun run;
    run.Argv = {"true"};
    run.Stdin = std::string(1 << 20, 'x');
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(RunProgram(run).Succeeded());
}

TEST_F(ProgramRunTest, TheServicesOwnItemVariablesAreNotInherited)
{
    ::setenv("SORVIK_MSGID", "stale", 1);
    TProgramRun run;
    run.Argv = {"/bin/sh", "-c", "printf '%s' \"${SORVIK_MSGID-unset}\" > \"$0/id\"", FDir.string()};
    ASSERT_TRUE(RunProgram(run).Succeeded());
    ::unsetenv("SORVIK_MSGID");
    EXPECT_EQ(ReadAll(FDir / "id"), "unset");
}

TEST_F(ProgramRunTest, OnlyTheThreeStandardDescriptorsReachTheProgram)
{
    // One the service opened without close-on-exec, as a library may.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    TProgramRun run;
    run.Argv = {"/bin/sh", "-c", "ls /proc/self/fd > \"$0/fds\"", FDir.string()};
    const bool ran = RunProgram(run).Succeeded();
    ::close(leaky);
    ASSERT_TRUE(ran);
    // ls's own directory descriptor is the 3 it lists beside the three.
    EXPECT_EQ(ReadAll(FDir / "fds"), "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace sorvik::daemon

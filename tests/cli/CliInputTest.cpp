// The table of hostile texts and numbers through queue, send and
// simple-send: refused as they are read (exit 2, naming the option or the
// file and line), the good ones queued or sent.
#include "../service/SmsInputCases.h"
#include "CliFixture.h"
#include "CliRun.h"
#include "store/sqlite/SqliteMessageStore.h"

namespace {

using namespace sorvik;

bool StartsWith(const std::string& aText, const std::string& aStart)
{
    return aText.rfind(aStart, 0) == 0;
}

TEST_F(CliRun, HostileTextsAndNumbersAreRefusedByEveryCommand)
{
    std::size_t queued = 0, sent = 0;
    for (const char* command : {"queue", "send", "simple-send"}) {
        const bool queue = std::string(command) == "queue";
        const auto run = [&](std::vector<std::string> aArgs, bool aValid, const std::string& aError,
                             const std::string& aWhat, std::size_t aRows = 1) {
            aArgs.insert(aArgs.begin(), {"--quiet", command});
            const int code = Run(aArgs);
            if (aValid) {
                EXPECT_EQ(code, 0) << command << " " << aWhat << ": " << Err.str();
                (queue ? queued : sent) += aRows;
            } else {
                EXPECT_EQ(code, cli::ecUsage) << command << " " << aWhat;
                EXPECT_TRUE(StartsWith(Err.str(), "sorvik-cli: " + aError))
                    << command << " " << aWhat << ": " << Err.str();
            }
        };
        for (const auto& c : test::HostileTexts())
            run({"--to", "4917", "--text", c.Value}, c.Valid, "--text: character ", c.Name);
        for (const auto& c : test::HostileNumbers()) {
            const bool blank = c.Value.find_first_not_of(' ') == std::string::npos;
            run({"--to", c.Value, "--text", "x"}, c.Valid, blank ? "Phone number is empty" : "--to: ", c.Name);
            // In a file, a blank line is skipped: the good number before it
            // is all there is.
            const std::string file = WriteFile("numbers.txt", "4917\n" + c.Value + "\n");
            run({"--to-file", file, "--text", "x"}, c.Valid || blank, "--to-file " + file + ": line 2: ", c.Name,
                blank ? 1 : 2);
        }
        for (const char* suffix : {"4 2", "+42", "42;", "\x1b[2J"})
            run({"--to", "4917", "--from", suffix, "--text", "x"}, false, "--from: character ", suffix);
        run({"--to", "4917", "--from", "0042", "--text", "x"}, true, "", "a suffix");
    }
    EXPECT_EQ(Sim->State().Counters().Send + Sim->State().Counters().SendSms, sent);
    TSqliteMessageStore store;
    store.Open((Dir / "cli.db").string());
    EXPECT_EQ(static_cast<std::size_t>(store.CountOutbox().Queued), queued);
    store.Close();
}

// A file that is no number list is refused at its first line, nothing
// queued from it.
TEST_F(CliRun, QueueFromAFileOfAnotherKindQueuesNothing)
{
    const std::string shadow =
        WriteFile("shadow", "root:$6$salt$hash:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n491701\n");
    EXPECT_EQ(Run({"queue", "--to", "4917", "--to-file", shadow, "--text", "x"}), cli::ecUsage);
    EXPECT_EQ(Err.str(), "sorvik-cli: --to-file " + shadow +
                             ": line 1: character 1 of the number ('r') is not a digit, a blank or a leading \"+\"\n");
    EXPECT_FALSE(std::filesystem::exists(Dir / "cli.db"));
}

}  // namespace

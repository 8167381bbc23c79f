// send and simple-send to several numbers, and --quiet, end to end against
// the gateway simulator.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "store/MessageStore.h"

using namespace sorvik;
using namespace sorvik::cli;

namespace {

// Adds two helpers to the shared fixture: one reads back from the simulator's log which numbers
// were called, the other makes the simulator fail calls by rule.
class CliSend : public CliRun {
protected:
    // The numbers the gateway was asked to send to, in order.
    std::vector<std::string> SentTo(const char* aOperation = "send")
    {
        std::vector<std::string> numbers;
        // The log covers every request since the test began, so results of several runs add up.
        // Filtering by operation keeps send apart from simple-send, which is logged as sendSms.
        for (const sim::TLoggedRequest& request : Sim->State().RequestLog()) {
            if (request.Operation != aOperation)
                continue;
            const std::size_t to = request.Summary.find("to=");
            // Takes what stands between "to=" and the next space. For "to=111 " with "to=" at
            // position p, the text starts at p + 3 and has 3 characters. If no space follows, find
            // gives npos and substr simply runs to the end.
            numbers.push_back(request.Summary.substr(to + 3, request.Summary.find(' ', to) - to - 3));
        }
        return numbers;
    }
    void Faults(std::vector<sim::TFaultRule> aRules)
    {
        // Starts from default settings, so a call states the full list of faults and not an
        // addition to those of an earlier case.
        sim::TAccountSettings settings;
        settings.Faults = std::move(aRules);
        Sim->State().SetAccountSettings("CLI", settings);
    }
};

}  // namespace

TEST_F(CliSend, EveryNumberOfTheCommandLineAndTheFilesInOrder)
{
    // The file mixes what editors leave behind: CRLF ends, blanks and a tab around numbers, an
    // empty line, an indented comment and a last line without an end. Three numbers must come out
    // of it.
    const std::string file = WriteFile("numbers.txt",
                                       "# customers\r\n  4917001  \r\n\r\n   # not this one\r\n"
                                       "\t4917002\r\n4917003");
    EXPECT_EQ(Run({"send", "--to", "111", "--to-file", file, "--to", "222", "--text", "hi", "--count", "2"}), ecSuccess)
        << Err.str();
    // Numbers given with --to come before those of the file, although --to-file stands between
    // them on the command line. All copies for one number are sent before the next number's turn.
    EXPECT_EQ(SentTo(), (std::vector<std::string>{"111", "111", "222", "222", "4917001", "4917001", "4917002",
                                                  "4917002", "4917003", "4917003"}));
    const std::vector<std::string> lines = Lines(Out.str());
    // Five numbers times two copies give ten lines, and the summary is the eleventh. The assert
    // also guards the access to lines[0] below.
    ASSERT_EQ(lines.size(), 11u) << Out.str();
    EXPECT_EQ(lines[0].rfind("Sent: Id:\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\" to \"111\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines.back(), "Sent: 10, refused: 0, failed: 0");
    EXPECT_EQ(Out.str().find('\r'), std::string::npos);  // no progress off a terminal
    EXPECT_EQ(Err.str(), "");

    EXPECT_EQ(Run({"simple-send", "--to", "1", "--to", "2", "--text", "hi"}), ecSuccess) << Err.str();
    // The log still holds the ten sends from above; only the other operation name keeps them out
    // of this list.
    EXPECT_EQ(SentTo("sendSms"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Lines(Out.str()).back(), "Sent: 2, refused: 0, failed: 0");
}

TEST_F(CliSend, AFailedNumberDoesNotStopTheOthers)
{
    struct Case {
        const char* name;
        std::vector<sim::TFaultRule> faults;
        std::vector<std::string> args;  // after the numbers
        // A refusal outranks a transport failure: the first case has one of each and expects
        // ecRefused.
        int code;
        const char* summary;
        // Only the beginning is compared, since the rest of the line is the reason, whose wording
        // depends on the failure.
        std::vector<const char*> errors;  // the start of each line on standard error
    };
    // The last number of a rule is how many calls pass before it applies. In the first case both
    // rules apply from the third call on, and the reset, listed first, wins. In the third case
    // number 1 gets one copy through and fails on the second, while numbers 2 and 3 fail on their
    // first copy and skip the other: 1 sent, 3 refused, 2 not tried, 6 in all.
    const Case cases[] = {
        // The first call goes through, the second is refused, the rest break.
        {"refused, then transport failures",
         {{sim::TFaultKind::Reset, 1.0, "send", 0, 2}, {sim::TFaultKind::NotSuccess, 1.0, "send", 0, 1}},
         {},
         ecRefused,
         "Sent: 1, refused: 1, failed: 1",
         {"sorvik-cli: to \"2\": the gateway refused: ", "sorvik-cli: to \"3\": transport failure: "}},
        {"transport failures only",
         {{sim::TFaultKind::Reset, 1.0, "send", 0, 1}},
         {},
         ecTransport,
         "Sent: 1, refused: 0, failed: 2",
         {"sorvik-cli: to \"2\": transport failure: ", "sorvik-cli: to \"3\": transport failure: "}},
        // A number's later copies are left out after its failure.
        {"copies after a failure",
         {{sim::TFaultKind::NotSuccess, 1.0, "send", 0, 1}},
         {"--count", "2"},
         ecRefused,
         "Sent: 1, refused: 3, failed: 0, not tried: 2",
         {"sorvik-cli: to \"1\": the gateway refused: ", "sorvik-cli: to \"2\": the gateway refused: ",
          "sorvik-cli: to \"3\": the gateway refused: "}},
    };
    for (const Case& c : cases) {
        // Setting the faults anew also starts their count of calls afresh, which is why the first
        // call of every case goes through.
        Faults(c.faults);
        std::vector<std::string> args{"send", "--to", "1", "--to", "2", "--to", "3", "--text", "x"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(Run(args), c.code) << c.name << ": " << Err.str();
        EXPECT_EQ(Lines(Out.str()).back(), c.summary) << c.name;
        const std::vector<std::string> errors = Lines(Err.str());
        // Must stop the test on a mismatch, because the loop below uses one index for both lists.
        ASSERT_EQ(errors.size(), c.errors.size()) << c.name << ": " << Err.str();
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << c.name << ": " << errors[i];
    }
}

TEST_F(CliSend, QuietPrintsTheMessageIdsAlone)
{
    // The null pointer means no interrupt flag, and the last argument makes the run believe that
    // it writes to a terminal, where progress would normally be shown.
    EXPECT_EQ(Run({"--quiet", "send", "--to", "1", "--to", "2", "--text", "x", "--count", "2"}, nullptr, true),
              ecSuccess);
    // The ids the gateway got, in order, and nothing else: no progress on a terminal either.
    std::string expected;
    // The expected output is built from the gateway's log: "msgID=" has 6 characters, and the id
    // is taken up to the end of the summary, so it has to be the last entry there.
    for (const sim::TLoggedRequest& request : Sim->State().RequestLog())
        if (request.Operation == "send")
            expected += request.Summary.substr(request.Summary.find("msgID=") + 6) + "\n";
    // Two numbers times two copies. Without this check an empty log and an empty output would
    // count as equal.
    EXPECT_EQ(Lines(expected).size(), 4u);
    EXPECT_EQ(Out.str(), expected);
    EXPECT_EQ(Err.str(), "");

    // Other commands: nothing but their results; failures still on standard error.
    EXPECT_EQ(Run({"-q", "ping"}), ecSuccess);
    EXPECT_EQ(Out.str(), "");
    // The switch works after the command as well as before it. Four messages were sent above, but
    // one receive prints a single report.
    EXPECT_EQ(Run({"receive", "-q"}), ecSuccess);  // the report on one of the messages
    EXPECT_EQ(Out.str().rfind("Status: \"ISUC_DELIVERED\" Id:\"", 0), 0u) << Out.str();
    EXPECT_EQ(Lines(Out.str()).size(), 1u) << Out.str();
    // The first send passes and the second is refused, so one id goes to standard output and the
    // failure goes to standard error even in quiet mode.
    Faults({{sim::TFaultKind::NotSuccess, 1.0, "send", 0, 1}});
    EXPECT_EQ(Run({"-q", "send", "--to", "1", "--to", "2", "--text", "x"}), ecRefused);
    EXPECT_EQ(Lines(Out.str()).size(), 1u) << Out.str();
    EXPECT_EQ(Err.str().rfind("sorvik-cli: to \"2\": the gateway refused: ", 0), 0u) << Err.str();
}

TEST_F(CliSend, ProgressOnATerminalIsRewrittenInPlace)
{
    EXPECT_EQ(Run({"send", "--to", "1", "--to", "2", "--to", "3", "--text", "x"}, nullptr, true), ecSuccess);
    const std::string out = Out.str();
    EXPECT_NE(out.find("\rSent 1 of 3"), std::string::npos) << out;
    EXPECT_NE(out.find("\rSent 3 of 3"), std::string::npos) << out;
    // Every line starts at the margin: the progress line is wiped before it.
    for (const std::string& line : Lines(out)) {
        // Shows the line as a terminal would leave it: only what follows the last carriage return
        // counts. "\rSent 1 of 3\r   \rSent: Id" becomes "Sent: Id". Leftover progress text would
        // fail the check below, since "Sent 1 of 3" has no colon after "Sent".
        const std::string visible = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
        EXPECT_TRUE(visible.rfind("Sent: ", 0) == 0) << testing::PrintToString(line);
    }
    EXPECT_EQ(Lines(out).back().substr(Lines(out).back().rfind('\r') + 1), "Sent: 3, refused: 0, failed: 0");
}

TEST_F(CliSend, BadNumberFilesStopTheRunBeforeAnythingIsSent)
{
    const std::string crlf = WriteFile("ok.txt", "1\r\n");
    const std::string comments = WriteFile("comments.txt", "# one\n\n   \n#two\r\n");
    const std::string nul = WriteFile("nul.txt", std::string("1\n49\0"
                                                             "17\n",
                                                             7));
    const std::string escape = WriteFile("escape.txt", "\x1b]0;owned\x07\n");
    const std::string longLine = WriteFile("long.txt", "1\n" + std::string(41, '7') + "\n");
    const std::string missing = (Dir / "missing.txt").string();
    const std::string large = (Dir / "large.txt").string();
    std::ofstream(large).close();
    std::filesystem::resize_file(large, 16 * 1024 * 1024 + 1);
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {comments, "--to-file " + comments + ": no number in it"},
        {nul, "--to-file " + nul + ": line 2: character 3 of the number (U+0000) is not a digit or a blank"},
        {escape, "--to-file " + escape +
                     ": line 1: character 1 of the number (U+001B) is not a digit, a blank or a leading \"+\""},
        {longLine, "--to-file " + longLine + ": line 2: the number is longer than 40 characters"},
        {missing, "--to-file " + missing + ": No such file or directory"},
        {Dir.string(), "--to-file " + Dir.string() + ": not a regular file"},
        {large, "--to-file " + large + ": larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run({"send", "--to-file", crlf, "--to-file", c.file, "--text", "x"}), ecUsage) << c.file;
        EXPECT_EQ(Err.str(), "sorvik-cli: " + c.error + "\n");
    }
    EXPECT_EQ(Sim->State().Counters().Send, 0u);
}

// A store that cannot record the submissions does not stop them; the run
// says so on standard error and in its exit code.
TEST_F(CliSend, SentButNotRecordedHasAnExitCodeOfItsOwn)
{
    // A folder stands where the store's file should be, so the store cannot be opened as a
    // database.
    std::filesystem::create_directories(Dir / "a-folder");
    std::stringstream ini;
    // The temporary stream is closed at the end of this statement, before the same file is opened
    // for writing and thereby emptied further down.
    ini << std::ifstream(Dir / "cli.ini").rdbuf();
    std::string text = ini.str();
    // The new line goes right before an existing key so that it lands in that key's section. The
    // key has to be there: insert throws if find gave npos.
    text.insert(text.find("ReceiverTimeout"), "StoreFile=a-folder\n");
    std::ofstream(Dir / "cli.ini") << text;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"send", "--to", "1", "--to", "2", "--text", "hi"},
          std::vector<std::string>{"simple-send", "--to", "3", "--text", "hi"}}) {
        EXPECT_EQ(Run(command), ecNotRecorded) << command[0] << ": " << Err.str();
        EXPECT_NE(Err.str().find("not recorded in the message store"), std::string::npos) << Err.str();
    }
    // The numbers did go out, one call each. A caller can therefore tell from the exit code that
    // sending again would send twice.
    EXPECT_EQ(SentTo().size(), 2u);
    EXPECT_EQ(SentTo("sendSms").size(), 1u);
}

// A long text goes as its parts, in order, each with its own id and the
// element that ties it to the others; a refused part stops the parts after
// it and is named; MaxParts refuses a longer one before anything is sent.
class CliSendParts : public CliSend {
protected:
    // The header and multiPart of each send the gateway logged, in order.
    std::vector<std::string> PartHeaders()
    {
        std::vector<std::string> headers;
        for (const sim::TLoggedRequest& request : Sim->State().RequestLog())
            if (request.Operation == "send") {
                const std::size_t at = request.Summary.find(" header=");
                headers.push_back(at == std::string::npos ? "-" : request.Summary.substr(at + 1));
            }
        return headers;
    }
};

TEST_F(CliSendParts, ALongUcs2TextArrivesAsItsPartsInOrder)
{
    std::string text;
    for (int i = 0; i < 150; ++i)
        text += "\u0416";  // 150 UCS-2 units: 67 + 67 + 16
    ASSERT_EQ(Run({"send", "--to", "4917000", "--text", text, "--count", "2"}), ecSuccess) << Err.str();
    const std::vector<std::string> headers = PartHeaders();
    ASSERT_EQ(headers.size(), 6u);
    // Each copy under a reference of its own, its parts 1 to 3 in order.
    for (int copy = 0; copy < 2; ++copy) {
        const std::string reference = headers[copy * 3].substr(11, 2);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(headers[copy * 3 + i],
                      "header=0003" + reference + "030" + std::to_string(i + 1) + " multiPart=true");
    }
    EXPECT_NE(headers[0].substr(11, 2), headers[3].substr(11, 2));
    // One line a copy, with its parts' ids.
    const std::vector<std::string> lines = Lines(Out.str());
    ASSERT_EQ(lines.size(), 2u) << Out.str();
    EXPECT_EQ(lines[0].rfind("Sent: Id:\"", 0), 0u) << lines[0];
    std::size_t ids = 0;
    for (std::size_t at = lines[0].find("Id:\""); at != std::string::npos; at = lines[0].find("Id:\"", at + 1))
        ++ids;
    EXPECT_EQ(ids, 3u) << lines[0];
    // The first copy's pieces joined are the text.
    std::string sent;
    int parts = 0;
    for (const sim::TLoggedRequest& request : Sim->State().RequestLog()) {
        if (request.Operation != "send" || ++parts > 3)
            continue;
        const std::size_t from = request.Summary.find(" text=") + 6;
        sent += request.Summary.substr(from, request.Summary.find(" msgID=") - from);
    }
    EXPECT_EQ(sent, text);

    // A text that fits goes as one SMS, without a header, as always.
    ASSERT_EQ(Run({"send", "--to", "4917000", "--text", "\u0416"}), ecSuccess) << Err.str();
    EXPECT_EQ(PartHeaders().back(), "-");
}

TEST_F(CliSendParts, ARefusedPartStopsTheMessageAndIsNamed)
{
    sim::TGatewayState::TConfig config = Sim->State().Config();
    config.RefusePart = 2;
    Sim->State().SetConfig(config);
    const std::string text(400, 'a');  // 3 parts
    EXPECT_EQ(Run({"send", "--to", "4917000", "--text", text}), ecRefused);
    EXPECT_EQ(PartHeaders().size(), 2u);  // part 3 not sent
    EXPECT_NE(Err.str().find("part 2 of 3: the gateway refused: "), std::string::npos) << Err.str();
    EXPECT_NE(Err.str().find(" (sent before it: Id:\""), std::string::npos) << Err.str();
}

TEST_F(CliSendParts, MaxPartsAndTheSimplePortRefuseBeforeAnythingIsSent)
{
    std::stringstream ini;
    ini << std::ifstream(Dir / "cli.ini").rdbuf();
    std::string settings = ini.str();
    settings.insert(settings.find('\n') + 1, "MaxParts=2\n");
    std::ofstream(Dir / "cli.ini") << settings;
    EXPECT_EQ(Run({"send", "--to", "4917000", "--text", std::string(307, 'a')}), ecUsage);
    EXPECT_EQ(Err.str(), "sorvik-cli: --text: The message needs 3 parts, more than MaxParts (2)\n");
    EXPECT_EQ(Run({"send", "--to", "4917000", "--hex", std::string(2 * 269, 'A')}), ecUsage);
    EXPECT_EQ(Err.str(), "sorvik-cli: --hex: The message needs 3 parts, more than MaxParts (2)\n");
    EXPECT_EQ(Run({"simple-send", "--to", "4917000", "--text", std::string(161, 'a')}), ecUsage);
    EXPECT_EQ(Err.str(), "sorvik-cli: --text: the text needs 2 SMS; simple-send sends one (send takes a long text)\n");
    EXPECT_TRUE(PartHeaders().empty());
    // Two parts are within.
    EXPECT_EQ(Run({"send", "--to", "4917000", "--text", std::string(306, 'a')}), ecSuccess) << Err.str();
    EXPECT_EQ(PartHeaders().size(), 2u);
}

// With a store the reference comes from its counter per destination, so a
// second run goes on where the first stopped instead of starting anew.
TEST_F(CliSendParts, TheReferenceComesFromTheStoresCounterAcrossRuns)
{
    std::stringstream ini;
    ini << std::ifstream(Dir / "cli.ini").rdbuf();
    std::string text = ini.str();
    text.insert(text.find("ReceiverTimeout"), "StoreFile=" + (Dir / "store.db").string() + "\n");
    std::ofstream(Dir / "cli.ini") << text;
    const std::string longText(200, 'a');  // 2 parts
    ASSERT_EQ(Run({"send", "--to", "4917000", "--text", longText}), ecSuccess) << Err.str();
    ASSERT_EQ(Run({"send", "--to", "4917000", "--text", longText}), ecSuccess) << Err.str();
    const std::vector<std::string> headers = PartHeaders();
    ASSERT_EQ(headers.size(), 4u);
    const int first = std::stoi(headers[0].substr(11, 2), nullptr, 16);
    const int second = std::stoi(headers[2].substr(11, 2), nullptr, 16);
    EXPECT_EQ(second, (first + 1) % 256);
    auto store = MakeMessageStore((Dir / "store.db").string());
    store->Open((Dir / "store.db").string());
    const std::vector<THistoryRow> rows = store->History(THistoryFilter{THistoryDirection::hdSent, std::nullopt, std::nullopt, 100});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Parts.size(), 2u);
    EXPECT_EQ(store->NextConcatReference(rows[0].Submission.Account, "4917000"), (first + 2) % 256);
}

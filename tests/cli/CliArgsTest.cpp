// The command line of sorvik-cli: what it accepts, and a one-line error
// naming the argument for everything else.
#include <gtest/gtest.h>

#include <sstream>

#include "CliArgs.h"

using namespace sorvik::cli;

namespace {
// Puts the program's name in front, as in argv, because ParseCliArgs expects the arguments proper
// to start at index 1.
std::vector<std::string> Args(std::initializer_list<const char*> aArgs)
{
    std::vector<std::string> result{"sorvik-cli"};
    for (const char* a : aArgs)
        result.emplace_back(a);
    return result;
}
}  // namespace

// Gives one value to each option of a binary submission and checks the field it lands in. The
// settings switch and --param stand before the command, the options of send after it.
TEST(CliArgs, SendWithEveryOption)
{
    const TCliArgs a = ParseCliArgs(Args({"-I:x.ini",
                                          "--param",
                                          "GATEWAY_URL=http://h:1",
                                          "send",
                                          "--to",
                                          "4917",
                                          "--from",
                                          "12",
                                          "--hex",
                                          "050003010201AB",
                                          "--udh",
                                          "--validity",
                                          "1hour",
                                          "--priority",
                                          "VIP",
                                          "--report",
                                          "all",
                                          "--pid",
                                          "0x3F",
                                          "--immediate",
                                          "--count",
                                          "999"}));
    EXPECT_EQ(a.Command, TCommand::Send);
    EXPECT_EQ(a.SettingsSwitches, std::vector<std::string>{"-I:x.ini"});
    EXPECT_EQ(a.Params, std::vector<std::string>{"GATEWAY_URL=http://h:1"});
    // The length is given because the second octet is NUL, where a plain C string would end. The
    // 14 hex digits make 7 octets: the first, 05, announces a header of five more, which leaves AB
    // as the data, so --udh is accepted.
    EXPECT_EQ(*a.Binary, std::string("\x05\x00\x03\x01\x02\x01\xAB", 7));
    EXPECT_TRUE(a.WithUDH);
    // Named values are turned into numbers: "1hour" becomes 5, where 0 is what the field holds
    // without the option.
    EXPECT_EQ(a.Validity, 5);
    // "VIP" is 0 and the default is 2, so a zero here must not be read as "not given".
    EXPECT_EQ(a.Priority, 0);
    EXPECT_EQ(a.Report, 3);
    // Hexadecimal is accepted as well as decimal: 0x3F is 3 * 16 + 15 = 63.
    EXPECT_EQ(a.PID, 63);
    EXPECT_TRUE(a.Immediate);
    EXPECT_EQ(a.Count, 999);
}

// Repeated --to and --to-file options add up instead of replacing each other, and the quiet switch
// works before and after the command.
TEST(CliArgs, SeveralNumbersAndQuietAnywhere)
{
    const TCliArgs a = ParseCliArgs(
        Args({"send", "-q", "--to", "1", "--to-file", "a.txt", "--to", "2", "--to-file", "b.txt", "--text", "x"}));
    EXPECT_TRUE(a.Quiet);
    // Numbers and number files go to separate lists. Each keeps its own order, but how the two
    // were mixed on the command line is not kept.
    EXPECT_EQ(a.To, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(a.ToFiles, (std::vector<std::string>{"a.txt", "b.txt"}));
    // A number file alone is enough; it is read by the run.
    EXPECT_TRUE(ParseCliArgs(Args({"--quiet", "simple-send", "--to-file", "nowhere", "--text", "x"})).Quiet);
    EXPECT_EQ(ParseCliArgs(Args({"check"})).Command, TCommand::Check);
}

// An empty --text counts as given, so this is a valid submission; leaving the option out is an
// error, as a row of the next test shows.
TEST(CliArgs, DefaultsOfATextSubmission)
{
    const TCliArgs a = ParseCliArgs(Args({"send", "--to", "1", "--text", ""}));
    EXPECT_EQ(a.Text, "");
    // Binary is empty unless --hex was given, which tells a text message from a binary one even
    // when the text is "".
    EXPECT_FALSE(a.Binary);
    EXPECT_EQ(a.Validity, 0);
    EXPECT_EQ(a.Priority, 2);
    EXPECT_EQ(a.Report, 0);
    EXPECT_EQ(a.Count, 1);
}

TEST(CliArgs, HostileAndMistypedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        const char* error;  // the start of the one-line message
    };
    const std::string longText(161, 'x');
    const Case cases[] = {
        {{}, "a command is missing"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"ping", "extra"}, "unexpected argument 'extra'"},
        {{"ping", "--to", "1"}, "unknown option '--to' for this command"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"send", "--to"}, "--to: a value is missing"},
        {{"send", "--text", "x"}, "--to: the destination number is missing"},
        {{"send", "--to", "1", "--to", " ", "--text", "x"}, "Phone number is empty"},
        {{"send", "--to-file", "", "--text", "x"}, "--to-file: the file name is empty"},
        {{"send", "--to-file"}, "--to-file: a value is missing"},
        {{"ping", "--to-file", "f"}, "unknown option '--to-file' for this command"},
        {{"check", "--to", "1"}, "unknown option '--to' for this command"},
        {{"check", "now"}, "unexpected argument 'now'"},
        {{"send", "--to", "1"}, "--text (or --hex for a binary message) is missing"},
        // send and queue take a long message as parts (MaxParts bounds them
        // when the run starts); the simple port takes no header to tie
        // parts together.
        {{"simple-send", "--to", "1", "--text", longText},
         "--text: the text needs 2 SMS; simple-send sends one (send takes a long text)"},
        {{"send", "--to", "1", "--hex", "ABC"}, "--hex: an odd number"},
        {{"send", "--to", "1", "--hex", "ZZ"}, "--hex: 'ZZ' is not hexadecimal"},
        {{"send", "--to", "1", "--hex", "05AA", "--udh"}, "--udh: the octets are shorter"},
        {{"send", "--to", "1", "--text", "a", "--udh"}, "--udh goes with --hex"},
        {{"send", "--to", "1", "--text", "a", "--hex", "00"}, "--text and --hex exclude each other"},
        {{"send", "--to", "1", "--text", "a", "--count", "1000"}, "--count: 1000 is outside 1 to 999"},
        {{"send", "--to", "1", "--text", "a", "--count", "0"}, "--count: 0 is outside"},
        {{"send", "--to", "1", "--text", "a", "--count", "9x"}, "--count: '9x' is not a number"},
        {{"send", "--to", "1", "--text", "a", "--pid", "256"}, "--pid: 256 is outside 0 to 255"},
        {{"send", "--to", "1", "--text", "a", "--validity", "3weeks"}, "--validity: unknown value '3weeks'"},
        {{"send", "--to", "1", "--text", "a", "--priority", "urgent"}, "--priority: unknown value 'urgent'"},
        {{"send", "--to", "1", "--text", "a", "--report", "ALL"}, "--report: unknown value 'ALL'"},
        {{"--param", "noequals", "ping"}, "--param: 'noequals' is not KEY=VALUE"},
        {{"--param", "=v", "ping"}, "--param: '=v' is not KEY=VALUE"},
        {{"--param", "A=1\nB=2", "ping"}, "--param: line breaks are not allowed"},
        {{"send", "--to", "", "--text", "a"}, "Phone number is empty"},
        {{"send", "--to", " \t\r\n", "--text", "a"}, "Phone number is empty"},
        {{"simple-send", "--to", "  ", "--text", "a"}, "Phone number is empty"},
        {{"listen", "--receivers", "0"}, "--receivers: 0 is outside 1 to 64"},
        {{"simple-send", "--to", "1", "--text", "a", "--count", "2"}, "unknown option '--count' for this command"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"sorvik-cli"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        try {
            ParseCliArgs(args);
            ADD_FAILURE() << "accepted: " << testing::PrintToString(c.args);
        } catch (const ECliUsage& E) {
            const std::string message = E.what();
            EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(CliArgs, SettingsSwitchesAreLeftToTheSettingsModule)
{
    // Every one, as typed and in order, an empty one included; an option's
    // value that looks like one stays a value.
    const TCliArgs a = ParseCliArgs(
        Args({"-I:", "/i:B.ini", "--settings", "c.ini", "send", "--to", "1", "--text", "-I:d.ini", "-i:e.ini"}));
    EXPECT_EQ(a.SettingsSwitches, (std::vector<std::string>{"-I:", "/i:B.ini", "-i:e.ini"}));
    // The file named by --settings has a field of its own and does not appear among the switches.
    EXPECT_EQ(a.SettingsFile, "c.ini");
    EXPECT_EQ(a.Text, "-I:d.ini");
}

// Help and version are answered before required options are looked for: "send --help" parses
// although --to and --text are missing.
TEST(CliArgs, HelpNeedsNothingElse)
{
    EXPECT_TRUE(ParseCliArgs(Args({"--version"})).Version);
    EXPECT_TRUE(ParseCliArgs(Args({"--help"})).Help);
    const TCliArgs a = ParseCliArgs(Args({"send", "--help"}));
    EXPECT_TRUE(a.Help);
    // The command is kept along with the help flag, so that the caller can choose the help of send
    // instead of the program's.
    EXPECT_NE(CliHelp(a.Command).find("--count"), std::string::npos);
    for (TCommand c : {TCommand::None, TCommand::Ping, TCommand::Send, TCommand::SimpleSend, TCommand::Receive,
                       TCommand::Listen, TCommand::Check})
        EXPECT_EQ(CliHelp(c).rfind("Usage: sorvik-cli", 0), 0u);
}

// Reads the help texts as data and feeds each listed spelling back to the parser, so an option
// that is documented for a command but not accepted there fails the test.
TEST(CliArgs, EveryOptionAHelpListsIsAcceptedThere)
{
    // The program's help lists the options allowed before the command.
    const std::pair<TCommand, const char*> commands[] = {
        {TCommand::None, nullptr},      {TCommand::Ping, "ping"},
        {TCommand::Send, "send"},       {TCommand::SimpleSend, "simple-send"},
        {TCommand::Receive, "receive"}, {TCommand::Listen, "listen"},
        {TCommand::Check, "check"},
    };
    // Counts the spellings tried. Were the layout of the help to change so that no line matched,
    // the loops would check nothing, and the test at the end would catch it.
    int listed = 0;
    for (const auto& [command, name] : commands) {
        std::istringstream help(CliHelp(command));
        std::string line;
        while (std::getline(help, line)) {
            if (line.rfind("  -", 0) != 0)
                continue;
            // "  -h, --help  ...", "  --to NUMBER  ...", "  -I:FILE  ...": every spelling, with its value's name.
            std::istringstream spellings(line.substr(2, line.find("  ", 2) - 2));
            std::string spelling;
            // For "  -h, --help  ..." the text between the indent and the next double blank is
            // "-h, --help". Splitting at the comma gives "-h" and "--help", and std::ws drops the
            // blank in front of the second.
            while (std::getline(spellings >> std::ws, spelling, ',')) {
                ++listed;
                std::vector<std::string> args{"sorvik-cli"};
                // TCommand::None has no name, so its options are tried straight after the
                // program's name.
                if (name)
                    args.emplace_back(name);
                // "--to NUMBER" becomes two arguments, the value's name serving as the value,
                // while "-I:FILE" stays one.
                std::istringstream words(spelling);
                for (std::string word; words >> word;)
                    args.push_back(word);
                try {
                    // Parsing may succeed or complain about a value or a missing option; only
                    // "unknown" and "unexpected" mean that the spelling itself was refused.
                    ParseCliArgs(args);
                } catch (const ECliUsage& E) {
                    const std::string message = E.what();
                    // A value's own error is fine; a spelling not taken is not.
                    EXPECT_NE(message.rfind("unknown", 0), 0u) << testing::PrintToString(args) << message;
                    EXPECT_NE(message.rfind("unexpected", 0), 0u) << testing::PrintToString(args) << message;
                }
            }
        }
    }
    EXPECT_GT(listed, 0) << "no option line found in the help";
}

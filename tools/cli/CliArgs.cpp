/*
 * Turns the words of the command line into a TCliArgs, or throws ECliUsage with a text fit for the
 * user. One pass over the arguments stores the values and checks them singly; rules that involve
 * several options wait until the pass is over, because options may come in varied order. The
 * command is the exception: it has to precede its own options, since they are checked against it.
 * The help texts at the end repeat limits and names that the parser enforces, so the two have to
 * change together.
 */
#include "CliArgs.h"

#include "connect/ConnectHelpers.h"
#include "service/VelmoraWSPort.h"

namespace sorvik::cli {

namespace {

struct TCommandName {
    const char* Name;
    TCommand Command;
};
constexpr TCommandName kCommands[] = {
    {"ping", TCommand::Ping},       {"send", TCommand::Send},     {"simple-send", TCommand::SimpleSend},
    {"receive", TCommand::Receive}, {"listen", TCommand::Listen},
};

// Gives the position of the name, not the name itself. That position is later sent as the priority
// or report level, so the order of the table's rows carries meaning. The names passed on the way
// are collected, so that a miss can list the whole table in its error.
template <class Table>
int IndexByName(const Table& aTable, const std::string& aName, const std::string& aOption)
{
    std::string known;
    for (std::size_t i = 0; i < aTable.size(); ++i) {
        if (aName == aTable[i])
            return static_cast<int>(i);
        known += (i ? ", " : "") + std::string(aTable[i]);
    }
    throw ECliUsage(aOption + ": unknown value '" + aName + "' (one of " + known + ")");
}

// The same search for a table whose rows have a Name field. The result is an index into
// ValidityPeriods, from which the submission later takes the row's Value.
int ValidityIndex(const std::string& aName)
{
    std::string known;
    for (std::size_t i = 0; i < ValidityPeriods.size(); ++i) {
        if (aName == ValidityPeriods[i].Name)
            return static_cast<int>(i);
        known += (i ? ", " : "") + std::string(ValidityPeriods[i].Name);
    }
    throw ECliUsage("--validity: unknown value '" + aName + "' (one of " + known + ")");
}

// Both bounds belong to the range: for --pid, 0 and 255 pass and 256 is refused. The conversion
// error is turned into ECliUsage so that a typing mistake ends as bad usage and not as a general
// failure.
int NumberIn(const std::string& aText, const std::string& aOption, int aMin, int aMax)
{
    int value = 0;
    try {
        value = StrToInt(aText);
    } catch (const EConvertError&) {
        throw ECliUsage(aOption + ": '" + aText + "' is not a number");
    }
    if (value < aMin || value > aMax)
        throw ECliUsage(aOption + ": " + aText + " is outside " + std::to_string(aMin) + " to " + std::to_string(aMax));
    return value;
}

// Characters of UTF-8 text, for the 160-character limit.
std::size_t Utf8Length(const std::string& aText)
{
    std::size_t n = 0;
    // Octets of the form 10xxxxxx continue a character and are skipped. "é" is C3 A9 and counts as
    // 1, so 160 such letters pass although they take 320 octets.
    for (unsigned char c : aText)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// "-I:" or "/I:", the name in either case, followed by the file name (which
// may be empty).
bool IsSettingsSwitch(const std::string& aArg)
{
    // The size is tested first, so that a short argument such as "-I" never has its third
    // character read.
    return aArg.size() >= 3 && (aArg[0] == '-' || aArg[0] == '/') && (aArg[1] == 'I' || aArg[1] == 'i') &&
           aArg[2] == ':';
}

// Blanks and control characters cut at both ends.
std::string TrimBlanks(const std::string& aText)
{
    std::size_t begin = 0, end = aText.size();
    // Without the cast, the octets of non-ASCII characters could be negative where char is signed
    // and would be cut off as blanks. For a text of blanks only, begin reaches end and the result
    // is empty.
    while (begin < end && static_cast<unsigned char>(aText[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(aText[end - 1]) <= ' ')
        --end;
    return aText.substr(begin, end - begin);
}

bool AllowedFor(TCommand aCommand, const std::string& aOption)
{
    // An option added to one of these lists also needs a branch in ParseCliArgs: the chain there
    // has no final else, so a listed option without a branch would be accepted and ignored.
    static const std::vector<std::string> submit{"--to", "--from", "--text", "--validity", "--priority", "--immediate"};
    static const std::vector<std::string> sendOnly{"--hex", "--udh", "--report", "--pid", "--count"};
    static const std::vector<std::string> listen{"--max", "--until-report", "--seconds", "--receivers"};
    auto in = [&](const std::vector<std::string>& aList) {
        for (const auto& o : aList)
            if (o == aOption)
                return true;
        return false;
    };
    switch (aCommand) {
    case TCommand::Send: return in(submit) || in(sendOnly);
    case TCommand::SimpleSend: return in(submit);
    case TCommand::Listen: return in(listen);
    // Ping, receive and a command not yet given have no options of their own.
    default: return false;
    }
}

}  // namespace

// Index 0 is passed over as the program's name. The branches are tried in order: global options
// first, then the command word, then the options of that command. For single-valued options given
// twice, the later value replaces the earlier one.
TCliArgs ParseCliArgs(const std::vector<std::string>& aArgs)
{
    TCliArgs args;
    // Record that the option was present, since an empty value would look the same as a missing
    // option.
    bool textGiven = false;
    bool toGiven = false;
    for (std::size_t i = 1; i < aArgs.size(); ++i) {
        const std::string& arg = aArgs[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. The value is taken whatever it looks like: "--text --hex" sets the text to
        // "--hex". Since arg was bound before i moves, the error still names the option.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= aArgs.size())
                throw ECliUsage(arg + ": a value is missing");
            return aArgs[++i];
        };
        if (arg == "--help" || arg == "-h") {
            args.Help = true;
        } else if (arg == "--version") {
            args.Version = true;
        } else if (IsSettingsSwitch(arg)) {
            // Tested ahead of the command word, because "/I:file" does not begin with a dash and
            // would be reported as an unknown command. The switch is stored whole, prefix
            // included.
            args.SettingsSwitches.push_back(arg);
        } else if (arg == "--settings") {
            args.SettingsFile = value();
        } else if (arg == "--log") {
            args.LogFile = value();
        } else if (arg == "--http-log") {
            args.HttpLogFile = value();
        } else if (arg == "--param") {
            const std::string& p = value();
            const std::size_t eq = p.find('=');
            // Only the first '=' matters, and the key must not be empty: "KEY=" and "A=b=c" pass,
            // "=x" does not.
            if (eq == std::string::npos || eq == 0)
                throw ECliUsage("--param: '" + p + "' is not KEY=VALUE");
            if (p.find_first_of("\r\n") != std::string::npos)
                throw ECliUsage("--param: line breaks are not allowed");
            args.Params.push_back(p);
        } else if (args.Command == TCommand::None && !arg.empty() && arg[0] != '-') {
            // Reached only while no command is set, so a second plain word ends as an unexpected
            // argument. In "--to 123 send" the option comes before the command is known and is
            // refused as unknown.
            bool found = false;
            for (const auto& c : kCommands)
                if (arg == c.Name) {
                    args.Command = c.Command;
                    found = true;
                }
            if (!found)
                throw ECliUsage("unknown command '" + arg + "'");
        } else if (!AllowedFor(args.Command, arg)) {
            // The wording depends on the dash: "--hex" after simple-send is an unknown option for
            // this command, while a stray "abc" is an unexpected argument.
            if (!arg.empty() && arg[0] == '-')
                throw ECliUsage("unknown option '" + arg + "'" +
                                (args.Command == TCommand::None ? std::string() : " for this command"));
            throw ECliUsage("unexpected argument '" + arg + "'");
        } else if (arg == "--to") {
            args.To = value();
            toGiven = true;
        } else if (arg == "--from") {
            args.From = value();
        } else if (arg == "--text") {
            args.Text = value();
            textGiven = true;
            if (Utf8Length(args.Text) > 160)
                throw ECliUsage("--text: more than 160 characters");
        } else if (arg == "--hex") {
            const std::string& hex = value();
            // Two digits make one octet, so "ABC" is refused before any conversion.
            if (hex.size() % 2 != 0)
                throw ECliUsage("--hex: an odd number of hexadecimal digits");
            try {
                // Assigning marks Binary as present even if no octets result, so an empty --hex
                // still counts as a binary message in the checks below.
                args.Binary = HexToStr(hex);
            } catch (const EConvertError&) {
                throw ECliUsage("--hex: '" + hex + "' is not hexadecimal");
            }
            if (args.Binary->size() > 140)
                throw ECliUsage("--hex: more than 140 octets");
        } else if (arg == "--udh") {
            args.WithUDH = true;
        } else if (arg == "--validity") {
            args.Validity = ValidityIndex(value());
        } else if (arg == "--priority") {
            args.Priority = IndexByName(PriorityNames, value(), "--priority");
        } else if (arg == "--report") {
            args.Report = IndexByName(ReportLevelNames, value(), "--report");
        } else if (arg == "--pid") {
            args.PID = NumberIn(value(), "--pid", 0, 255);
        } else if (arg == "--immediate") {
            args.Immediate = true;
        } else if (arg == "--count") {
            args.Count = NumberIn(value(), "--count", 1, 999);
        } else if (arg == "--max") {
            args.Max = NumberIn(value(), "--max", 0, 1000000000);
        } else if (arg == "--until-report") {
            args.UntilReport = value();
        } else if (arg == "--seconds") {
            args.Seconds = NumberIn(value(), "--seconds", 0, 100000000);
        } else if (arg == "--receivers") {
            args.Receivers = NumberIn(value(), "--receivers", 1, 64);
        }
    }
    // Comes before the checks for completeness, so that "send --help" works without --to. Errors
    // found during the pass above still win over the help.
    if (args.Help || args.Version)
        return args;
    if (args.Command == TCommand::None)
        throw ECliUsage("a command is missing (ping, send, simple-send, receive or listen)");
    // Only the two sending commands have required options.
    if (args.Command == TCommand::Send || args.Command == TCommand::SimpleSend) {
        if (!toGiven)
            throw ECliUsage("--to: the destination number is missing");
        // Checked as the window checks its number field; the number itself
        // goes out as typed.
        if (TrimBlanks(args.To).empty())
            throw ECliUsage("Phone number is empty");
        if (args.Binary && textGiven)
            throw ECliUsage("--text and --hex exclude each other");
        if (!args.Binary && !textGiven)
            throw ECliUsage("--text (or --hex for a binary message) is missing");
        if (args.WithUDH && !args.Binary)
            throw ECliUsage("--udh goes with --hex");
        if (args.WithUDH) {
            // The first octet tells how many header octets follow it, so the body needs that
            // number plus one. A body starting with 05 needs at least 6 octets. The cast to
            // unsigned char keeps a length octet of 0x80 or more from turning negative.
            const std::string& body = *args.Binary;
            if (body.empty() || body.size() < static_cast<std::size_t>(static_cast<unsigned char>(body[0])) + 1)
                throw ECliUsage("--udh: the octets are shorter than their header length says");
        }
    }
    return args;
}

// A known command gets its own text; without one the switch is left and the general text follows.
// The limits of 160 characters, 140 octets and 999 repeats, like the names of validities,
// priorities and report levels, are written out here by hand.
std::string CliHelp(TCommand aCommand)
{
    switch (aCommand) {
    case TCommand::Ping:
        return "Usage: sorvik-cli [global options] ping\n"
               "Checks the link: one ping of the account BA_ID.\n";
    case TCommand::Send:
        return "Usage: sorvik-cli [global options] send --to NUMBER [--from SUFFIX]\n"
               "         (--text TEXT | --hex OCTETS [--udh]) [--validity NAME] [--priority NAME]\n"
               "         [--report LEVEL] [--pid N] [--immediate] [--count N]\n"
               "Submits a text (up to 160 characters) or binary message (up to 140 octets, in\n"
               "hexadecimal; with --udh they begin with the user data header and its length).\n"
               "The account BA_ID is put in front of the sender suffix. --count repeats the\n"
               "message up to 999 times, stopping at the first failure.\n"
               "  --validity  default, immediate, 5min, 15min, 30min, 1hour, 6hours, 12hours,\n"
               "              1day, 2days, 4days, 7days (default: default)\n"
               "  --priority  VIP, high, normal (default: normal)\n"
               "  --report    none, failures, init, all (default: none)\n"
               "  --pid       protocol identifier 0 to 255 (default 0)\n"
               "  --immediate display immediately on arrival\n";
    case TCommand::SimpleSend:
        return "Usage: sorvik-cli [global options] simple-send --to NUMBER [--from SUFFIX]\n"
               "         --text TEXT [--validity NAME] [--priority NAME] [--immediate]\n"
               "Submits a text through the gateway's simple port.\n";
    case TCommand::Receive:
        return "Usage: sorvik-cli [global options] receive\n"
               "Fetches one message or report, prints it, and does not confirm it.\n";
    case TCommand::Listen:
        return "Usage: sorvik-cli [global options] listen [--receivers N] [--max N]\n"
               "         [--until-report MSGID] [--seconds N]\n"
               "Receives continuously with the pull receivers, printing every message and\n"
               "report as it is processed, until interrupted (Ctrl+C) or a limit is met;\n"
               "then closes and prints each receiver's statistics.\n";
    case TCommand::None:
        break;
    }
    return "Usage: sorvik-cli [global options] COMMAND [options]\n"
           "Commands: ping, send, simple-send, receive, listen ('COMMAND --help' for more).\n"
           "Global options:\n"
           "  -I:FILE, --settings FILE  settings file (default: sorvik-cli.ini beside the program);\n"
           "                            the first -I: wins, over --settings too; -I: alone chooses nothing\n"
           "  --param KEY=VALUE         a client parameter over those of section VM_WS\n"
           "                            (for example GATEWAY_URL=http://127.0.0.1:8080)\n"
           "  --log FILE                write the general log there\n"
           "  --http-log FILE           write the HTTP traffic log there\n"
           "  --version                 print the program's version\n"
           "Exit codes: 0 success, 1 the gateway refused, 2 bad usage, 3 transport failure\n"
           "            (listen: also when no poll reached the gateway), 4 any other error\n"
           "            (an interrupted ping, send or receive included).\n";
}

}  // namespace sorvik::cli

/*
 * Turns the command line into a TCliArgs and writes the help, both from the same two tables, one
 * of commands and one of options. The parser looks an argument up in the option table, checks that
 * the command accepts it, and lets the row's own function check and keep the value. Rules that
 * join several options are tested after the last argument. Bad input leaves as ECliUsage, and
 * nothing is sent or opened here. Global options may stand anywhere, while the others must follow
 * their command.
 */
#include "CliArgs.h"

#include <algorithm>
#include <iterator>

#include "CliRecipients.h"
#include "client/VelmoraWSClient.h"
#include "connect/ConnectHelpers.h"
#include "connect/TextHelpers.h"
#include "service/SmsInput.h"
#include "service/SmsParts.h"
#include "service/VelmoraWSPort.h"
#include "settings/AuxProjKeys.h"
#include "settings/HistoryText.h"

namespace sorvik::cli {

namespace {

// How send and simple-send treat several numbers, in their help.
constexpr const char* kSeveralNumbers =
    "With several numbers (--to again, or --to-file), each gets its own submissions, in order; a refusal or a "
    "transport failure on one does not stop the others. Each failure is told on standard error at once. A summary "
    "line on standard output ends the run: \"Sent: N, refused: N, failed: N\", and \"not tried: N\" for copies "
    "left out after a failure or an interrupt. The exit code is that of the first failure. On a terminal a progress "
    "line counts the submissions.";
// One row a command, read by both the parser and the help. Rows that leave out the last two
// members get no notes and no text about several numbers.
struct TCommandInfo {
    const char* Name;
    TCommand Command;
    const char* Synopsis;  // what the command needs, before its optional options
    // Running text that the help wraps to its width, unlike Notes, whose line breaks are kept.
    const char* About;
    const char* Notes = "";       // after the options, as laid out here
    bool SeveralNumbers = false;  // takes --to more than once, and --to-file
};
// The order here is the order of the names in the help and in the message about a missing command.
// A name is matched exactly, in lower case as written.
constexpr TCommandInfo kCommands[] = {
    {"ping", TCommand::Ping, "", "Checks the link: one ping of the account."},
    {"send", TCommand::Send, "(--to NUMBER | --to-file FILE)... (--text TEXT | --hex OCTETS)",
     "Submits a text or binary message, to one number or several.", "", true},
    {"simple-send", TCommand::SimpleSend, "(--to NUMBER | --to-file FILE)... --text TEXT",
     "Submits a text through the gateway's simple port, to one number or several.", "", true},
    {"receive", TCommand::Receive, "", "Fetches one message or report, prints it, and does not confirm it."},
    {"listen", TCommand::Listen, "",
     "Receives continuously with the pull receivers, printing every message and report as it is processed, until "
     "interrupted (Ctrl+C) or a limit is met; then closes and prints each receiver's statistics. With --param "
     "RECEIVE_MODE=2 it listens for the gateway's pushes on PUSH_PORT instead, and also prints the listener's "
     "notices."},
    {"check", TCommand::Check, "",
     "Tests the settings in use, one line a step: ok (or warning) and a detail; FAILED, the reason and what to "
     "change; or skipped when it needs a step that failed. Every step that can run runs. The exit code is that of "
     "the first step that failed, 0 when none did. With --quiet only the failed steps are shown, on standard "
     "error.",
     "Steps, in order, with the exit code of each:\n"
     "  10  settings file       found and readable, its store settings usable;\n"
     "                          which file is in use; a warning when it is missing\n"
     "                          and --param values are given\n"
     "  11  gateway address     GATEWAY_URL (or the operator's address), read as the\n"
     "                          calls read it; its scheme and port, against\n"
     "                          PULL_SSL_METHOD\n"
     "  12  client certificate  PULL_SSL_CRT readable and within its validity;\n"
     "                          a warning in its last 30 days\n"
     "  13  client key          PULL_SSL_KEY (else the certificate's file) readable\n"
     "                          and matching the certificate\n"
     "  14  name resolution     the gateway's host name; 14 to 16 are read from one\n"
     "                          request through the client's transport, with\n"
     "                          libcurl's account under a step that failed\n"
     "  15  TCP connection      to the gateway's port, within 10 seconds\n"
     "  16  TLS handshake       protocol version; the gateway's chain (subject and\n"
     "                          notAfter of each certificate) against\n"
     "                          PULL_SSL_ROOT_CRT or the system's roots; the host\n"
     "                          name; whether the gateway takes the client\n"
     "                          certificate\n"
     "  17  ping                a ping of BA_ID through the client\n"},
    {"history", TCommand::History, "",
     "Lists submissions and received messages from the message store (StoreFile), newest first: time, direction, "
     "sender, recipient, text (binary in hexadecimal), status and message id. Reading does not hold up a client "
     "that is receiving into the same store."},
    {"status", TCommand::Status, "MSGID",
     "Shows one submission from the message store: what the gateway answered, and its last delivery report. "
     "A submission of the outbox (or an outbox id, a number) also shows every state it went through, and "
     "with a callback its host and how each event's posts went. Exit code 5 when the store holds no submission "
     "with that id."},
    {"queue", TCommand::Queue, "(--to NUMBER | --to-file FILE)... (--text TEXT | --hex OCTETS)",
     "Leaves a text or binary message in the message store's outbox for sorvikd to submit, and prints its outbox "
     "id at once (one a line: every number and copy has its own). Takes the options of send; nothing is sent "
     "here, and all rows are queued in one step or none. 'status ID' shows how far a row got."},
};

// Quoted in the help of --hex and not enforced: StoreHex takes longer input, which goes out as
// parts.
constexpr std::size_t kMaxBinaryOctets = 140;
constexpr std::size_t kHelpWidth = 79;
constexpr const char* SSimpleOneSms = "--text: the text needs %d SMS; simple-send sends one (send takes a long text)";

// The commands that accept an option, one bit per TCommand.
using TCommandSet = unsigned;
// The command's number is the position of its bit, so that number must stay below the width of
// unsigned; a command numbered 3 gives 8.
constexpr TCommandSet Bit(TCommand aCommand)
{
    return 1u << static_cast<unsigned>(aCommand);
}
// The parser and the help test for equality with this value, so a set put together from Bit()
// calls is not global even if it names each command.
constexpr TCommandSet kGlobal = ~0u;  // anywhere on the line, before the command too
// send and queue share their options, because a queued message is described just like one sent at
// once.
constexpr TCommandSet kSend = Bit(TCommand::Send) | Bit(TCommand::Queue);
constexpr TCommandSet kSubmit = kSend | Bit(TCommand::SimpleSend);
constexpr TCommandSet kListen = Bit(TCommand::Listen);
constexpr TCommandSet kHistory = Bit(TCommand::History);
constexpr TCommandSet kReceive = Bit(TCommand::Receive);

// Tells the parser where the value is found, and so whether one argument or two are used up.
enum class TValue {
    None,      // a flag
    Next,      // the next argument, whatever it looks like
    Attached,  // the rest of the argument: "-I:FILE", the name in either case and after '-' or '/'
};

// The arguments, and what the checks after the last one need to know.
struct TParse {
    TCliArgs Args;
    // Tells an absent --text from one whose text is empty, which Args.Text alone cannot. --hex
    // needs no such flag, since Args.Binary is itself unset until given.
    bool TextGiven = false;
};

struct TRange {
    int Min = 0, Max = 0;
};

// One command-line option: how it is spelt, where it is allowed, how its
// value is checked and kept, and its help.
struct TOption {
    const char* Name;
    TValue Value;
    const char* ValueName;  // in the help: "--to NUMBER"
    TCommandSet Commands;
    // Checks and keeps the value: the next argument, the whole argument for
    // an attached value, nothing for a flag.
    void (*Store)(TParse& aParse, const TOption& aOption, const std::string& aValue);
    // Left at 0 to 0 it means that there is no range, and the help then shows none.
    TRange Range;  // numbers only; the help shows it
    std::string Help;
    // Compared for flags and for options with a separate value, not for an attached one.
    const char* Alias = nullptr;  // another spelling
};

// The two overloads let the templates below work on tables of plain names and on tables of items
// that carry a name.
const char* NameOf(const char* aName)
{
    return aName;
}
const char* NameOf(const TVelmoraWSValidityPeriodEnumItem& aItem)
{
    return aItem.Name;
}

template <class Table>
std::string Names(const Table& aTable)
{
    std::string names;
    for (const auto& item : aTable)
        names += (names.empty() ? "" : ", ") + std::string(NameOf(item));
    return names;
}

// The position in the table is the value that is kept, so reordering a table changes what a name
// stands for. Names are compared exactly, case included, and an unknown one is answered with the
// full list.
template <class Table>
int IndexByName(const Table& aTable, const std::string& aName, const std::string& aOption)
{
    for (std::size_t i = 0; i < aTable.size(); ++i)
        if (aName == NameOf(aTable[i]))
            return static_cast<int>(i);
    throw ECliUsage(aOption + ": unknown value '" + aName + "' (one of " + Names(aTable) + ")");
}

// The help of an option that takes a name out of aTable.
template <class Table>
std::string ChoiceHelp(const Table& aTable, int aDefault)
{
    // aDefault must be a valid index of aTable, as it is used without a check.
    return "one of " + Names(aTable) + " (default: " + NameOf(aTable[static_cast<std::size_t>(aDefault)]) + ")";
}

// Both limits belong to the range: with 1 to 999, "999" is taken and "1000" is refused as outside
// it. A text that is no number is turned into a usage error as well, so the caller sees one kind
// of exception.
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

// Blanks and control characters cut at both ends.
std::string TrimBlanks(const std::string& aText)
{
    std::size_t begin = 0, end = aText.size();
    // The cast matters for UTF-8: bytes from 0x80 up would be negative where char is signed and
    // would be cut as blanks. A tab, a space, "12" and a space give begin 2 and end 4, hence "12";
    // a text of blanks gives an empty one.
    while (begin < end && static_cast<unsigned char>(aText[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(aText[end - 1]) <= ' ')
        --end;
    return aText.substr(begin, end - begin);
}

// Names have to match in full, so neither a shortened name nor "--to=5" is recognised. An attached
// option is matched by its beginning alone.
bool Matches(const TOption& aOption, const std::string& aArg)
{
    if (aOption.Value != TValue::Attached)
        return aArg == aOption.Name || (aOption.Alias && aArg == aOption.Alias);
    const std::string name = aOption.Name;
    // The length is tested first, which also makes reading aArg[0] valid for an empty argument.
    // For "/i:my.ini" the name is 3 long, so "i:" is compared with "I:"; a bare "-I:" matches too.
    if (aArg.size() < name.size() || (aArg[0] != '-' && aArg[0] != '/'))
        return false;
    // "-I:" and "/I:", the letter in either case.
    return SameText(std::string_view(aArg).substr(1, name.size() - 1), std::string_view(name).substr(1));
}

// ---------------------------------------------------------------- storing

template <bool TCliArgs::*Field>
void StoreFlag(TParse& aParse, const TOption&, const std::string&)
{
    // The field is a template argument, so an instantiation is a plain function that fits
    // TOption::Store and needs no state of its own.
    aParse.Args.*Field = true;
}

// Keeps the value unchecked; when the option is repeated, the last value stays.
template <std::string TCliArgs::*Field>
void StoreText(TParse& aParse, const TOption&, const std::string& aValue)
{
    aParse.Args.*Field = aValue;
}

// The limits come from the option's row, the same ones that its help prints.
template <int TCliArgs::*Field>
void StoreNumber(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    aParse.Args.*Field = NumberIn(aValue, aOption.Name, aOption.Range.Min, aOption.Range.Max);
}

// Keeps the index of the name, not the name; the table given here should be the one that the row
// passes to ChoiceHelp, or the help and the parser would differ.
template <int TCliArgs::*Field, const auto& Table>
void StoreChoice(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    aParse.Args.*Field = IndexByName(Table, aValue, aOption.Name);
}

// The whole argument is kept, prefix included, and in the order given; which one counts is not
// decided here.
void StoreSettingsSwitch(TParse& aParse, const TOption&, const std::string& aArg)
{
    aParse.Args.SettingsSwitches.push_back(aArg);
}

void StoreParam(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    const std::size_t eq = aValue.find('=');
    // The first equals sign is the divider, so a value may contain more of them and may be empty:
    // "KEY=" and "KEY=a=b" pass, "=x" does not.
    if (eq == std::string::npos || eq == 0)
        throw ECliUsage(std::string(aOption.Name) + ": '" + aValue + "' is not KEY=VALUE");
    if (aValue.find_first_of("\r\n") != std::string::npos)
        throw ECliUsage(std::string(aOption.Name) + ": line breaks are not allowed");
    aParse.Args.Params.push_back(aValue);
}

// Only collects the number; it is checked after the last argument, together with the rest of the
// recipients' rules.
void StoreTo(TParse& aParse, const TOption&, const std::string& aValue)
{
    aParse.Args.To.push_back(aValue);
}

// Refuses an empty name but does not open the file, so a missing file is not noticed at this
// point.
void StoreToFile(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    if (aValue.empty())
        throw ECliUsage(std::string(aOption.Name) + ": the file name is empty");
    aParse.Args.ToFiles.push_back(aValue);
}

// The sender suffix and the text by the rule every entry uses: what passes
// here is what the interface and the outbox accept and what can be sent.
void StoreSuffix(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    if (const std::string fault = SmsSuffixFault(aValue); !fault.empty())
        throw ECliUsage(std::string(aOption.Name) + ": " + fault);
    aParse.Args.From = aValue;
}

void StoreMessageText(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    if (const std::string fault = SmsTextFault(aValue); !fault.empty())
        throw ECliUsage(std::string(aOption.Name) + ": " + fault);
    aParse.Args.Text = aValue;
    // Set after the check, so a refused text does not count as given.
    aParse.TextGiven = true;
}

void StoreSince(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    // The parsed time is dropped and the text kept. The parse is there to make a bad time a usage
    // error now, so whoever needs the time has to parse it again.
    TStoreTime ignored;
    if (!ParseHistoryTime(aValue, ignored))
        throw ECliUsage(std::string(aOption.Name) + ": '" + aValue + "' is not " + SHistoryTimeForms);
    aParse.Args.Since = aValue;
}

void StoreHex(TParse& aParse, const TOption& aOption, const std::string& aValue)
{
    const std::string name = aOption.Name;
    // Two digits make one octet: "0A1B" gives two, while "0A1" is refused here before any
    // conversion. Args.Binary is set only when the conversion succeeds.
    if (aValue.size() % 2 != 0)
        throw ECliUsage(name + ": an odd number of hexadecimal digits");
    try {
        aParse.Args.Binary = HexToStr(aValue);
    } catch (const EConvertError&) {
        throw ECliUsage(name + ": '" + aValue + "' is not hexadecimal");
    }
}

// send and queue take a long message as its parts (MaxParts, a setting,
// bounds it when the run starts); the simple port takes no header, so
// simple-send sends one SMS.
void CheckMessageSize(const TCliArgs& aArgs)
{
    if (aArgs.Command == TCommand::SimpleSend) {
        const std::size_t parts = CountSmsText(aArgs.Text).Parts;
        // The other commands are not limited here; a text counted as 2 parts is refused for
        // simple-send and let through for send and queue.
        if (parts > 1)
            throw ECliUsage(FormatText(SSimpleOneSms, {static_cast<long long>(parts)}));
    }
}

// ---------------------------------------------------------------- the table

// Every option, in the order the help lists them.
std::vector<TOption> MakeOptions()
{
    // A fresh TCliArgs, like the one the parser starts from, so the defaults quoted in the help
    // are those in force when an option is left out.
    const TCliArgs defaults;
    // One row an option, laid out by hand.
    // clang-format off
    return {
        {"-I:", TValue::Attached, "FILE", kGlobal, StoreSettingsSwitch, {},
         "settings file, also /I:FILE and in either case; the first one wins, over --settings too; -I: alone chooses "
         "nothing"},
        {"--settings", TValue::Next, "FILE", kGlobal, StoreText<&TCliArgs::SettingsFile>, {},
         "settings file (default: sorvik-cli.ini beside the program if there is one, else in "
         "$XDG_CONFIG_HOME/velmora-sorvik/ or ~/.config/velmora-sorvik/)"},
        {"--param", TValue::Next, "KEY=VALUE", kGlobal, StoreParam, {},
         std::string("a client parameter over those of the settings' section ") + ini::SectionParams +
             " (for example " + PARAM_GATEWAY_URL + "=http://127.0.0.1:8080)"},
        {"--log", TValue::Next, "FILE", kGlobal, StoreText<&TCliArgs::LogFile>, {}, "write the general log there"},
        {"--http-log", TValue::Next, "FILE", kGlobal, StoreText<&TCliArgs::HttpLogFile>, {},
         "write the HTTP traffic log there"},
        {"--quiet", TValue::None, "", kGlobal, StoreFlag<&TCliArgs::Quiet>, {},
         "for scripts: on standard output only the results, which are the ids of sent messages and the messages and "
         "reports received; no progress, banners, summaries or check lines; errors still on standard error", "-q"},
        {"--version", TValue::None, "", kGlobal, StoreFlag<&TCliArgs::Version>, {}, "print the program's version"},
        {"--help", TValue::None, "", kGlobal, StoreFlag<&TCliArgs::Help>, {},
         "print this help; after a command, the command's", "-h"},

        {"--to", TValue::Next, "NUMBER", kSubmit, StoreTo, {}, "a destination number; again for more numbers"},
        {"--to-file", TValue::Next, "FILE", kSubmit, StoreToFile, {},
         "destination numbers from FILE, one a line (see below); with --to, after its numbers"},
        {"--from", TValue::Next, "SUFFIX", kSubmit, StoreSuffix, {},
         std::string("the sender suffix, put after the account's ") + PARAM_BA_ID},
        {"--text", TValue::Next, "TEXT", kSubmit, StoreMessageText, {},
         "a text message; send and queue take a long one as up to MaxParts SMS, simple-send one SMS"},
        {"--hex", TValue::Next, "OCTETS", kSend, StoreHex, {},
         "a binary message instead, in hexadecimal; send and queue take one over " +
             std::to_string(kMaxBinaryOctets) + " octets as parts"},
        {"--udh", TValue::None, "", kSend, StoreFlag<&TCliArgs::WithUDH>, {},
         "the octets begin with the user data header and its length"},
        {"--validity", TValue::Next, "NAME", kSubmit, StoreChoice<&TCliArgs::Validity, ValidityPeriods>, {},
         ChoiceHelp(ValidityPeriods, defaults.Validity)},
        {"--priority", TValue::Next, "NAME", kSubmit, StoreChoice<&TCliArgs::Priority, PriorityNames>, {},
         ChoiceHelp(PriorityNames, defaults.Priority)},
        {"--report", TValue::Next, "LEVEL", kSend, StoreChoice<&TCliArgs::Report, ReportLevelNames>, {},
         ChoiceHelp(ReportLevelNames, defaults.Report)},
        {"--pid", TValue::Next, "N", kSend, StoreNumber<&TCliArgs::PID>, {0, 255},
         "protocol identifier; default " + std::to_string(defaults.PID)},
        {"--immediate", TValue::None, "", kSubmit, StoreFlag<&TCliArgs::Immediate>, {},
         "display immediately on arrival"},
        {"--count", TValue::Next, "N", kSend, StoreNumber<&TCliArgs::Count>, {1, 999},
         "send the message N times to each number, stopping that number's copies at its first failure; default " +
             std::to_string(defaults.Count)},

        {"--peek", TValue::None, "", kReceive, StoreFlag<&TCliArgs::Peek>, {},
         "show the message without storing or confirming it: the gateway hands it out again"},

        {"--receivers", TValue::Next, "N", kListen, StoreNumber<&TCliArgs::Receivers>, {1, MaxPullSessions},
         std::string("pull receivers; default: the parameter ") + PARAM_PULL_SESSION_MAX + ", or 1"},
        {"--max", TValue::Next, "N", kListen, StoreNumber<&TCliArgs::Max>, {0, 1000000000},
         "stop after N messages and reports; 0, the default: no limit"},
        {"--until-report", TValue::Next, "MSGID", kListen, StoreText<&TCliArgs::UntilReport>, {},
         "stop once the report on this message id arrives"},
        {"--seconds", TValue::Next, "N", kListen, StoreNumber<&TCliArgs::Seconds>, {0, 100000000},
         "stop after N seconds; 0, the default: no limit"},

        {"--sent", TValue::None, "", kHistory, StoreFlag<&TCliArgs::Sent>, {}, "only submissions"},
        {"--received", TValue::None, "", kHistory, StoreFlag<&TCliArgs::Received>, {}, "only received messages"},
        {"--since", TValue::Next, "TIME", kHistory, StoreSince, {},
         "only from this local time on: YYYY-MM-DD, YYYY-MM-DD hh:mm or YYYY-MM-DDThh:mm:ss"},
        {"--number", TValue::Next, "NUMBER", kHistory, StoreText<&TCliArgs::Number>, {},
         "only with this number: the recipient of a submission, the sender of a received message"},
        {"--limit", TValue::Next, "N", kHistory, StoreNumber<&TCliArgs::Limit>, {1, 100000000},
         "at most N rows, the newest; default " + std::to_string(defaults.Limit)},
        {"--csv", TValue::None, "", kHistory, StoreFlag<&TCliArgs::Csv>, {},
         "CSV with a header line (RFC 4180; cells a spreadsheet would run as formulas begin with ')"},
    };
    // clang-format on
}

// Built on first use and not changed afterwards, so the pointers that FindOption gives out into
// this list stay valid.
const std::vector<TOption>& Options()
{
    static const std::vector<TOption> options = MakeOptions();
    return options;
}

// The first matching row wins, and null means that the argument is no option of any command.
// Whether the present command takes the option is left to the caller.
const TOption* FindOption(const std::string& aArg)
{
    for (const TOption& option : Options())
        if (Matches(option, aArg))
            return &option;
    return nullptr;
}

// ---------------------------------------------------------------- help

// aText's words in lines of at most kHelpWidth, the first one going on from
// aFirstLine, the others indented by aIndent. A part in parentheses is kept
// on one line.
std::string Wrapped(std::string aFirstLine, const std::string& aText, std::size_t aIndent)
{
    // Starts with one empty word so that back() is valid from the first character; words still
    // empty at the end are skipped below.
    std::vector<std::string> words{std::string()};
    int depth = 0;
    for (char c : aText) {
        // Only a space outside parentheses ends a word, and a run of spaces counts as one. "a (b
        // c) d" becomes the three words "a", "(b c)" and "d".
        if (c == ' ' && depth == 0) {
            if (!words.back().empty())
                words.emplace_back();
            continue;
        }
        // Counts nested parentheses and does not go below zero on a stray closing one. An opening
        // one that is not closed would join the rest of the text into a single word.
        depth += c == '(' ? 1 : c == ')' && depth > 0 ? -1 : 0;
        words.back() += c;
    }
    std::string result;
    std::string line = std::move(aFirstLine);
    bool lineHasWords = false;
    for (const std::string& word : words) {
        if (word.empty())
            continue;
        // A line of 70 takes a word of 8, which makes 79 with the space, and wraps before one of
        // 9. A word too long for a line is put there whole, since the test asks for a word already
        // present; without that, lines holding nothing but the indent would be written.
        if (lineHasWords && line.size() + 1 + word.size() > kHelpWidth) {
            result += line + "\n";
            line.assign(aIndent, ' ');
            lineHasWords = false;
        }
        // No space goes before the first word, because aFirstLine or the indent already brings the
        // spacing.
        line += (lineHasWords ? " " : "") + word;
        lineHasWords = true;
    }
    // The last line gets its line end too, so results can be joined directly; an empty text gives
    // aFirstLine alone.
    return result + line + "\n";
}

// Gives "-q, --quiet" for an alias, "--to NUMBER" for a separate value and "-I:FILE" for an
// attached one, just as they are typed.
std::string Label(const TOption& aOption)
{
    std::string label = aOption.Alias ? std::string(aOption.Alias) + ", " + aOption.Name : aOption.Name;
    if (*aOption.ValueName)
        label += (aOption.Value == TValue::Attached ? "" : " ") + std::string(aOption.ValueName);
    return label;
}

// The lines of the options that aWanted picks.
template <class Pick>
std::string OptionsHelp(Pick aWanted)
{
    // The widest label among the picked options is found first, so the help texts line up within
    // one listing but not across listings.
    std::size_t width = 0;
    for (const TOption& option : Options())
        if (aWanted(option))
            width = std::max(width, Label(option).size());
    std::string text;
    for (const TOption& option : Options()) {
        if (!aWanted(option))
            continue;
        std::string label = Label(option);
        label.resize(width, ' ');
        std::string help = option.Help;
        // Rows without numbers have equal limits and get no range; --count ends in "(1 to 999)".
        if (option.Range.Max > option.Range.Min)
            help += " (" + std::to_string(option.Range.Min) + " to " + std::to_string(option.Range.Max) + ")";
        // The 4 is the two blanks before the label and the two after it, so continued lines start
        // under the help text.
        text += Wrapped("  " + label + "  ", help, width + 4);
    }
    return text;
}

// What --to-file reads, with the reader's limits.
std::string NumberFileHelp()
{
    // The limits are taken from the reader's constants, so the help follows when they change. The
    // size is divided down to whole MiB.
    return Wrapped("",
                   "A number file holds one number a line. Blanks around a number and the line ends (LF or CR LF) "
                   "are cut; blank lines and lines starting with \"#\" are skipped. A number is digits with an "
                   "optional leading \"+\" and spaces anywhere, at most " +
                       std::to_string(MaxNumberDigits) + " digits and " + std::to_string(MaxNumberLength) +
                       " characters. A line that is not such a number, a file that cannot be read, is not a "
                       "regular file, is over " +
                       std::to_string(MaxRecipientFileSize / (1024 * 1024)) +
                       " MiB or holds no number: a usage error naming the file (and the line) before anything "
                       "is sent.",
                   0);
}

}  // namespace

// Takes the arguments with the program's name at index 0, which is skipped. An error met inside
// the loop is thrown at once, so of several mistakes the first on the line is reported;
// combinations are judged after the loop.
TCliArgs ParseCliArgs(const std::vector<std::string>& aArgs)
{
    TParse parse;
    TCliArgs& args = parse.Args;
    for (std::size_t i = 1; i < aArgs.size(); ++i) {
        const std::string& arg = aArgs[i];
        // Looked up before the test for a command, because "/I:FILE" does not start with '-' and
        // would otherwise be taken for an unknown command.
        const TOption* option = FindOption(arg);
        // Global options go straight to the switch below. Anything else has to be the command, the
        // id for status, or an option that the command takes.
        if (!option || option->Commands != kGlobal) {
            // The first word without a leading '-' must name the command. An option of a command
            // that stands before it, as in "--to 123 send", is refused further down, since no
            // command's bit is set yet.
            if (args.Command == TCommand::None && !arg.empty() && arg[0] != '-') {
                bool found = false;
                for (const auto& c : kCommands)
                    if (arg == c.Name) {
                        args.Command = c.Command;
                        found = true;
                    }
                if (!found)
                    throw ECliUsage("unknown command '" + arg + "'");
                continue;
            }
            // status takes a single bare word; a second one finds MsgID filled and ends as an
            // unexpected argument.
            if (!option && args.Command == TCommand::Status && args.MsgID.empty() && !arg.empty() && arg[0] != '-') {
                args.MsgID = arg;
                continue;
            }
            // "ping --csv" is told that the option is unknown for this command, and "ping foo"
            // that the argument is unexpected.
            if (!option || !(option->Commands & Bit(args.Command))) {
                if (!arg.empty() && arg[0] == '-')
                    throw ECliUsage("unknown option '" + arg + "'" +
                                    (args.Command == TCommand::None ? std::string() : " for this command"));
                throw ECliUsage("unexpected argument '" + arg + "'");
            }
        }
        // option cannot be null here: the checks above have either moved on to the next argument
        // or thrown when there was none.
        switch (option->Value) {
        case TValue::None: option->Store(parse, *option, std::string()); break;
        case TValue::Attached: option->Store(parse, *option, arg); break;
        case TValue::Next:
            if (i + 1 >= aArgs.size())
                throw ECliUsage(arg + ": a value is missing");
            // Moving i on keeps the value from being read as an option, so "--text --quiet" takes
            // "--quiet" as the text.
            option->Store(parse, *option, aArgs[++i]);
            break;
        }
    }
    // Returned before the checks for completeness, so that "send --help" works without a number or
    // a text. Arguments that the loop refuses are still errors.
    if (args.Help || args.Version)
        return args;
    if (args.Command == TCommand::None) {
        std::string names;
        // Joins the names with commas and puts "or" before the last one.
        for (std::size_t i = 0; i < std::size(kCommands); ++i)
            names += (i == 0 ? "" : i + 1 < std::size(kCommands) ? ", " : " or ") + std::string(kCommands[i].Name);
        throw ECliUsage("a command is missing (" + names + ")");
    }
    if (args.Command == TCommand::History && args.Sent && args.Received)
        throw ECliUsage("--sent and --received exclude each other");
    if (args.Command == TCommand::Status && args.MsgID.empty())
        throw ECliUsage("status: the message id is missing");
    if (args.Command == TCommand::Send || args.Command == TCommand::SimpleSend || args.Command == TCommand::Queue) {
        // A file name is enough here: the numbers inside the file are not read at this point, so
        // only those from --to are checked below.
        if (args.To.empty() && args.ToFiles.empty())
            throw ECliUsage("--to: the destination number is missing (or --to-file FILE)");
        // Checked as the window checks its number field, then by the rule
        // every entry uses; the number itself goes out as typed.
        for (const std::string& to : args.To) {
            if (TrimBlanks(to).empty())
                throw ECliUsage("Phone number is empty");
            if (const std::string fault = SmsNumberFault(to); !fault.empty())
                throw ECliUsage("--to: " + fault);
        }
        // These two tests together let exactly one of text and binary through.
        if (args.Binary && parse.TextGiven)
            throw ECliUsage("--text and --hex exclude each other");
        if (!args.Binary && !parse.TextGiven)
            throw ECliUsage("--text (or --hex for a binary message) is missing");
        if (args.WithUDH && !args.Binary)
            throw ECliUsage("--udh goes with --hex");
        if (args.WithUDH) {
            const std::string& body = *args.Binary;
            // The first octet counts the header octets after itself, hence the added 1: a body
            // beginning with 05 needs at least 6 octets, and one of 5 is refused. The inner cast
            // keeps a length of 128 or more from turning negative.
            if (body.empty() || body.size() < static_cast<std::size_t>(static_cast<unsigned char>(body[0])) + 1)
                throw ECliUsage("--udh: the octets are shorter than their header length says");
        }
        // Comes after the test that a body was given, so the text counted for simple-send is one
        // the user supplied.
        CheckMessageSize(args);
    }
    return args;
}

// TCommand::None gives the general help with the global options, other values the help of that
// command. A command without a row in the table gives an empty text.
std::string CliHelp(TCommand aCommand)
{
    if (aCommand == TCommand::None) {
        std::string names;
        for (const auto& c : kCommands)
            names += (names.empty() ? "" : ", ") + std::string(c.Name);
        // The 10 is the length of "Commands: ", so the names on continued lines stay in their
        // column.
        return "Usage: sorvik-cli [global options] COMMAND [options]\n" +
               Wrapped("Commands: ", names + " ('COMMAND --help' for more).", 10) + "Global options:\n" +
               OptionsHelp([](const TOption& aOption) { return aOption.Commands == kGlobal; }) +
               "Exit codes: 0 success, 1 the gateway refused, 2 bad usage, 3 transport failure\n"
               "            (listen: also when no poll reached the gateway), 4 any other error\n"
               "            (an interrupted ping, send, receive or check included).\n"
               "            send and simple-send to several numbers: the code of the first\n"
               "            failure. check: 10 to 17, the first step that failed (see\n"
               "            'check --help').\n";
    }
    // Global options are left out by name, since their set has all bits on and would pass the
    // second test for each command; the general help lists them.
    const auto own = [aCommand](const TOption& aOption) {
        return aOption.Commands != kGlobal && (aOption.Commands & Bit(aCommand));
    };
    const std::string options = OptionsHelp(own);
    for (const auto& c : kCommands) {
        if (c.Command != aCommand)
            continue;
        std::string usage = std::string("sorvik-cli [global options] ") + c.Name;
        if (*c.Synopsis)
            usage += std::string(" ") + c.Synopsis;
        if (!options.empty())
            usage += " [options]";
        // Wrapped keeps parentheses whole, so a group such as "(--text TEXT | --hex OCTETS)" in a
        // synopsis is not split between lines. The 7 is the length of "Usage: ".
        usage = Wrapped("Usage: ", usage, 7);
        std::string about = c.About;
        if (c.SeveralNumbers)
            about += std::string(" ") + kSeveralNumbers;
        // Added as they are, because the notes in the table are laid out by hand and
        // NumberFileHelp has wrapped its own text already. Another pass through Wrapped would run
        // the columns of the check steps together.
        std::string notes = c.Notes;
        if (c.SeveralNumbers)
            notes += NumberFileHelp();
        return usage + Wrapped("", about, 0) + (options.empty() ? "" : "Options:\n" + options) + notes;
    }
    return std::string();
}

}  // namespace sorvik::cli

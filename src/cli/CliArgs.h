// The command line of sorvik-cli, parsed into plain values. Parsing never
// touches the network or the settings: a bad argument is a one-line
// ECliUsage naming it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connect/Exceptions.h"

namespace sorvik::cli {

class ECliUsage : public Exception {
public:
    using Exception::Exception;
};

enum class TCommand { None, Ping, Send, SimpleSend, Receive, Listen, Check, History, Status, Queue };

struct TCliArgs {
    TCommand Command = TCommand::None;
    bool Help = false;     // --help of the program or of the command
    bool Version = false;  // --version
    bool Quiet = false;    // --quiet: results and errors only
    // The parameters "-I:FILE" or "/I:FILE" (either case) as typed, in order:
    // the settings module chooses among them as the window does (the first
    // wins, an empty name chooses nothing).
    std::vector<std::string> SettingsSwitches;
    std::string SettingsFile;         // --settings FILE, unless -I: names one; empty: beside the executable
    std::string LogFile;              // --log FILE: the general log
    std::string HttpLogFile;          // --http-log FILE: the HTTP traffic
    std::vector<std::string> Params;  // --param KEY=VALUE, after the settings' own

    // send, simple-send and queue
    std::vector<std::string> To;       // --to, once or more, in order
    std::vector<std::string> ToFiles;  // --to-file: read by the run, not the parser
    std::string From;
    std::string Text;                   // text messages
    std::optional<std::string> Binary;  // binary messages: the octets
    bool WithUDH = false;               // the binary octets start with a user data header
    int Validity = 0;                   // index into the validity table
    int Priority = 2;                   // index: VIP, high, normal
    int Report = 0;                     // index: none, failures, init, all
    int PID = 0;
    bool Immediate = false;
    int Count = 1;  // 1 to 999

    // listen
    int Max = 0;              // stop after this many items; 0: until interrupted
    std::string UntilReport;  // stop once the report on this message id arrives
    int Seconds = 0;          // stop after this long; 0: no limit
    bool Peek = false;        // receive: neither store nor confirm
    int Receivers = 0;        // overrides PULL_SESSION_MAX when > 0

    // history and status
    bool Sent = false;      // only submissions
    bool Received = false;  // only received messages
    std::string Since;      // as typed; checked by the parser
    std::string Number;     // the other party
    int Limit = 100;
    bool Csv = false;
    std::string MsgID;  // status: the submission's message id, or an outbox id
};

// argv[0] is the program; throws ECliUsage.
TCliArgs ParseCliArgs(const std::vector<std::string>& aArgs);

// The text of --help for the program (aCommand None) or a command.
std::string CliHelp(TCommand aCommand);

}  // namespace sorvik::cli

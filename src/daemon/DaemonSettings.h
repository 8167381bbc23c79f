// The service's own settings, in section "VM_WS-Client" of the settings
// file beside the client's: the outbox's pace and retries, the programs run
// for received items, the HTTP interface. Read once at the start; a value
// that cannot be used (a program to run that is not there to run, among
// others) is an EDaemonSettingsError naming the key.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "connect/Exceptions.h"

namespace sorvik {
class TIniFile;
}  // namespace sorvik

namespace sorvik::daemon {

class EDaemonSettingsError : public Exception {
public:
    using Exception::Exception;
};

namespace keys {
inline constexpr const char* OutboxRate = "OutboxRate";              // messages a second; 0: no limit
inline constexpr const char* OutboxRetries = "OutboxRetries";        // attempts after the first
inline constexpr const char* OutboxRetryDelay = "OutboxRetryDelay";  // seconds before the first retry
inline constexpr const char* OutboxSessions = "OutboxSessions";      // submissions in flight at once, 1 to 64
inline constexpr const char* RunOnReceive = "RunOnReceive";          // PROGRAM [ARGS]
inline constexpr const char* RunOnReport = "RunOnReport";            // PROGRAM [ARGS]
inline constexpr const char* RunTimeout = "RunTimeout";              // seconds
inline constexpr const char* RunRetryDelay = "RunRetryDelay";        // seconds before a failed program runs again
inline constexpr const char* PostOnReceive = "PostOnReceive";        // URL, http or https
inline constexpr const char* PostOnReport = "PostOnReport";          // URL, http or https
inline constexpr const char* PostTimeout = "PostTimeout";            // seconds an answer may take
inline constexpr const char* PostInFlight = "PostInFlight";          // posts at once
inline constexpr const char* PostRetryDelay = "PostRetryDelay";      // seconds before a failed post goes again
inline constexpr const char* CallbackSecret = "CallbackSecret";      // key of the posts' signature; empty: unsigned
inline constexpr const char* CallbackAllow = "CallbackAllow";        // hosts and networks callbacks may go to
inline constexpr const char* CallbackAttempts = "CallbackAttempts";  // posts of a callback event before it is given up
inline constexpr const char* ApiListen = "ApiListen";                // ADDRESS:PORT; empty: no interface
inline constexpr const char* ApiToken = "ApiToken";
inline constexpr const char* ApiTokenFile = "ApiTokenFile";
}  // namespace keys

struct TDaemonSettings {
    double OutboxRate = 0;  // 0: as fast as the gateway answers
    int OutboxRetries = 5;
    std::chrono::milliseconds OutboxRetryDelay{10000};
    int OutboxSessions = 8;                 // each on a connection of its own
    int MaxParts = 10;                      // the client's MaxParts: the most SMS a row or submission is sent as
    std::vector<std::string> RunOnReceive;  // the program and its arguments; empty: printed to the log
    std::vector<std::string> RunOnReport;
    std::chrono::milliseconds RunTimeout{60000};
    std::chrono::milliseconds RunRetryDelay{5000};
    std::string PostOnReceive;  // empty: no post; never both a post and a program for one kind
    std::string PostOnReport;
    std::chrono::milliseconds PostTimeout{10000};
    int PostInFlight = 1;
    std::chrono::milliseconds PostRetryDelay{5000};
    std::string CallbackSecret;  // never logged
    std::string CallbackAllow;   // see CallbackAllow.h; empty: a submission with a callback is refused
    int CallbackAttempts = 10;
    std::string ApiAddress;  // empty: no interface
    unsigned ApiPort = 0;
    // From ApiToken, or the first line of ApiTokenFile with blanks around it
    // cut: a file that is no regular file or gives no token is refused.
    std::string ApiToken;
};

// Longest back-off between two attempts, of the outbox and of a program.
inline constexpr std::chrono::milliseconds MaxBackoff{15 * 60 * 1000};

TDaemonSettings ReadDaemonSettings(TIniFile& aIni);

// A command line split into words at blanks, without a shell: "..." and
// '...' keep blanks in a word, a backslash in "..." or outside quotes
// takes the next character as it is. Nothing else is special ($, *, ;,
// |, ` are plain characters). Raises EDaemonSettingsError for an open
// quote.
std::vector<std::string> SplitCommand(const std::string& aLine, const std::string& aKey);

// "127.0.0.1:8099", "[::1]:8099": the address and port; raises for others.
void ParseListen(const std::string& aValue, std::string& aAddress, unsigned& aPort);

// The wait before attempt aAttempt + 1 after aAttempt failed: aFirst, then
// doubled each time, at most MaxBackoff.
std::chrono::milliseconds Backoff(std::chrono::milliseconds aFirst, int aAttempt);

}  // namespace sorvik::daemon

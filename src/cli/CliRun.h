// Runs one sorvik-cli command line: the program's body, callable in-process
// by the tests.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace sorvik::cli {

// ecNotFound: status found no submission with that id. ecNotRecorded: every
// submission went out, and one or more could not be recorded in the message
// store.
enum TExitCode {
    ecSuccess = 0,
    ecRefused = 1,
    ecUsage = 2,
    ecTransport = 3,
    ecOther = 4,
    ecNotFound = 5,
    ecNotRecorded = 6
};

// aInterrupted may be set by another thread or a signal handler: it ends
// listen as a limit does, and breaks a ping, send, receive or check at once,
// which then ends with ecOther. aOutIsTerminal: aOut is a terminal, where a
// send to several numbers shows its progress. One run at a time, on the
// main thread: the run opens and ends the process's settings object
// (ProjectIni) and gives the command line's settings switches to the
// settings module.
int RunCli(const std::vector<std::string>& aArgs, std::ostream& aOut, std::ostream& aErr,
           const std::atomic<bool>* aInterrupted = nullptr, bool aOutIsTerminal = false);

}  // namespace sorvik::cli

// sorvikd: the client without a window, run until a signal stops it. It
// opens the client as sorvik-cli listen does (pull receivers, or the push
// listener with RECEIVE_MODE=2), submits the outbox, hands every received
// item to the user's program and, when ApiListen is set, takes
// submissions over HTTP.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sorvik::daemon {

enum TDaemonExit { deSuccess = 0, deFailure = 1, deUsage = 2 };

// The whole program, for main: parses aArgs (argv[0] first), runs until
// SIGTERM or SIGINT, returns the exit code. Log lines go to standard error.
int RunDaemon(const std::vector<std::string>& aArgs, std::ostream& aOut);

std::string DaemonHelp();

}  // namespace sorvik::daemon

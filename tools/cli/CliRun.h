// Runs one sorvik-cli command line: the program's body, callable in-process
// by the tests.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace sorvik::cli {

enum TExitCode { ecSuccess = 0, ecRefused = 1, ecUsage = 2, ecTransport = 3, ecOther = 4 };

// aInterrupted, when set by another thread or a signal handler, ends listen.
int RunCli(const std::vector<std::string>& aArgs, std::ostream& aOut, std::ostream& aErr,
           const std::atomic<bool>* aInterrupted = nullptr);

}  // namespace sorvik::cli

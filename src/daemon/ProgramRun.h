// Runs a program of the user's without a shell: the words of its command
// line as they are, an environment of its own, bytes on its standard
// input, its standard output and error read line by line, in a process
// group of its own that is killed whole when it runs too long or the run is
// broken off.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace sorvik::daemon {

struct TProgramRun {
    std::vector<std::string> Argv;  // the program (looked up in PATH without a slash) and its arguments
    std::vector<std::string> Env;   // NAME=VALUE, added to the service's own environment
    std::string Stdin;
    std::chrono::milliseconds Timeout{60000};
    // Asked while the program runs: true kills it (the service stops).
    std::function<bool()> Broken;
    // Each line it writes (output and error alike), without its line end.
    std::function<void(const std::string& aLine)> Output;
    // Right after it was started, with its process id.
    std::function<void(pid_t aPid)> Started;
};

struct TProgramResult {
    bool Started = false;
    int ExitCode = -1;  // when it exited; -1 when a signal ended it
    int Signal = 0;     // the signal that ended it
    bool TimedOut = false;
    bool Broken = false;
    std::string Error;  // why it could not be started
    bool Succeeded() const { return Started && ExitCode == 0 && !TimedOut && !Broken; }
    // "exit 3", "killed after 60 s", "signal 9", "cannot start: ..."
    std::string Describe() const;
};

// Environment variables of the service that a program does not inherit
// (its own SORVIK_ ones are set afresh for each run).
inline constexpr const char* ProgramEnvPrefix = "SORVIK_";

// Longest line passed on; a longer one is cut into pieces of this size.
inline constexpr std::size_t MaxProgramLine = 4096;

TProgramResult RunProgram(const TProgramRun& aRun);

}  // namespace sorvik::daemon

// Runs a program of the user's without a shell: the words of its command
// line as they are, an environment of its own, bytes on its standard
// input, its standard output and error read line by line (at most
// ProgramOutputCap bytes of it a run, the rest read and counted), in a
// process group of its own that is killed whole when it runs too long, when
// the run is broken off and when the program ends (what it left running in
// the background goes with it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
    // Each line it writes (output and error alike), without its line end,
    // until OutputCap bytes or OutputLines lines were passed on.
    std::function<void(const std::string& aLine)> Output;
    std::size_t OutputCap = 64 * 1024;
    std::size_t OutputLines = 1024;
    // Right after it was started, with its process id.
    std::function<void(pid_t aPid)> Started;
};

struct TProgramResult {
    bool Started = false;
    int ExitCode = -1;  // when it exited; -1 when a signal ended it
    int Signal = 0;     // the signal that ended it
    bool TimedOut = false;
    bool Broken = false;
    std::string Error;                  // why it could not be started
    int StartError = 0;                 // the errno of that
    std::uint64_t OutputNotPassed = 0;  // bytes of output read past the cap
    bool Succeeded() const { return Started && ExitCode == 0 && !TimedOut && !Broken; }
    // "exit 3", "killed after 60 s", "signal 9", "cannot start: ..."
    std::string Describe() const;
    // A start that failed for a reason that does not pass by itself: the
    // program or its interpreter is missing, not executable or not a
    // program, or the argument list and environment are too long.
    bool CannotStart() const;
};

// Environment variables of the service that a program does not inherit
// (its own SORVIK_ ones are set afresh for each run).
inline constexpr const char* ProgramEnvPrefix = "SORVIK_";

// Longest line passed on; a longer one is cut into pieces of this size.
inline constexpr std::size_t MaxProgramLine = 4096;

TProgramResult RunProgram(const TProgramRun& aRun);

}  // namespace sorvik::daemon

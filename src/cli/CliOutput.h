// What sorvik-cli writes on its standard output and error: whole lines from
// any thread, the chatter that --quiet drops, and a progress line that a
// terminal rewrites in place.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

namespace sorvik::cli {

class TCliOutput {
public:
    // aLog, when set, gets every line written to standard output (the general
    // log); it is called outside the output's lock. aTerminal: standard
    // output is a terminal, where a progress line may be rewritten.
    TCliOutput(std::ostream& aOut, std::ostream& aErr, bool aQuiet, bool aTerminal,
               std::function<void(const std::string&)> aLog = {});
    TCliOutput(const TCliOutput&) = delete;
    TCliOutput& operator=(const TCliOutput&) = delete;

    bool Quiet() const { return FQuiet; }

    // Each of the lines below is one line whatever it holds: texts from
    // outside (a received text, a gateway's answer, an argument) are
    // written as PrintableText, in the log as on the screen.

    // A line for the reader: standard output unless quiet; logged either way.
    void Say(const std::string& aText);
    // A line that scripts read (a message id, a received item): standard
    // output always; logged.
    void Result(const std::string& aText);
    // A line on standard error, prefixed "sorvik-cli: ", quiet or not; logged.
    void Error(const std::string& aText);
    // Standard output as is, no line break added and not logged: a
    // document written whole (CSV), whose line ends are its own.
    void Raw(const std::string& aText);
    // Standard error as is, for errors of the loggers themselves (which must
    // not be logged again).
    void RawError(const std::string& aText);

    // "Sent 12 of 40": on a terminal and unless quiet, written over the last
    // progress line, without a line break; elsewhere nothing. Any other line
    // first wipes it.
    void Progress(const std::string& aText);
    // Wipes the progress line, if one stands.
    void EndProgress();

private:
    void WipeProgress();  // with FLock held
    void Write(std::ostream& aStream, const std::string& aLine);

    std::ostream& FOut;
    std::ostream& FErr;
    const bool FQuiet;
    const bool FTerminal;
    const std::function<void(const std::string&)> FLog;
    std::mutex FLock;                // whole lines, and the progress line's state
    std::size_t FProgressWidth = 0;  // guarded by FLock; 0: no progress line stands
};

}  // namespace sorvik::cli

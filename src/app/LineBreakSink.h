#pragma once

#include <string>

#include "connect/TerminalSink.h"

namespace sorvik {

// The HTTP view's feed: bodies whose lines end in LF alone are shown line
// under line, as their sender meant them, instead of as a staircase; the
// log file keeps the bytes as they were.
class TLineBreakSink : public ITerminalSink {
public:
    explicit TLineBreakSink(ITerminalSink* aTarget) : FTarget(aTarget) {}
    void WriteLine(const std::string& aText) override;
    void WriteChars(const std::string& aText) override;

private:
    ITerminalSink* FTarget;  // not owned; outlives this
    bool FAfterCR = false;   // guarded by the writing logger's LogLock
};

}  // namespace sorvik

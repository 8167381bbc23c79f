// What a logger sees of a terminal view: two writes that any thread may call
// and that never wait for the view.
#pragma once

#include <string>

namespace sorvik {

class ITerminalSink {
public:
    virtual ~ITerminalSink() = default;
    // Queues a whole line.
    virtual void WriteLine(const std::string& aText) = 0;
    // Queues characters for the teletype model (CR, LF and backspace move the cursor).
    virtual void WriteChars(const std::string& aText) = 0;
};

}  // namespace sorvik

// The terminal logger: a file logger that also hands every formatted text
// to a terminal view, before the file gets it, and keeps feeding the view
// when its file cannot be opened.
#pragma once

#include <atomic>

#include "connect/FileLogger.h"
#include "connect/TerminalSink.h"

namespace sorvik {

class TFileTermLogger : public TFileLogger {
public:
    explicit TFileTermLogger(TComponent* aOwner = nullptr);
    ~TFileTermLogger() override;

    // Not owned: the view outlives the logger, or this is cleared first.
    // Any thread: once SetTerminal returns, no Log call uses the old view,
    // so a view may be destroyed right after it is detached.
    ITerminalSink* Terminal() const { return FTerminal.load(); }
    void SetTerminal(ITerminalSink* aTerminal);
    // Send texts to the view as characters rather than as lines.
    bool TermChar() const { return FTermChar; }
    void SetTermChar(bool aValue) { FTermChar = aValue; }

protected:
    // Only without a view: the view shows every text, whatever the file.
    bool DiscardsOutput() const override;
    // An open error goes to OnException and the logger opens without a file.
    void DoOpen() override;
    void WriteLog(const std::string& aText) override;

private:
    std::atomic<ITerminalSink*> FTerminal{nullptr};  // not owned; written under LogLock
    bool FTermChar = false;
};

}  // namespace sorvik

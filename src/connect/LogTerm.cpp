/*
 * Feeds each text first to the terminal view, if one is set, and then to the inherited file
 * logger, so that a missing or failing file does not cost the view its text.
 */
#include "connect/LogTerm.h"

namespace sorvik {

TFileTermLogger::TFileTermLogger(TComponent* aOwner) : TFileLogger(aOwner) {}

TFileTermLogger::~TFileTermLogger()
{
    CloseForDestroy();
}

void TFileTermLogger::SetTerminal(ITerminalSink* aTerminal)
{
    std::lock_guard<std::mutex> lock(LogLock);
    FTerminal.store(aTerminal);
}

bool TFileTermLogger::DiscardsOutput() const
{
    return !FTerminal.load() && TFileLogger::DiscardsOutput();
}

void TFileTermLogger::DoOpen()
{
    try {
        TFileLogger::DoOpen();
    } catch (const std::exception& E) {
        // Open without a file: the texts still reach the view.
        DoClose();
        DoException(E);
    }
}

void TFileTermLogger::WriteLog(const std::string& aText)
{
    // Loaded once, so that the null test and the call use the same pointer.
    if (ITerminalSink* terminal = FTerminal.load()) {
        if (FTermChar || LogFlags().Contains(lfAutoCR))
            terminal->WriteChars(aText);
        else
            terminal->WriteLine(aText);
    }
    TFileLogger::WriteLog(aText);
}

}  // namespace sorvik

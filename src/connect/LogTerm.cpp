#include "connect/LogTerm.h"

namespace sorvik {

TFileTermLogger::TFileTermLogger(TComponent* aOwner) : TFileLogger(aOwner) {}

TFileTermLogger::~TFileTermLogger()
{
    CloseForDestroy();
}

bool TFileTermLogger::DiscardsOutput() const
{
    return !FTerminal && TFileLogger::DiscardsOutput();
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
    if (FTerminal) {
        if (FTermChar || LogFlags().Contains(lfAutoCR))
            FTerminal->WriteChars(aText);
        else
            FTerminal->WriteLine(aText);
    }
    TFileLogger::WriteLog(aText);
}

}  // namespace sorvik

/*
 * Turns texts into whole lines on two streams that several threads share. Say, Result and Error
 * clean the text first and pass it to Write, which locks, wipes a standing progress line and
 * flushes. They log only after Write has released the lock, so with several threads the log's
 * order may differ from the screen's.
 */
#include "CliOutput.h"

#include <algorithm>
#include <utility>

#include "connect/TextHelpers.h"

namespace sorvik::cli {

TCliOutput::TCliOutput(std::ostream& aOut, std::ostream& aErr, bool aQuiet, bool aTerminal,
                       std::function<void(const std::string&)> aLog)
    : FOut(aOut), FErr(aErr), FQuiet(aQuiet), FTerminal(aTerminal), FLog(std::move(aLog))
{
}

void TCliOutput::Say(const std::string& aText)
{
    const std::string line = PrintableText(aText);
    if (!FQuiet)
        Write(FOut, line);
    if (FLog)
        FLog(line);
}

void TCliOutput::Result(const std::string& aText)
{
    const std::string line = PrintableText(aText);
    Write(FOut, line);
    if (FLog)
        FLog(line);
}

void TCliOutput::Error(const std::string& aText)
{
    const std::string line = PrintableText(aText);
    Write(FErr, "sorvik-cli: " + line);
    if (FLog)
        FLog(line);
}

void TCliOutput::Raw(const std::string& aText)
{
    std::lock_guard<std::mutex> lock(FLock);
    WipeProgress();
    FOut << aText << std::flush;
}

void TCliOutput::RawError(const std::string& aText)
{
    Write(FErr, PrintableText(aText));
}

void TCliOutput::Progress(const std::string& aText)
{
    if (FQuiet || !FTerminal)
        return;
    std::lock_guard<std::mutex> lock(FLock);
    // A shorter text leaves no tail of the longer one before it.
    std::string line = "\r" + aText;
    // With 13 standing and a text of 10 bytes, 3 spaces cover the rest.
    if (aText.size() < FProgressWidth)
        line.append(FProgressWidth - aText.size(), ' ');
    FOut << line << std::flush;
    // At least 1 even for an empty text, because 0 means that no line stands.
    FProgressWidth = std::max<std::size_t>(aText.size(), 1);
}

void TCliOutput::EndProgress()
{
    std::lock_guard<std::mutex> lock(FLock);
    WipeProgress();
}

void TCliOutput::WipeProgress()
{
    if (FProgressWidth == 0)
        return;
    FOut << "\r" << std::string(FProgressWidth, ' ') << "\r" << std::flush;
    FProgressWidth = 0;
}

void TCliOutput::Write(std::ostream& aStream, const std::string& aLine)
{
    std::lock_guard<std::mutex> lock(FLock);
    // Done for FErr too, since both streams may show on one terminal.
    WipeProgress();
    aStream << aLine << "\n" << std::flush;
}

}  // namespace sorvik::cli

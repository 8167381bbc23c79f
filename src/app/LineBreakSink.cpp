/*
 * Puts a CR before a bare LF in WriteChars, where FAfterCR spans calls so that a split CR LF gains
 * no second CR.
 */
#include "app/LineBreakSink.h"

namespace sorvik {

void TLineBreakSink::WriteLine(const std::string& aText)
{
    FTarget->WriteLine(aText);
}

void TLineBreakSink::WriteChars(const std::string& aText)
{
    std::string text;
    text.reserve(aText.size() + 16);
    for (char c : aText) {
        if (c == '\n' && !FAfterCR)
            text += '\r';
        text += c;
        FAfterCR = c == '\r';
    }
    FTarget->WriteChars(text);
}

}  // namespace sorvik

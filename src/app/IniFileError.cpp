/*
 * Fills the %s marks of a message from left to right; marks without an argument stay, and inserted
 * text is not scanned again.
 */
#include "app/IniFileError.h"

namespace sorvik {

std::string FormatIniError(const char* aFormat, std::initializer_list<std::string> aArgs) {
    std::string Result;
    auto Arg = aArgs.begin();
    for (const char* P = aFormat; *P; ++P) {
        if (P[0] == '%' && P[1] == 's' && Arg != aArgs.end()) {
            Result += *Arg++;
            ++P;
        } else {
            Result += *P;
        }
    }
    return Result;
}

}  // namespace sorvik

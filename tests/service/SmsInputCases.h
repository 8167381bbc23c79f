// Hostile and good message texts and numbers, run through every entry that
// takes them: the rule itself, the HTTP interface, the command line and
// the outbox's check of rows other programs write.
#pragma once

#include <string>
#include <vector>

namespace sorvik::test {

struct TInputCase {
    const char* Name;
    std::string Value;
    bool Valid;
};

inline const std::vector<TInputCase>& HostileTexts()
{
    static const std::vector<TInputCase> cases = {
        {"NUL", std::string("a\0b", 3), false},
        {"ESC clear screen", "a\x1b[2Jb", false},
        {"DEL", "a\x7f", false},
        {"C1 next line", "a\xC2\x85", false},
        {"C1 control sequence introducer",
         "\xC2\x9B"
         "2J",
         false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF5\x80\x80\x80", false},
        {"U+FFFE", "x\xEF\xBF\xBE", false},
        {"lone continuation byte", "\x80", false},
        {"truncated sequence", "a\xE2\x82", false},
        {"other scripts",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80",
         true},
        {"line breaks and a tab", "one\r\ntwo\nthree\tfour", true},
    };
    return cases;
}

inline const std::vector<TInputCase>& HostileNumbers()
{
    static const std::vector<TInputCase> cases = {
        {"letters", "abcDEF", false},
        {"100 digits", std::string(100, '9'), false},
        {"SQL", "+49 170 ; DROP", false},
        {"two plus signs", "++49", false},
        {"empty", "", false},
        {"blanks only", "   ", false},
        {"escape", "49\x1b[2J", false},
        {"international", "+491701234567", true},
        {"with spaces", "+49 170 1234567", true},
    };
    return cases;
}

}  // namespace sorvik::test

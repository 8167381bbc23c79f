/*
 * Splits settings text into lines, gives each a kind and keeps its raw bytes next to the parsed
 * name and value. Look-ups walk the lines from the top with a flag that tells whether the current
 * section is the wanted one. A write starts with the same look-up, then rewrites the line found or
 * inserts new ones, keeping raw text and parsed fields in step so that later look-ups and the
 * reassembled text agree.
 */
#include "settings/IniText.h"

#include <unordered_set>

#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

constexpr std::string_view Blanks = " \t";
constexpr std::string_view Bom = "\xEF\xBB\xBF";

// The result is a view into aText, valid only as long as the caller's characters are. Text of
// nothing but blanks gives an empty view.
std::string_view Trim(std::string_view aText)
{
    const std::size_t first = aText.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = aText.find_last_not_of(Blanks);
    return aText.substr(first, last - first + 1);
}

bool HasLineBreak(std::string_view aText)
{
    return aText.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

TIniText::TIniText(std::string_view aText)
{
    std::size_t pos = 0;
    bool first = true;
    while (pos < aText.size()) {
        const std::size_t end = aText.find_first_of("\r\n", pos);
        std::string raw(aText.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        std::string eol;
        // The last line has no end, and its Eol stays empty so that Text() adds none. Text that
        // does finish with a line end yields no extra empty line: "a\n" is one line.
        if (end == std::string_view::npos) {
            pos = aText.size();
        } else if (aText[end] == '\r' && end + 1 < aText.size() && aText[end + 1] == '\n') {
            // CR LF is taken as one end; split in two it would show a blank line after the real
            // one.
            eol = "\r\n";
            pos = end + 2;
        } else {
            eol = std::string(1, aText[end]);
            pos = end + 1;
        }
        // Copied before eol is moved away below. If the first line has no end it is also the only
        // one, and the default stays.
        if (first && !eol.empty())
            FNewEol = eol;
        FLines.push_back(Classify(std::move(raw), std::move(eol), first));
        first = false;
    }
}

TIniText::TLine TIniText::Classify(std::string aRaw, std::string aEol, bool aFirst)
{
    TLine line;
    std::string_view body = aRaw;
    // The mark is skipped for parsing only; Raw keeps it, so it is written back.
    if (aFirst && body.substr(0, Bom.size()) == Bom)
        body.remove_prefix(Bom.size());
    body = Trim(body);
    if (body.empty()) {
        line.Kind = TLineKind::lkBlank;
    } else if (body[0] == ';') {
        line.Kind = TLineKind::lkComment;
    } else if (body[0] == '[') {
        // A "[" line never falls through to the key test: "[a=1" without "]" stays lkOther, the
        // default kind.
        const std::size_t close = body.find(']');
        if (close != std::string_view::npos) {
            line.Kind = TLineKind::lkSection;
            // For "[ a ] x" the bracket is at 4, so three characters, " a ", are cut out and
            // trimmed to "a".
            line.Name = std::string(Trim(body.substr(1, close - 1)));
        }
    } else if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
        // The first "=" splits the line, so "a=b=c" is key "a" with value "b=c".
        const std::string_view key = Trim(body.substr(0, eq));
        if (!key.empty()) {
            line.Kind = TLineKind::lkKey;
            line.Name = std::string(key);
            line.Val = std::string(Trim(body.substr(eq + 1)));
        }
    }
    // Moved last, because body and key are views into aRaw.
    line.Raw = std::move(aRaw);
    line.Eol = std::move(aEol);
    return line;
}

std::string TIniText::Text() const
{
    std::size_t size = 0;
    for (const TLine& line : FLines)
        size += line.Raw.size() + line.Eol.size();
    std::string result;
    result.reserve(size);
    for (const TLine& line : FLines) {
        result += line.Raw;
        result += line.Eol;
    }
    return result;
}

// The flag is set anew at each section line, so a later part of the same section is searched too,
// and lines before the first section never match.
std::size_t TIniText::FindKey(std::string_view aSection, std::string_view aKey) const
{
    bool inSection = false;
    for (std::size_t i = 0; i < FLines.size(); ++i) {
        const TLine& line = FLines[i];
        if (line.Kind == TLineKind::lkSection) {
            inSection = SameText(line.Name, aSection);
        } else if (inSection && line.Kind == TLineKind::lkKey && SameText(line.Name, aKey)) {
            return i;
        }
    }
    return std::string::npos;
}

std::optional<std::string> TIniText::Value(std::string_view aSection, std::string_view aKey) const
{
    const std::size_t i = FindKey(aSection, aKey);
    if (i == std::string::npos)
        return std::nullopt;
    return FLines[i].Val;
}

void TIniText::SectionLines(std::string_view aSection, std::vector<std::string>& aLines, std::size_t aMaxValue) const
{
    aLines.clear();
    std::unordered_set<std::string> seen;  // keys already listed (lower case): a repeated key counts once
    bool inSection = false;
    for (const TLine& line : FLines) {
        if (line.Kind == TLineKind::lkSection) {
            inSection = SameText(line.Name, aSection);
        } else if (inSection && line.Kind == TLineKind::lkKey) {
            // Lower case makes the set agree with the case-blind match in FindKey, so the value
            // listed is the one Value() returns.
            if (!seen.insert(LowerCaseAscii(line.Name)).second)
                continue;
            aLines.push_back(line.Name + "=" + line.Val.substr(0, aMaxValue));
        }
    }
}

TIniText::TNameProblem TIniText::CheckWrite(std::string_view aSection, std::string_view aKey, std::string_view aValue)
{
    // Trim cuts only at the ends, so an unchanged size means there were no blanks there.
    if (HasLineBreak(aSection) || aSection.find(']') != std::string_view::npos ||
        Trim(aSection).size() != aSection.size())
        return TNameProblem::npSection;
    // The empty test comes first because aKey[0] needs a character. Blanks around a value are not
    // refused, as SetValue trims them.
    if (aKey.empty() || HasLineBreak(aKey) || aKey.find('=') != std::string_view::npos || aKey[0] == '[' ||
        aKey[0] == ';' || Trim(aKey).size() != aKey.size())
        return TNameProblem::npKey;
    if (HasLineBreak(aValue))
        return TNameProblem::npValue;
    return TNameProblem::npNone;
}

// aAt may be at most FLines.size(), which appends.
void TIniText::InsertLine(std::size_t aAt, std::string aRaw, TLineKind aKind, std::string aName, std::string aVal)
{
    // A last line without an end gets one first, otherwise the new text would run on in the same
    // line.
    if (aAt > 0 && FLines[aAt - 1].Eol.empty())
        FLines[aAt - 1].Eol = FNewEol;
    TLine line;
    line.Raw = std::move(aRaw);
    line.Eol = FNewEol;
    line.Kind = aKind;
    line.Name = std::move(aName);
    line.Val = std::move(aVal);
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(aAt), std::move(line));
}

bool TIniText::SetValue(std::string_view aSection, std::string_view aKey, std::string_view aValue)
{
    // Reading trims the value, so that is what the file holds in effect.
    const std::string val(Trim(aValue));
    if (const std::size_t i = FindKey(aSection, aKey); i != std::string::npos) {
        TLine& line = FLines[i];
        if (line.Val == val)
            return false;
        // Blanks around "=" are lost here: "Port = 80" set to 81 becomes "Port=81". The line's own
        // end is kept.
        line.Raw = line.Name + "=" + val;  // the key keeps its spelling in the file
        line.Val = val;
        return true;
    }
    std::size_t header = std::string::npos;
    for (std::size_t i = 0; i < FLines.size(); ++i) {
        if (FLines[i].Kind == TLineKind::lkSection && SameText(FLines[i].Name, aSection)) {
            header = i;
            break;
        }
    }
    std::string raw = std::string(aKey) + "=" + val;
    if (header != std::string::npos) {
        // After the last key of the section's first part (or its header), so
        // that blank lines and comments before the next section stay with it.
        std::size_t last = header;
        // With the header at 0, keys at 1 and 2, a blank line at 3 and the next section at 4, last
        // is 2 and the new key goes in at 3.
        for (std::size_t i = header + 1; i < FLines.size() && FLines[i].Kind != TLineKind::lkSection; ++i) {
            if (FLines[i].Kind == TLineKind::lkKey)
                last = i;
        }
        InsertLine(last + 1, std::move(raw), TLineKind::lkKey, std::string(aKey), val);
        return true;
    }
    // Sets the new section apart from what precedes it; an empty file or one already ending in a
    // blank line needs no separator.
    if (!FLines.empty() && FLines.back().Kind != TLineKind::lkBlank)
        InsertLine(FLines.size(), std::string(), TLineKind::lkBlank, {}, {});
    InsertLine(FLines.size(), "[" + std::string(aSection) + "]", TLineKind::lkSection, std::string(aSection), {});
    InsertLine(FLines.size(), std::move(raw), TLineKind::lkKey, std::string(aKey), val);
    return true;
}

}  // namespace sorvik

/*
 * Holds a settings text as a list of lines, so that an edit changes only the lines it concerns and
 * Text gives the rest back byte for byte. The constructor splits the text, and Classify works out
 * each line's kind, name and value next to its raw form. Lookups go by the parsed parts and output
 * by the raw ones, so an edit must set both. Section and key names match without regard to ASCII
 * case, and the first matching key wins.
 */
#include "app/IniText.h"

#include <algorithm>
#include <unordered_set>

namespace sorvik {

namespace {

constexpr std::string_view Blanks = " \t";
constexpr std::string_view Bom = "\xEF\xBB\xBF";

// Strips spaces and tabs only. For "  a b " First is 2 and Last is 4, which leaves the 3
// characters "a b".
std::string_view Trim(std::string_view S) {
    const std::size_t First = S.find_first_not_of(Blanks);
    if (First == std::string_view::npos) return {};
    const std::size_t Last = S.find_last_not_of(Blanks);
    return S.substr(First, Last - First + 1);
}

char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

std::string LowerCase(std::string S) {
    for (char& C : S) C = LowerAscii(C);
    return S;
}

bool SameName(std::string_view A, std::string_view B) {
    return A.size() == B.size() &&
           std::equal(A.begin(), A.end(), B.begin(),
                      [](char X, char Y) { return LowerAscii(X) == LowerAscii(Y); });
}

bool HasLineBreak(std::string_view S) { return S.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

TIniText::TIniText(std::string_view aText) {
    std::size_t Pos = 0;
    bool First = true;
    while (Pos < aText.size()) {
        // Takes "\r\n", "\n" or "\r" as a line end: "a\r\nb" gives "a" with "\r\n" and "b" with
        // none. A break at the very end starts no further line.
        const std::size_t End = aText.find_first_of("\r\n", Pos);
        std::string Raw(aText.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos));
        std::string Eol;
        if (End == std::string_view::npos) {
            Pos = aText.size();
        } else if (aText[End] == '\r' && End + 1 < aText.size() && aText[End + 1] == '\n') {
            Eol = "\r\n";
            Pos = End + 2;
        } else {
            Eol = std::string(1, aText[End]);
            Pos = End + 1;
        }
        if (First && !Eol.empty()) FNewEol = Eol;
        FLines.push_back(Classify(std::move(Raw), std::move(Eol), First));
        First = false;
    }
}

TIniText::TLine TIniText::Classify(std::string aRaw, std::string aEol, bool aFirst) {
    TLine Line;
    std::string_view Body = aRaw;
    // The mark is skipped only for parsing; it stays in Raw and so is written back.
    if (aFirst && Body.substr(0, Bom.size()) == Bom) Body.remove_prefix(Bom.size());
    Body = Trim(Body);
    if (Body.empty()) {
        Line.Kind = TLineKind::lkBlank;
    } else if (Body[0] == ';') {
        Line.Kind = TLineKind::lkComment;
    } else if (Body[0] == '[') {
        // The first bracket closes the name: "[a]b]" is section "a". A line without one keeps its
        // raw text but opens no section.
        const std::size_t Close = Body.find(']');
        if (Close != std::string_view::npos) {
            Line.Kind = TLineKind::lkSection;
            Line.Name = std::string(Trim(Body.substr(1, Close - 1)));
        }
    } else if (const std::size_t Eq = Body.find('='); Eq != std::string_view::npos) {
        // Split at the first equals sign, so "k = a=b" is key "k" with value "a=b".
        const std::string_view Key = Trim(Body.substr(0, Eq));
        if (!Key.empty()) {
            Line.Kind = TLineKind::lkKey;
            Line.Name = std::string(Key);
            Line.Val = std::string(Trim(Body.substr(Eq + 1)));
        }
    }
    // Body points into aRaw, so the move must come after its last use.
    Line.Raw = std::move(aRaw);
    Line.Eol = std::move(aEol);
    return Line;
}

std::string TIniText::Text() const {
    std::size_t Size = 0;
    for (const TLine& L : FLines) Size += L.Raw.size() + L.Eol.size();
    std::string Result;
    Result.reserve(Size);
    for (const TLine& L : FLines) {
        Result += L.Raw;
        Result += L.Eol;
    }
    return Result;
}

// A section may come in several parts: each header sets InSection anew, so a later part is
// searched too. Keys before the first header are never found.
std::size_t TIniText::FindKey(std::string_view aSection, std::string_view aKey) const {
    bool InSection = false;
    for (std::size_t I = 0; I < FLines.size(); ++I) {
        const TLine& L = FLines[I];
        if (L.Kind == TLineKind::lkSection) {
            InSection = SameName(L.Name, aSection);
        } else if (InSection && L.Kind == TLineKind::lkKey && SameName(L.Name, aKey)) {
            return I;
        }
    }
    return std::string::npos;
}

std::optional<std::string> TIniText::Value(std::string_view aSection, std::string_view aKey) const {
    const std::size_t I = FindKey(aSection, aKey);
    if (I == std::string::npos) return std::nullopt;
    return FLines[I].Val;
}

void TIniText::SectionLines(std::string_view aSection, std::vector<std::string>& aLines,
                            std::size_t aMaxValue) const {
    aLines.clear();
    std::unordered_set<std::string> Seen;  // keys already listed (lower case): a repeated key counts once
    bool InSection = false;
    for (const TLine& L : FLines) {
        if (L.Kind == TLineKind::lkSection) {
            InSection = SameName(L.Name, aSection);
        } else if (InSection && L.Kind == TLineKind::lkKey) {
            // Of a key in two spellings the first is kept, which is also the one FindKey returns.
            if (!Seen.insert(LowerCase(L.Name)).second) continue;
            aLines.push_back(L.Name + "=" + L.Val.substr(0, aMaxValue));
        }
    }
}

// Refuses what would not read back as written: section "a]b" would come back as "a", and key "a=b"
// as key "a". Outer blanks in a value pass, since SetValue trims them.
TIniText::TNameProblem TIniText::CheckWrite(std::string_view aSection, std::string_view aKey,
                                            std::string_view aValue) {
    if (HasLineBreak(aSection) || aSection.find(']') != std::string_view::npos ||
        Trim(aSection).size() != aSection.size())
        return TNameProblem::npSection;
    if (aKey.empty() || HasLineBreak(aKey) || aKey.find('=') != std::string_view::npos ||
        aKey[0] == '[' || aKey[0] == ';' || Trim(aKey).size() != aKey.size())
        return TNameProblem::npKey;
    if (HasLineBreak(aValue)) return TNameProblem::npValue;
    return TNameProblem::npNone;
}

void TIniText::InsertLine(std::size_t aAt, std::string aRaw, TLineKind aKind,
                          std::string aName, std::string aVal) {
    // A last line without an ending gets one first, or the new line would run on from it.
    if (aAt > 0 && FLines[aAt - 1].Eol.empty()) FLines[aAt - 1].Eol = FNewEol;
    TLine Line;
    Line.Raw = std::move(aRaw);
    Line.Eol = FNewEol;
    Line.Kind = aKind;
    Line.Name = std::move(aName);
    Line.Val = std::move(aVal);
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(aAt), std::move(Line));
}

bool TIniText::SetValue(std::string_view aSection, std::string_view aKey, std::string_view aValue) {
    // Reading trims the value, so that is what the file holds in effect.
    const std::string Val(Trim(aValue));
    if (const std::size_t I = FindKey(aSection, aKey); I != std::string::npos) {
        TLine& L = FLines[I];
        // Compared with the parsed value, so "x = 1" set to "1" stays as it is, blanks included;
        // false tells the caller there is nothing to save.
        if (L.Val == Val) return false;
        L.Raw = L.Name + "=" + Val;  // the key keeps its spelling in the file
        L.Val = Val;
        return true;
    }
    std::size_t Header = std::string::npos;
    for (std::size_t I = 0; I < FLines.size(); ++I) {
        if (FLines[I].Kind == TLineKind::lkSection && SameName(FLines[I].Name, aSection)) {
            Header = I;
            break;
        }
    }
    std::string Raw = std::string(aKey) + "=" + Val;
    if (Header != std::string::npos) {
        // After the last key of the section's first part (or its header), so
        // that blank lines and comments before the next section stay with it.
        std::size_t Last = Header;
        // With the lines [a], x=1, a blank, a comment and [b], Header is 0 and Last becomes 1, so
        // the new key goes in at 2.
        for (std::size_t I = Header + 1; I < FLines.size() && FLines[I].Kind != TLineKind::lkSection; ++I) {
            if (FLines[I].Kind == TLineKind::lkKey) Last = I;
        }
        InsertLine(Last + 1, std::move(Raw), TLineKind::lkKey, std::string(aKey), Val);
        return true;
    }
    // Sets the new section off by a blank line, unless the text is empty or already ends with one.
    if (!FLines.empty() && FLines.back().Kind != TLineKind::lkBlank)
        InsertLine(FLines.size(), std::string(), TLineKind::lkBlank, {}, {});
    InsertLine(FLines.size(), "[" + std::string(aSection) + "]", TLineKind::lkSection, std::string(aSection), {});
    InsertLine(FLines.size(), std::move(Raw), TLineKind::lkKey, std::string(aKey), Val);
    return true;
}

}  // namespace sorvik

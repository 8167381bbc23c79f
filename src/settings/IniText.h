// The text of a settings (INI) file: parsing, look-up and editing.
//
// The file is kept line by line, so that whatever a person wrote into it
// (comments, blank lines, lines this reader does not understand, the line
// ends) survives when the program writes a value back; only the line of the
// written key changes, or lines are added.
//
// How a line is read, after trimming blanks and tabs at both ends:
// - empty: a blank line; starting with ";": a comment;
// - starting with "[" and holding a "]": opens the section whose name is the
//   trimmed text between "[" and the first "]" (anything after it is ignored);
//   a "[" without "]" is an unreadable line;
// - holding "=" with a non-empty key before it: key=value, both trimmed;
// - anything else is unreadable and ignored.
// Lines end with CR LF, LF or a lone CR; a UTF-8 byte order mark at the very
// start is ignored. Any other byte, NUL included, is an ordinary character.
// Section and key names match without regard to ASCII case. A section that
// appears more than once is one section holding the keys of all its parts;
// of a key that appears more than once in a section the first one counts.
// Lines before the first section belong to no section.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

class TIniText {
public:
    TIniText() = default;
    explicit TIniText(std::string_view aText);

    // The whole file as text.
    std::string Text() const;

    // The value of the key, or nothing when the section or key is absent.
    std::optional<std::string> Value(std::string_view aSection, std::string_view aKey) const;

    // Empties aLines, then one "key=value" line for each key of the section in
    // the order of the file, each value cut to aMaxValue bytes.
    void SectionLines(std::string_view aSection, std::vector<std::string>& aLines,
                      std::size_t aMaxValue = std::string::npos) const;

    // Stores the value: the key's line is rewritten, or a line is added to
    // the section, or the section is added at the end. True when the text
    // changed. Names and values must fit the format (CheckWrite).
    bool SetValue(std::string_view aSection, std::string_view aKey, std::string_view aValue);

    enum class TNameProblem { npNone, npSection, npKey, npValue };
    // What would keep the value from being read back as written: a section
    // name holding "]" or a line break or blanks at its ends; an empty key,
    // one holding "=" or a line break, beginning with "[" or ";", or with
    // blanks at its ends; a value holding a line break.
    static TNameProblem CheckWrite(std::string_view aSection, std::string_view aKey, std::string_view aValue);

private:
    enum class TLineKind { lkBlank, lkComment, lkSection, lkKey, lkOther };
    struct TLine {
        std::string Raw;  // the line as in the file, without its end
        std::string Eol;  // "\r\n", "\n", "\r", or "" for a last line without end
        TLineKind Kind = TLineKind::lkOther;
        std::string Name;  // section name or key, trimmed
        std::string Val;   // value of a key line, trimmed
    };

    static TLine Classify(std::string aRaw, std::string aEol, bool aFirst);
    // Index of the key's first line, or npos.
    std::size_t FindKey(std::string_view aSection, std::string_view aKey) const;
    void InsertLine(std::size_t aAt, std::string aRaw, TLineKind aKind, std::string aName, std::string aVal);

    std::vector<TLine> FLines;
    std::string FNewEol = "\n";  // end given to added lines: the file's first line end
};

}  // namespace sorvik

/*
 * Tests TIniText on text alone, without any file. The lookup table pairs a text with the value
 * expected from it, and the edit table pairs the text before a write with the whole text after it,
 * so bytes that should stay untouched are compared too. Random and very long inputs then go beyond
 * the tables. The last test fixes which names and values CheckWrite turns down.
 */
#include "settings/IniText.h"

#include <gtest/gtest.h>

#include <random>

namespace sorvik {
namespace {

using namespace std::string_literals;

struct TLookupCase {
    const char* What;
    std::string Text;
    std::string Section;
    std::string Key;
    // Empty optional means there is no such key; an empty string means the key is there without a
    // value.
    std::optional<std::string> Value;
};

// What ctest shows of a case beside its name, instead of its bytes.
void PrintTo(const TLookupCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.What;
}

class IniLookupTest : public ::testing::TestWithParam<TLookupCase> {};

TEST_P(IniLookupTest, Value)
{
    const TLookupCase& C = GetParam();
    const TIniText Ini(C.Text);
    EXPECT_EQ(Ini.Value(C.Section, C.Key), C.Value);
    // Whatever the input, the text comes back byte for byte.
    EXPECT_EQ(Ini.Text(), C.Text);
}

// A header without its closing bracket is no header, so the section before it stays open: in
// "[A]\n[B\nk=v\n" the key belongs to A. Blanks are stripped around names and values but kept
// inside them. Upper and lower case are matched for ASCII letters only. Texts that contain a NUL
// need the s suffix, as a plain literal would end at the first one.
const TLookupCase LookupCases[] = {
    {"Plain", "[A]\nk=v\n", "A", "k", "v"},
    {"NamesIgnoreCase", "[Sec]\nKey=v\n", "sEC", "kEY", "v"},
    {"BlanksTrimmed", "  [ A ]  \r\n\t k \t= v  x \t\r\n", "A", "k", "v  x"},
    {"EmptyValue", "[A]\nk=\n", "A", "k", ""},
    {"ValueHoldsEquals", "[A]\nk=a=b\n", "A", "k", "a=b"},
    {"CrLf", "[A]\r\nk=1\r\nj=2\r\n", "A", "j", "2"},
    {"LoneCr", "[A]\rk=1\rj=2", "A", "j", "2"},
    {"MixedEnds", "[A]\r\nk=1\nj=2\rm=3", "A", "m", "3"},
    {"NoFinalEnd", "[A]\nk=v", "A", "k", "v"},
    {"ByteOrderMark", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
    {"KeyBeforeAnySection", "k=v\n[A]\n", "A", "k", std::nullopt},
    {"OtherSection", "[A]\nk=v\n[B]\n", "B", "k", std::nullopt},
    {"MissingSection", "[A]\nk=v\n", "C", "k", std::nullopt},
    {"CommentIsNoKey", "[A]\n;k=v\n", "A", "k", std::nullopt},
    {"HashIsAKey", "[A]\n#k=v\n", "A", "#k", "v"},
    {"EmptyKeyIgnored", "[A]\n=v\n", "A", "", std::nullopt},
    {"LineWithoutEquals", "[A]\njunk\nk=v\n", "A", "k", "v"},
    {"OpenBracketOnlyIsNoSection", "[A\nk=v\n", "A", "k", std::nullopt},
    {"BrokenHeaderKeepsSection", "[A]\n[B\nk=v\n", "A", "k", "v"},
    {"TextAfterBracket", "[A] ; note\nk=v\n", "A", "k", "v"},
    {"EmptySectionName", "[]\nk=v\n", "", "k", "v"},
    {"FirstDuplicateKeyWins", "[A]\nk=1\nK=2\n", "A", "k", "1"},
    {"DuplicateSectionsJoin", "[A]\nk=1\n[B]\nj=2\n[a]\nm=3\n", "A", "m", "3"},
    {"DuplicateSectionsFirstKeyWins", "[A]\nk=1\n[A]\nk=3\n", "A", "k", "1"},
    {"NulBytes", "[A\0B]\nk\0=v\0w\n"s, "A\0B"s, "k\0"s, "v\0w"s},
    {"HighBytes", "[\xFF\xFE]\n\x80=\x81\n", "\xFF\xFE", "\x80", "\x81"},
    {"NonAsciiCaseNotFolded", "[A]\n\xC3\xA4=1\n", "A", "\xC3\x84", std::nullopt},
    {"Empty", "", "A", "k", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniLookupTest, ::testing::ValuesIn(LookupCases),
                         [](const auto& Info) { return std::string(Info.param.What); });

TEST(IniTextTest, SectionLinesInFileOrderOncePerKey)
{
    // [S] and [s] are one section. Its lines come as B=2, A=1 and C=3; b=9 is left out because B
    // has already been seen, and the comment is no entry.
    const TIniText Ini("[S]\nB=2\n;c\nA=1\n[T]\nx=0\n[s]\nC=3\nb=9\n");
    std::vector<std::string> Lines{"old=1"};
    Ini.SectionLines("S", Lines);
    EXPECT_EQ(Lines, (std::vector<std::string>{"B=2", "A=1", "C=3"}));

    Ini.SectionLines("none", Lines);
    EXPECT_TRUE(Lines.empty());

    // The last argument limits the characters taken from each value, so 0 leaves just the key and
    // the equals sign.
    Ini.SectionLines("S", Lines, 0);
    EXPECT_EQ(Lines, (std::vector<std::string>{"B=", "A=", "C="}));
}

TEST(IniTextTest, RandomBytesParseAndRoundTrip)
{
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 Rng(12345);
    const std::string Alphabet = "[]=;\r\n \t\0ab\xEF\xBB\xBF"s;
    for (int Round = 0; Round < 300; ++Round) {
        std::string Text(Rng() % 400, '\0');
        for (char& C : Text) {
            // About half the bytes come from the characters that matter to the parser. Purely
            // random bytes would seldom form headers, keys or line ends.
            C = (Rng() % 2) ? Alphabet[Rng() % Alphabet.size()] : static_cast<char>(Rng() % 256);
        }
        TIniText Ini(Text);
        ASSERT_EQ(Ini.Text(), Text);
        std::vector<std::string> Lines;
        Ini.SectionLines("a", Lines);
        // A write into any such text is read back.
        Ini.SetValue("a", "k", "v");
        EXPECT_EQ(Ini.Value("a", "k"), "v");
        // Parsing the result afresh shows that the key is found from the text itself and not
        // merely from what the object remembers.
        EXPECT_EQ(TIniText(Ini.Text()).Value("a", "k"), "v") << Round;
    }
}

TEST(IniTextTest, HugeLines)
{
    const std::string Big(8 << 20, 'x');
    // The 8 MiB run appears as a value, as a line without an equals sign and as a header that is
    // never closed; only the first of them is an entry.
    const TIniText Ini("[A]\nk=" + Big + "\n" + Big + "\n[" + Big);
    EXPECT_EQ(Ini.Value("A", "k"), Big);
    std::vector<std::string> Lines;
    Ini.SectionLines("A", Lines);
    ASSERT_EQ(Lines.size(), 1u);
    // The 2 extra characters are "k=".
    EXPECT_EQ(Lines[0].size(), Big.size() + 2);
}

struct TEditCase {
    const char* What;
    std::string Before;
    std::string Section, Key, Value;
    std::string After;
};

// What ctest shows of a case beside its name, instead of its bytes.
void PrintTo(const TEditCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.What;
}

class IniEditTest : public ::testing::TestWithParam<TEditCase> {};

TEST_P(IniEditTest, SetValue)
{
    const TEditCase& C = GetParam();
    TIniText Ini(C.Before);
    // SetValue returns whether the text changed, so a case whose Before and After are equal
    // expects false.
    EXPECT_EQ(Ini.SetValue(C.Section, C.Key, C.Value), C.Before != C.After);
    EXPECT_EQ(Ini.Text(), C.After);
    EXPECT_EQ(TIniText(Ini.Text()).Value(C.Section, C.Key), C.Value);
}

const std::string Sample = "; settings\r\n[A]\r\nk = 1 ; not a comment\r\njunk\r\n\r\n[B]\r\nz=9\r\n";

// A new key goes right after the last key of the first matching section, so stray lines, blank
// lines and a comment about the next section stay below it. Added lines use the line end the file
// already has, and a last line without one gets it first: "[A]\rk=1" becomes "[A]\rk=1\rj=2\r". A
// value that is equal after trimming leaves its line as it was, blanks included.
const TEditCase EditCases[] = {
    {"CreatesFile", "", "A", "k", "v", "[A]\nk=v\n"},
    {"ReplacesLineKeepsKeySpelling", "[A]\nKey = old\nx=1\n", "a", "KEY", "new", "[A]\nKey=new\nx=1\n"},
    {"SameValueNoChange", "[A]\nk =  v \n", "A", "k", "v", "[A]\nk =  v \n"},
    {"KeyAddedAfterLastKeyOfSection", Sample, "A", "j", "2",
     "; settings\r\n[A]\r\nk = 1 ; not a comment\r\nj=2\r\njunk\r\n\r\n[B]\r\nz=9\r\n"},
    {"CommentBeforeNextSectionStaysThere", "[A]\nk=1\n\n; about B\n[B]\n", "A", "j", "2",
     "[A]\nk=1\nj=2\n\n; about B\n[B]\n"},
    {"ChangeKeepsEverythingElse", Sample, "A", "k", "5", "; settings\r\n[A]\r\nk=5\r\njunk\r\n\r\n[B]\r\nz=9\r\n"},
    {"SectionAppendedWithBlankLine", Sample, "C", "x", "1", Sample + "\r\n[C]\r\nx=1\r\n"},
    {"LoneCrFile", "[A]\rk=1", "A", "j", "2", "[A]\rk=1\rj=2\r"},
    {"NoFinalEnd", "[A]\nk=1", "B", "j", "2", "[A]\nk=1\n\n[B]\nj=2\n"},
    {"EmptySection", "[A]\n[B]\n", "A", "k", "1", "[A]\nk=1\n[B]\n"},
    {"FirstOfDuplicateKeys", "[A]\nk=1\nk=2\n", "A", "k", "3", "[A]\nk=3\nk=2\n"},
    {"IntoFirstPartOfRepeatedSection", "[A]\nk=1\n[B]\n[A]\nm=2\n", "A", "n", "3", "[A]\nk=1\nn=3\n[B]\n[A]\nm=2\n"},
    {"ValueWithNul", "[A]\n", "A", "k", "a\0b"s, "[A]\nk=a\0b\n"s},
};

INSTANTIATE_TEST_SUITE_P(Cases, IniEditTest, ::testing::ValuesIn(EditCases),
                         [](const auto& Info) { return std::string(Info.param.What); });

TEST(IniTextTest, CheckWrite)
{
    using P = TIniText::TNameProblem;
    // A name is refused if it would read back as something else: ";k" as a comment, "a=b" as key
    // a, and " A" as A once trimmed. The empty section name is allowed because "[]" is a valid
    // header, while an empty key is not, since the parser ignores such lines. Values are free to
    // hold "=", ";" and brackets, but not a line break of either sort.
    struct {
        std::string Section, Key, Value;
        P Problem;
    } Cases[] = {
        {"A", "k.x", "any text = ; [ ]", P::npNone},
        {"", "k", "", P::npNone},
        {"A]", "k", "", P::npSection},
        {"A\nB", "k", "", P::npSection},
        {" A", "k", "", P::npSection},
        {"A", "", "", P::npKey},
        {"A", "a=b", "", P::npKey},
        {"A", "[k", "", P::npKey},
        {"A", ";k", "", P::npKey},
        {"A", "k ", "", P::npKey},
        {"A", "k\r", "", P::npKey},
        {"A", "k", "line\nbreak", P::npValue},
        {"A", "k", "cr\r", P::npValue},
    };
    for (const auto& C : Cases) {
        EXPECT_EQ(TIniText::CheckWrite(C.Section, C.Key, C.Value), C.Problem)
            << C.Section << "/" << C.Key << "/" << C.Value;
    }
}

}  // namespace
}  // namespace sorvik

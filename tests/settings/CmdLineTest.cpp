/*
 * Checks the search for switches and plain parameters on a command line held for the whole
 * process. SetCmdLineParams or InitCmdLine fills it, FindSwitch and GetSwitchValue search it, and
 * both leave their position in SwitchIndex. A search with sfNextSwitch goes on from that position,
 * so the order of calls matters there; without the flag it starts at the first parameter.
 */
#include "settings/CmdLine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace sorvik {
namespace {

// One search with its expected outcome. Parameters count from 1. A hit leaves its own position in
// Index, and a miss leaves one past the last parameter, so a miss among no parameters gives 1.
struct TSwitchCase {
    const char* What;
    std::vector<std::string> Params;
    std::string Name;
    TSwitchFlags Flags;
    bool Found;
    int Index;
    // On a miss the caller's text stays untouched, hence "default". A switch found without a value
    // overwrites it with empty text.
    std::string Value;  // after GetSwitchValue with "default" passed in
};

// What ctest shows of a case beside its name, instead of its bytes.
void PrintTo(const TSwitchCase& aCase, std::ostream* aOut)
{
    *aOut << aCase.What;
}

class SwitchTest : public ::testing::TestWithParam<TSwitchCase> {};

TEST_P(SwitchTest, FindAndGetValue)
{
    const TSwitchCase& C = GetParam();
    SetCmdLineParams(C.Params);
    EXPECT_EQ(FindSwitch(C.Name, C.Flags), C.Found);
    EXPECT_EQ(SwitchIndex(), C.Index);

    std::string Value = "default";
    // Repeats the same search without sfNextSwitch, so it must start over and reach the same index
    // as FindSwitch did.
    EXPECT_EQ(GetSwitchValue(C.Name, C.Flags, Value), C.Found);
    EXPECT_EQ(SwitchIndex(), C.Index);
    EXPECT_EQ(Value, C.Value);
}

// An empty name looks for plain parameters, those not starting with - or /. An empty parameter is
// plain, while a lone dash or slash is a switch. In PlainSkipped, "I:x" lacks the prefix, so the
// hit is the fourth parameter. Of the case flags, keeping beats lowering and raising beats
// lowering. Names are compared without regard to case unless sfCaseSensitive is set, and only
// ASCII letters are folded, so the two forms of the umlaut differ.
const TSwitchCase SwitchCases[] = {
    {"NoParams", {}, "I:", 18, false, 1, "default"},
    {"DashLowerName", {"-i:cfg.ini"}, "I:", 18, true, 1, "cfg.ini"},
    {"SlashKeepsCase", {"/I:Settings.INI"}, "I:", 18, true, 1, "Settings.INI"},
    {"FirstWins", {"-I:a.ini", "-I:b.ini"}, "I:", 18, true, 1, "a.ini"},
    {"NoColon", {"-Ia.ini"}, "I:", 18, false, 2, "default"},
    {"OtherSwitch", {"-X:a.ini"}, "I:", 18, false, 2, "default"},
    {"PlainSkipped", {"plain", "", "I:x", "-I:x.ini"}, "I:", 18, true, 4, "x.ini"},
    {"EmptyValue", {"-I:"}, "I:", 18, true, 1, ""},
    {"NameLongerThanParam", {"-I"}, "I:", 18, false, 2, "default"},
    {"UpperValue", {"-n:MixEd"}, "N:", sfUpperCaseValue, true, 1, "MIXED"},
    {"LowerValue", {"-n:MixEd"}, "N:", sfLowerCaseValue, true, 1, "mixed"},
    {"UpperBeatsLower", {"-n:MixEd"}, "N:", sfUpperCaseValue | sfLowerCaseValue, true, 1, "MIXED"},
    {"KeepBeatsLower", {"-n:MixEd"}, "N:", sfLowerCaseValue | sfKeepValueCase, true, 1, "MixEd"},
    {"NoCaseFlagAsTyped", {"-n:MixEd"}, "N:", 0, true, 1, "MixEd"},
    {"NameInLowerCaseMatches", {"-N:v"}, "n:", 0, true, 1, "v"},
    {"CaseSensitiveMiss", {"-i:v"}, "I:", sfCaseSensitive, false, 2, "default"},
    {"CaseSensitiveHit", {"-x", "-I:v"}, "I:", sfCaseSensitive, true, 2, "v"},
    {"CaseOnlyAscii", {"-\xC3\xA4:v"}, "\xC3\x84:", 0, false, 2, "default"},
    {"BareSwitch", {"-v"}, "V", 0, true, 1, ""},
    {"EmptyNameFindsPlain", {"-a", "one", "two"}, "", 0, true, 2, "one"},
    {"EmptyParamIsPlain", {"-a", "", "two"}, "", 0, true, 2, ""},
    {"DashAloneIsSwitch", {"-", "/"}, "", 0, false, 3, "default"},
    {"EmptyNameNoPlain", {"-a"}, "", sfUpperCaseValue, false, 2, "default"},
    {"PlainValueCase", {"MixEd"}, "", sfLowerCaseValue, true, 1, "mixed"},
};

// The What texts become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchTest, ::testing::ValuesIn(SwitchCases),
                         [](const auto& Info) { return std::string(Info.param.What); });

TEST(CmdLineTest, NextSwitchWalksOnFromTheLastIndex)
{
    SetCmdLineParams({"-I:a", "one", "", "-i:b", "two"});
    // New parameters set the position back to 0, before the first one.
    EXPECT_EQ(SwitchIndex(), 0);

    // The plain parameters one after the other, the empty one included.
    std::vector<std::pair<int, std::string>> Plain;
    std::string Value;
    // The first round searches from the start with no flags; from then on sfNextSwitch goes on
    // behind the last hit. Keeping the flag off throughout would find "one" for ever.
    for (TSwitchFlags Flags = 0; GetSwitchValue("", Flags, Value); Flags = sfNextSwitch)
        Plain.emplace_back(SwitchIndex(), Value);
    EXPECT_EQ(Plain, (std::vector<std::pair<int, std::string>>{{2, "one"}, {3, ""}, {5, "two"}}));
    // The search that ended the loop ran off the five parameters, which leaves 5 + 1.
    EXPECT_EQ(SwitchIndex(), 6);

    // A repeated switch: found again only with sfNextSwitch.
    ASSERT_TRUE(GetSwitchValue("I:", 0, Value));
    EXPECT_EQ(Value, "a");
    // Goes on from index 1, skips "one" and the empty parameter, and stops at 4.
    ASSERT_TRUE(GetSwitchValue("I:", sfNextSwitch, Value));
    EXPECT_EQ(Value, "b");
    EXPECT_EQ(SwitchIndex(), 4);
    EXPECT_FALSE(FindSwitch("I:", sfNextSwitch));
    EXPECT_EQ(SwitchIndex(), 6);
    // Past the end, a further sfNextSwitch search stays past the end.
    EXPECT_FALSE(FindSwitch("", sfNextSwitch));
    EXPECT_EQ(SwitchIndex(), 6);
    // Without the flag the search starts over.
    EXPECT_TRUE(FindSwitch("I:", 0));
    EXPECT_EQ(SwitchIndex(), 1);
}

TEST(CmdLineTest, InitFromArgv)
{
    const char* Argv[] = {"prog", "-I:x.ini", "plain"};
    // The count includes argv[0], which is not a parameter, so 3 becomes a ParamCount of 2.
    InitCmdLine(3, Argv);
    EXPECT_EQ(ParamCount(), 2);
    EXPECT_EQ(ParamStr(1), "-I:x.ini");
    EXPECT_EQ(ParamStr(2), "plain");
    // An index outside the range gives empty text, not an error, on either side.
    EXPECT_EQ(ParamStr(3), "");
    EXPECT_EQ(ParamStr(-1), "");
    EXPECT_EQ(SwitchIndex(), 0);

    // Parameter 0 is the executable's own absolute path, not argv[0].
    const std::string Exe = ParamStr(0);
    EXPECT_TRUE(std::filesystem::path(Exe).is_absolute()) << Exe;
    // Compares the files behind both paths, since /proc/self/exe is a symbolic link and its text
    // differs.
    EXPECT_TRUE(std::filesystem::equivalent(Exe, "/proc/self/exe")) << Exe;
    EXPECT_EQ(Exe, ExecutablePath());
}

}  // namespace
}  // namespace sorvik

/*
 * Checks where the module's settings file lives, when it is read and written, and what happens
 * when that fails. DefaultProjectIniName gives the default path and an -I: switch on the command
 * line can override it. AuxProjInitialize opens a cached object, OpenProjectIni swaps in another
 * of the wanted kind, and AuxProjFinalize writes back and drops it. ProjectIni, the command line,
 * the environment and the current folder are state of the whole process, so the fixture resets
 * them around each test. Switches must be set before the call that opens the file.
 */
#include "settings/AuxProj.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "../TempDir.h"
#include "../TestEnv.h"
#include "settings/AuxProjKeys.h"
#include "settings/CmdLine.h"
#include "settings/IniFileError.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;

using sorvik::testing::TEnvVar;

// Each test runs in a fresh current folder, with its settings folder in
// there ($XDG_CONFIG_HOME, not yet created), the settings module ended and
// the command line emptied afterwards.
class AuxProjTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old folder is remembered first, because relative -I: names are resolved against the
        // current folder and TearDown has to return to it.
        FOldCwd = fs::current_path();
        fs::current_path(Dir.Path());
        SetAuxProjInLibrary(false);
    }
    void TearDown() override
    {
        // The module ends while the temporary folder is still current and the switches are still
        // set. A pending change is therefore written inside Dir, which is destroyed only after
        // TearDown.
        AuxProjFinalize();
        SetAuxProjInLibrary(false);
        SetCmdLineParams({});
        fs::current_path(FOldCwd);
    }
    // Declaration order matters: Config and Folder are built from Dir, and the two environment
    // variables from Config and HomeDir, so Dir has to be initialised first and goes last.
    test::TTempDir Dir;
    const fs::path Config = Dir.Path() / "config";
    const fs::path Folder = Config / "velmora-sorvik";
    TEnvVar Xdg{"XDG_CONFIG_HOME", Config.string()};
    const std::string HomeDir = (Dir.Path() / "home").string();
    TEnvVar Home{"HOME", HomeDir};

private:
    fs::path FOldCwd;
};

TEST_F(AuxProjTest, FileBesideTheProgramElseInTheUsersSettingsFolder)
{
    const fs::path Bin = Dir.Path() / "bin";
    fs::create_directories(Bin);
    fs::create_directories(Folder);
    test::WriteFile(Bin / "portable.ini", "");
    test::WriteFile(Folder / "portable.ini", "");  // the one beside the program wins
    const std::string HomeConfig = HomeDir + "/.config/velmora-sorvik";
    // An unset optional stands for a variable that is missing from the environment, which is a
    // different case from one set to empty text.
    struct {
        const char* Exe;
        std::optional<std::string> XdgConfigHome;
        std::optional<std::string> Home;
        std::string Expected;
    } Cases[] = {
        {"portable", Config.string(), HomeDir, (Bin / "portable.ini").string()},
        {"installed", Config.string(), HomeDir, (Folder / "installed.ini").string()},
        {"installed.bin", Config.string() + "/", HomeDir, (Folder / "installed.ini").string()},
        {"installed", std::nullopt, HomeDir, HomeConfig + "/installed.ini"},
        {"installed", "", HomeDir, HomeConfig + "/installed.ini"},
        {"installed", "relative/config", HomeDir, HomeConfig + "/installed.ini"},
        // nowhere else to go: beside the program all the same
        {"installed", "relative/config", std::nullopt, (Bin / "installed.ini").string()},
        {"installed", std::nullopt, "home", (Bin / "installed.ini").string()},
    };
    // The file beside the program is tried first, then XDG_CONFIG_HOME, then HOME with .config. An
    // empty or relative variable counts as unset: "relative/config" with a good HOME ends in
    // HomeConfig, and with HOME "home" too it ends beside the program. The program's extension is
    // replaced, so installed.bin gives installed.ini.
    for (const auto& C : Cases) {
        Xdg.Set(C.XdgConfigHome);
        Home.Set(C.Home);
        EXPECT_EQ(ProjectIniNameOf((Bin / C.Exe).string()), C.Expected)
            << C.Exe << " XDG_CONFIG_HOME=" << C.XdgConfigHome.value_or("(unset)")
            << " HOME=" << C.Home.value_or("(unset)");
    }
}

TEST_F(AuxProjTest, ProgramStartsWithItsDefaultFile)
{
    // The test program has no settings file beside it.
    EXPECT_EQ(DefaultProjectIniName(), (Folder / fs::path(ExecutablePath()).filename()).string() + ".ini");
    // Neither parameter is an -I: switch, so the default path has to stand.
    SetCmdLineParams({"plain", "-X:a.ini"});
    AuxProjInitialize();
    ASSERT_NE(ProjectIni(), nullptr);
    EXPECT_EQ(ProjectIni()->FilePath(), DefaultProjectIniName());
    EXPECT_TRUE(ProjectIni()->Cached());
    EXPECT_TRUE(ProjectIniWriteBack());
}

TEST_F(AuxProjTest, SettingsFolderIsCreatedByTheFirstWriteOnly)
{
    const std::string Name = fs::path(DefaultProjectIniName()).filename().string();
    {
        // Reading, and ending without a change, leave no trace.
        TAuxProjScope Module;
        // The 7 is the default handed in, which shows that a missing file reads as an empty one.
        EXPECT_EQ(ProjectIni()->ReadNumber(ini::SectionSave, ini::save::Mass, 7), 7);
    }
    EXPECT_FALSE(fs::exists(Config));

    {
        TAuxProjScope Module;
        ProjectIni()->WriteNumber(ini::SectionSave, ini::save::Mass, 12);
        // The folder is put off together with the file, so a run that is cut short before the end
        // of the module leaves neither.
        EXPECT_FALSE(fs::exists(Config));  // cached: written at the end
    }
    EXPECT_EQ(test::ReadFile(Folder / Name), "[VM_WS-Save]\nMass=12\n");
    // Both levels are checked, since XDG_CONFIG_HOME itself was missing and had to be made too.
    // The mask 0777 drops the file type bits from st_mode, and 0700 keeps other users out of the
    // settings.
    for (const fs::path& Made : {Config, Folder}) {
        struct stat St {};
        ASSERT_EQ(::stat(Made.c_str(), &St), 0);
        EXPECT_EQ(St.st_mode & 0777, 0700u) << Made;
    }

    // The write-through kind, as the data module opens it, makes it at once.
    fs::remove_all(Config);
    AuxProjInitialize();
    // Replaces the cached object that AuxProjInitialize has just opened; false asks for the
    // write-through kind.
    OpenProjectIni(DefaultProjectIniName(), false);
    ProjectIni()->WriteNumber(ini::SectionSave, ini::save::Mass, 13);
    EXPECT_EQ(test::ReadFile(Folder / Name), "[VM_WS-Save]\nMass=13\n");
}

TEST_F(AuxProjTest, SettingsFolderThatCannotBeMadeFailsTheWriteNamingTheFile)
{
    // A plain file in the folder's place stops even root from making a folder there, which
    // permission bits would not.
    test::WriteFile(Config, "a file where the folder should be");
    AuxProjInitialize();
    // The object is cached, so this only changes memory and the error has to come from Flush.
    ProjectIni()->WriteNumber(ini::SectionSave, ini::save::Mass, 12);
    try {
        ProjectIni()->Flush();
        ADD_FAILURE() << "no error";
    } catch (const EIniFileError& E) {
        EXPECT_NE(std::string(E.what()).find(DefaultProjectIniName()), std::string::npos) << E.what();
    }
    // The obstacle must survive: a failed attempt may not delete or overwrite what stands in the
    // way.
    EXPECT_EQ(test::ReadFile(Config), "a file where the folder should be");
}

TEST_F(AuxProjTest, SwitchNamesTheFile)
{
    // Taken with the command line still empty, as the expected result of the cases whose switch
    // chooses nothing.
    const std::string Default = DefaultProjectIniName();
    const std::string Here = Dir.Path().string();
    // The letter may be in either case and the prefix - or /, but the colon is required. The first
    // of two switches wins, relative names are joined to the current folder, and . and .. are
    // folded away: sub/./c.ini becomes Here/sub/c.ini.
    struct {
        std::vector<std::string> Params;
        std::string Expected;
    } Cases[] = {
        {{}, Default},
        {{"-i:cfg.ini"}, Here + "/cfg.ini"},
        {{"/I:Settings.INI"}, Here + "/Settings.INI"},
        {{"-I:a.ini", "-I:b.ini"}, Here + "/a.ini"},
        {{"-Ia.ini"}, Default},
        {{"-X:a.ini"}, Default},
        {{"plain", "", "-I:sub/./c.ini"}, Here + "/sub/c.ini"},
        {{"-I:../up.ini"}, Dir.Path().parent_path().string() + "/up.ini"},
        {{"-I:/elsewhere/x.ini"}, "/elsewhere/x.ini"},
        {{"-I:"}, Default},  // an empty name chooses nothing
    };
    for (const auto& C : Cases) {
        SetCmdLineParams(C.Params);
        // The name passed in is only the fallback; a switch with a value overrides it. Each round
        // replaces the object of the round before.
        OpenProjectIni(Default, false);
        ASSERT_NE(ProjectIni(), nullptr);
        // The test for an empty list is needed because back() on an empty vector is undefined.
        EXPECT_EQ(ProjectIni()->FilePath(), C.Expected) << (C.Params.empty() ? "" : C.Params.back());
        EXPECT_FALSE(ProjectIni()->Cached());
    }
}

TEST_F(AuxProjTest, EndOfModuleWritesBackACachedObject)
{
    const std::string Path = Dir / "s.ini";
    SetCmdLineParams({"-I:s.ini"});
    {
        TAuxProjScope Module;
        ProjectIni()->WriteNumber(ini::SectionSave, ini::save::Mass, 12);
        // Still inside the scope, so the 12 exists only in memory.
        EXPECT_FALSE(fs::exists(Path));
    }
    // The scope's end both writes the file and drops the object, so a pointer taken from
    // ProjectIni earlier must not be used after it.
    EXPECT_EQ(ProjectIni(), nullptr);
    EXPECT_EQ(test::ReadFile(Path), "[VM_WS-Save]\nMass=12\n");

    // Inside a library nothing is written back.
    SetAuxProjInLibrary(true);
    AuxProjInitialize();
    EXPECT_FALSE(ProjectIniWriteBack());
    // This 13 must be lost: the file keeps the 12 written by the first half of the test.
    ProjectIni()->WriteNumber(ini::SectionSave, ini::save::Mass, 13);
    AuxProjFinalize();
    EXPECT_EQ(ProjectIni(), nullptr);
    EXPECT_EQ(test::ReadFile(Path), "[VM_WS-Save]\nMass=12\n");
}

TEST_F(AuxProjTest, WriteThroughObjectWritesAtOnce)
{
    SetCmdLineParams({"-I:s.ini"});
    AuxProjInitialize();
    OpenProjectIni(DefaultProjectIniName(), false);  // as the data module does
    ProjectIni()->WriteText(ini::SectionClient, ini::client::LogFile, "app.log");
    EXPECT_EQ(test::ReadFile(Dir / "s.ini"), "[VM_WS-Client]\nLogFile=app.log\n");
}

TEST_F(AuxProjTest, ErrorsAtTheEndAreIgnored)
{
    // A folder named by a switch is not created, unlike the default settings folder, so the write
    // has to fail.
    SetCmdLineParams({"-I:missing/s.ini"});
    AuxProjInitialize();
    ProjectIni()->WriteText("A", "k", "v");
    EXPECT_THROW(ProjectIni()->Flush(), EIniFileError);
    // Flush has failed and the change is still pending here. Ending the module must neither throw
    // nor keep the object.
    AuxProjFinalize();
    EXPECT_EQ(ProjectIni(), nullptr);
}

TEST_F(AuxProjTest, UnreadableFileKeepsTheOldObject)
{
    // A folder under the file's name can't be read as a file, whoever runs the test.
    fs::create_directory(Dir / "dir.ini");
    SetCmdLineParams({"-I:good.ini"});
    AuxProjInitialize();
    SetCmdLineParams({"-I:dir.ini"});
    // The new object has to be built completely before the old one is let go. Otherwise the
    // exception would leave ProjectIni null or pointing at a destroyed object.
    EXPECT_THROW(OpenProjectIni(DefaultProjectIniName(), true), EIniFileError);
    ASSERT_NE(ProjectIni(), nullptr);
    EXPECT_EQ(ProjectIni()->FilePath(), Dir / "good.ini");
}

}  // namespace
}  // namespace sorvik

/*
 * Checks which settings file the module picks, when values reach the disk, and what survives a
 * failure. The tests set the command line first, because the file name is taken from it when the
 * module starts or a file is opened. The current settings object, the parameters, the library flag
 * and the current folder are process-wide, so the fixture sets or restores them around each test.
 */
#include "app/AuxProj.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"
#include "app/AuxProjKeys.h"
#include "app/CmdLine.h"
#include "app/IniFileError.h"

namespace sorvik {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh current folder, with the settings module ended
// and the command line emptied afterwards.
class AuxProjTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FOldCwd = fs::current_path();
        fs::current_path(Dir.Path());
        SetAuxProjInLibrary(false);
    }
    // The old folder must be current again before Dir is destroyed after this call; otherwise the
    // process would be left in a deleted folder and the next SetUp could not read its path.
    void TearDown() override
    {
        AuxProjFinalize();
        SetAuxProjInLibrary(false);
        SetCmdLineParams({});
        fs::current_path(FOldCwd);
    }
    test::TTempDir Dir;

private:
    fs::path FOldCwd;
};

TEST_F(AuxProjTest, DefaultFileLiesBesideTheExecutable)
{
    // The test program's name has no extension, so ".ini" is added.
    ASSERT_EQ(fs::path(ExecutablePath()).extension(), "");
    EXPECT_EQ(DefaultProjectIniName(), ExecutablePath() + ".ini");
    // Neither parameter is an -I: switch, so the default name stands.
    SetCmdLineParams({"plain", "-X:a.ini"});
    AuxProjInitialize();
    ASSERT_NE(ProjectIni(), nullptr);
    EXPECT_EQ(ProjectIni()->FilePath(), ExecutablePath() + ".ini");
    EXPECT_TRUE(ProjectIni()->Cached());
    EXPECT_TRUE(ProjectIniWriteBack());
}

// The cases show that the switch takes "-" or "/" and either letter case, needs its colon, and
// that the first one wins. Relative names resolve against the current folder and are normalised:
// "sub/./c.ini" becomes "sub/c.ini" below it.
TEST_F(AuxProjTest, SwitchNamesTheFile)
{
    const std::string Default = DefaultProjectIniName();
    const std::string Here = Dir.Path().string();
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
        // Each pass replaces the previous object; the named files need not exist.
        OpenProjectIni(Default, false);
        ASSERT_NE(ProjectIni(), nullptr);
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
        // The value is still only in memory here; leaving the block ends the module and writes it.
        EXPECT_FALSE(fs::exists(Path));
    }
    EXPECT_EQ(ProjectIni(), nullptr);
    EXPECT_EQ(test::ReadFile(Path), "[VM_WS-Save]\nMass=12\n");

    // Inside a library nothing is written back.
    SetAuxProjInLibrary(true);
    AuxProjInitialize();
    EXPECT_FALSE(ProjectIniWriteBack());
    ProjectIni()->WriteNumber(ini::SectionSave, ini::save::Mass, 13);
    AuxProjFinalize();
    EXPECT_EQ(ProjectIni(), nullptr);
    // Still 12: the 13 was dropped with the cached object.
    EXPECT_EQ(test::ReadFile(Path), "[VM_WS-Save]\nMass=12\n");
}

TEST_F(AuxProjTest, WriteThroughObjectWritesAtOnce)
{
    SetCmdLineParams({"-I:s.ini"});
    AuxProjInitialize();
    // Replaces the cached object from the start of the module with an uncached one, so the write
    // below reaches the file without a Flush.
    OpenProjectIni(DefaultProjectIniName(), false);  // as the data module does
    ProjectIni()->WriteText(ini::SectionClient, ini::client::LogFile, "app.log");
    EXPECT_EQ(test::ReadFile(Dir / "s.ini"), "[VM_WS-Client]\nLogFile=app.log\n");
}

TEST_F(AuxProjTest, ErrorsAtTheEndAreIgnored)
{
    // The folder "missing" is never made, so the cached write succeeds but storing it cannot.
    // Flush reports that, while the end of the module swallows it and still clears the object.
    SetCmdLineParams({"-I:missing/s.ini"});
    AuxProjInitialize();
    ProjectIni()->WriteText("A", "k", "v");
    EXPECT_THROW(ProjectIni()->Flush(), EIniFileError);
    AuxProjFinalize();
    EXPECT_EQ(ProjectIni(), nullptr);
}

TEST_F(AuxProjTest, UnreadableFileKeepsTheOldObject)
{
    // A directory under the file's name makes reading fail even for root, whom permissions would
    // not stop.
    fs::create_directory(Dir / "dir.ini");
    SetCmdLineParams({"-I:good.ini"});
    AuxProjInitialize();
    SetCmdLineParams({"-I:dir.ini"});
    EXPECT_THROW(OpenProjectIni(DefaultProjectIniName(), true), EIniFileError);
    ASSERT_NE(ProjectIni(), nullptr);
    EXPECT_EQ(ProjectIni()->FilePath(), Dir / "good.ini");
}

}  // namespace
}  // namespace sorvik

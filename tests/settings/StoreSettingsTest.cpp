// Where the message store lives and how it writes, as the settings say.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../TempDir.h"
#include "../TestEnv.h"
#include "settings/IniFile.h"
#include "settings/StoreSettings.h"

using namespace sorvik;
namespace fs = std::filesystem;

namespace {

using sorvik::testing::TEnvVar;

TStoreSettings Read(const test::TTempDir& aDir, const std::string& aLines)
{
    const std::string file = aDir / "sorvik.ini";
    std::ofstream(file) << "[VM_WS-Client]\n" << aLines;
    TCachedIniFile ini(file);
    return ReadStoreSettings(ini);
}

}  // namespace

TEST(StoreSettings, TheSettingsChooseTheFileTheSyncAndTheRetention)
{
    struct Case {
        const char* Name;
        const char* Lines;  // of section VM_WS-Client
        const char* File;   // relative to the settings' folder; "" for no store
        TStoreSync Sync;
        int KeepDays;
    };
    const Case cases[] = {
        {"defaults", "", "sorvik.db", TStoreSync::ssNormal, 90},
        {"NUL turns it off", "StoreFile=NUL\n", "", TStoreSync::ssNormal, 90},
        {"nul in any case", "StoreFile=nul\n", "", TStoreSync::ssNormal, 90},
        {"relative to the settings", "StoreFile=data/inbox.sqlite\n", "data/inbox.sqlite", TStoreSync::ssNormal, 90},
        {"dot segments resolved", "StoreFile=a/../b.db\n", "b.db", TStoreSync::ssNormal, 90},
        {"full, any case", "StoreSync=FULL\n", "sorvik.db", TStoreSync::ssFull, 90},
        {"normal", "StoreSync=normal\n", "sorvik.db", TStoreSync::ssNormal, 90},
        {"keep a week", "StoreKeepDays=7\n", "sorvik.db", TStoreSync::ssNormal, 7},
        {"zero keeps all", "StoreKeepDays=0\n", "sorvik.db", TStoreSync::ssNormal, 0},
        {"leading zeros", "StoreKeepDays=007\n", "sorvik.db", TStoreSync::ssNormal, 7},
        {"the longest", "StoreKeepDays=36600\n", "sorvik.db", TStoreSync::ssNormal, 36600},
    };
    for (const Case& c : cases) {
        test::TTempDir dir;
        const TStoreSettings settings = Read(dir, c.Lines);
        const std::string expected = *c.File ? std::string(dir / c.File) : std::string();
        EXPECT_EQ(settings.FileName, expected) << c.Name;
        EXPECT_EQ(settings.Sync, c.Sync) << c.Name;
        EXPECT_EQ(settings.KeepDays, c.KeepDays) << c.Name;
    }

    test::TTempDir dir;
    const std::string absolute = dir / "elsewhere/x.db";
    EXPECT_EQ(Read(dir, "StoreFile=" + absolute + "\n").FileName, absolute);
}

// A typing error must neither weaken what survives a power cut nor, read as
// some default, purge the history it was meant to keep.
TEST(StoreSettings, AValueThatDoesNotParseIsAnErrorNamingIt)
{
    struct Case {
        const char* Line;
        const char* Error;
    };
    const Case cases[] = {
        {"StoreSync=fulll", "StoreSync=fulll is neither \"normal\" nor \"full\""},
        {"StoreKeepDays=abc", "StoreKeepDays=abc is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=7days", "StoreKeepDays=7days is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=1e3", "StoreKeepDays=1e3 is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=", "StoreKeepDays= is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=99999999999",
         "StoreKeepDays=99999999999 is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=36601", "StoreKeepDays=36601 is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=-5", "StoreKeepDays=-5 is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=+7", "StoreKeepDays=+7 is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=0x10", "StoreKeepDays=0x10 is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreKeepDays=7 days", "StoreKeepDays=7 days is not a whole number of days from 0 (keep all) to 36600"},
        {"StoreLeaseSeconds=0", "StoreLeaseSeconds=0 is not a whole number of seconds from 1 to 3600"},
        {"StoreLeaseSeconds=3601", "StoreLeaseSeconds=3601 is not a whole number of seconds from 1 to 3600"},
        {"StoreLeaseSeconds=-1", "StoreLeaseSeconds=-1 is not a whole number of seconds from 1 to 3600"},
        {"PartsTimeout=-1", "PartsTimeout=-1 is not a whole number of seconds from 0 (wait for ever) to 2592000"},
        {"PartsTimeout=10m", "PartsTimeout=10m is not a whole number of seconds from 0 (wait for ever) to 2592000"},
        {"StoreInstance=", "StoreInstance= is not a name of 1 to 63 letters, digits, dots, dashes and underscores"},
        {"StoreInstance=machine a",
         "StoreInstance=machine a is not a name of 1 to 63 letters, digits, dots, dashes and underscores"},
        {"StoreInstance=m\xc3\xa4"
         "chine",
         "StoreInstance=m\xc3\xa4"
         "chine is not a name of 1 to 63 letters, digits, dots, dashes and underscores"},
    };
    for (const Case& c : cases) {
        test::TTempDir dir;
        try {
            Read(dir, std::string(c.Line) + "\n");
            ADD_FAILURE() << c.Line << ": no error";
        } catch (const EStoreSettingsError& E) {
            EXPECT_EQ(std::string(E.what()), c.Error);
        }
    }
}

// A secret never stands in the settings, and no error repeats any of it:
// whatever the form (URI key in any case or percent-encoded, the user part
// of the address, libpq's keywords with any blanks and quotes) and whether
// libpq could read the string or not. Every secret below holds "zq".
TEST(StoreSettings, AConnectionStringWithASecretIsRefusedWithoutShowingIt)
{
    enum TKind { kPassword, kUnreadable };
    struct Case {
        const char* Value;
        TKind Kind;
    };
    const Case cases[] = {
        {"postgresql://db.example/sorvik?password=zq1", kPassword},
        {"postgresql://db.example/sorvik?PASSWORD=zq2", kPassword},
        {"postgresql://sorvik@db.example/sorvik?sslmode=require&PassWord=zq3", kPassword},
        {"postgresql://db.example/sorvik?sslpassword=zq4", kPassword},
        {"postgresql://db.example/sorvik?SSLPASSWORD=zq5", kPassword},
        {"postgresql://db.example/sorvik?pass%77ord=zq6", kPassword},
        {"postgresql://db.example/sorvik?%50ASSWORD=zq7", kPassword},
        {"postgresql://db.example/sorvik?oauth_client_secret=zq8", kPassword},
        {"postgresql://sorvik:zq9@db.example/sorvik", kPassword},
        {"POSTGRES://:zq10@db.example/sorvik", kPassword},
        {"postgresql://sorvik:zq/11@db.example/sorvik", kPassword},  // a slash libpq would take for the path
        {"postgresql://sorvik:zq@12@db.example/sorvik", kPassword},
        {"postgresql://sorvik:zq%4013@db.example/sorvik", kPassword},
        {"postgres:host=db.example password=zq14", kPassword},
        {"postgres:host=db.example password = 'zq 15 words'", kPassword},
        {"postgresql: dbname=sorvik\tPassword\t=\tzq16", kPassword},
        {"postgres:host=db.example sslpassword='zq\\'17'", kPassword},
        {"host=db.example password=zq18", kPassword},  // meant for a database, read as a file name
        // Not readable by libpq: not shown, as it may hold a secret anyway.
        {"postgresql://db.example/sorvik?pasword=zq19", kUnreadable},
        {"postgresql://db.example/sorvik?pass word=zq20", kUnreadable},
        {"postgres:host=db.example zq21", kUnreadable},
        {"postgres:host=db.example password zq22", kUnreadable},
    };
    for (const Case& c : cases) {
        test::TTempDir dir;
        try {
            Read(dir, std::string("StoreFile=") + c.Value + "\n");
            ADD_FAILURE() << c.Value << ": no error";
        } catch (const EStoreSettingsError& E) {
            std::string text = E.what();
            EXPECT_EQ(text.rfind("StoreFile: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.Kind == kPassword ? "holds a password" : "cannot be read"), std::string::npos)
                << c.Value << ": " << text;
            for (char& ch : text)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(text.find("zq"), std::string::npos) << c.Value << ": " << text;
        }
    }

    // What names a secret's place without holding one is no secret.
    for (const char* value :
         {"postgresql://sorvik@db.example/sorvik?passfile=/home/u/.pgpass&sslmode=verify-full",
          "postgresql://sorvik@db.example:5433/sorvik?application_name=a%40b",
          "postgres://db.example/sorvik?sslkey=/home/u/key.pem&sslcert=/home/u/cert.pem", "/srv/sorvik/passwords.db"}) {
        test::TTempDir dir;
        EXPECT_EQ(Read(dir, std::string("StoreFile=") + value + "\n").FileName, value);
    }
}

// A database's connection string is no path: kept as written, with the
// settings of a store several instances share.
TEST(StoreSettings, ADatabaseIsNamedByItsConnectionString)
{
    test::TTempDir dir;
    const TStoreSettings plain =
        Read(dir, "StoreFile=postgresql://sorvik@db.example:5433/sorvik?sslmode=verify-full\n");
    EXPECT_EQ(plain.FileName, "postgresql://sorvik@db.example:5433/sorvik?sslmode=verify-full");
    EXPECT_EQ(plain.LeaseSeconds, 30);
    EXPECT_EQ(plain.PartsTimeout, 600);
    EXPECT_EQ(plain.Instance, "");
    const TStoreSettings named = Read(
        dir,
        "StoreFile=POSTGRES://db.example/sorvik\nStoreLeaseSeconds=5\nStoreInstance=machine-b.1\nPartsTimeout=0\n");
    EXPECT_EQ(named.FileName, "POSTGRES://db.example/sorvik");
    EXPECT_EQ(named.LeaseSeconds, 5);
    EXPECT_EQ(named.PartsTimeout, 0);  // waits for ever
    EXPECT_EQ(named.Instance, "machine-b.1");
    // Nothing is made for it.
    PrepareStoreFolder(named);
    EXPECT_FALSE(fs::exists(dir / "POSTGRES:"));
}

// The store is data: it goes to the user's data folder, not the settings
// folder, and never into an installed program's folder; an old store beside
// the settings is still used.
TEST(StoreSettings, TheDefaultStoreIsInTheUsersDataFolder)
{
    test::TTempDir dir;
    const fs::path config = dir.Path() / "config" / "velmora-sorvik";
    const std::string home = dir / "home";
    const std::string data = dir / "data";
    fs::create_directories(config);
    std::ofstream(config / "old.db") << "";  // an existing store of the old default place

    std::string passwdHome;
    if (const passwd* entry = ::getpwuid(::geteuid()))
        passwdHome = entry->pw_dir;
    ASSERT_FALSE(passwdHome.empty());

    TEnvVar xdgConfig("XDG_CONFIG_HOME", dir / "config");
    TEnvVar homeVar("HOME", home);
    TEnvVar xdgData("XDG_DATA_HOME", data);
    struct Case {
        const char* Name;
        std::optional<std::string> Home, XdgData;
        std::string Settings;
        std::string Expected;
    };
    const Case cases[] = {
        {"in the data folder", home, data, (config / "sorvik.ini").string(), data + "/velmora-sorvik/sorvik.db"},
        {"a relative data folder is ignored", home, "rel/data", (config / "sorvik-cli.ini").string(),
         home + "/.local/share/velmora-sorvik/sorvik-cli.db"},
        {"no data folder set", home, std::nullopt, (config / "sorvik.ini").string(),
         home + "/.local/share/velmora-sorvik/sorvik.db"},
        {"an old store beside the settings", home, data, (config / "old.ini").string(), (config / "old.db").string()},
        {"settings named elsewhere keep theirs beside", home, data, dir / "acct1/sorvik.ini", dir / "acct1/sorvik.db"},
        {"installed program without HOME: the account's home", std::nullopt, std::nullopt, "/usr/bin/sorvik-cli.ini",
         passwdHome + "/.local/share/velmora-sorvik/sorvik-cli.db"},
        {"installed program, linked folder", std::nullopt, data, "/usr/bin/../bin/sorvik.ini",
         data + "/velmora-sorvik/sorvik.db"},
    };
    for (const Case& c : cases) {
        homeVar.Set(c.Home);
        xdgData.Set(c.XdgData);
        EXPECT_EQ(DefaultStoreFile(c.Settings), c.Expected) << c.Name;
    }

    homeVar.Set(home);
    xdgData.Set(data);
    TCachedIniFile ini((config / "sorvik.ini").string());
    EXPECT_EQ(ReadStoreSettings(ini).FileName, data + "/velmora-sorvik/sorvik.db");
    // A relative StoreFile is still the settings folder's.
    std::ofstream(config / "rel.ini") << "[VM_WS-Client]\nStoreFile=inbox.db\n";
    TCachedIniFile rel((config / "rel.ini").string());
    EXPECT_EQ(ReadStoreSettings(rel).FileName, (config / "inbox.db").string());
}

TEST(StoreSettings, TheDataFolderIsMadeWhenNeededAndItsErrorNamesTheStore)
{
    test::TTempDir dir;
    TEnvVar xdgConfig("XDG_CONFIG_HOME", dir / "config");
    TEnvVar xdgData("XDG_DATA_HOME", dir / "data");
    const std::string folder = dir / "data/velmora-sorvik";
    TStoreSettings settings;
    settings.FileName = folder + "/sorvik.db";
    PrepareStoreFolder(settings);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    PrepareStoreFolder(settings);  // there already: nothing to do

    // Someone else's folder is theirs to make.
    settings.FileName = dir / "missing/sorvik.db";
    PrepareStoreFolder(settings);
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A file where the folder should be.
    fs::remove_all(dir / "data");
    std::ofstream(dir / "data") << "";
    settings.FileName = folder + "/sorvik.db";
    try {
        PrepareStoreFolder(settings);
        ADD_FAILURE() << "no error";
    } catch (const EStoreError& E) {
        const std::string text = E.what();
        EXPECT_EQ(text.rfind("Message store \"" + settings.FileName + "\": cannot make its folder", 0), 0u) << text;
        EXPECT_EQ(text.find("settings file"), std::string::npos) << text;
    }
}

// Where the message store lives and how it writes, as the settings say.
#include <gtest/gtest.h>

#include <fstream>

#include "TempDir.h"
#include "app/IniFile.h"
#include "app/StoreSettings.h"

using namespace sorvik;

// Each row writes its own settings file, reads it back and compares all three fields. A row sets
// at most one entry, so the other two fields also show that their defaults are left alone.
TEST(StoreSettings, TheSettingsChooseTheFileTheSyncAndTheRetention)
{
    struct Case {
        const char* Name;
        const char* Lines;  // of section VM_WS-Client
        const char* File;   // relative to the settings' folder; "" for no store
        TStoreSync Sync;
        // Zero means that messages are kept without limit. The row with -5 ends up there, and
        // 99999999 is cut to 36600.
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
        {"negative keeps all", "StoreKeepDays=-5\n", "sorvik.db", TStoreSync::ssNormal, 0},
        {"huge is cut", "StoreKeepDays=99999999\n", "sorvik.db", TStoreSync::ssNormal, 36600},
        {"garbage days: the default", "StoreKeepDays=lots\n", "sorvik.db", TStoreSync::ssNormal, 90},
    };
    for (const Case& c : cases) {
        test::TTempDir dir;
        const std::string file = dir / "sorvik.ini";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before TCachedIniFile reads it.
        std::ofstream(file) << "[VM_WS-Client]\n" << c.Lines;
        TCachedIniFile ini(file);
        const TStoreSettings settings = ReadStoreSettings(ini);
        // An empty File has to stay an empty string, because joining it to the folder would give a
        // path.
        const std::string expected = *c.File ? std::string(dir / c.File) : std::string();
        EXPECT_EQ(settings.FileName, expected) << c.Name;
        EXPECT_EQ(settings.Sync, c.Sync) << c.Name;
        EXPECT_EQ(settings.KeepDays, c.KeepDays) << c.Name;
    }

    // An absolute StoreFile is taken as it stands and not joined to the settings' folder. The test
    // never creates "elsewhere", so reading the settings must not depend on it.
    test::TTempDir dir;
    const std::string absolute = dir / "elsewhere/x.db";
    std::ofstream(dir / "sorvik.ini") << "[VM_WS-Client]\nStoreFile=" << absolute << "\n";
    TCachedIniFile ini(dir / "sorvik.ini");
    EXPECT_EQ(ReadStoreSettings(ini).FileName, absolute);
}

// A typing error must not quietly weaken what survives a power cut.
TEST(StoreSettings, AnUnknownSyncIsAnErrorNamingTheValue)
{
    test::TTempDir dir;
    std::ofstream(dir / "sorvik.ini") << "[VM_WS-Client]\nStoreSync=fulll\n";
    TCachedIniFile ini(dir / "sorvik.ini");
    try {
        ReadStoreSettings(ini);
        // FAIL() records the failure and returns without throwing, so the handler below sees only
        // what ReadStoreSettings throws.
        FAIL() << "no error";
    } catch (const EStoreSettingsError& E) {
        EXPECT_EQ(std::string(E.what()), "StoreSync=fulll is neither \"normal\" nor \"full\"");
    }
}

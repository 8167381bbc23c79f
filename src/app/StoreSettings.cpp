/*
 * Turns the store keys of the settings file into a TStoreSettings and, as a separate step, makes
 * the folder the store needs. ReadStoreSettings only reads and checks; PrepareStoreFolder takes
 * its result and has to run before the store is opened.
 */
#include "app/StoreSettings.h"

#include <algorithm>
#include <filesystem>

#include "app/AuxProj.h"
#include "app/AuxProjKeys.h"
#include "app/IniFileIO.h"
#include "connect/TextHelpers.h"

namespace sorvik {

TStoreSettings ReadStoreSettings(TIniFile& aIni)
{
    namespace key = ini::client;
    const std::filesystem::path settingsFile(aIni.FilePath());
    TStoreSettings settings;

    std::filesystem::path defaultFile = settingsFile;
    defaultFile.replace_extension(key::StoreFileExtension);
    // The default is already a full path. Joining it to the settings folder below does no harm,
    // because an absolute right-hand path replaces the left one.
    const std::string file = aIni.ReadText(ini::SectionClient, key::StoreFile, defaultFile.string());
    if (file.empty() || SameText(file, key::NoStoreFile))
        settings.FileName.clear();
    else
        settings.FileName = (settingsFile.parent_path() / std::filesystem::path(file)).lexically_normal().string();

    const std::string sync = aIni.ReadText(ini::SectionClient, key::StoreSync, key::StoreSyncNormal);
    if (SameText(sync, key::StoreSyncNormal))
        settings.Sync = TStoreSync::ssNormal;
    else if (SameText(sync, key::StoreSyncFull))
        settings.Sync = TStoreSync::ssFull;
    else
        throw EStoreSettingsError(FormatText(SStoreSyncInvalid, {sync}));

    // Out-of-range days are pulled to the nearest limit instead of refused: -3 becomes 0.
    settings.KeepDays = std::clamp(aIni.ReadNumber(ini::SectionClient, key::StoreKeepDays, key::StoreKeepDaysDefault),
                                   0, key::StoreKeepDaysMax);
    return settings;
}

void PrepareStoreFolder(const TStoreSettings& aSettings)
{
    if (aSettings.FileName.empty())
        return;
    const std::string folder = ProjectIniFolder();
    if (!folder.empty() && std::filesystem::path(aSettings.FileName).parent_path() == folder)
        CreateIniFolder(folder, aSettings.FileName);
}

}  // namespace sorvik

#include "settings/StoreSettings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "connect/TextHelpers.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "store/PgMessageStore.h"

namespace sorvik {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDataFolderName = "velmora-sorvik";
// Stands for an absent key: no value read from a file holds a line break.
constexpr const char* kAbsent = "\n";

// An environment variable that holds an absolute path, or an empty path.
fs::path AbsoluteFromEnvironment(const char* aName)
{
    const char* value = std::getenv(aName);
    if (!value)
        return {};
    fs::path path = value;
    return path.is_absolute() ? path : fs::path();
}

fs::path HomeFolder()
{
    fs::path home = AbsoluteFromEnvironment("HOME");
    if (!home.empty())
        return home;
    // Started without HOME (a service, sudo -i, cron): the account's own.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return {};
    home = found->pw_dir;
    return home.is_absolute() ? home : fs::path();
}

// Whether aFolder is /usr or inside it, links followed (/bin is /usr/bin on
// most systems now).
bool UnderUsr(const fs::path& aFolder)
{
    std::error_code ec;
    fs::path real = fs::weakly_canonical(aFolder, ec);
    if (ec)
        real = aFolder.lexically_normal();
    auto part = real.begin();
    return part != real.end() && *part == "/" && ++part != real.end() && *part == "usr";
}

// A whole decimal number from aMin to aMax; -1 for anything else. Digits
// only: no sign, no blank, no exponent, no hexadecimal, and no more of them
// than the largest number needs.
std::int64_t WholeNumber(const std::string& aText, std::int64_t aMin, std::int64_t aMax)
{
    std::int64_t value = 0;
    if (aText.empty() || aText.size() > 10)
        return -1;
    for (const char c : aText) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value < aMin || value > aMax ? -1 : value;
}

int KeepDays(TIniFile& aIni)
{
    namespace key = ini::client;
    const std::string text = aIni.ReadText(ini::SectionClient, key::StoreKeepDays, kAbsent);
    if (text == kAbsent)
        return key::StoreKeepDaysDefault;
    const std::int64_t days = WholeNumber(text, 0, key::StoreKeepDaysMax);
    if (days < 0)
        throw EStoreSettingsError(FormatText(SStoreKeepDaysInvalid, {text, std::to_string(key::StoreKeepDaysMax)}));
    return static_cast<int>(days);
}

int LeaseSeconds(TIniFile& aIni)
{
    namespace key = ini::client;
    const std::string text = aIni.ReadText(ini::SectionClient, key::StoreLeaseSeconds, kAbsent);
    if (text == kAbsent)
        return key::StoreLeaseSecondsDefault;
    const std::int64_t seconds = WholeNumber(text, 1, key::StoreLeaseSecondsMax);
    if (seconds < 0)
        throw EStoreSettingsError(FormatText(SStoreLeaseInvalid, {text, std::to_string(key::StoreLeaseSecondsMax)}));
    return static_cast<int>(seconds);
}

// The name goes into every row this instance stores and shows in every
// window's history: plain characters only, none that could pass for
// another's name by looking alike or break a line.
std::string InstanceName(TIniFile& aIni)
{
    namespace key = ini::client;
    const std::string text = aIni.ReadText(ini::SectionClient, key::StoreInstance, kAbsent);
    if (text == kAbsent)
        return {};
    bool valid = !text.empty() && text.size() <= key::StoreInstanceMax;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            valid = false;
    }
    if (!valid)
        throw EStoreSettingsError(FormatText(SStoreInstanceInvalid, {text, std::to_string(key::StoreInstanceMax)}));
    return text;
}

// Makes aFolder and any missing parent, from the root down, each with mode
// 0700 as the user's own data folders are; a folder already there is left
// as it is.
void MakeFolder(const std::string& aFolder, const std::string& aStoreFile)
{
    auto fail = [&](int aErr) {
        throw EStoreError(aStoreFile, FormatText(SStoreFolderError, {aFolder, std::strerror(aErr)}));
    };
    struct stat st {};
    if (::stat(aFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    fs::path partial;
    for (const fs::path& part : fs::path(aFolder).lexically_normal()) {
        partial /= part;
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            fail(errno);
    }
    // EEXIST also stands for a file of the folder's name.
    if (::stat(aFolder.c_str(), &st) != 0)
        fail(errno);
    if (!S_ISDIR(st.st_mode))
        fail(ENOTDIR);
}

}  // namespace

std::string StoreDataFolder()
{
    fs::path base = AbsoluteFromEnvironment("XDG_DATA_HOME");
    if (base.empty()) {
        const fs::path home = HomeFolder();
        if (home.empty())
            return {};
        base = home / ".local" / "share";
    }
    return (base / kDataFolderName).lexically_normal().string();
}

std::string DefaultStoreFile(const std::string& aSettingsFile)
{
    const fs::path settingsFile = fs::path(aSettingsFile).lexically_normal();
    fs::path beside = settingsFile;
    beside.replace_extension(ini::client::StoreFileExtension);
    std::error_code ec;
    if (fs::symlink_status(beside, ec).type() != fs::file_type::not_found && !ec)
        return beside.string();
    const fs::path folder = settingsFile.parent_path();
    const bool underUsr = UnderUsr(folder);
    const std::string settingsFolder = ProjectIniFolder();
    if (!underUsr && (settingsFolder.empty() || folder != fs::path(settingsFolder)))
        return beside.string();
    const std::string dataFolder = StoreDataFolder();
    if (dataFolder.empty()) {
        if (underUsr)
            throw EStoreSettingsError(FormatText(SStoreNoFolder, {aSettingsFile}));
        return beside.string();
    }
    return (fs::path(dataFolder) / beside.filename()).string();
}

TStoreSettings ReadStoreSettings(TIniFile& aIni)
{
    namespace key = ini::client;
    const fs::path settingsFile(aIni.FilePath());
    TStoreSettings settings;

    const std::string file = aIni.ReadText(ini::SectionClient, key::StoreFile, kAbsent);
    if (file == kAbsent)
        settings.FileName = DefaultStoreFile(settingsFile.string());
    else if (file.empty() || SameText(file, key::NoStoreFile))
        settings.FileName.clear();
    else if (IsPgLocation(file)) {
        // A database: no path. Refused here when it holds a password, so
        // the error names the setting before anything connects.
        try {
            TPgMessageStore::CheckLocation(file);
        } catch (const EStoreError& E) {
            throw EStoreSettingsError(E.what());
        }
        settings.FileName = file;
    } else
        settings.FileName = (settingsFile.parent_path() / fs::path(file)).lexically_normal().string();

    const std::string sync = aIni.ReadText(ini::SectionClient, key::StoreSync, key::StoreSyncNormal);
    if (SameText(sync, key::StoreSyncNormal))
        settings.Sync = TStoreSync::ssNormal;
    else if (SameText(sync, key::StoreSyncFull))
        settings.Sync = TStoreSync::ssFull;
    else
        throw EStoreSettingsError(FormatText(SStoreSyncInvalid, {sync}));

    settings.KeepDays = KeepDays(aIni);
    settings.LeaseSeconds = LeaseSeconds(aIni);
    settings.Instance = InstanceName(aIni);
    return settings;
}

void PrepareStoreFolder(const TStoreSettings& aSettings)
{
    if (aSettings.FileName.empty() || IsPgLocation(aSettings.FileName))
        return;
    const fs::path folder = fs::path(aSettings.FileName).parent_path();
    for (const std::string& own : {ProjectIniFolder(), StoreDataFolder()}) {
        if (!own.empty() && folder == fs::path(own)) {
            MakeFolder(own, aSettings.FileName);
            return;
        }
    }
}

}  // namespace sorvik

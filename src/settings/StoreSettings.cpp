#include "settings/StoreSettings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "connect/TextHelpers.h"
#include "settings/AuxProj.h"
#include "settings/AuxProjKeys.h"
#include "store/pg/PgMessageStore.h"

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

int PartsTimeout(TIniFile& aIni)
{
    namespace key = ini::client;
    const std::string text = aIni.ReadText(ini::SectionClient, key::PartsTimeout, kAbsent);
    if (text == kAbsent)
        return key::PartsTimeoutDefault;
    const std::int64_t seconds = WholeNumber(text, 0, key::PartsTimeoutMax);
    if (seconds < 0)
        throw EStoreSettingsError(FormatText(SPartsTimeoutInvalid, {text, std::to_string(key::PartsTimeoutMax)}));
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

// The text with every "%XX" decoded and in small letters: how libpq reads a
// URI's keys, and a form that hides nothing from the search below.
std::string DecodedLower(const std::string& aText)
{
    auto hex = [](char aChar) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(aChar)));
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(aText.size());
    for (std::size_t i = 0; i < aText.size(); ++i) {
        if (aText[i] == '%' && i + 2 < aText.size() && hex(aText[i + 1]) >= 0 && hex(aText[i + 2]) >= 0) {
            out += static_cast<char>(hex(aText[i + 1]) * 16 + hex(aText[i + 2]));
            i += 2;
        } else
            out += aText[i];
    }
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsKeyChar(char aChar)
{
    return (aChar >= 'a' && aChar <= 'z') || (aChar >= '0' && aChar <= '9') || aChar == '_';
}

// A key that carries a secret, wherever it stands (a URI's query, libpq's
// keyword form, inside another value) and whatever libpq makes of it: a
// word holding "password", "passwd" or "secret" before blanks and "=".
// "passfile", "sslkey" and the like name a file, no secret.
bool HoldsSecretKey(const std::string& aLower)
{
    for (std::size_t start = 0; start < aLower.size();) {
        if (!IsKeyChar(aLower[start])) {
            ++start;
            continue;
        }
        std::size_t end = start;
        while (end < aLower.size() && IsKeyChar(aLower[end]))
            ++end;
        const std::string_view word(aLower.data() + start, end - start);
        std::size_t next = end;
        while (next < aLower.size() && std::isspace(static_cast<unsigned char>(aLower[next])))
            ++next;
        if (next < aLower.size() && aLower[next] == '=' &&
            (word.find("password") != word.npos || word.find("passwd") != word.npos ||
             word.find("secret") != word.npos))
            return true;
        start = end;
    }
    return false;
}

// A password in a URI's user part ("scheme://user:password@host"): a ":"
// before an "@", both before the query. Looked for in the raw text, so that
// a "/" or "@" left unencoded in the password does not hide it.
bool HoldsUserPassword(const std::string& aLocation)
{
    const std::size_t scheme = aLocation.find("://");
    if (scheme == std::string::npos)
        return false;
    const std::size_t begin = scheme + 3;
    const std::size_t at = aLocation.find('@', begin);
    if (at == std::string::npos)
        return false;
    const std::size_t query = aLocation.find('?', begin);
    if (query != std::string::npos && query < at)
        return false;
    const std::size_t colon = aLocation.find(':', begin);
    return colon != std::string::npos && colon < at;
}

bool HoldsSecret(const std::string& aLocation)
{
    return HoldsSecretKey(DecodedLower(aLocation)) || HoldsUserPassword(aLocation);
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
        // A database: no path. Refused here when it holds a secret, so the
        // error names the setting before anything connects, and names
        // nothing of the string: what libpq cannot read may hold a secret
        // where no key says so, and libpq's explanation may repeat it.
        if (HoldsSecret(file))
            throw EStoreSettingsError(SStoreSecretGiven);
        try {
            TPgMessageStore::CheckLocation(file);
        } catch (const EStoreError&) {
            throw EStoreSettingsError(SStoreLocationUnreadable);
        }
        settings.FileName = file;
    } else if (HoldsSecretKey(DecodedLower(file)))
        // Meant for a database but read as a file name, which every
        // message about the store would show.
        throw EStoreSettingsError(SStoreSecretGiven);
    else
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
    settings.PartsTimeout = PartsTimeout(aIni);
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

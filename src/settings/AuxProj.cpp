#include "settings/AuxProj.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "settings/AuxProjKeys.h"
#include "settings/CmdLine.h"

namespace sorvik {

namespace {

// Owned here; replaced and released on the main thread only (see AuxProj.h).
std::unique_ptr<TIniFile> gProjectIni;
bool gWriteBack = false;  // main thread, like gProjectIni
std::atomic<bool> gInLibrary{false};

constexpr const char* IniSwitch = "I:";
constexpr const char* kSettingsFolderName = "velmora-sorvik";

// An environment variable that holds an absolute path, or an empty path.
std::filesystem::path AbsoluteFromEnvironment(const char* aName)
{
    const char* value = std::getenv(aName);
    if (!value)
        return {};
    std::filesystem::path path = value;
    return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace

TIniFile* ProjectIni()
{
    return gProjectIni.get();
}

bool ProjectIniWriteBack()
{
    return gWriteBack;
}

void SetAuxProjInLibrary(bool aInLibrary)
{
    gInLibrary = aInLibrary;
}

void OpenProjectIni(const std::string& aFileName, bool aCached)
{
    std::string fileName = aFileName;
    std::string chosen;
    // Name in either case after "-" or "/"; the value as typed.
    if (GetSwitchValue(IniSwitch, sfUpperCaseValue | sfKeepValueCase, chosen) && !chosen.empty())
        fileName = chosen;

    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(fileName, ec);
    if (!ec)
        fileName = full.lexically_normal().string();

    // Created before the old object goes, so a file that cannot be read
    // leaves the settings as they were.
    std::unique_ptr<TIniFile> next;
    if (aCached) {
        next = std::make_unique<TCachedIniFile>(fileName);
    } else {
        next = std::make_unique<TWriteThroughIniFile>(fileName);
    }
    // Our own folder is made when there is something to keep in it; any
    // other folder is the user's business, and a missing one an error.
    const std::string folder = ProjectIniFolder();
    if (!folder.empty() && std::filesystem::path(next->FilePath()).parent_path() == folder)
        next->SetCreateFolder(folder);
    gProjectIni = std::move(next);
    gWriteBack = !gInLibrary;
}

std::string ProjectIniFolder()
{
    // As the XDG base directory rules say: a relative $XDG_CONFIG_HOME is
    // ignored, not taken from the current folder.
    std::filesystem::path base = AbsoluteFromEnvironment("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::filesystem::path home = AbsoluteFromEnvironment("HOME");
        if (home.empty())
            return {};
        base = home / ".config";
    }
    return (base / kSettingsFolderName).lexically_normal().string();
}

std::string ProjectIniNameOf(const std::string& aExePath)
{
    std::filesystem::path beside = aExePath;
    beside.replace_extension(".ini");
    std::error_code ec;
    if (std::filesystem::exists(beside, ec))
        return beside.string();
    const std::string folder = ProjectIniFolder();
    if (folder.empty())
        return beside.string();
    return (std::filesystem::path(folder) / beside.filename()).string();
}

std::string DefaultProjectIniName()
{
    return ProjectIniNameOf(ExecutablePath());
}

void AuxProjInitialize()
{
    OpenProjectIni(DefaultProjectIniName(), true);
}

void AuxProjFinalize() noexcept
{
    try {
        if (gProjectIni && gWriteBack && gProjectIni->Cached())
            gProjectIni->Flush();
    } catch (...) {
        // ignored: see AuxProj.h
    }
    gProjectIni.reset();
}

int ReadMaxParts(TIniFile& aIni)
{
    return std::clamp<std::int32_t>(
        aIni.ReadNumber(ini::SectionClient, ini::client::MaxParts, ini::client::MaxPartsDefault), 1,
        ini::client::MaxPartsMax);
}

}  // namespace sorvik

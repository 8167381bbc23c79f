#include "app/AuxProj.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/CmdLine.h"

namespace sorvik {

namespace {

// Owned here; replaced and released on the main thread only (see AuxProj.h).
std::unique_ptr<TIniFile> gProjectIni;
bool gWriteBack = false;  // main thread, like gProjectIni
std::atomic<bool> gInLibrary{false};

constexpr const char* IniSwitch = "I:";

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
    gProjectIni = std::move(next);
    gWriteBack = !gInLibrary;
}

std::string DefaultProjectIniName()
{
    std::filesystem::path exe = ExecutablePath();
    exe.replace_extension(".ini");
    return exe.string();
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

}  // namespace sorvik

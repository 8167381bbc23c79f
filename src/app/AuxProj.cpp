#include "app/AuxProj.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/CmdLine.h"

namespace sorvik {

namespace {

// Owned here; replaced and released on the main thread only (see AuxProj.h).
std::unique_ptr<TIniFile> TheProjectIni;
bool WriteBack = false;                 // main thread, like TheProjectIni
std::atomic<bool> InLibrary{false};

constexpr const char* IniSwitch = "I:";

}  // namespace

TIniFile* ProjectIni() { return TheProjectIni.get(); }

bool ProjectIniWriteBack() { return WriteBack; }

void SetAuxProjInLibrary(bool aInLibrary) { InLibrary = aInLibrary; }

void OpenProjectIni(const std::string& aFileName, bool aCached) {
    std::string FileName = aFileName;
    std::string Chosen;
    // Name in either case after "-" or "/"; the value as typed.
    if (GetSwitchValue(IniSwitch, sfUpperCaseValue | sfKeepValueCase, Chosen) && !Chosen.empty())
        FileName = Chosen;

    std::error_code Ec;
    const std::filesystem::path Abs = std::filesystem::absolute(FileName, Ec);
    if (!Ec) FileName = Abs.lexically_normal().string();

    // Created before the old object goes, so a file that cannot be read
    // leaves the settings as they were.
    std::unique_ptr<TIniFile> Next;
    if (aCached) {
        Next = std::make_unique<TCachedIniFile>(FileName);
    } else {
        Next = std::make_unique<TWriteThroughIniFile>(FileName);
    }
    TheProjectIni = std::move(Next);
    WriteBack = !InLibrary;
}

std::string DefaultProjectIniName() {
    std::filesystem::path Exe = ExecutablePath();
    Exe.replace_extension(".ini");
    return Exe.string();
}

void AuxProjInitialize() { OpenProjectIni(DefaultProjectIniName(), true); }

void AuxProjFinalize() noexcept {
    try {
        if (TheProjectIni && WriteBack && TheProjectIni->Cached()) TheProjectIni->Flush();
    } catch (...) {
        // ignored: see AuxProj.h
    }
    TheProjectIni.reset();
}

}  // namespace sorvik

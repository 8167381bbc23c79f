// The process's one settings object, ProjectIni, and the settings file it
// stands for: beside the executable when one is there, else in the user's
// settings folder, unless the switch "I:" names another.
//
// ProjectIni is replaced by OpenProjectIni, so callers fetch it at each use
// and keep no pointer of their own. Opening and the module's start and end
// belong to the main thread; the object's own operations may be called from
// any thread.
#pragma once

#include <string>

#include "settings/IniFile.h"

namespace sorvik {

// The current settings object, or nullptr before the module starts and after
// it ends. Not owned by the caller.
TIniFile* ProjectIni();

// Whether the module's end flushes a cached object: true in a program, false
// when the module runs inside a library. Set each time the object is created.
bool ProjectIniWriteBack();

// Replaces ProjectIni by a new object of the given kind (cached or
// write-through) for aFileName, or for the file that a parameter "-I:name"
// or "/I:name" names instead (first one wins; the name keeps its case; an
// empty name is no choice). The name becomes an absolute path from the
// current folder. When the new object cannot be created (EIniFileError: the
// file exists but cannot be read), the old one stays. A file directly in
// ProjectIniFolder() gets that folder created at its first write.
void OpenProjectIni(const std::string& aFileName, bool aCached);

// The user's settings folder of the programs: "velmora-sorvik" in
// $XDG_CONFIG_HOME, or in $HOME/.config when that is unset, empty or not an
// absolute path. Empty when $HOME is no absolute path either. Nothing is
// created here.
std::string ProjectIniFolder();

// The settings file of the program at aExePath (absolute): the path with its
// extension replaced by ".ini" when that file is there, a portable copy that
// keeps its settings beside it; otherwise the file of that name in
// ProjectIniFolder(), or beside the program all the same when there is no
// such folder.
std::string ProjectIniNameOf(const std::string& aExePath);

// The running program's settings file: ProjectIniNameOf(ExecutablePath()).
std::string DefaultProjectIniName();

// Tells the module that it runs inside a library, not a program; false by
// default. Read when the next object is created.
void SetAuxProjInLibrary(bool aInLibrary);

// The module's start: OpenProjectIni(DefaultProjectIniName(), cached).
// Call after InitCmdLine, before anything reads settings.
void AuxProjInitialize();
// The module's end, after everything that uses settings is gone: a cached
// object is flushed when ProjectIniWriteBack(); then the object is
// destroyed. Errors in either step are ignored: the program is ending and
// nobody is left to tell.
void AuxProjFinalize() noexcept;

// The module's start and end as a scope: main() holds one.
class TAuxProjScope {
public:
    TAuxProjScope() { AuxProjInitialize(); }
    ~TAuxProjScope() { AuxProjFinalize(); }
    TAuxProjScope(const TAuxProjScope&) = delete;
    TAuxProjScope& operator=(const TAuxProjScope&) = delete;
};

// MaxParts of section "VM_WS-Client" in aIni: the most SMS one message is
// sent as, cut to 1..ini::client::MaxPartsMax; the default when it is
// absent or not a number.
int ReadMaxParts(TIniFile& aIni);

}  // namespace sorvik

/*
 * Keeps a process-wide copy of the command line and searches it for switches led by "-" or "/".
 * InitCmdLine or SetCmdLineParams fills the list; until then a search finds nothing. The searches
 * share one cursor, LastSwitchIndex, and a call with sfNextSwitch carries on from it, so a series
 * of such calls must not be mixed with other searches. The lock is not recursive, which is why
 * GetSwitchValue goes through FindSwitchLocked and not through FindSwitch.
 */
#include "app/CmdLine.h"

#include <filesystem>
#include <mutex>
#include <system_error>

namespace sorvik {

namespace {

// The command line is process-wide, as it is for any program; the lock lets
// a search from another thread see a whole list rather than a torn one.
std::mutex CmdLineLock;
std::vector<std::string> Params;  // guarded by CmdLineLock; parameters 1..N
std::string Arg0;                 // guarded by CmdLineLock; argv[0] as given
// Position of the last match, counted from 1. It is 0 before the first search, so even a first
// call with sfNextSwitch starts at parameter 1.
int LastSwitchIndex = 0;          // guarded by CmdLineLock

// ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass unchanged.
char UpperAscii(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C; }
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C; }

std::string UpperCase(std::string S) {
    for (char& C : S) C = UpperAscii(C);
    return S;
}

std::string LowerCase(std::string S) {
    for (char& C : S) C = LowerAscii(C);
    return S;
}

bool IsSwitch(const std::string& aParam) {
    return !aParam.empty() && (aParam[0] == '-' || aParam[0] == '/');
}

// Compares only the start of the parameter. Unless aCaseSensitive, aName must already be in upper
// case: "I:" matches "/i:my.ini" because "i:" after the slash becomes "I:". An empty name matches
// any parameter that is not a switch.
bool Matches(const std::string& aParam, const std::string& aName, bool aCaseSensitive) {
    if (aName.empty()) return !IsSwitch(aParam);
    if (!IsSwitch(aParam) || aParam.size() < aName.size() + 1) return false;
    std::string Head = aParam.substr(1, aName.size());
    if (!aCaseSensitive) Head = UpperCase(Head);
    return Head == aName;
}

// FindSwitch's work, with CmdLineLock held.
bool FindSwitchLocked(const std::string& aName, TSwitchFlags aFlags) {
    if (aFlags & sfNextSwitch) {
        ++LastSwitchIndex;
    } else {
        LastSwitchIndex = 1;
    }
    const bool CaseSensitive = (aFlags & sfCaseSensitive) != 0;
    const std::string Name = CaseSensitive ? aName : UpperCase(aName);
    const int Count = static_cast<int>(Params.size());
    if (LastSwitchIndex < 1) LastSwitchIndex = 1;
    for (; LastSwitchIndex <= Count; ++LastSwitchIndex) {
        if (Matches(Params[LastSwitchIndex - 1], Name, CaseSensitive)) return true;
    }
    // Parked just past the end, so further sfNextSwitch calls keep missing instead of starting
    // over.
    LastSwitchIndex = Count + 1;
    return false;
}

}  // namespace

void InitCmdLine(int argc, const char* const* argv) {
    std::vector<std::string> List;
    // A null entry becomes an empty parameter, which keeps the positions of those after it.
    for (int I = 1; I < argc; ++I) List.emplace_back(argv[I] ? argv[I] : "");
    std::lock_guard<std::mutex> Lock(CmdLineLock);
    Params = std::move(List);
    Arg0 = (argc > 0 && argv[0]) ? argv[0] : "";
    LastSwitchIndex = 0;
}

void SetCmdLineParams(const std::vector<std::string>& aParams) {
    std::lock_guard<std::mutex> Lock(CmdLineLock);
    Params = aParams;
    LastSwitchIndex = 0;
}

int ParamCount() {
    std::lock_guard<std::mutex> Lock(CmdLineLock);
    return static_cast<int>(Params.size());
}

std::string ParamStr(int aIndex) {
    // Before the lock is taken, since ExecutablePath may take it too.
    if (aIndex == 0) return ExecutablePath();
    std::lock_guard<std::mutex> Lock(CmdLineLock);
    if (aIndex < 0 || aIndex > static_cast<int>(Params.size())) return {};
    return Params[aIndex - 1];
}

std::string ExecutablePath() {
    std::error_code Ec;
    std::filesystem::path Exe = std::filesystem::read_symlink("/proc/self/exe", Ec);
    if (!Ec && !Exe.empty()) return Exe.string();
    // No /proc: the best we have is argv[0], taken from the current directory.
    std::string First;
    {
        std::lock_guard<std::mutex> Lock(CmdLineLock);
        First = Arg0;
    }
    if (First.empty()) return {};
    std::filesystem::path Abs = std::filesystem::absolute(First, Ec);
    return Ec ? First : Abs.lexically_normal().string();
}

int SwitchIndex() {
    std::lock_guard<std::mutex> Lock(CmdLineLock);
    return LastSwitchIndex;
}

bool FindSwitch(const std::string& aName, TSwitchFlags aFlags) {
    std::lock_guard<std::mutex> Lock(CmdLineLock);
    return FindSwitchLocked(aName, aFlags);
}

bool GetSwitchValue(const std::string& aName, TSwitchFlags aFlags, std::string& aValue) {
    std::string Value;
    {
        std::lock_guard<std::mutex> Lock(CmdLineLock);
        if (!FindSwitchLocked(aName, aFlags)) return false;
        // Copied under the same lock as the search, or another thread could replace the list in
        // between.
        Value = Params[LastSwitchIndex - 1];
    }
    // The name and the mark before it: for "I:" three characters go, and "/i:my.ini" leaves
    // "my.ini".
    if (!aName.empty()) Value.erase(0, aName.size() + 1);
    // sfKeepValueCase wins when a case flag is given with it.
    if (aFlags & sfKeepValueCase) {
        // as typed
    } else if (aFlags & sfUpperCaseValue) {
        Value = UpperCase(std::move(Value));
    } else if (aFlags & sfLowerCaseValue) {
        Value = LowerCase(std::move(Value));
    }
    aValue = std::move(Value);
    return true;
}

}  // namespace sorvik

/*
 * Keeps the process's parameters in one list and finds switches in it by prefix. InitCmdLine or
 * SetCmdLineParams fills the list and resets the cursor gLastSwitchIndex; a search leaves the
 * cursor on its match, and one with sfNextSwitch goes on from there. The lock is held per call and
 * the cursor is shared by all threads, so a loop of sfNextSwitch searches counts on no other
 * search running in between.
 */
#include "settings/CmdLine.h"

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>

#include "connect/TextHelpers.h"

namespace sorvik {

namespace {

// The command line is process-wide, as it is for any program; the lock lets
// a search from another thread see a whole list rather than a torn one.
std::mutex gCmdLineLock;
std::vector<std::string> gParams;  // guarded by gCmdLineLock; parameters 1..N
std::string gArg0;                 // guarded by gCmdLineLock; argv[0] as given
int gLastSwitchIndex = 0;          // guarded by gCmdLineLock

bool IsSwitch(const std::string& aParam)
{
    // The first character alone decides, so "-" by itself and an absolute path such as "/tmp/a"
    // count as switches too.
    return !aParam.empty() && (aParam[0] == '-' || aParam[0] == '/');
}

// A prefix test: the name "port" matches "-port8080", whose rest is the value.
bool Matches(const std::string& aParam, const std::string& aName, bool aCaseSensitive)
{
    if (aName.empty())
        return !IsSwitch(aParam);
    if (!IsSwitch(aParam) || aParam.size() < aName.size() + 1)
        return false;
    const std::string_view head = std::string_view(aParam).substr(1, aName.size());
    return aCaseSensitive ? head == aName : SameText(head, aName);
}

// FindSwitch's work, with gCmdLineLock held.
bool FindSwitchLocked(const std::string& aName, TSwitchFlags aFlags)
{
    // The cursor is 0 after a reset, so a first search with sfNextSwitch begins at parameter 1
    // like an ordinary one.
    if (aFlags & sfNextSwitch) {
        ++gLastSwitchIndex;
    } else {
        gLastSwitchIndex = 1;
    }
    const bool caseSensitive = (aFlags & sfCaseSensitive) != 0;
    const int count = static_cast<int>(gParams.size());
    if (gLastSwitchIndex < 1)
        gLastSwitchIndex = 1;
    for (; gLastSwitchIndex <= count; ++gLastSwitchIndex) {
        if (Matches(gParams[gLastSwitchIndex - 1], aName, caseSensitive))
            return true;
    }
    // Set back to N + 1, so that repeated sfNextSwitch searches past the end do not push the
    // cursor further.
    gLastSwitchIndex = count + 1;
    return false;
}

}  // namespace

void InitCmdLine(int argc, const char* const* argv)
{
    std::vector<std::string> list;
    // A null entry becomes an empty parameter, which keeps the numbers of those after it.
    for (int i = 1; i < argc; ++i)
        list.emplace_back(argv[i] ? argv[i] : "");
    std::lock_guard<std::mutex> lock(gCmdLineLock);
    gParams = std::move(list);
    gArg0 = (argc > 0 && argv[0]) ? argv[0] : "";
    gLastSwitchIndex = 0;
}

void SetCmdLineParams(const std::vector<std::string>& aParams)
{
    std::lock_guard<std::mutex> lock(gCmdLineLock);
    gParams = aParams;
    gLastSwitchIndex = 0;
}

int ParamCount()
{
    std::lock_guard<std::mutex> lock(gCmdLineLock);
    return static_cast<int>(gParams.size());
}

std::string ParamStr(int aIndex)
{
    // Handled before locking: ExecutablePath may take gCmdLineLock itself, and a std::mutex must
    // not be locked twice by one thread.
    if (aIndex == 0)
        return ExecutablePath();
    std::lock_guard<std::mutex> lock(gCmdLineLock);
    if (aIndex < 0 || aIndex > static_cast<int>(gParams.size()))
        return {};
    return gParams[aIndex - 1];
}

std::string ExecutablePath()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty())
        return exe.string();
    // No /proc: the best we have is argv[0], taken from the current directory.
    std::string arg0;
    {
        std::lock_guard<std::mutex> lock(gCmdLineLock);
        arg0 = gArg0;
    }
    if (arg0.empty())
        return {};
    const std::filesystem::path full = std::filesystem::absolute(arg0, ec);
    return ec ? arg0 : full.lexically_normal().string();
}

int SwitchIndex()
{
    std::lock_guard<std::mutex> lock(gCmdLineLock);
    return gLastSwitchIndex;
}

bool FindSwitch(const std::string& aName, TSwitchFlags aFlags)
{
    std::lock_guard<std::mutex> lock(gCmdLineLock);
    return FindSwitchLocked(aName, aFlags);
}

bool GetSwitchValue(const std::string& aName, TSwitchFlags aFlags, std::string& aValue)
{
    std::string value;
    {
        // Search and copy share one lock; otherwise another search could move the cursor before
        // the parameter is read.
        std::lock_guard<std::mutex> lock(gCmdLineLock);
        if (!FindSwitchLocked(aName, aFlags))
            return false;
        value = gParams[gLastSwitchIndex - 1];
    }
    // For the name "port" 5 characters go: "-port8080" leaves "8080", and a bare "-port" leaves an
    // empty value but still counts as found.
    if (!aName.empty())
        value.erase(0, aName.size() + 1);
    if (aFlags & sfKeepValueCase) {
        // as typed
    } else if (aFlags & sfUpperCaseValue) {
        value = UpperCaseAscii(std::move(value));
    } else if (aFlags & sfLowerCaseValue) {
        value = LowerCaseAscii(std::move(value));
    }
    aValue = std::move(value);
    return true;
}

}  // namespace sorvik

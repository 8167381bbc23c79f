// Switches among the program's command-line parameters.
//
// Parameters are numbered 1 to N; parameter 0 is the path of the executable.
// A parameter that begins with "-" or "/" is a switch, every other one
// (an empty one included) is a plain parameter. There is no global command
// line in C++, so main() hands it over with InitCmdLine before anything
// searches it; tests replace it with SetCmdLineParams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sorvik {

using TSwitchFlags = std::uint16_t;

// Compare the switch name as typed; otherwise both sides in ASCII upper case.
inline constexpr TSwitchFlags sfCaseSensitive = 1;
// GetSwitchValue returns the value in ASCII upper case.
inline constexpr TSwitchFlags sfUpperCaseValue = 2;
// GetSwitchValue returns the value in ASCII lower case (not with sfUpperCaseValue).
inline constexpr TSwitchFlags sfLowerCaseValue = 4;
// Search from the parameter after SwitchIndex() instead of from parameter 1.
inline constexpr TSwitchFlags sfNextSwitch = 8;
// GetSwitchValue returns the value as typed, whatever else is set.
inline constexpr TSwitchFlags sfKeepValueCase = 16;

// Takes the process's parameters from main(): argv[1..argc-1] become
// parameters 1..N; argv[0] is kept only as a stand-in for the executable's
// path when the system cannot tell it. Resets SwitchIndex() to 0.
void InitCmdLine(int argc, const char* const* argv);
// Parameters 1..N as given. Resets SwitchIndex() to 0. For tests, and for a
// front end that parses its own command line and hands over only the
// parameters meant for the switches searched here (an option's value that
// looks like a switch must not be taken for one).
void SetCmdLineParams(const std::vector<std::string>& aParams);

// N, the number of parameters after the executable's path.
int ParamCount();
// Parameter aIndex: 0 is ExecutablePath(), 1..N the parameters; any other
// index gives an empty text.
std::string ParamStr(int aIndex);

// The absolute path of the running executable (from /proc/self/exe).
std::string ExecutablePath();

// The number of the parameter at which the last FindSwitch stopped: the
// parameter found, or N + 1 when nothing was found; 0 before any search.
int SwitchIndex();

// Searches for the switch aName (without its "-" or "/"); an empty name finds
// the next plain parameter. True when a parameter matches; SwitchIndex()
// then holds its number. The first match wins; a repeated switch is found by
// a further search with sfNextSwitch.
bool FindSwitch(const std::string& aName, TSwitchFlags aFlags);

// FindSwitch, then aValue receives the rest of the matching parameter after
// "-"/"/" and the name (a plain parameter whole), in the case the flags ask
// for. When nothing matches, aValue keeps what the caller put in (its
// default) and the result is false.
bool GetSwitchValue(const std::string& aName, TSwitchFlags aFlags, std::string& aValue);

}  // namespace sorvik

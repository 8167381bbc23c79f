// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace sorvik::test {

// Gives a test its own directory under the system's temporary folder, and helpers that write, read
// and list files in binary mode so contents compare byte for byte. Copying is barred because two
// owners would delete the same tree.
class TTempDir {
public:
    TTempDir()
    {
        std::string Template = (std::filesystem::temp_directory_path() / "sorvik-app-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer and the real name
        // is known only after the call.
        if (!::mkdtemp(Template.data()))
            throw std::runtime_error("mkdtemp failed");
        FPath = Template;
    }
    ~TTempDir()
    {
        std::error_code Ec;
        // The error_code form keeps a failed removal from throwing out of the destructor, which
        // would end the program.
        std::filesystem::remove_all(FPath, Ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& aName) const { return (FPath / aName).string(); }

private:
    std::filesystem::path FPath;
};

inline void WriteFile(const std::string& aPath, const std::string& aText)
{
    std::ofstream Out(aPath, std::ios::binary | std::ios::trunc);
    Out << aText;
}

// A file that can't be opened reads as empty text, just like an empty file.
inline std::string ReadFile(const std::string& aPath)
{
    std::ifstream In(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The names in the folder, sorted.
inline std::string Listing(const std::filesystem::path& aDir)
{
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(aDir))
        Names.push_back(E.path().filename().string());
    // Directory iteration has no set order; sorting gives a fixed text such as "a.ini;b.ini;".
    std::sort(Names.begin(), Names.end());
    std::string Result;
    for (const auto& N : Names)
        Result += N + ";";
    return Result;
}

}  // namespace sorvik::test

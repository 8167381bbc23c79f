// What the fuzz targets share: a folder for the files they make, the
// splitting of an input into fields, and the report of a finding.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace sorvik::fuzz {

// One folder for the whole run, in memory where the machine has it (the
// targets write a file per input), removed when the process ends normally.
// A finding ends it abnormally, many times over in a run with -fork: the
// folders of processes that are gone are removed when the next one starts.
class TFuzzDir {
public:
    TFuzzDir()
    {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        const std::string prefix = "sorvik-fuzz-";
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            const std::string name = entry.path().filename().string();
            const std::string pid = name.substr(std::min(name.size(), prefix.size()));
            if (name.rfind(prefix, 0) == 0 && !pid.empty() &&
                pid.find_first_not_of("0123456789") == std::string::npos && !fs::exists("/proc/" + pid, ec))
                fs::remove_all(entry.path(), ec);
        }
        FPath = base / (prefix + std::to_string(::getpid()));
        fs::remove_all(FPath, ec);  // a process of the same number that is gone
        if (!fs::create_directory(FPath, ec)) {
            std::fprintf(stderr, "sorvik fuzz: cannot make %s: %s\n", FPath.c_str(), ec.message().c_str());
            std::abort();
        }
    }
    ~TFuzzDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TFuzzDir(const TFuzzDir&) = delete;
    TFuzzDir& operator=(const TFuzzDir&) = delete;
    std::string operator/(const std::string& aName) const { return (FPath / aName).string(); }

private:
    std::filesystem::path FPath;
};

inline TFuzzDir& FuzzDir()
{
    static TFuzzDir dir;
    return dir;
}

inline void WriteWholeFile(const std::string& aPath, std::string_view aBytes)
{
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "sorvik fuzz: cannot write %s\n", aPath.c_str());
        std::abort();
    }
}

// Up to the next aEnd (which is dropped); the rest when there is none.
inline std::string_view TakeUntil(std::string_view& aRest, char aEnd)
{
    const std::size_t end = aRest.find(aEnd);
    const std::string_view field = aRest.substr(0, end);
    aRest = end == std::string_view::npos ? std::string_view() : aRest.substr(end + 1);
    return field;
}

// The next byte, 0 when none is left.
inline std::uint8_t TakeByte(std::string_view& aRest)
{
    if (aRest.empty())
        return 0;
    const auto byte = static_cast<std::uint8_t>(aRest.front());
    aRest.remove_prefix(1);
    return byte;
}

// A behaviour the code must never show: said on standard error, then the
// process aborts, which libFuzzer records as a crash with its input.
[[noreturn]] inline void Finding(const std::string& aWhat)
{
    std::fprintf(stderr, "FINDING: %s\n", aWhat.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace sorvik::fuzz

// Small helpers shared by the benchmark drivers: timing, memory, output.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace sorvik::bench {

using TClock = std::chrono::steady_clock;

inline double SecondsSince(TClock::time_point aStart)
{
    return std::chrono::duration<double>(TClock::now() - aStart).count();
}

// Resident memory now, in KiB (not the peak: growth shows as a rising value).
inline long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4;
}

inline long PeakResidentKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline void Figure(const std::string& aName, double aValue, const char* aUnit)
{
    std::printf("%s: %.3f %s\n", aName.c_str(), aValue, aUnit);
    std::fflush(stdout);
}

}  // namespace sorvik::bench

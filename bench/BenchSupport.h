// Small helpers shared by the benchmark drivers: timing, memory, output.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// CPU time of the whole process, every thread, user and system.
inline double ProcessCpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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

// The middle of a set of samples and its range. A shared machine hands out
// bursts of load; the median ignores the blocks they hit, the range shows how
// many there were.
struct TSpread {
    double Median = 0;
    double Min = 0;
    double Max = 0;
};

inline TSpread SpreadOf(std::vector<double> aSamples)
{
    if (aSamples.empty())
        return {};
    std::sort(aSamples.begin(), aSamples.end());
    const std::size_t n = aSamples.size();
    const double median = n % 2 != 0 ? aSamples[n / 2] : (aSamples[n / 2 - 1] + aSamples[n / 2]) / 2;
    return {median, aSamples.front(), aSamples.back()};
}

// The ratio A/B of every two adjacent blocks of two loops run in turn (A0,
// B0, A1, B1, ...): A0/B0, A1/B0, A1/B1, ... Every block is in two samples,
// once after the other loop and once before it, so whatever the first of two
// blocks leaves to the second (warm caches, a busy processor) weighs on both
// loops alike.
inline std::vector<double> AdjacentRatios(const std::vector<double>& aA, const std::vector<double>& aB)
{
    std::vector<double> ratios;
    const std::size_t n = std::min(aA.size(), aB.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            ratios.push_back(aA[i] / aB[i - 1]);
        ratios.push_back(aA[i] / aB[i]);
    }
    return ratios;
}

// Runs aBlocks blocks of each of two loops in turn, A first; each loop
// returns the time of its block.
struct TAlternation {
    std::vector<double> A;
    std::vector<double> B;
    std::vector<double> Ratios;
};

inline TAlternation Alternate(int aBlocks, const std::function<double()>& aA, const std::function<double()>& aB)
{
    TAlternation run;
    for (int i = 0; i < aBlocks; ++i) {
        run.A.push_back(aA());
        run.B.push_back(aB());
    }
    run.Ratios = AdjacentRatios(run.A, run.B);
    return run;
}

// Three figures: aName with the median, aName_min and aName_max, each
// multiplied by aScale.
inline void FigureSpread(const std::string& aName, const TSpread& aSpread, const char* aUnit, double aScale = 1)
{
    Figure(aName, aSpread.Median * aScale, aUnit);
    Figure(aName + "_min", aSpread.Min * aScale, aUnit);
    Figure(aName + "_max", aSpread.Max * aScale, aUnit);
}

}  // namespace sorvik::bench

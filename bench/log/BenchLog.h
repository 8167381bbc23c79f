// The figures of bench_log; each prints "name: value unit" lines.
#pragma once

#include <cstdio>
#include <string>

namespace sorvik::bench {

inline void Figure(const std::string& aName, double aValue, const char* aUnit)
{
    std::printf("%s: %.3f %s\n", aName.c_str(), aValue, aUnit);
    std::fflush(stdout);
}

void RunFileLogBench();
void RunTermFloodBench(int argc, char** argv);

}  // namespace sorvik::bench

// The figures of bench_log; each prints "name: value unit" lines.
#pragma once

#include "../BenchSupport.h"

namespace sorvik::bench {

void RunFileLogBench();
void RunTermFloodBench(int argc, char** argv);

}  // namespace sorvik::bench

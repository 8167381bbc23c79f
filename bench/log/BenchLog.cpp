/*
 * Runs the file log figures, then the terminal flood if SORVIK_BENCH_TERMINAL is defined.
 */
#include "BenchLog.h"

int main(int argc, char** argv)
{
    sorvik::bench::RunFileLogBench();
#ifdef SORVIK_BENCH_TERMINAL
    sorvik::bench::RunTermFloodBench(argc, argv);
#endif
    return 0;
}

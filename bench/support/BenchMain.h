#pragma once

#include <benchmark/benchmark.h>

// What every bench main ends with, once its application object exists: runs the benchmarks
// named on the command line. Returns the exit code (1 for an argument it does not know).
inline int runBenchmarks(int& argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

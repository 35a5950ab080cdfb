// Option handling shared by the Google Benchmark programs: our usage line on --help, followed by
// the library's own options, and exit 2 with the usage on an option neither knows.
#pragma once

#include <benchmark/benchmark.h>
#include <usage/Usage.h>

#include <string_view>

namespace cli {

// Takes the library's options out of argv. Returns -1 to go on, else the exit status.
inline int initBenchmark(int* argc, char** argv, std::string_view usage) {
  if (wantsHelp(*argc, argv)) {
    print(usage, true);
    char* help[] = {argv[0], const_cast<char*>("--help"), nullptr};
    int n = 2;
    benchmark::Initialize(&n, help);  // prints the library's options and ends the program with 0
    return 0;
  }
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return print(usage, false);
  return -1;
}

}  // namespace cli

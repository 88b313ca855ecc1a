#pragma once
// quota-caller bench: latency and throughput of CanSend and RecordSms.
#include <string>
#include <vector>

namespace kivo::quotacaller {

struct BenchOptions {
  std::vector<int> rows{10000, 100000};  // history sizes
  std::vector<int> threads{1, 8};
  int calls = 200;  // calls per measurement, shared out among the threads
};

// Reads the options after "bench"; false with a message on bad input.
bool ParseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& error);

// Runs the bench in a temporary folder and prints a table; returns the exit status.
int RunBench(const BenchOptions& options, const std::string& libPath);

}  // namespace kivo::quotacaller

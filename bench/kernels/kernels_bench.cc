// Kernel and pool benchmarks. Each figure is printed beside its peer as a ratio. The pool
// figures come from child runs of this program with KA_CORE_THREADS set to 2, 4 and 8,
// since the pool's thread budget is fixed once per process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench_report.h"
#include "kernels/ka_simd.h"

namespace ka::bench {
std::map<std::string, std::string>& notes() {
  static std::map<std::string, std::string> n;
  return n;
}
}  // namespace ka::bench

int main(int argc, char** argv) {
  bool poolChild = false;
  for (int i = 1; i < argc; ++i) poolChild |= std::strcmp(argv[i], "--pool-child") == 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pool-child") != 0) args.push_back(argv[i]);
  }
  std::string userPattern;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0) userPattern = argv[i] + 19;
  }
  std::string filter = poolChild ? "--benchmark_filter=^pool/" : "--benchmark_filter=-^pool/";
  bool userFilter = false;
  for (char* a : args) userFilter |= std::strncmp(a, "--benchmark_filter", 18) == 0;
  if (!userFilter || poolChild) args.push_back(filter.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("ka::simd target: %s\n", ka::simd::target());
  ka::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (poolChild) {
    ka::bench::printPoolSummary(reporter);
    return 0;
  }
  ka::bench::printConvertSummary(reporter);
  ka::bench::printYuvSummary(reporter);
  ka::bench::printConvSummary(reporter);
  std::fflush(stdout);
  if (!userPattern.empty() && userPattern.find("pool") == std::string::npos) return 0;
  for (const char* t : {"2", "4", "8"}) {
    std::printf("\n== pool with KA_CORE_THREADS=%s ==\n", t);
    std::fflush(stdout);
    const std::string cmd = std::string("KA_CORE_THREADS=") + t + " /proc/" + std::to_string(getpid()) +
                            "/exe --pool-child --benchmark_min_time=0.5";
    if (std::system(cmd.c_str()) != 0) std::printf("pool child run failed\n");
  }
  return 0;
}

// The cost of tracing at the default level 0: a function with a trace scope
// and a level-3 line against the same function without them. Both do the same
// few dozen arithmetic steps, so the ratio shows what the trace adds.
#include "qel/src/trace.h"

#include <benchmark/benchmark.h>

namespace {

const int kSteps = 32;

__attribute__((noinline)) unsigned plain_function(unsigned seed) {
  unsigned x = seed;
  for (int i = 0; i < kSteps; ++i) {
    x = x * 1664525u + 1013904223u;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

__attribute__((noinline)) unsigned traced_function(unsigned seed) {
  QEL_TRACE("Bench::traced_function(unsigned seed)");
  unsigned x = seed;
  for (int i = 0; i < kSteps; ++i) {
    x = x * 1664525u + 1013904223u;
    benchmark::DoNotOptimize(x);
  }
  QEL_PRINT(3, "result %u", x);
  return x;
}

void BM_PlainFunction(benchmark::State &state) {
  unsigned seed = 1;
  for (auto _ : state) {
    seed = plain_function(seed);
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_PlainFunction);

void BM_TracedFunctionAtLevel0(benchmark::State &state) {
  qel::set_trace_level(0);
  unsigned seed = 1;
  for (auto _ : state) {
    seed = traced_function(seed);
    benchmark::DoNotOptimize(seed);
  }
}
BENCHMARK(BM_TracedFunctionAtLevel0);

}  // namespace

BENCHMARK_MAIN();

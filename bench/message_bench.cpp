// Benchmarks of message bodies: building and releasing a text message of
// 1 KiB (body allocation in the process-wide store, the copy of the text,
// the release of the block and the body).
#include <benchmark/benchmark.h>

#include <string>

#include "qel/src/ipc_message.h"

namespace {

void BM_TextMsgCreateDestroy1KiB(benchmark::State &state) {
  const std::string text(1023, 't');  // with its NUL, a body of 1024 bytes
  for (auto _ : state) {
    qel::Text_Msg msg(text, qel::PR_DEFAULT);
    benchmark::DoNotOptimize(msg.no());
  }
}
BENCHMARK(BM_TextMsgCreateDestroy1KiB);

}  // namespace

BENCHMARK_MAIN();

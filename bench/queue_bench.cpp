// Throughput of the toolkit's Queue: one enqueue+dequeue pair on a single
// thread, and elements passing from four producers to one consumer.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tasklane/private/queue.h"

namespace {

// A small by-value element; the messaging library's element is a handle.
struct Small {
  int prio = 0;
  int id = 0;
  int priority() const { return prio; }
};

struct Small_Less {
  bool operator()(const Small &a, const Small &b) const {
    return static_cast<int>(a.priority()) < static_cast<int>(b.priority());
  }
};

using Small_Queue = tasklane::Queue<Small, Small_Less>;

// One enqueue and one dequeue per iteration, no other thread. Arg: qsize.
void BM_QueuePairUncontended(benchmark::State &state) {
  Small_Queue q(static_cast<int>(state.range(0)));
  Small in{1, 0}, out;
  for (auto _ : state) {
    in.id++;
    q.enqueue(in, 0);
    q.dequeue(out, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePairUncontended)->Arg(0)->Arg(10);

// Four producers keep a bounded queue fed; each iteration is one element
// dequeued by the consumer (the benchmark thread). Arg: qsize.
void BM_QueuePairFourProducersOneConsumer(benchmark::State &state) {
  Small_Queue q(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, &stop, p] {
      Small e{p, 0};
      while (!stop.load(std::memory_order_relaxed)) {
        if (q.enqueue(e, 0.01)) e.id++;
      }
    });
  }
  Small out;
  for (auto _ : state) {
    q.dequeue(out, -1.0);
    benchmark::DoNotOptimize(out);
  }
  stop = true;
  while (q.dequeue(out, 0.02)) {
  }
  for (auto &t : producers) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePairFourProducersOneConsumer)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// One request and its reply through the C++ QelClient, without the Python
// module: send (with its fixed 100 ms pause) and then the stored reply polled
// every 100 ms for up to 1 s, as the module's get_reply(id, 1) does. The
// module's own cost is the time of send_message plus get_reply minus this.
//
//   client_bench [benchmark flags]     against a server of its own
//   client_bench --qel_port=PORT ...   against the text server on PORT
//   client_bench --qel_serve=PORT      only serves on PORT ("READY PORT"
//                                      once listening) until stdin ends
// bench/py_qel_bench.py runs the module's loop and this one against one
// server and prints both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "py_qel/qel_client.h"
#include "tasklane/src/platform.h"
#include "tests/py_qel/text_test_server.h"
#include "tests/support/test_util.h"

namespace {

int server_port = 0;

// The module's polling: timeout x 10 + 1 polls, 100 ms after each empty one.
bool poll_reply(py_qel::QelClient &client, std::string &reply, int timeout) {
  for (int i = 0; i <= timeout * 10; ++i) {
    if (client.get_reply(reply) == 0) return true;
    platform::sleep_msec(100);
  }
  return false;
}

void BM_QelClientSendAndGetReply(benchmark::State &state) {
  py_qel::QelClient client(server_port, "127.0.0.1");
  std::string reply;
  client.clear_reply();
  if (client.send("warm-up") != 0 || !poll_reply(client, reply, 10)) {
    state.SkipWithError("no connection to the text server");
    return;
  }
  int64_t failures = 0;
  for (auto _ : state) {
    client.clear_reply();
    const int rc = client.send("hello");
    if (rc != 0 || !poll_reply(client, reply, 1)) ++failures;
    benchmark::DoNotOptimize(reply);
  }
  state.counters["failures"] = static_cast<double>(failures);
  // A late answer ends the receiver's wait, so the destructor's stop is quick.
  client.send("late:300:bye");
}
BENCHMARK(BM_QelClientSendAndGetReply)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// Takes "--name=value" out of argv; returns the value or null.
const char *take_flag(int *argc, char **argv, const char *name) {
  const std::size_t n = std::strlen(name);
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      const char *value = argv[i] + n + 1;
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      return value;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *serve = take_flag(&argc, argv, "--qel_serve")) {
    const int port = std::atoi(serve);
    test_server::Text_Test_Server server(port);
    if (!server.start()) return 1;
    std::printf("READY %d\n", port);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
  }
  std::unique_ptr<test_server::Text_Test_Server> own_server;
  if (const char *port = take_flag(&argc, argv, "--qel_port")) {
    server_port = std::atoi(port);
  } else {
    server_port = test_util::free_loopback_port();
    own_server.reset(new test_server::Text_Test_Server(server_port));
    if (!own_server->start()) return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

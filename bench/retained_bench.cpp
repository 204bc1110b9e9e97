// Cost of one connect-handshake-request-close cycle against a TCP server that
// retains N closed connections (N = 0, 1,000, 10,000), the servers side by
// side in one process and measured in alternating rounds, so that the load
// of the machine falls on all of them alike: the latency of a cycle with one
// client at a time, and the time per cycle with four clients at once. Each server is set up as the
// text server sets up its acceptor (cleanup 1 hour, so closed connections
// stay), answers every text request and prints nothing.
//
//   retained_bench [cycles per server, default 600]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "qel/src/sock_acceptor.h"
#include "tasklane/src/platform.h"
#include "tests/qel/tcp_test_util.h"
#include "tests/support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers every text request with its own text.
struct Echo {
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() == qel::TEXT_MSG_ID) msg.reply(qel::Text_Msg(qel::Text_Msg(msg).text(), qel::PR_DEFAULT), 0.3);
  }
};

struct Server {
  explicit Server(int retained) : retained(retained), port(test_util::free_loopback_port()), acc(port, 1) {
    acc.set_recv_buffer(130000);
    acc.set_processor(10, 60.0, -1.0);
    acc.set_recver(60.0);
    acc.set_sender(5, 30.0);
    acc.insert_cb(0, qel::Call_Mem_Fun_ID<Echo, Echo, void>(&echo, &Echo::callback));
  }
  ~Server() { acc.remove_cb(0, qel::Call_Mem_Fun_ID<Echo, Echo, void>(&echo, &Echo::callback)); }

  const int retained;
  const int port;
  Echo echo;
  qel::SOCK_Acceptor acc;
  std::vector<double> cycle_us;   // one client at a time: each cycle's time
  std::vector<double> loaded_us;  // four clients at once: time per cycle of each round
};

// One cycle: connect, handshake, one request and its answer (so the server
// has opened the connection), close. `abort` resets the connection instead
// (no TIME_WAIT on this side, so the fill does not run out of local ports).
bool cycle(int port, bool abort) {
  tcp_test::Raw_Peer peer;
  if (!peer.connect(port) || !peer.handshake("bench", 5.0)) return false;
  if (!peer.send(tcp_test::wire_bytes(qel::Text_Msg("ping", qel::PR_DEFAULT)))) return false;
  int32_t id = 0;
  std::string body;
  if (!peer.read_message(&id, &body, 5.0) || id != qel::TEXT_MSG_ID) return false;
  if (abort) {
    linger l{1, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  return true;
}

// The resident set of the process in KB.
long resident_kb() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double mean(const std::vector<double> &v) {
  double s = 0.0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char **argv) {
  const int cycles = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  qel::trace_level = 0;
  std::vector<std::unique_ptr<Server>> servers;
  for (int n : {0, 1000, 10000}) servers.emplace_back(new Server(n));
  for (auto &s : servers) {
    if (!s->acc.start(0.1)) {
      std::fprintf(stderr, "server on port %d did not start\n", s->port);
      return 1;
    }
    const long kb0 = resident_kb();
    const auto t0 = Clock::now();
    for (int i = 0; i < s->retained; ++i) {
      if (!cycle(s->port, true)) {
        std::fprintf(stderr, "fill connection %d failed\n", i);
        return 1;
      }
    }
    const double fill_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long kb = resident_kb() - kb0;
    std::printf("server N=%5d: filled in %.1f s, resident set +%ld KB (%.2f KB per connection)\n", s->retained,
                fill_s, kb, s->retained > 0 ? static_cast<double>(kb) / s->retained : 0.0);
  }
  // Let the last closed connections be cleaned up before measuring.
  platform::sleep_msec(1000);

  // Each round: one client after the other (the latency of a cycle), then
  // four clients at once, so that the acceptor thread, which accepts,
  // handshakes and runs its passes for one client at a time, sets the pace
  // (the cost of a cycle to the server).
  const int rounds = 10;
  const int per_round = (cycles + rounds - 1) / rounds;
  const int clients = 4;
  for (int r = 0; r < rounds; ++r) {
    for (auto &s : servers) {
      for (int i = 0; i < per_round; ++i) {
        const auto t0 = Clock::now();
        if (!cycle(s->port, false)) {
          std::fprintf(stderr, "cycle against N=%d failed\n", s->retained);
          return 1;
        }
        s->cycle_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      std::atomic<bool> failed(false);
      const auto t0 = Clock::now();
      std::vector<std::thread> threads;
      for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
          for (int i = 0; i < per_round; ++i) {
            if (!cycle(s->port, false)) failed = true;
          }
        });
      }
      for (std::thread &t : threads) t.join();
      if (failed) {
        std::fprintf(stderr, "parallel cycle against N=%d failed\n", s->retained);
        return 1;
      }
      s->loaded_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                             (clients * per_round));
    }
  }

  const double base_median = median(servers[0]->cycle_us);
  const double base_loaded = mean(servers[0]->loaded_us);
  std::printf("\n%8s %8s %16s %12s %18s %12s\n", "retained", "cycles", "latency med us", "ratio",
              "loaded us/cycle", "ratio");
  for (auto &s : servers) {
    const double med = median(s->cycle_us);
    const double loaded = mean(s->loaded_us);
    std::printf("%8d %8zu %16.1f %12.2f %18.1f %12.2f\n", s->retained, s->cycle_us.size(), med,
                base_median > 0 ? med / base_median : 0.0, loaded, base_loaded > 0 ? loaded / base_loaded : 0.0);
  }
  for (auto &s : servers) s->acc.stop();
  servers.clear();
  return 0;
}

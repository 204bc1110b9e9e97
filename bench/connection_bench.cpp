// One-way throughput of framed messages through IPC_Connection::send_now into
// a receiver thread that dispatches to an unstarted Processor, beside the same
// bytes moved through the bare test transport (a header read, then the body)
// in the same run. Prints messages per second for 32 B, 1 KiB and 64 KiB
// bodies and the ratio of the two.
#include <ace/OS_NS_unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "qel/src/wire.h"
#include "tests/qel/test_transport.h"

namespace {

typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Counts the messages of one id that its Processor dispatches.
class Counter : public qel::Callback_Interface {
 public:
  explicit Counter(std::atomic<long> &n) : _n(n) {}
  bool invoke(const qel::IPC_Message &) override {
    _n.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  Callback_Interface *clone() const override { return new Counter(_n); }
  bool equal(const Callback_Interface &o) const override {
    const Counter *c = dynamic_cast<const Counter *>(&o);
    return c != nullptr && &c->_n == &_n;
  }

 private:
  std::atomic<long> &_n;
};

// Messages per second through two connections over the test transport.
double connection_rate(size_t size, long count) {
  std::atomic<long> received(0);
  qel::Processor pa;
  qel::Processor pb;
  pb.insert_cb(1, Counter(received));
  test_transport::Conn_Owner a(new test_transport::Test_Connection(pa));
  test_transport::Conn_Owner b(new test_transport::Test_Connection(pb));
  if (!test_transport::link(*a, *b)) {
    std::fprintf(stderr, "link failed\n");
    return 0;
  }
  b->start_recver(0.5);
  const std::string body(size, 'b');
  const qel::Data_Msg msg(body.data(), body.size(), qel::PR_DEFAULT);
  const Clock::time_point t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    if (a->send_now(msg, 5.0) != 1) {
      std::fprintf(stderr, "send_now failed\n");
      return 0;
    }
  }
  while (received.load(std::memory_order_relaxed) < count) std::this_thread::yield();
  const double t = seconds_since(t0);
  return count / t;
}

// Messages per second of the same bytes through the bare transport: one write
// of header and body, a reader that takes the header and then the body.
double bare_rate(size_t size, long count) {
  int fds[2];
  if (!test_transport::socket_pair(fds)) return 0;
  std::vector<unsigned char> block(qel::wire::HEADER_SIZE + size, 'b');
  qel::wire::put_u32(&block[qel::wire::OFF_LENGTH], static_cast<uint32_t>(size));
  std::atomic<long> received(0);
  std::thread reader([&] {
    unsigned char header[qel::wire::HEADER_SIZE];
    std::vector<unsigned char> in(size + 1);
    for (long i = 0; i < count; ++i) {
      if (test_transport::transport_recv(fds[1], header, sizeof header, 5.0, nullptr) != 1) break;
      const uint32_t len = qel::wire::get_u32(header + qel::wire::OFF_LENGTH);
      if (test_transport::transport_recv(fds[1], in.data(), len, 5.0, nullptr) != 1) break;
      received.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const Clock::time_point t0 = Clock::now();
  for (long i = 0; i < count; ++i) {
    if (test_transport::transport_send(fds[0], block.data(), block.size(), 5.0) != 1) break;
  }
  reader.join();
  const double t = seconds_since(t0);
  ::close(fds[0]);
  ::close(fds[1]);
  return received.load() / t;
}

}  // namespace

int main() {
  struct Size {
    size_t bytes;
    long count;
  } sizes[] = {{32, 200000}, {1024, 200000}, {65536, 10000}};
  std::printf("%-8s %16s %16s %8s\n", "body", "connection msg/s", "bare msg/s", "ratio");
  for (const Size &s : sizes) {
    connection_rate(s.bytes, s.count / 10);  // warm-up
    const double bare = bare_rate(s.bytes, s.count);
    const double conn = connection_rate(s.bytes, s.count);
    std::printf("%-8zu %16.0f %16.0f %7.1f%%\n", s.bytes, conn, bare, bare > 0 ? 100.0 * conn / bare : 0.0);
  }
  return 0;
}

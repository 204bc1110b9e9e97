// Timing program for the TCP layer over loopback, in one process:
//  - one-way throughput from a SOCK_Connector (send_now in the calling thread)
//    to a SOCK_Acceptor with the text server's queues (processor queue 10,
//    sender queue 5), in batches of 100 that are each sent at once and then
//    waited for until the server's callback has seen them: all messages
//    divided by the wall time of all batches, and the spread of the batches'
//    own rates (the 1st percentile and the median);
//  - request/reply round trips between the same two ends (the answer goes
//    back through the server's sender thread and is taken by a callback in
//    the client's receiver thread): median and 99th percentile;
//  - both again over plain sockets built to make the same system calls and
//    the same thread hand-offs: TCP_NODELAY, a getpeername before each
//    transfer, non-blocking sockets with poll on EAGAIN, each frame in one
//    send followed by a zero-byte send, the header and the body read with
//    two receives, one allocation for each frame sent and each frame
//    received, the server's receiver -> bounded queue of 10 -> processor
//    thread, and for answers processor -> bounded queue of 5 -> sender
//    thread; the client's receiver hands answers to the caller;
//  - the resident memory of 200 idle connections.
// Each measurement runs `--reps` times, the library and the baseline in
// turn; the medians and their ratios are printed. Run it once pinned to one
// CPU (taskset -c N) and once unpinned: the first line says which.
//
// Options: --reps N (default 3), --sizes a,b,c (bytes; default
// 32,1024,65536), --messages N (round trips and one-way messages per run),
// --only lib|base, --oneway-only, --rtt-only, --no-idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "qel/src/wire.h"

namespace {

typedef std::chrono::steady_clock Clock;

const int BATCH = 100;               // messages per batch rate
const uint32_t ONE_WAY_ID = 3;       // one-way data
const uint32_t REQUEST_ID = 1;       // answered with the same bytes
const double WAIT_LIMIT_S = 60.0;    // a stream that does not arrive by then failed

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(const std::vector<double> &v) { return percentile(v, 0.5); }

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

long resident_kib() {
  FILE *f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// One run of one design for one size.
struct Result {
  bool ok = true;
  double oneway_mps = 0;        // messages / wall time of the stream
  double batch_p1_mps = 0;      // 1st percentile of the batch rates
  double batch_median_mps = 0;  // median batch rate
  double rtt_median_us = 0;
  double rtt_p99_us = 0;
};

// The number of one-way messages the server's callback has seen, and a
// wait for a number of them that sleeps rather than spins, so that the
// waiting thread takes no CPU from the threads it waits for.
class Arrivals {
 public:
  void arrived() {
    const long n = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (n == target_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_one();
    }
  }
  long count() const { return count_.load(std::memory_order_acquire); }
  // Waits until `n` have arrived; false after WAIT_LIMIT_S.
  bool wait(long n) {
    std::unique_lock<std::mutex> lk(mu_);
    target_.store(n, std::memory_order_release);
    return cv_.wait_for(lk, std::chrono::duration<double>(WAIT_LIMIT_S), [&] { return count() >= n; });
  }

 private:
  std::atomic<long> count_{0};
  std::atomic<long> target_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Hands the number of the latest answer from the client's receiver to the
// waiting caller.
class Reply_Slot {
 public:
  void put(uint32_t reply_no) {
    {
      std::lock_guard<std::mutex> g(mu_);
      last_ = reply_no;
    }
    cv_.notify_one();
  }
  bool wait(uint32_t no) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return last_ == no; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t last_ = 0;
};

// Sends `n` one-way messages through `send_one` in batches of BATCH, each
// sent at once and then waited for until the server has seen all of it (as
// a program that sends a burst and then waits for its effect). Fills the
// throughput fields of `res`: all messages divided by the wall time of all
// batches, and the spread of the batches' own rates.
template <class Send>
void measure_one_way(Arrivals &arrivals, int n, Send send_one, Result *res) {
  std::vector<double> rates;
  const long base = arrivals.count();
  const Clock::time_point start = Clock::now();
  for (int b = 0; b < n / BATCH; ++b) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < BATCH; ++i) {
      if (!send_one()) {
        res->ok = false;
        return;
      }
    }
    if (!arrivals.wait(base + long(b + 1) * BATCH)) {
      res->ok = false;
      return;
    }
    rates.push_back(BATCH / seconds_between(t0, Clock::now()));
  }
  res->oneway_mps = (n / BATCH) * BATCH / seconds_between(start, Clock::now());
  res->batch_p1_mps = percentile(rates, 0.01);
  res->batch_median_mps = median(rates);
}

// Runs `n` round trips after `warm` unmeasured ones; `ask` sends one request
// and waits for its answer.
template <class Ask>
void measure_round_trips(int warm, int n, Ask ask, Result *res) {
  std::vector<double> rtt;
  rtt.reserve(n);
  for (int i = 0; i < warm + n; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!ask()) {
      res->ok = false;
      return;
    }
    if (i >= warm) rtt.push_back(seconds_between(t0, Clock::now()) * 1e6);
  }
  res->rtt_median_us = median(rtt);
  res->rtt_p99_us = percentile(rtt, 0.99);
}

struct Plan {
  size_t size;
  int round_trips;
  int one_way;
  bool do_rtt;
  bool do_oneway;
};

// ---- The library ------------------------------------------------------------

// The server's callback: answers requests with the same bytes, counts
// one-way data.
class Library_Server {
 public:
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() == static_cast<int32_t>(REQUEST_ID)) {
      qel::Data_Msg answer(msg.data(), msg.length(), qel::PR_DEFAULT);
      msg.reply(answer, 0.3);
    } else if (msg.ID() == static_cast<int32_t>(ONE_WAY_ID)) {
      arrivals.arrived();
    }
  }
  Arrivals arrivals;
};

// The client's callback, in its receiver thread.
class Library_Client {
 public:
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() == static_cast<int32_t>(REQUEST_ID)) slot.put(msg.reply_no());
  }
  Reply_Slot slot;
};

Result run_library(const Plan &plan) {
  Result res;
  const int port = free_port();
  Library_Server server_cb;
  qel::SOCK_Acceptor server(port, -1);
  qel::Call_Mem_Fun_ID<Library_Server, Library_Server, void> scb(&server_cb, &Library_Server::callback);
  server.insert_cb(0, scb);
  server.set_processor(10, 60.0, -1.0);
  server.set_sender(5, 30.0);
  server.set_recver(1.0);
  server.start(1.0);

  Library_Client client_cb;
  {
    qel::SOCK_Connector client(port, "127.0.0.1", true, 0.5, false);
    qel::Call_Mem_Fun_ID<Library_Client, Library_Client, void> ccb(&client_cb, &Library_Client::callback);
    client.insert_cb(0, ccb);
    client.start_recver(1.0);
    const std::string payload(plan.size, 'x');

    if (plan.do_rtt) {
      measure_round_trips(50, plan.round_trips, [&] {
        qel::Data_Msg req(payload.data(), payload.size(), qel::PR_DEFAULT);
        return client.send_now(req, 5.0) == 1 && client_cb.slot.wait(req.no());
      }, &res);
    }
    if (plan.do_oneway && res.ok) {
      auto send_one = [&] {
        qel::Data_Msg m(payload.data(), payload.size(), qel::PR_DEFAULT, ONE_WAY_ID);
        return client.send_now(m, 5.0) == 1;
      };
      measure_one_way(server_cb.arrivals, BATCH * 10, send_one, &res);  // warm-up
      if (res.ok) measure_one_way(server_cb.arrivals, plan.one_way, send_one, &res);
    }
    client.stop();
    client.remove_cb(0, ccb);
  }
  server.stop();
  server.remove_cb(0, scb);
  return res;
}

// ---- The baseline: plain sockets, the same calls and hand-offs ----------------

// A frame: the 32-byte header followed by the body, in one allocation.
struct Frame {
  char *block = nullptr;
  size_t len = 0;  // body bytes
};

void put_header(char *block, uint32_t id, uint32_t no, uint32_t reply_no, size_t len) {
  qel::wire::put_u32(block + qel::wire::OFF_MAGIC, qel::wire::MESSAGE_MAGIC);
  qel::wire::put_u32(block + qel::wire::OFF_PRIORITY, 0);
  qel::wire::put_u32(block + qel::wire::OFF_ID, id);
  qel::wire::put_u32(block + qel::wire::OFF_HEADER_SIZE, 32);
  qel::wire::put_u32(block + qel::wire::OFF_LENGTH, static_cast<uint32_t>(len));
  qel::wire::put_u32(block + qel::wire::OFF_NUMBER, no);
  qel::wire::put_u32(block + qel::wire::OFF_REPLY_NO, reply_no);
  qel::wire::put_u32(block + qel::wire::OFF_END_MAGIC, qel::wire::MESSAGE_MAGIC);
}

Frame new_frame(uint32_t id, uint32_t no, uint32_t reply_no, const char *body, size_t len) {
  Frame f;
  f.len = len;
  f.block = static_cast<char *>(std::malloc(32 + len));
  put_header(f.block, id, no, reply_no, len);
  if (len > 0) std::memcpy(f.block + 32, body, len);
  return f;
}

uint32_t frame_word(const Frame &f, size_t off) { return qel::wire::get_u32(f.block + off); }

// The liveness test that precedes each transfer.
bool peer_present(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  return ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
}

// Waits up to `timeout_ms` (negative: no limit) for `events`.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Writes the frame in one send (more only after EAGAIN), then sends zero
// bytes.
bool send_frame(int fd, const Frame &f) {
  if (!peer_present(fd)) return false;
  const char *p = f.block;
  size_t left = 32 + f.len;
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_ready(fd, POLLOUT, 5000)) return false;
    } else {
      return false;
    }
  }
  return ::send(fd, f.block, 0, MSG_NOSIGNAL) == 0;
}

// Reads exactly `len` bytes: 1 done, 0 nothing arrived within `timeout_ms`,
// -1 closed or failed.
int recv_exact(int fd, char *p, size_t len, int timeout_ms) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::recv(fd, p + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return -1;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_ready(fd, POLLIN, timeout_ms)) return got > 0 ? -1 : 0;
    } else {
      return -1;
    }
  }
  return 1;
}

// Reads one frame: the header into a buffer of the reader's, then the body
// into a new block. 1, 0 (nothing within the timeout) or -1.
int recv_frame(int fd, unsigned char (&header)[32], Frame *f) {
  if (!peer_present(fd)) return -1;
  int r = recv_exact(fd, reinterpret_cast<char *>(header), 32, 1000);
  if (r != 1) return r;
  const size_t len = qel::wire::get_u32(header + qel::wire::OFF_LENGTH);
  f->len = len;
  f->block = static_cast<char *>(std::malloc(32 + len));
  std::memcpy(f->block, header, 32);
  r = recv_exact(fd, f->block + 32, len, 1000);
  if (r != 1) {
    std::free(f->block);
    f->block = nullptr;
    return -1;
  }
  return 1;
}

// A bounded blocking queue of frames, a ring of `cap` slots; waiters are
// woken after the mutex is released.
class Frame_Queue {
 public:
  explicit Frame_Queue(size_t cap) : ring_(cap) {}
  ~Frame_Queue() {
    for (; count_ > 0; --count_, head_ = (head_ + 1) % ring_.size()) std::free(ring_[head_].block);
  }
  bool put(const Frame &f) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      not_full_.wait(lk, [&] { return count_ < ring_.size() || closed_; });
      if (closed_) return false;
      ring_[(head_ + count_) % ring_.size()] = f;
      ++count_;
    }
    not_empty_.notify_one();
    return true;
  }
  bool take(Frame *f) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      not_empty_.wait(lk, [&] { return count_ > 0 || closed_; });
      if (count_ == 0) return false;
      *f = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    not_full_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::vector<Frame> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

void set_socket_options(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Result run_baseline(const Plan &plan) {
  Result res;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::listen(listener, 5);
  socklen_t alen = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(cfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  int sfd = ::accept(listener, nullptr, nullptr);
  set_socket_options(cfd);
  set_socket_options(sfd);
  std::atomic<bool> stopping(false);

  // Server: receiver -> processor queue (10) -> processor -> send queue (5)
  // -> sender.
  Frame_Queue processor_q(10), send_q(5);
  Arrivals arrivals;
  std::thread s_recv([&] {
    unsigned char header[32];
    while (!stopping.load()) {
      Frame f;
      const int r = recv_frame(sfd, header, &f);
      if (r < 0) break;
      if (r == 1 && !processor_q.put(f)) std::free(f.block);
    }
    processor_q.close();
  });
  std::thread s_proc([&] {
    uint32_t numbers = 0;
    Frame f;
    while (processor_q.take(&f)) {
      if (frame_word(f, qel::wire::OFF_ID) == REQUEST_ID) {
        Frame answer = new_frame(REQUEST_ID, ++numbers, frame_word(f, qel::wire::OFF_NUMBER), f.block + 32, f.len);
        if (!send_q.put(answer)) std::free(answer.block);
      } else {
        arrivals.arrived();
      }
      std::free(f.block);
    }
    send_q.close();
  });
  std::thread s_send([&] {
    Frame f;
    while (send_q.take(&f)) {
      send_frame(sfd, f);
      std::free(f.block);
    }
  });
  // Client: its receiver hands each answer to the caller.
  Reply_Slot slot;
  std::thread c_recv([&] {
    unsigned char header[32];
    while (!stopping.load()) {
      Frame f;
      const int r = recv_frame(cfd, header, &f);
      if (r < 0) break;
      if (r == 1) {
        slot.put(frame_word(f, qel::wire::OFF_REPLY_NO));
        std::free(f.block);
      }
    }
  });

  const std::string payload(plan.size, 'x');
  uint32_t no = 0;
  if (plan.do_rtt) {
    measure_round_trips(50, plan.round_trips, [&] {
      Frame req = new_frame(REQUEST_ID, ++no, 0, payload.data(), payload.size());
      const bool sent = send_frame(cfd, req);
      std::free(req.block);
      return sent && slot.wait(no);
    }, &res);
  }
  if (plan.do_oneway && res.ok) {
    auto send_one = [&] {
      Frame m = new_frame(ONE_WAY_ID, ++no, 0, payload.data(), payload.size());
      const bool sent = send_frame(cfd, m);
      std::free(m.block);
      return sent;
    };
    measure_one_way(arrivals, BATCH * 10, send_one, &res);
    if (res.ok) measure_one_way(arrivals, plan.one_way, send_one, &res);
  }

  stopping = true;
  ::shutdown(cfd, SHUT_RDWR);
  ::shutdown(sfd, SHUT_RDWR);
  s_recv.join();
  s_proc.join();
  s_send.join();
  c_recv.join();
  ::close(cfd);
  ::close(sfd);
  ::close(listener);
  return res;
}

// ---- Idle connections -----------------------------------------------------------

void idle_memory(int n) {
  const int port = free_port();
  long before = resident_kib();
  qel::SOCK_Acceptor server(port, -1);
  server.set_processor(10, 60.0, -1.0);
  server.set_sender(5, 30.0);
  server.set_recver(1.0);
  server.start(1.0);
  long with_server = resident_kib();
  std::vector<std::unique_ptr<qel::SOCK_Connector>> clients;
  // One after the other: the acceptor's backlog of 5 would overflow if they
  // all came at once, and handshakes would time out and be retried.
  for (int i = 0; i < n; ++i) {
    clients.emplace_back(new qel::SOCK_Connector(port, "127.0.0.1", true, 0.5, false));
    clients.back()->start_recver(1.0);
    for (int k = 0; k < 3000 && clients.back()->info().state != 1; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = resident_kib();
  int open = 0;
  for (auto &c : clients) open += c->info().state == 1;
  std::printf("\nidle connections: %d open of %d; resident memory %ld KiB before, %ld KiB with the server, %ld KiB "
              "with them\n",
              open, n, before, with_server, after);
  std::printf("  per connection (client side with its receiver thread + server side with receiver and sender "
              "threads): %.1f KiB (target: at most 62 KiB)\n",
              static_cast<double>(after - with_server) / n);
  // Stop the clients in parallel: each stop waits for its receiver's wait.
  std::vector<std::thread> stoppers;
  for (auto &c : clients) stoppers.emplace_back([&c] { c.reset(); });
  for (auto &t : stoppers) t.join();
  server.stop();
}

// ---- Reporting ----------------------------------------------------------------------

// The medians over the runs of one design.
struct Summary {
  int failed = 0;
  double oneway, p1, batch_median, rtt_median, rtt_p99;
};

Summary summarise(const std::vector<Result> &runs) {
  Summary s;
  std::vector<double> ow, p1, bm, rm, rp;
  for (const Result &r : runs) {
    if (!r.ok) {
      ++s.failed;
      continue;
    }
    ow.push_back(r.oneway_mps);
    p1.push_back(r.batch_p1_mps);
    bm.push_back(r.batch_median_mps);
    rm.push_back(r.rtt_median_us);
    rp.push_back(r.rtt_p99_us);
  }
  s.oneway = median(ow);
  s.p1 = median(p1);
  s.batch_median = median(bm);
  s.rtt_median = median(rm);
  s.rtt_p99 = median(rp);
  return s;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

std::string cpu_list() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string list;
  int count = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (count++ > 0) list += ",";
    list += std::to_string(c);
  }
  return std::to_string(count) + (count == 1 ? " CPU (pinned): " : " CPUs (unpinned): ") + list;
}

std::vector<size_t> parse_sizes(const char *text) {
  std::vector<size_t> sizes;
  for (const char *p = text; *p != '\0';) {
    char *end = nullptr;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) break;
    sizes.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 3;
  std::vector<size_t> sizes = {32, 1024, 64 * 1024};
  int messages = 0;  // 0: the defaults of each size
  bool lib = true, base = true, do_rtt = true, do_oneway = true, idle = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes = parse_sizes(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      const std::string which = argv[++i];
      lib = which == "lib";
      base = which == "base";
    } else if (arg == "--oneway-only") {
      do_rtt = false;
    } else if (arg == "--rtt-only") {
      do_oneway = false;
    } else if (arg == "--messages" && i + 1 < argc) {
      messages = std::max(BATCH, std::atoi(argv[++i]));
    } else if (arg == "--no-idle") {
      idle = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--reps N] [--sizes a,b,c] [--messages N] [--only lib|base] [--oneway-only|--rtt-only] "
                   "[--no-idle]\n",
                   argv[0]);
      return 2;
    }
  }

  std::printf("TCP layer over loopback: library against plain sockets with the same calls and hand-offs\n");
  std::printf("%s; medians of %d runs each\n", cpu_list().c_str(), reps);
  std::printf("one-way: messages / wall time, and the 1st percentile / median of the rates of batches of %d\n", BATCH);
  std::printf("%-8s | %-29s | %-29s | %-6s | %-21s | %-21s | %-6s\n", "size", "one-way lib msg/s (p1 / med)",
              "one-way base msg/s (p1 / med)", "ratio", "rtt lib us (med/p99)", "rtt base us (med/p99)", "ratio");
  for (size_t size : sizes) {
    Plan plan{size, size >= 65536 ? 2000 : 5000, size >= 65536 ? 5000 : 20000, do_rtt, do_oneway};
    if (messages > 0) plan.round_trips = plan.one_way = messages;
    std::vector<Result> lib_runs, base_runs;
    for (int r = 0; r < reps; ++r) {
      // Alternate the order, so that a drift of the machine's load does not
      // always favour the same design.
      if (r % 2 == 0) {
        if (lib) lib_runs.push_back(run_library(plan));
        if (base) base_runs.push_back(run_baseline(plan));
      } else {
        if (base) base_runs.push_back(run_baseline(plan));
        if (lib) lib_runs.push_back(run_library(plan));
      }
    }
    const Summary l = summarise(lib_runs);
    const Summary b = summarise(base_runs);
    char label[16];
    std::snprintf(label, sizeof label, "%zu B", size);
    std::printf("%-8s | %9.0f (%7.0f / %7.0f) | %9.0f (%7.0f / %7.0f) | %5.2fx | %8.1f / %-10.1f | %8.1f / %-10.1f | "
                "%5.2fx\n",
                label, l.oneway, l.p1, l.batch_median, b.oneway, b.p1, b.batch_median, ratio(l.oneway, b.oneway),
                l.rtt_median, l.rtt_p99, b.rtt_median, b.rtt_p99, ratio(l.rtt_median, b.rtt_median));
    if (l.failed + b.failed > 0) std::printf("  (failed runs: library %d, baseline %d)\n", l.failed, b.failed);
    std::fflush(stdout);
  }
  std::printf("targets: one-way 1 KiB and 64 KiB at least 0.95x pinned (0.8x unpinned); round trip 32 B at most 1.2x "
              "pinned (1.3x unpinned)\n");
  if (idle) idle_memory(200);
  return 0;
}

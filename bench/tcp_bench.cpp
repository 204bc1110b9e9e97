// Timing program for the TCP layer, in one process and one run:
//  (a) request/reply round trips between a SOCK_Connector client (send_now in
//      the calling thread, the answer taken by a callback in its receiver
//      thread) and a SOCK_Acceptor server with the text server's queues
//      (processor queue 10, sender queue 5), for 32 B, 1 KiB and 64 KiB;
//  (b) one-way throughput from the client to the server for the same sizes;
//  (c) both again over plain TCP sockets with the same framing (a 32-byte
//      header, then the body) and the same thread hand-offs (server receiver
//      -> processor thread -> sender thread; client receiver -> caller), as
//      the baseline;
// then the resident memory of 200 idle connections.
// Prints medians, p99 and the ratios to the baseline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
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

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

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

struct Result {
  double rtt_median_us, rtt_p99_us;        // round trip
  double tput_median_mps, tput_p99_mps;    // one-way messages/s (p99: the slow end)
};

// ---- The library ---------------------------------------------------------------

// The server's callback: answers data with the same bytes, counts one-way data.
class Bench_Server {
 public:
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() == 1) {
      qel::Data_Msg answer(msg.data(), msg.length(), qel::PR_DEFAULT);
      msg.reply(answer, 0.3);
    } else if (msg.ID() == 3) {
      ++one_way;
    }
  }
  std::atomic<long> one_way{0};
};

// The client's callback: hands the answer to the waiting caller.
class Bench_Client {
 public:
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() != 1) return;
    std::lock_guard<std::mutex> g(mu);
    last_reply_no = msg.reply_no();
    cv.notify_one();
  }
  bool wait(uint32_t no) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return last_reply_no == no; });
  }
  std::mutex mu;
  std::condition_variable cv;
  uint32_t last_reply_no = 0;
};

Result run_library(size_t size, int round_trips, int one_way_msgs) {
  Result res{};
  const int port = free_port();
  Bench_Server server_cb;
  qel::SOCK_Acceptor server(port, -1);
  qel::Call_Mem_Fun_ID<Bench_Server, Bench_Server, void> scb(&server_cb, &Bench_Server::callback);
  server.insert_cb(0, scb);
  server.set_processor(10, 60.0, -1.0);
  server.set_sender(5, 30.0);
  server.set_recver(1.0);
  server.start(1.0);

  Bench_Client client_cb;
  {
    qel::SOCK_Connector client(port, "127.0.0.1", true, 0.5, false);
    qel::Call_Mem_Fun_ID<Bench_Client, Bench_Client, void> ccb(&client_cb, &Bench_Client::callback);
    client.insert_cb(0, ccb);
    client.start_recver(1.0);
    std::string payload(size, 'x');

    std::vector<double> rtt;
    for (int i = 0; i < round_trips + 50; ++i) {
      qel::Data_Msg req(payload.data(), payload.size(), qel::PR_DEFAULT);
      Clock::time_point t0 = Clock::now();
      if (client.send_now(req, 5.0) != 1 || !client_cb.wait(req.no())) {
        std::fprintf(stderr, "library round trip failed\n");
        break;
      }
      if (i >= 50) rtt.push_back(seconds_since(t0) * 1e6);  // the first ones warm up
    }
    res.rtt_median_us = percentile(rtt, 0.5);
    res.rtt_p99_us = percentile(rtt, 0.99);

    // One way: batches of 100 messages; the rate of each batch as the
    // server counts them.
    std::vector<double> rates;
    const int batch = 100;
    for (int b = 0; b < one_way_msgs / batch; ++b) {
      long base = server_cb.one_way.load();
      Clock::time_point t0 = Clock::now();
      for (int i = 0; i < batch; ++i) {
        qel::Data_Msg m(payload.data(), payload.size(), qel::PR_DEFAULT, 3);
        client.send_now(m, 5.0);
      }
      while (server_cb.one_way.load() < base + batch) std::this_thread::yield();
      rates.push_back(batch / seconds_since(t0));
    }
    res.tput_median_mps = percentile(rates, 0.5);
    res.tput_p99_mps = percentile(rates, 0.01);
    client.stop();
    client.remove_cb(0, ccb);
  }
  server.stop();
  server.remove_cb(0, scb);
  return res;
}

// ---- The baseline: plain sockets, same framing, same hand-offs -----------------

struct Frame {
  uint32_t id = 0, no = 0, reply_no = 0;
  std::vector<char> body;
};

bool read_exact(int fd, void *buf, size_t len) {
  char *p = static_cast<char *>(buf);
  while (len > 0) {
    ssize_t n = ::recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool write_frame(int fd, uint32_t id, uint32_t no, uint32_t reply_no, const char *body, size_t len) {
  std::vector<char> block(32 + len);
  qel::wire::put_u32(&block[0], qel::wire::MESSAGE_MAGIC);
  qel::wire::put_u32(&block[4], 0);
  qel::wire::put_u32(&block[8], id);
  qel::wire::put_u32(&block[12], 32);
  qel::wire::put_u32(&block[16], static_cast<uint32_t>(len));
  qel::wire::put_u32(&block[20], no);
  qel::wire::put_u32(&block[24], reply_no);
  qel::wire::put_u32(&block[28], qel::wire::MESSAGE_MAGIC);
  if (len > 0) std::memcpy(&block[32], body, len);
  const char *p = block.data();
  size_t left = block.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool read_frame(int fd, Frame *f) {
  unsigned char h[32];
  if (!read_exact(fd, h, 32)) return false;
  f->id = qel::wire::get_u32(h + 8);
  f->no = qel::wire::get_u32(h + 20);
  f->reply_no = qel::wire::get_u32(h + 24);
  f->body.assign(qel::wire::get_u32(h + 16), '\0');
  return f->body.empty() || read_exact(fd, f->body.data(), f->body.size());
}

// A bounded blocking queue of frames.
class Frame_Queue {
 public:
  explicit Frame_Queue(size_t cap) : cap_(cap) {}
  void put(Frame f) {
    std::unique_lock<std::mutex> lk(mu_);
    not_full_.wait(lk, [&] { return q_.size() < cap_ || closed_; });
    q_.push_back(std::move(f));
    not_empty_.notify_one();
  }
  bool take(Frame *f) {
    std::unique_lock<std::mutex> lk(mu_);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    *f = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Frame> q_;
  size_t cap_;
  bool closed_ = false;
};

Result run_baseline(size_t size, int round_trips, int one_way_msgs) {
  Result res{};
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

  // Server: receiver -> processor queue (10) -> processor -> send queue (5) -> sender.
  Frame_Queue processor_q(10), send_q(5);
  std::atomic<long> one_way(0);
  std::thread s_recv([&] {
    Frame f;
    while (read_frame(sfd, &f)) processor_q.put(std::move(f));
    processor_q.close();
  });
  std::thread s_proc([&] {
    Frame f;
    static std::atomic<uint32_t> numbers(1);
    while (processor_q.take(&f)) {
      if (f.id == 1) {
        Frame answer;
        answer.id = 1;
        answer.no = numbers++;
        answer.reply_no = f.no;
        answer.body = f.body;
        send_q.put(std::move(answer));
      } else {
        ++one_way;
      }
    }
    send_q.close();
  });
  std::thread s_send([&] {
    Frame f;
    while (send_q.take(&f)) write_frame(sfd, f.id, f.no, f.reply_no, f.body.data(), f.body.size());
  });
  // Client: receiver -> the caller, through a condition variable.
  Bench_Client client_cb;
  std::thread c_recv([&] {
    Frame f;
    while (read_frame(cfd, &f)) {
      std::lock_guard<std::mutex> g(client_cb.mu);
      client_cb.last_reply_no = f.reply_no;
      client_cb.cv.notify_one();
    }
  });

  std::string payload(size, 'x');
  uint32_t no = 0;
  std::vector<double> rtt;
  for (int i = 0; i < round_trips + 50; ++i) {
    ++no;
    Clock::time_point t0 = Clock::now();
    if (!write_frame(cfd, 1, no, 0, payload.data(), payload.size()) || !client_cb.wait(no)) {
      std::fprintf(stderr, "baseline round trip failed\n");
      break;
    }
    if (i >= 50) rtt.push_back(seconds_since(t0) * 1e6);
  }
  res.rtt_median_us = percentile(rtt, 0.5);
  res.rtt_p99_us = percentile(rtt, 0.99);

  std::vector<double> rates;
  const int batch = 100;
  for (int b = 0; b < one_way_msgs / batch; ++b) {
    long base = one_way.load();
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < batch; ++i) write_frame(cfd, 3, ++no, 0, payload.data(), payload.size());
    while (one_way.load() < base + batch) std::this_thread::yield();
    rates.push_back(batch / seconds_since(t0));
  }
  res.tput_median_mps = percentile(rates, 0.5);
  res.tput_p99_mps = percentile(rates, 0.01);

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

// ---- Idle connections ---------------------------------------------------------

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
              "threads): %.1f KiB\n",
              static_cast<double>(after - with_server) / n);
  // Stop the clients in parallel: each stop waits for its receiver's wait.
  std::vector<std::thread> stoppers;
  for (auto &c : clients) stoppers.emplace_back([&c] { c.reset(); });
  for (auto &t : stoppers) t.join();
  server.stop();
}

}  // namespace

int main() {
  const size_t sizes[] = {32, 1024, 64 * 1024};
  std::printf("TCP layer over loopback: library vs plain sockets (same framing and thread hand-offs)\n");
  std::printf("%-8s | %-31s | %-31s | %-7s | %-33s | %-33s | %-7s\n", "size", "round trip lib (median/p99 us)",
              "round trip base (median/p99 us)", "ratio", "one-way lib (median/p99 msg/s)",
              "one-way base (median/p99 msg/s)", "ratio");
  for (size_t size : sizes) {
    const int rtts = size >= 65536 ? 2000 : 5000;
    const int one_way = size >= 65536 ? 5000 : 20000;
    Result lib = run_library(size, rtts, one_way);
    Result base = run_baseline(size, rtts, one_way);
    char label[16];
    std::snprintf(label, sizeof label, "%zu B", size);
    std::printf("%-8s | %13.1f / %-15.1f | %13.1f / %-15.1f | %6.2fx | %14.0f / %-16.0f | %14.0f / %-16.0f | %6.0f%%\n",
                label, lib.rtt_median_us, lib.rtt_p99_us, base.rtt_median_us, base.rtt_p99_us,
                lib.rtt_median_us / base.rtt_median_us, lib.tput_median_mps, lib.tput_p99_mps, base.tput_median_mps,
                base.tput_p99_mps, 100.0 * lib.tput_median_mps / base.tput_median_mps);
  }
  std::printf("targets: round trip at most 1.5x the baseline; one-way throughput at least 60%% of it for 1 KiB\n");
  idle_memory(200);
  return 0;
}

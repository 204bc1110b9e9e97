// Shared helpers of the test suite: bounded waits and loopback ports.
// Every wait has a deadline, so a broken test fails instead of hanging.
#ifndef TESTS_SUPPORT_TEST_UTIL_H_
#define TESTS_SUPPORT_TEST_UTIL_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

namespace test_util {

// Polls `pred` every millisecond until it is true or `timeout_s` passes.
// Returns the last value of `pred`.
inline bool wait_until(const std::function<bool()> &pred, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(timeout_s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Seconds elapsed while running `fn`.
inline double time_of(const std::function<void()> &fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU seconds used so far by the whole process, all its threads together:
// tells an idle wait from a spinning one.
inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A TCP port on 127.0.0.1 that was free a moment ago: binds port 0, reads
// the port the kernel chose and closes the socket again.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A loopback port on which nothing can listen while the object lives: a
// socket bound to 127.0.0.1 on a port the kernel chose, never listening,
// holds it. Connections to it are refused at once, and no other socket of
// any process (a test server that binds port 0 among them) can take it. For
// tests of clients without a server that take longer than a moment.
class Refusing_Port {
 public:
  Refusing_Port() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Refusing_Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  Refusing_Port(const Refusing_Port &) = delete;
  Refusing_Port &operator=(const Refusing_Port &) = delete;

  // The held port, or -1 when none could be bound.
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = -1;
};

}  // namespace test_util

#endif  // TESTS_SUPPORT_TEST_UTIL_H_

#include "tasklane/src/platform.h"

#include <cerrno>
#include <ctime>
#include <cstdint>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

int64_t monotonic_msec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_msec(unsigned msec) {
  if (msec == 0) {
    sched_yield();
    return;
  }
  struct timespec req;
  req.tv_sec = msec / 1000;
  req.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
  while (nanosleep(&req, &req) == -1 && errno == EINTR) {
  }
}

int wake_descriptor_open() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void wake_descriptor_signal(int fd) {
  if (fd < 0) return;
  // The counter only grows from 0 to 1 here, so the write never blocks;
  // a full counter would still leave the descriptor readable.
  const uint64_t one = 1;
  while (write(fd, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void wake_descriptor_close(int fd) {
  if (fd >= 0) close(fd);
}

bool at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

Socket_Error_Class socket_error_class(int err, Transfer kind) {
  typedef Socket_Error_Class C;
  switch (err) {
    case EPERM:
    case EPIPE:
      return kind == Transfer::recv ? C::other : C::broken;
    case EBADF:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      return C::broken;
    case EINTR:
    case EAGAIN:  // EWOULDBLOCK is the same number on Linux
    case ENOMEM:
    case ENOBUFS:
      return kind == Transfer::probe ? C::ignored : C::wait;
    case ETIME:
    case ETIMEDOUT:
      return kind == Transfer::probe ? C::warning : C::wait;
    default:
      return kind == Transfer::probe ? C::warning : C::other;
  }
}

bool socket_error_is_reset(int err) { return err == ECONNRESET; }

bool socket_error_is_timeout(int err) { return err == ETIME || err == ETIMEDOUT; }

bool socket_error_is_transient(int err) { return err == EINTR || err == EAGAIN || err == ENOMEM; }

bool socket_error_is_closed_listener(int err) { return err == EBADF || err == EINVAL; }

int socket_error_no_buffers() { return ENOBUFS; }

int socket_send_flags() { return MSG_NOSIGNAL; }

}  // namespace platform

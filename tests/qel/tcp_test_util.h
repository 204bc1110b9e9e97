// Helpers of the TCP tests: a capture of the library's trace lines, an inbox
// that collects the messages a Processor dispatches, and plain-socket peers
// that speak (or break) the wire protocol by hand.
#ifndef TESTS_QEL_TCP_TEST_UTIL_H_
#define TESTS_QEL_TCP_TEST_UTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"
#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace tcp_test {

// ---- Trace capture ----------------------------------------------------------

// Collects every line printed at levels 0 to 3, every "ENTERING" line and
// every INFO line, each as "<level>|<text>" ('4' for ENTERING, 'I' for INFO). ACE's own directives (%t, %P, %T)
// are replaced by a plain letter before the line is formatted.
class Trace_Capture {
 public:
  static Trace_Capture &instance() {
    static Trace_Capture *capture = new Trace_Capture;  // never destroyed: threads may print late
    return *capture;
  }

  // Installs the callbacks and sets the trace level; ids are not shown.
  void install(int level) {
    qel::set_trace_pid(false);
    qel::set_trace_thread(false);
    qel::set_level0_callback(&level0);
    qel::set_level1_callback(&level1);
    qel::set_level2_callback(&level2);
    qel::set_level3_callback(&level3);
    qel::set_info_callback(&info);
    qel::set_entry_callback(&entry);
    qel::trace_level = level;
  }
  void uninstall() {
    qel::trace_level = 0;
    qel::set_level0_callback(nullptr);
    qel::set_level1_callback(nullptr);
    qel::set_level2_callback(nullptr);
    qel::set_level3_callback(nullptr);
    qel::set_info_callback(nullptr);
    qel::set_entry_callback(nullptr);
  }

  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Whether `line` contains `text`; a `text` of the form "<level>|rest"
  // asks for a line of that level that contains "rest".
  static bool matches(const std::string &line, const std::string &text) {
    if (text.size() >= 2 && text[1] == '|') return line[0] == text[0] && line.find(text.substr(2)) != std::string::npos;
    return line.find(text) != std::string::npos;
  }
  // Lines that match `text`.
  int count(const std::string &text) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const std::string &l : lines_) n += matches(l, text);
    return n;
  }
  bool contains(const std::string &text) { return count(text) > 0; }
  // Waits until at least `n` lines contain `text`.
  bool wait_for(const std::string &text, double timeout_s, int n = 1) {
    return test_util::wait_until([&] { return count(text) >= n; }, timeout_s);
  }
  // The port of the last "Starting at port" line (a server's start on a
  // port the system chose); -1 when there is none.
  int started_port() {
    const std::string text = "Starting at port ";
    std::vector<std::string> l = matching(text);
    if (l.empty()) return -1;
    return std::stoi(l.back().substr(l.back().find(text) + text.size()));
  }
  // The lines that match `text`, in order.
  std::vector<std::string> matching(const std::string &text) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const std::string &l : lines_)
      if (matches(l, text)) out.push_back(l);
    return out;
  }
  std::string dump() {
    std::string s;
    for (const std::string &l : lines()) s += l + "\n";
    return s;
  }

 private:
  static void add(char tag, const char *format, va_list args) {
    std::string f;
    for (const char *p = format; *p != '\0'; ++p) {
      if (p[0] == '%' && (p[1] == 't' || p[1] == 'P' || p[1] == 'T')) {
        f += p[1];
        ++p;
      } else {
        f += *p;
      }
    }
    char buf[4096];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(buf, sizeof buf, f.c_str(), copy);
    va_end(copy);
    std::string line(1, tag);
    line += '|';
    line += buf;
    Trace_Capture &c = instance();
    std::lock_guard<std::mutex> g(c.mu_);
    c.lines_.push_back(line);
  }
  static void level0(const char *f, va_list a) { add('0', f, a); }
  static void level1(const char *f, va_list a) { add('1', f, a); }
  static void level2(const char *f, va_list a) { add('2', f, a); }
  static void level3(const char *f, va_list a) { add('3', f, a); }
  static void info(const char *f, va_list a) { add('I', f, a); }
  static void entry(const char *f, va_list a) { add('4', f, a); }

  std::mutex mu_;
  std::vector<std::string> lines_;
};
// Starts `server` with the text server's queues (processor 10, sender 5) and
// short waits (1 s queue waits, 0.5 s receives, 0.2 s accepts), so that its
// stop is quick.
inline bool start_quickly(qel::SOCK_Acceptor &server) {
  server.set_processor(10, 1.0, -1.0);
  server.set_sender(5, 1.0);
  server.set_recver(0.5);
  return server.start(0.2);
}

// A test whose trace lines of levels 0 to 2 are captured, from a clean
// capture, for the length of each case.
class Traced_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    trace().clear();
    trace().install(2);
  }
  void TearDown() override { trace().uninstall(); }
  Trace_Capture &trace() { return Trace_Capture::instance(); }
  int started_port() { return trace().started_port(); }
};

// ---- Inbox ------------------------------------------------------------------

// A callback target that keeps every message it is given.
class Inbox {
 public:
  void callback(const qel::IPC_Message &msg) {
    std::lock_guard<std::mutex> g(mu_);
    msgs_.push_back(msg);
    cv_.notify_all();
  }
  // Registers this inbox for every message (id 0) on `p`.
  void attach(qel::Processor &p) { p.insert_cb(0, qel::Call_Mem_Fun_ID<Inbox, Inbox, void>(this, &Inbox::callback)); }
  void detach(qel::Processor &p) { p.remove_cb(0, qel::Call_Mem_Fun_ID<Inbox, Inbox, void>(this, &Inbox::callback)); }

  int count(int id) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const qel::IPC_Message &m : msgs_) n += m.ID() == id;
    return n;
  }
  bool wait_count(int id, int n, double timeout_s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] {
      int k = 0;
      for (const qel::IPC_Message &m : msgs_) k += m.ID() == id;
      return k >= n;
    });
  }
  std::vector<qel::IPC_Message> of(int id) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<qel::IPC_Message> out;
    for (const qel::IPC_Message &m : msgs_)
      if (m.ID() == id) out.push_back(m);
    return out;
  }
  std::vector<int> ids() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> out;
    for (const qel::IPC_Message &m : msgs_) out.push_back(m.ID());
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    msgs_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<qel::IPC_Message> msgs_;
};

// A server callback that answers every text request with "echo:" + text
// through IPC_Message::reply, as the text server does.
class Echo_Server {
 public:
  void callback(const qel::IPC_Message &msg) {
    if (msg.ID() == 2) {
      qel::Text_Msg answer("echo:" + qel::Text_Msg(msg).text(), qel::PR_DEFAULT);
      msg.reply(answer, 0.3);
    } else if (msg.ID() == 1) {
      qel::Data_Msg answer(msg.data(), msg.length(), qel::PR_DEFAULT);
      msg.reply(answer, 0.3);
    }
    inbox.callback(msg);
  }
  void attach(qel::Processor &p) {
    p.insert_cb(0, qel::Call_Mem_Fun_ID<Echo_Server, Echo_Server, void>(this, &Echo_Server::callback));
  }
  void detach(qel::Processor &p) {
    p.remove_cb(0, qel::Call_Mem_Fun_ID<Echo_Server, Echo_Server, void>(this, &Echo_Server::callback));
  }
  Inbox inbox;
};

// A well-behaved client of an Echo_Server on `port`: a connector whose
// receiver hands the answers to `inbox`.
struct Echo_Client {
  explicit Echo_Client(int port) : con(port, "localhost", true, 0.2, false) {
    inbox.attach(con);
    con.start_recver(0.5);
  }
  ~Echo_Client() {
    con.stop();
    inbox.detach(con);
  }
  Echo_Client(const Echo_Client &) = delete;
  Echo_Client &operator=(const Echo_Client &) = delete;

  // Whether the connection opened (its START notification came).
  bool opened(double timeout_s) { return inbox.wait_count(10, 1, timeout_s); }
  // Sends `text` and waits for the answer to this very request.
  bool served(const std::string &text) {
    qel::Text_Msg req(text, qel::PR_DEFAULT);
    if (con.send_now(req, 5.0) != 1) return false;
    ++answers;
    return inbox.wait_count(2, answers, 5.0) && inbox.of(2).back().reply_no() == req.no();
  }

  Inbox inbox;
  qel::SOCK_Connector con;
  int answers = 0;
};

// ---- Plain sockets ----------------------------------------------------------

inline sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
inline int connect_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1 with a port the system chose.
inline int listen_raw(int *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection within `timeout_s`; -1 when none came.
inline int accept_raw(int listener, double timeout_s) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

inline bool send_all(int fd, const void *buf, size_t len) {
  const char *p = static_cast<const char *>(buf);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `len` bytes within `timeout_s`.
inline bool recv_exact(int fd, void *buf, size_t len, double timeout_s) {
  char *p = static_cast<char *>(buf);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (len > 0) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, left) != 1) return false;
    ssize_t n = ::recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// True when the peer has closed `fd` (end of stream) within `timeout_s`;
// any data that arrives first is read and dropped.
inline bool wait_closed(int fd, double timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, left) != 1) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// The wire bytes of a message: header and body.
inline std::string wire_bytes(const qel::IPC_Message &msg) {
  const char *p = static_cast<const char *>(msg.message());
  return std::string(p, 32 + msg.length());
}

// A 32-byte header with the given words.
inline std::string header(uint32_t magic, uint32_t pr, int32_t id, uint32_t size, uint32_t len, uint32_t no = 1,
                          uint32_t reply_no = 0) {
  std::string h(32, '\0');
  qel::wire::put_u32(&h[0], magic);
  qel::wire::put_u32(&h[4], pr);
  qel::wire::put_u32(&h[8], static_cast<uint32_t>(id));
  qel::wire::put_u32(&h[12], size);
  qel::wire::put_u32(&h[16], len);
  qel::wire::put_u32(&h[20], no);
  qel::wire::put_u32(&h[24], reply_no);
  qel::wire::put_u32(&h[28], qel::wire::MESSAGE_MAGIC);
  return h;
}

// A handshake body with the given identity strings.
inline std::string handshake_bytes(int32_t pid, const std::string &version, const std::string &name,
                                   const std::string &prog_version, const std::string &exe) {
  std::string body(20, '\0');
  qel::wire::put_u32(&body[0], static_cast<uint32_t>(pid));
  qel::wire::put_u32(&body[4], static_cast<uint32_t>(version.size()));
  qel::wire::put_u32(&body[8], static_cast<uint32_t>(name.size()));
  qel::wire::put_u32(&body[12], static_cast<uint32_t>(prog_version.size()));
  qel::wire::put_u32(&body[16], static_cast<uint32_t>(exe.size()));
  for (const std::string *s : {&version, &name, &prog_version, &exe}) {
    body += *s;
    body += '\0';
  }
  return header(qel::wire::MESSAGE_MAGIC, 3, 30, 32, static_cast<uint32_t>(body.size())) + body;
}

// A peer speaking the protocol by hand over a plain socket: it connects,
// reads the server's handshake and answers with its own.
class Raw_Peer {
 public:
  Raw_Peer() = default;
  Raw_Peer(const Raw_Peer &) = delete;
  Raw_Peer &operator=(const Raw_Peer &) = delete;
  ~Raw_Peer() { close(); }

  bool connect(int port) {
    fd = connect_raw(port);
    return fd >= 0;
  }
  // Reads one framed message; false on a time-out, close or bad header.
  bool read_message(int32_t *id, std::string *body, double timeout_s) {
    unsigned char h[32];
    if (!recv_exact(fd, h, 32, timeout_s)) return false;
    if (qel::wire::get_u32(h) != qel::wire::MESSAGE_MAGIC) return false;
    *id = static_cast<int32_t>(qel::wire::get_u32(h + 8));
    uint32_t len = qel::wire::get_u32(h + 16);
    body->assign(len, '\0');
    return len == 0 || recv_exact(fd, &(*body)[0], len, timeout_s);
  }
  // Completes the handshake with the given program name.
  bool handshake(const std::string &name = "raw_peer", double timeout_s = 5.0) {
    int32_t id = 0;
    std::string body;
    if (!read_message(&id, &body, timeout_s) || id != 30) return false;
    std::string mine = handshake_bytes(4242, "v02-25-01", name, "V0", "raw_exe");
    return send_all(fd, mine.data(), mine.size());
  }
  bool send(const std::string &bytes) { return send_all(fd, bytes.data(), bytes.size()); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fd = -1;
};

}  // namespace tcp_test

#endif  // TESTS_QEL_TCP_TEST_UTIL_H_

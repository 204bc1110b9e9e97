// A text server for the client tests, built on the library's server
// endpoint: it listens on one loopback-reachable port and answers each text
// request as the request asks, so that a test can make the server send
// exactly what it needs:
//   "silent:..."          no answer
//   "repeat:<n>:<text>"   <text> repeated <n> times
//   "hex:<hex digits>"    the bytes the digits spell (any bytes but NUL)
//   "twice:<text>"        two answers, "<text>-1" then "<text>-2"
//   "data:<n>"            a data message (id 1) of <n> bytes
//   "late:<ms>:<text>"    <text>, sent <ms> milliseconds later from a thread
//                         of the server's own
//   "unsolicited:<text>"  <text> as a message of its own (reply number 0),
//                         not as a reply
//   anything else         "echo:" followed by the request
// Every answer but the unsolicited one is a reply to its request; all go
// back on the connection the request came from.
//
// Ownership: owns its endpoint and the threads of its late answers; stop()
// (also run by the destructor) joins them. Thread-safety: start, stop and
// the destructor belong to one thread; callback runs in the server's
// processor thread; requests() may be read from any thread.
#ifndef TESTS_PY_QEL_TEXT_TEST_SERVER_H_
#define TESTS_PY_QEL_TEXT_TEST_SERVER_H_

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"

namespace test_server {

class Text_Test_Server {
 public:
  explicit Text_Test_Server(int port);
  ~Text_Test_Server();
  Text_Test_Server(const Text_Test_Server &) = delete;
  Text_Test_Server &operator=(const Text_Test_Server &) = delete;

  // Opens the listening socket and starts the server's threads.
  bool start();
  // Stops accepting, stops every connection and joins the late answers.
  void stop();
  // The text requests seen so far.
  int requests() const { return requests_.load(); }

  void callback(const qel::IPC_Message &msg);

 private:
  void answer(const qel::IPC_Message &request, const std::string &text);

  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::mutex late_lock_;
  std::vector<std::thread> late_;  // guarded by late_lock_
  // Last, so that it goes first: its processor thread, which runs callback,
  // is joined before the members that callback uses are destroyed.
  qel::SOCK_Acceptor acceptor_;
};

}  // namespace test_server

#endif  // TESTS_PY_QEL_TEXT_TEST_SERVER_H_

// Tests of what happens to the Connection_Table at process exit, when ACE's
// object manager deletes it: each test runs a fresh child process (so ids
// start at 1) that ends with exit(0) and writes every trace line to stderr,
// which the test then reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ace/Init_ACE.h>
#include <ace/OS_NS_unistd.h>

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/processor.h"
#include "qel/src/trace.h"
#include "tests/qel/test_transport.h"
#include "tests/support/test_util.h"

namespace {

using test_transport::Test_Connection;

// "ID=<id>  ptr=<address cut to 32 bits, in hex>": how the table names a
// connection.
std::string id_ptr(unsigned id, const void *p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "ID=%u  ptr=%x", id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Every trace line goes to stderr; the hook sees each line first.
void (*line_hook)(const std::string &) = nullptr;

void to_stderr(const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const std::string line = test_transport::format_ace(format, copy);
  va_end(copy);
  if (line_hook != nullptr) line_hook(line);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void trace_to_stderr(int level) {
  qel::set_info_callback(to_stderr);
  qel::set_level0_callback(to_stderr);
  qel::set_level1_callback(to_stderr);
  qel::set_level2_callback(to_stderr);
  qel::set_level3_callback(to_stderr);
  qel::trace_level = level;
}

// Positions of `needles` in `out`, in order; false when one is missing or
// comes before the previous one.
bool in_order(const std::string &out, const std::vector<std::string> &needles) {
  size_t pos = 0;
  for (const std::string &n : needles) {
    const size_t at = out.find(n, pos);
    if (at == std::string::npos) {
      std::fprintf(stderr, "missing or out of order: %s\n", n.c_str());
      return false;
    }
    pos = at + n.size();
  }
  return true;
}

// The child: connections 1, 2 and 4 (3 was destroyed) are still registered
// at exit, 1 with a broken peer.
void three_connections_at_exit() {
  qel::Processor *p = new qel::Processor;  // outlives the table
  trace_to_stderr(1);
  Test_Connection *c1 = new Test_Connection(*p);
  Test_Connection *c2 = new Test_Connection(*p);
  Test_Connection *c3 = new Test_Connection(*p);
  c3->destroy();
  Test_Connection *c4 = new Test_Connection(*p);
  Test_Connection *c5 = new Test_Connection(*p);
  test_transport::link(*c1, *c5);
  c5->destroy();
  std::fprintf(stderr, "ids %u %u %u\n", c1->get_handle().id, c2->get_handle().id, c4->get_handle().id);
  std::fprintf(stderr, "names %s|%s|%s\n", id_ptr(1, c1).c_str(), id_ptr(2, c2).c_str(), id_ptr(4, c4).c_str());
  std::exit(0);
}

bool three_connections_output(const std::string &out) {
  const size_t names = out.find("names ");
  if (out.find("ids 1 2 4\n") == std::string::npos || names == std::string::npos) return false;
  const std::string line = out.substr(names + 6, out.find('\n', names) - names - 6);
  const std::string n1 = line.substr(0, line.find('|'));
  const std::string rest = line.substr(n1.size() + 1);
  const std::string n2 = rest.substr(0, rest.find('|'));
  const std::string n4 = rest.substr(n2.size() + 1);
  return in_order(out, {"Connection added to the MAP - " + n1, "Connection deleted from the MAP - ID=3  ptr=",
                        "names ", "Delete Connection Table",
                        "Connection is still in the MAP - " + n1 + " - stop it",
                        "Connection is still in the MAP - " + n2 + " - stop it",
                        "Connection is still in the MAP - " + n4 + " - stop it",
                        "Connection is still in the MAP - " + n1 + " - delete it",
                        "Connection deleted from the MAP - " + n1,
                        "Connection is still in the MAP - " + n2 + " - delete it",
                        "stopped  connection 2 with test-peer:4242",
                        "Connection deleted from the MAP - " + n2,
                        "Connection is still in the MAP - " + n4 + " - delete it",
                        "Connection deleted from the MAP - " + n4}) &&
         out.find("Connection is still in the MAP - ID=3") == std::string::npos;
}

TEST(ConnectionTableExit, FreshIdsFromOneAndExitStopsThenDeletesLowestIdFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(three_connections_at_exit(), testing::ExitedWithCode(0), testing::Truly(three_connections_output));
}

// The child: a receiver reads a bad header just while the table's
// destruction is about to stop its connection. The header's error text asks
// the table for the connection's record, so the receiver waits for the
// table lock while holding the connection's receive lock, which the stop
// needs.
int peer_fd = -1;

void bad_header_on_delete(const std::string &line) {
  if (peer_fd < 0 || line.find(" - delete it") == std::string::npos) return;
  const std::string bad = test_transport::header_bytes(0xBADBAD00u, 0, 2, 32, 0);
  test_transport::write_all(peer_fd, bad.data(), bad.size());
  peer_fd = -1;
  // Time for the receiver to read it and reach the table.
  ACE_OS::sleep(ACE_Time_Value(0, 300000));
}

// The connection's receiver thread is still running when exit() hands the
// table to ACE's object manager, which stops and destroys it.
void receiver_reports_bad_header_during_exit() {
  ::alarm(20);  // a deadlock ends the child instead of hanging the test
  qel::Processor *p = new qel::Processor;
  trace_to_stderr(1);
  Test_Connection *c = new Test_Connection(*p);
  int fds[2];
  if (!test_transport::socket_pair(fds)) std::exit(3);
  std::thread peer([&] { test_transport::peer_handshake(fds[1], 5.0); });
  const bool open = c->adopt(fds[0]);
  peer.join();
  if (!open) std::exit(4);
  c->start_recver(5.0);
  if (!test_util::wait_until([&] { return c->receiving(); }, 5.0)) std::exit(5);
  peer_fd = fds[1];
  line_hook = bad_header_on_delete;
  std::exit(0);
}

bool bad_header_output(const std::string &out) {
  return in_order(out, {"Delete Connection Table", " - delete it", "ERROR: magic number BAD (0xbadbad00)!",
                        "stopped  connection 1 with test-peer:4242", "Connection deleted from the MAP - ID=1"});
}

TEST(ConnectionTableExit, ReceiverReportingABadHeaderDoesNotDeadlockTheTablesDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(receiver_reports_bad_header_during_exit(), testing::ExitedWithCode(0),
              testing::Truly(bad_header_output));
}

}  // namespace

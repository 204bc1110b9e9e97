// text_server: a small text server built on QelServer. It listens on port
// 52160, or on the port given as its only argument, and answers every text
// request with "echo: " followed by the request upper-cased ("hello" gets
// "echo: HELLO"); answers are cut at 500 characters like every answer of the
// server. It runs until SIGINT or SIGTERM, then shuts the server down.
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "py_qel/output.h"
#include "py_qel/qel_server.h"
#include "tasklane/src/platform.h"

namespace {

constexpr int kDefaultPort = 52160;

// Set by the signal handler, polled by the main loop.
volatile sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

// The request handler: "echo: " and the request upper-cased.
int echo_upper(const char *request, char *reply, int *reply_flag) {
  std::string answer = "echo: ";
  for (const char *p = request; *p != '\0'; ++p) {
    answer += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  std::snprintf(reply, py_qel::kReplyBufferSize, "%s", answer.c_str());
  *reply_flag = 1;
  return 0;
}

bool parse_port(const char *text, int &port) {
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int port = kDefaultPort;
  if (argc > 2 || (argc == 2 && !parse_port(argv[1], port))) {
    std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
    return 2;
  }

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  {
    py_qel::QelServer server(port, echo_upper);
    if (!server.start()) {
      py_qel::print_error(("text_server: cannot listen on port " + std::to_string(port)).c_str());
      return 1;
    }
    py_qel::print_message(("text_server listening on port " + std::to_string(port)).c_str());
    while (stop_requested == 0) platform::sleep_msec(100);
    // The destructor stops the acceptor and every connection.
  }
  return 0;
}

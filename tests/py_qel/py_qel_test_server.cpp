// The text test server as a program, for the Python tests:
//   py_qel_test_server <port>
// Listens on <port>, prints "READY <port>" once it accepts clients (or
// "FAILED <port>" and exits 1), and runs until its standard input ends.
#include <cstdio>
#include <cstdlib>

#include "tests/py_qel/text_test_server.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  test_server::Text_Test_Server server(port);
  if (!server.start()) {
    std::printf("FAILED %d\n", port);
    std::fflush(stdout);
    return 1;
  }
  std::printf("READY %d\n", port);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  server.stop();
  return 0;
}

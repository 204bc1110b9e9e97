// A program that returns from main with clients it never destroyed: the
// default client, never used, and a client connected to the test server on
// <port>, which has just received a reply. Used by the client tests to check
// that such an exit ends cleanly.
//   client_exit_program <port>
// Exit code 0 after "GOT <reply>", 3 when no reply came.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "py_qel/qel_client.h"
#include "tasklane/src/platform.h"

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  const int port = std::atoi(argv[1]);
  py_qel::open_default_client(port);
  auto *client = new py_qel::QelClient(port, "127.0.0.1");
  if (client->send("hello") != 0) return 3;
  std::string reply;
  for (int i = 0; i < 100 && client->get_reply(reply) != 0; ++i) platform::sleep_msec(100);
  if (reply.empty()) return 3;
  std::printf("GOT %s\n", reply.c_str());
  return 0;
}

/*
 * Turns each incoming text request into the reply its prefix asks for. The acceptor passes
 * messages to callback, which answers most of them directly and hands late ones to threads kept in
 * late_. The stopping_ flag and late_lock_ tie those threads to stop(), which joins them before it
 * stops the acceptor.
 */
#include "tests/py_qel/text_test_server.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "qel/src/processor.h"

namespace test_server {

namespace {

typedef qel::Call_Mem_Fun_ID<Text_Test_Server, Text_Test_Server, void> Server_Callback;

// Writes *rest only on a match; "hex:4142" with prefix "hex:" leaves "4142".
bool starts_with(const std::string &text, const char *prefix, std::string *rest) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  *rest = text.substr(p.size());
  return true;
}

std::string from_hex(const std::string &digits) {
  std::string bytes;
  // Reads pairs and drops an odd last digit: "414" gives "A". Writing i + 1 < size avoids the wrap
  // that size - 1 would have for an empty string.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const char c = static_cast<char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    if (c != '\0') bytes += c;
  }
  return bytes;
}

}  // namespace

Text_Test_Server::Text_Test_Server(int port) : acceptor_(port, 1) {
  // Short waits everywhere, so that a stop ends quickly.
  acceptor_.set_processor(10, 1.0, -1.0);
  acceptor_.set_recver(1.0);
  acceptor_.set_sender(5, 1.0);
  acceptor_.insert_cb(0, Server_Callback(this, &Text_Test_Server::callback));
}

Text_Test_Server::~Text_Test_Server() {
  stop();
  acceptor_.remove_cb(0, Server_Callback(this, &Text_Test_Server::callback));
}

bool Text_Test_Server::start() { return acceptor_.start(1.0); }

void Text_Test_Server::stop() {
  // Set before the list is taken: a callback that gets the lock afterwards sees the flag and adds
  // no thread, and one that got it earlier has its thread in the list. A second call finds the
  // list empty.
  stopping_.store(true);
  std::vector<std::thread> late;
  {
    std::lock_guard<std::mutex> guard(late_lock_);
    late.swap(late_);
  }
  // Joined without holding the lock, so a callback waiting for it can go on.
  for (std::thread &t : late) t.join();
  acceptor_.stop();
}

void Text_Test_Server::answer(const qel::IPC_Message &request, const std::string &text) {
  request.reply(qel::Text_Msg(text, qel::PR_DEFAULT), 0.3);
}

void Text_Test_Server::callback(const qel::IPC_Message &msg) {
  if (msg.ID() != 2) return;
  // Counted before the prefix is looked at, so silent requests count too.
  requests_.fetch_add(1);
  const std::string text = qel::Text_Msg(msg).text();
  std::string rest;
  if (starts_with(text, "silent:", &rest)) return;
  if (starts_with(text, "repeat:", &rest)) {
    const std::size_t colon = rest.find(':');
    // Reading stops at the colon: "repeat:3:ab" gives n = 3 and "ababab", while "repeat:3" falls
    // back to "xxx".
    const unsigned long n = std::strtoul(rest.c_str(), nullptr, 10);
    const std::string unit = colon == std::string::npos ? std::string("x") : rest.substr(colon + 1);
    std::string reply;
    for (unsigned long i = 0; i < n; ++i) reply += unit;
    answer(msg, reply);
  } else if (starts_with(text, "hex:", &rest)) {
    answer(msg, from_hex(rest));
  } else if (starts_with(text, "twice:", &rest)) {
    answer(msg, rest + "-1");
    answer(msg, rest + "-2");
  } else if (starts_with(text, "data:", &rest)) {
    const std::string bytes(std::strtoul(rest.c_str(), nullptr, 10), 'd');
    msg.reply(qel::Data_Msg(bytes.data(), bytes.size(), qel::PR_DEFAULT), 0.3);
  } else if (starts_with(text, "unsolicited:", &rest)) {
    msg.connection().send(qel::Text_Msg(rest, qel::PR_DEFAULT), 0.3);
  } else if (starts_with(text, "late:", &rest)) {
    const std::size_t colon = rest.find(':');
    const long ms = std::strtol(rest.c_str(), nullptr, 10);
    const std::string reply = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    std::lock_guard<std::mutex> guard(late_lock_);
    if (stopping_.load()) return;
    // The thread outlives this call, so it captures a message object of its own instead of the
    // reference.
    qel::IPC_Message request(msg);
    late_.emplace_back([this, request, ms, reply] {
      // Sleeps in small steps so that a stop never waits for a long delay.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The loop also ends on a stop, in which case no answer is sent.
      if (!stopping_.load()) answer(request, reply);
    });
  } else {
    answer(msg, "echo:" + text);
  }
}

}  // namespace test_server

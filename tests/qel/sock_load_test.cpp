// Load: many clients connect to one server at once, and each asks a series
// of questions; every answer must come back, to the client that asked, with
// the number of its question.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/ipc_message.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/sock_connector.h"
#include "tests/qel/tcp_test_util.h"

namespace {

const int kClients = 200;
const int kRequests = 100;

// The answers of one client, filled by its receiver thread.
class Answers {
 public:
  void callback(const qel::IPC_Message &msg) {
    std::lock_guard<std::mutex> g(mu_);
    if (msg.ID() == 2) {
      texts_.push_back(qel::Text_Msg(msg).text());
      reply_nos_.push_back(msg.reply_no());
    } else if (msg.ID() == 10) {
      started_ = true;
    } else if (msg.ID() == 22 || (msg.ID() == 21 && started_)) {
      // A break of the open connection. (A handshake that fails before the
      // connection opened is retried by the connect loop.)
      ++others_;
    }
    cv_.notify_all();
  }
  // Waits for the answer to message number `no`; its text, or "" on time-out.
  std::string wait(uint32_t no, double timeout_s) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string found;
    cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] {
      for (size_t i = 0; i < reply_nos_.size(); ++i)
        if (reply_nos_[i] == no) {
          found = texts_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_.size();
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  // Breaks and reopenings of the open connection.
  int others() {
    std::lock_guard<std::mutex> g(mu_);
    return others_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  std::vector<uint32_t> reply_nos_;
  bool started_ = false;
  int others_ = 0;
};

TEST(SockLoad, ManyClientsEachGetEveryAnswerOfTheirOwn) {
  const int port = test_util::free_loopback_port();
  tcp_test::Echo_Server echo;
  qel::SOCK_Acceptor server(port, -1);
  echo.attach(server);
  // The text server's queues, with short receive waits for a quick stop.
  server.set_processor(10, 1.0, -1.0);
  server.set_sender(5, 1.0);
  server.set_recver(1.0);
  ASSERT_TRUE(server.start(1.0));

  // The clients' threads build their connectors all at once, so the first
  // of them creates the Connection_Table while others race to use it.
  std::vector<std::unique_ptr<Answers>> answers;
  for (int i = 0; i < kClients; ++i) answers.emplace_back(new Answers);
  std::atomic<int> sent_ok(0), answered_ok(0), wrong(0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Answers &mine = *answers[i];
      qel::Call_Mem_Fun_ID<Answers, Answers, void> cb(&mine, &Answers::callback);
      {
        qel::SOCK_Connector client(port, "localhost", true, 0.5, false);
        client.insert_cb(0, cb);
        client.start_recver(0.5);
        for (int k = 0; k < kRequests; ++k) {
          std::string text = "c" + std::to_string(i) + "-" + std::to_string(k);
          qel::Text_Msg req(text, qel::PR_DEFAULT);
          // With 200 clients at once the listen backlog of 5 overflows, and
          // a client whose handshake timed out reconnects; a send that ran
          // out of its deadline meanwhile sent nothing and is sent again.
          int r = 0;
          for (int attempt = 0; attempt < 3 && r != 1; ++attempt) r = client.send_now(req, 30.0);
          if (r != 1) continue;
          ++sent_ok;
          std::string got = mine.wait(req.no(), 30.0);
          if (got == "echo:" + text) {
            ++answered_ok;
          } else {
            ++wrong;
          }
        }
        client.stop();
        client.remove_cb(0, cb);
      }
    });
  }
  for (std::thread &t : threads) t.join();

  EXPECT_EQ(sent_ok.load(), kClients * kRequests);
  EXPECT_EQ(answered_ok.load(), kClients * kRequests);
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answers[i]->count(), static_cast<size_t>(kRequests)) << "client " << i;
    const std::string prefix = "echo:c" + std::to_string(i) + "-";
    for (const std::string &t : answers[i]->texts()) EXPECT_EQ(t.compare(0, prefix.size(), prefix), 0) << t;
    // No break and no reconnection under load.
    EXPECT_EQ(answers[i]->others(), 0) << "client " << i;
  }
  EXPECT_EQ(echo.inbox.count(2), kClients * kRequests);
  server.stop();
  echo.detach(server);
}

}  // namespace

#include "py_qel/qel_server.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "ace/Guard_T.h"
#include "ace/OS_NS_unistd.h"
#include "py_qel/output.h"
#include "py_qel/string_utils.h"
#include "qel/src/globals.h"
#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "qel/src/sock_acceptor.h"
#include "qel/src/trace.h"
#include "tasklane/src/platform.h"

namespace py_qel {

namespace {

typedef qel::Call_Mem_Fun_ID<QelServer, QelServer, void> Server_Binding;

// Connection_Info::state of an open connection.
constexpr int32_t kStateOpen = 1;

// How long a send waits, and how long an answer may take to be written to a
// requester without a send queue (one with a queue takes it at once or, when
// the queue is full, drops it).
constexpr double kSendTimeout = 5.0;
constexpr double kReplyTimeout = 0.3;

std::string decimal(unsigned long value) { return number_to_string(value, 1, 10, ' ', -1); }

// True when `a` has reached `b` on the wrapping 32-bit message counter.
bool reached(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Set when the process starts to exit. ACE's exit-time teardown stops the
// connections of servers that still live after the program's statics (the
// output's mutexes among them) are gone; their notifications must then run
// nothing of this layer. Never destroyed.
std::atomic<bool> &process_exiting() {
  static std::atomic<bool> *flag = new std::atomic<bool>(false);
  return *flag;
}

void mark_process_exiting() { process_exiting() = true; }

// Registers mark_process_exiting once, with the first server: it then runs
// before every static that existed at that time is destroyed.
void watch_process_exit() {
  static const bool registered = std::atexit(mark_process_exiting) == 0;
  (void)registered;
}

}  // namespace

QelServer::QelServer(int port, text_callback cb)
    : given_port_(port), port_(static_cast<uint16_t>(port)), text_cb_(cb), message_cb_(nullptr),
      shut_down_(false), owner_pid_(ACE_OS::getpid()), connected_(0) {
  init();
}

QelServer::QelServer(int port, message_callback cb)
    : given_port_(port), port_(static_cast<uint16_t>(port)), text_cb_(nullptr), message_cb_(cb),
      shut_down_(false), owner_pid_(ACE_OS::getpid()), connected_(0) {
  init();
}

void QelServer::init() {
  watch_process_exit();
  qel::set_program_info("mini_sorel", "V2_0_C", "Vantor_Node");
  qel::init_trace(0, &std::cout, true, true);
  acceptor_.reset(new qel::SOCK_Acceptor(port_, 1));
  acceptor_->set_recv_buffer(130000);
  acceptor_->set_processor(10, 60.0, -1.0);
  acceptor_->set_recver(60.0);
  acceptor_->set_sender(5, 30.0);
  acceptor_->insert_cb(0, Server_Binding(this, &QelServer::callback));
}

QelServer::~QelServer() { shutdown(); }

bool QelServer::start() {
  if (given_port_ < 0 || given_port_ > 65535) {
    print_error(("Error: Server port #" + std::to_string(given_port_) + " is outside 0..65535").c_str());
    return false;
  }
  print_message(("Starting Threads for Server on local port #" + decimal(port_)).c_str());
  if (!acceptor_) return false;
  return acceptor_->start(10.0);
}

void QelServer::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (inherited()) {
    // The parent's server: only the child's copies of its descriptors go.
    acceptor_.reset();
    return;
  }
  print_message(("Deleting QEL Server Threads" + std::string(" for port #") + decimal(port_)).c_str());
  // From here on no message reaches this server, so the stop notifications
  // of its connections print nothing and the peer no longer moves.
  acceptor_->remove_cb(0, Server_Binding(this, &QelServer::callback));
  // Stopping a connection drops what its send queue still holds: let the
  // lines forwarded so far (the deleting line above included) go out first.
  wait_for_forwarded(kSendTimeout);
  acceptor_->stop();
  platform::sleep_msec(1000);
  acceptor_.reset();
  ACE_Guard<ACE_Thread_Mutex> guard(lock_);
  peer_ = qel::Connection_Handle();
  connected_ = 0;
  forwarded_.clear();
}

bool QelServer::inherited() const { return ACE_OS::getpid() != owner_pid_; }

bool QelServer::usable_peer(qel::Connection_Handle &peer) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock_);
  if (connected_ != 1) return false;
  peer = peer_;
  return true;
}

void QelServer::lost_peer(const qel::Connection_Handle &peer) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock_);
  // A request may have made another client the peer meanwhile; that one
  // stays usable.
  if (peer_.id == peer.id) connected_ = 0;
}

int QelServer::send(const char *text) {
  if (text == nullptr) return 1;
  return send_message(qel::Text_Msg(text, qel::PR_DEFAULT));
}

int QelServer::send(const void *data, int len) {
  if (len < 0 || (data == nullptr && len > 0)) return 1;
  return send_message(qel::Data_Msg(data, static_cast<size_t>(len), qel::PR_DEFAULT));
}

int QelServer::send_message(const qel::IPC_Message &msg) {
  qel::Connection_Handle peer;
  if (!usable_peer(peer)) return 1;
  if (peer.info().state != kStateOpen) {
    lost_peer(peer);
    return 1;
  }
  // A send that failed or timed out is a failure like any other; the peer
  // stays held and `connected` stays as it is.
  return peer.send_now(msg, kSendTimeout) == 1 ? 0 : 1;
}

int QelServer::forward(const char *text) {
  if (text == nullptr) return 1;
  qel::Text_Msg msg(text, qel::PR_DEFAULT);
  qel::Connection_Handle peer;
  if (!usable_peer(peer)) return 1;
  const qel::Connection_Info info = peer.info();
  if (info.state != kStateOpen) {
    lost_peer(peer);
    return 1;
  }
  // 2: queued for the sender thread; 1: written at once (no sender thread).
  const int r = peer.send(msg, kSendTimeout);
  if (r != 2 && r != 1) return 1;
  bool added = false;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    auto it = forwarded_.find(peer.id);
    if (it == forwarded_.end()) {
      forwarded_[peer.id] = Forwarded{info.sent.msgs, 1};
      added = true;
    } else {
      // Two threads forwarding their first lines at once: the earlier count
      // is the one from before any of them was written.
      if (!reached(info.sent.msgs, it->second.base)) it->second.base = info.sent.msgs;
      ++it->second.count;
    }
  }
  if (added) prune_forwarded();
  return 0;
}

void QelServer::prune_forwarded() {
  std::vector<uint32_t> ids;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    for (const auto &entry : forwarded_) ids.push_back(entry.first);
  }
  for (uint32_t id : ids) {
    const qel::Connection_Info info = qel::Connection_Handle(id).info();
    if (info.valid && info.state == kStateOpen) continue;
    ACE_Guard<ACE_Thread_Mutex> guard(lock_);
    forwarded_.erase(id);
  }
}

void QelServer::wait_for_forwarded(double timeout) {
  const int64_t deadline = platform::monotonic_msec() + static_cast<int64_t>(timeout * 1000.0);
  for (;;) {
    std::vector<std::pair<uint32_t, uint32_t>> targets;  // connection id, count to reach
    {
      ACE_Guard<ACE_Thread_Mutex> guard(lock_);
      for (const auto &entry : forwarded_) {
        targets.emplace_back(entry.first, entry.second.base + entry.second.count);
      }
    }
    bool pending = false;
    for (const auto &target : targets) {
      const qel::Connection_Info info = qel::Connection_Handle(target.first).info();
      // A connection that is gone or not open writes nothing more.
      if (!info.valid || info.state != kStateOpen) continue;
      if (!reached(info.sent.msgs, target.second)) pending = true;
    }
    if (!pending || platform::monotonic_msec() >= deadline) return;
    platform::sleep_msec(2);
  }
}

void QelServer::take_peer(const qel::Connection_Handle &sender) {
  ACE_Guard<ACE_Thread_Mutex> guard(lock_);
  if (peer_.valid() && peer_.id != sender.id) {
    peer_ = qel::Connection_Handle();
    connected_ = 0;
  }
  // Afterwards the peer is always the sender.
  if (connected_ == 0) {
    peer_ = sender;
    connected_ = 1;
  }
}

void QelServer::run_request(const qel::IPC_Message &msg) {
  const std::string request = qel::Text_Msg(msg).text();
  // Cleared before every call: a handler that sets the flag without writing
  // sends an empty answer, never stale or uninitialised bytes.
  char reply[kReplyBufferSize];
  std::memset(reply, 0, sizeof reply);
  int reply_flag = 0;
  const int result = text_cb_(request.c_str(), reply, &reply_flag);
  std::string answer;
  if (result == 1) {
    answer = kErrorReplyText;
  } else if (reply_flag == 1) {
    reply[kMaxReplyLength] = '\0';
    answer = reply;
  } else {
    return;
  }
  // The answer goes back on the request's own connection; the result is not
  // looked at (a full queue or a gone requester drops it).
  msg.reply(qel::Text_Msg(answer, qel::PR_DEFAULT), kReplyTimeout);
}

void QelServer::callback(const qel::IPC_Message &msg) {
  if (process_exiting()) return;
  const std::string on_port = " Qel Server on port #" + decimal(port_);
  const char *event = nullptr;
  switch (msg.ID()) {
    case qel::TEXT_MSG_ID:
      take_peer(msg.connection());
      if (text_cb_ != nullptr) run_request(msg);
      return;
    case qel::CONN_START_MSG_ID:
      event = ": connection  START from process <";
      break;
    case qel::CONN_STOP_MSG_ID:
      event = ": connection   STOP from process <";
      break;
    case qel::CONN_BROKEN_MSG_ID:
      event = ": connection BROKEN from process <";
      break;
    case qel::CONN_RECONNECTED_MSG_ID:
      event = ": connection RECONNECTED from process <";
      break;
    default:
      break;
  }
  if (event != nullptr) {
    // Peer-supplied texts are joined as strings, never used as formats. A
    // connection already destroyed (a failed handshake) is named by the
    // record its notification carries.
    qel::Connection_Info info = msg.connection().info();
    if (!info.valid && msg.record() != nullptr) info = *msg.record();
    print_message((on_port + event + info.remote_host + ":" +
                   decimal(static_cast<uint32_t>(info.pid)) + ">")
                      .c_str());
    if (msg.ID() == qel::CONN_START_MSG_ID) {
      print_message(("_advertized as <" + info.remote_name + "> Version <" +
                     info.remote_prog_version + "> using QEL Version <" + info.remote_version + ">")
                        .c_str());
    }
    return;
  }
  if (message_cb_ != nullptr) {
    take_peer(msg.connection());
    if (message_cb_(msg) != 1) return;
    print_error(("Error in Nested Message Consumer on port #" + decimal(port_)).c_str());
  }
  char summary[128];
  std::snprintf(summary, sizeof summary, "ID=%2d - No=%5u length %3u remote=%5u reply no=%5u",
                static_cast<int>(msg.ID()), static_cast<unsigned>(msg.no()),
                static_cast<unsigned>(msg.length()), static_cast<unsigned>(msg.remote_no()),
                static_cast<unsigned>(msg.reply_no()));
  print_message((on_port + " received: Message " + summary).c_str());
}

}  // namespace py_qel

#include "py_qel/qel_client.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "ace/Guard_T.h"
#include "ace/OS_NS_unistd.h"
#include "py_qel/output.h"
#include "py_qel/string_utils.h"
#include "qel/src/ipc_message.h"
#include "qel/src/processor.h"
#include "qel/src/sock_connector.h"
#include "qel/src/trace.h"
#include "tasklane/src/platform.h"

namespace py_qel {

QelClient *default_client = nullptr;

// Every live client. A program may exit with clients it never destroyed;
// their connections then live on until ACE's object manager stops them,
// after this layer's statics (the output mutexes among them) are gone. The
// exit guard below ends the library's calls into such clients first. The set
// is leaked on purpose so that it outlives every static destructor.
struct Live_Clients {
  ACE_Thread_Mutex lock;
  std::set<QelClient *> clients;  // guarded by lock

  // Built on first use together with its fork handlers, which hold the lock
  // across a fork so that a child's own clients can enter the set.
  static Live_Clients &instance() {
    static Live_Clients *live = [] {
      Live_Clients *made = new Live_Clients;
      platform::at_fork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
      return made;
    }();
    return *live;
  }
  static void lock_for_fork() { instance().lock.acquire(); }
  static void unlock_after_fork() { instance().lock.release(); }

  void add(QelClient *client) {
    ACE_Guard<ACE_Thread_Mutex> guard(lock);
    clients.insert(client);
  }

  void remove(QelClient *client) {
    ACE_Guard<ACE_Thread_Mutex> guard(lock);
    clients.erase(client);
  }

  void detach_all() {
    ACE_Guard<ACE_Thread_Mutex> guard(lock);
    // A forked child leaves its parent's clients alone: their threads run
    // only in the parent.
    for (QelClient *client : clients) {
      if (!client->inherited()) client->detach_at_exit();
    }
  }
};

namespace {

// Built with the first client, so after the statics that the client's lines
// use, and therefore destroyed before them at exit.
struct Exit_Guard {
  ~Exit_Guard() { Live_Clients::instance().detach_all(); }
};

typedef qel::Call_Mem_Fun_ID<QelClient, QelClient, void> Client_Callback;

std::string decimal(unsigned value) { return number_to_string(value, 1, 10, ' ', -1); }

// The trace line of a text that answers another request than the last one.
void report_late_answer(uint32_t reply_no, uint32_t request_no) {
  QEL_TRACE("QelClient::callback(const IPC_Message &msg)");
  QEL_PRINT(1, "Dropped a late answer: reply no=%u, last request no=%u", unsigned(reply_no), unsigned(request_no));
}

// `head` followed by `tail`; the layer's texts are built by appending.
std::string joined(const char *head, const std::string &tail) {
  std::string text(head);
  text += tail;
  return text;
}

}  // namespace

QelClient::QelClient(int port, const char *host)
    : connector(nullptr),
      port(static_cast<uint16_t>(port)),
      host(host == nullptr ? kDefaultClientHost : std::string(host, ::strnlen(host, kMaxHostLength))),
      owner_pid(ACE_OS::getpid()),
      connected(0),
      reply_answers(0),
      last_request_no(0) {
  static Exit_Guard exit_guard;
  connector = new qel::SOCK_Auto_Connector(this->port, this->host, true, 0.5, false);
  try {
    connector->set_send_buffer(130000);
    connector->insert_cb(0, Client_Callback(this, &QelClient::callback));
    Live_Clients::instance().add(this);
  } catch (...) {
    connector->remove_cb(0, Client_Callback(this, &QelClient::callback));
    delete connector;
    throw;
  }
}

QelClient::~QelClient() {
  Live_Clients::instance().remove(this);
  if (!stopped_together) {
    announce_deletion();
    connector->stop();
    platform::sleep_msec(1000);
  }
  delete connector;
}

void QelClient::delete_together(std::vector<QelClient *> &clients) {
  // No callback is left to print a STOP line when the connections stop.
  for (QelClient *client : clients) client->announce_deletion();
  // Marked together first, so that no connection starts a new wait (a
  // connection attempt, a dispatch retry) while the others are stopped.
  for (QelClient *client : clients) client->connector->mark();
  for (QelClient *client : clients) client->connector->stop();
  if (!clients.empty()) platform::sleep_msec(1000);
  for (QelClient *client : clients) {
    client->stopped_together = true;
    delete client;
  }
  clients.clear();
}

void QelClient::announce_deletion() {
  print_message(joined("Deleting QEL Client Threads for port #", decimal(port)).c_str());
  connector->remove_cb(0, Client_Callback(this, &QelClient::callback));
}

int QelClient::start() {
  set_connected(0);
  connector->start_sender(10, 30.0);
  connector->start_recver(30.0);
  print_message(joined("Starting Threads for Client to ", where()).c_str());
  platform::sleep_msec(500);
  return 0;
}

const char *QelClient::send_error_text(int rc) {
  switch (rc) {
    case 0:
      return "Error: Timeout for Send to ";
    case -4:
      return "Error: Connection is STOPPED to ";
    case -2:
      return "Error: Connection is BROKEN to ";
    default:
      return "Error Sending Message to ";
  }
}

int QelClient::send(const char *text) {
  int result = 0;
  if (!is_connected() && start() != 0) {
    result = 1;
  } else {
    qel::Text_Msg msg(text, qel::PR_DEFAULT);
    {
      // From here on only answers to this request (or texts that answer
      // none) become the reply; an answer to an earlier one that was stored
      // since the owner last cleared the reply goes too.
      ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
      last_request_no = msg.no();
      if (reply_answers != 0) reply.clear();
    }
    // A text beyond the message body limit gets no storage; sending the empty
    // message would report a text as sent that never left. Count it as a
    // send that failed with nothing transferred.
    const int rc = msg.data() == nullptr ? -1 : connector->send_now(msg, 5.0);
    if (rc != 1) {
      set_connected(0);
      result = 1;
      print_error(joined(send_error_text(rc), where()).c_str());
    }
  }
  platform::sleep_msec(100);
  return result;
}

void QelClient::clear_reply() {
  ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
  reply.clear();
  reply_answers = 0;
}

int QelClient::get_reply(std::string &out) {
  ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
  if (reply.empty()) return 1;
  out = reply;
  return 0;
}

int QelClient::no_reply() {
  ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
  return reply.empty() ? 1 : 0;
}

void QelClient::callback(const qel::IPC_Message &msg) {
  // Counted first and the exit flag tested second, so that an exit that saw
  // no callback running is sure that none will run (detach_at_exit sets the
  // flag before it reads the count).
  in_callback.fetch_add(1);
  if (!detached.load()) {
    // Runs in a library thread: nothing may escape into it.
    try {
      const char *event = nullptr;
      switch (msg.ID()) {
        case qel::TEXT_MSG_ID: {
          std::string text = qel::Text_Msg(msg).text();
          const uint32_t answers = msg.reply_no();
          bool late = false;
          uint32_t expected = 0;
          {
            ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
            connected = 1;
            if (answers != 0 && answers != last_request_no) {
              late = true;
              expected = last_request_no;
            } else {
              reply.swap(text);
              reply_answers = answers;
            }
          }
          if (late) report_late_answer(answers, expected);
          break;
        }
        case qel::CONN_START_MSG_ID:
          set_connected(1);
          event = " received: connection START message";
          break;
        case qel::CONN_STOP_MSG_ID:
          event = " received: connection STOP message";
          break;
        case qel::CONN_BROKEN_MSG_ID:
          event = " received: connection BROKEN message";
          break;
        case qel::CONN_RECONNECTED_MSG_ID:
          event = " received: connection RECONNECTED message";
          break;
        default: {
          char summary[128];
          std::snprintf(summary, sizeof summary, "ID=%2d - No=%5u length %3zu remote=%5u reply no=%5u",
                        static_cast<int>(msg.ID()), static_cast<unsigned>(msg.no()), msg.length(),
                        static_cast<unsigned>(msg.remote_no()), static_cast<unsigned>(msg.reply_no()));
          std::string line = joined("Qel Client on ", where());
          line += " received: Message ";
          line += summary;
          print_message(line.c_str());
          break;
        }
      }
      if (event != nullptr) {
        std::string line = joined("Qel Client Connection to ", where());
        line += event;
        print_message(line.c_str());
      }
    } catch (...) {
    }
  }
  in_callback.fetch_sub(1);
}

void QelClient::mark() { connector->mark(); }

bool QelClient::inherited() const { return ACE_OS::getpid() != owner_pid; }

bool QelClient::is_connected() {
  ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
  return connected != 0;
}

void QelClient::set_connected(int value) {
  ACE_Guard<ACE_Thread_Mutex> guard(reply_lock);
  connected = value;
}

std::string QelClient::where() const {
  std::string text = host;
  text += " Port #";
  text += decimal(port);
  return text;
}

void QelClient::detach_at_exit() {
  detached.store(true);
  connector->mark();
  connector->remove_cb(0, Client_Callback(this, &QelClient::callback));
  while (in_callback.load() > 0) platform::sleep_msec(1);
}

int open_default_client(int port) {
  if (default_client == nullptr) default_client = new QelClient(port, nullptr);
  return 0;
}

int close_default_client() {
  QelClient *client = default_client;
  default_client = nullptr;
  delete client;
  return 0;
}

}  // namespace py_qel

// IPC_Message is the message type of every interface of the library: a small
// handle onto a shared, reference-counted Message body. Text_Msg (id 2, a
// text and its NUL) and Data_Msg (id 1 or a given id, copied bytes) build and
// read the two kinds of application message.
//
// Ownership: copies share one body; the last handle to go releases it and its
// storage. Thread-safety: handles onto one body may be copied and destroyed
// in several threads at once; one handle object is not shared without a lock.
#ifndef QEL_SRC_IPC_MESSAGE_H_
#define QEL_SRC_IPC_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qel/src/connection_handle.h"
#include "qel/src/message.h"

namespace qel {

// Message priorities; higher values are served first by every queue.
enum PRIORITY : int32_t {
  PR_DEFAULT = 0,  // printed 'D'
  PR_LOW = 1,      // 'L'
  PR_MEDIUM = 2,   // 'M'
  PR_HIGH = 3,     // 'H': the handshake and the notifications
};

// The message ids of the library. 0 and below are invalid; in callback
// registration 0 stands for every message.
enum Message_Id : int32_t {
  DATA_MSG_ID = 1,               // Data_Msg: copied bytes
  TEXT_MSG_ID = 2,               // Text_Msg: a text and its NUL
  CONN_START_MSG_ID = 10,        // connection opened for the first time
  CONN_STOP_MSG_ID = 11,         // connection stopped
  CONN_BROKEN_MSG_ID = 21,       // connection broken, or handshake failed
  CONN_RECONNECTED_MSG_ID = 22,  // connection opened again after a break
  TICK_MSG_ID = 23,              // a processor thread's heartbeat
  CONN_INFO_MSG_ID = 30,         // the handshake
};

class IPC_Message {
 public:
  // An invalid message without storage (id 0): the wake-up and stop element
  // of queues and the target of a receive.
  IPC_Message();
  // A message without storage.
  IPC_Message(int32_t ID, PRIORITY pr);
  // A message with storage for `len` body bytes (none when refused).
  IPC_Message(int32_t ID, size_t len, PRIORITY pr);
  // A message read from a received 32-byte wire header.
  IPC_Message(const void *header, const Connection_Handle &con);
  // Copyable on purpose: copies share the body.
  IPC_Message(const IPC_Message &msg);
  IPC_Message &operator=(const IPC_Message &msg);
  // Takes msg's body and leaves msg with this handle's old one: the same
  // result as a copy once msg goes, without touching either count.
  IPC_Message &operator=(IPC_Message &&msg);
  virtual ~IPC_Message();

  // The INFO line "IPC_Message: ID=...".
  virtual void print() const;

  bool valid() const { return _msg->valid(); }
  bool storage_refused() const { return _msg->storage_refused(); }
  int32_t ID() const { return _msg->ID(); }
  size_t length() const { return _msg->length(); }
  PRIORITY priority() const { return _msg->priority(); }
  uint32_t no() const { return _msg->no(); }
  uint32_t remote_no() const { return _msg->remote_no(); }
  uint32_t reply_no() const { return _msg->reply_no(); }
  // The body bytes; null without storage.
  void *data() const { return _msg->data(); }
  // The wire header followed by the body; null without storage.
  void *message() const { return _msg->message(); }
  // Resizes the body: contents lost, new number (returned; 0 when refused).
  uint32_t length(size_t len) { return _msg->length(len); }
  // Stamps the shared body (not the handle), so a constant handle may do it.
  const Connection_Handle &set_connection(const Connection_Handle &con) const { return _msg->set_connection(con); }
  const Connection_Handle &connection() const { return _msg->connection(); }
  // A notification's copy of its connection's record; null otherwise.
  const Connection_Info *record() const { return _msg->record(); }
  void set_record(const Connection_Info &info) const { _msg->set_record(info); }  // stamps the body
  // Answers this message with `msg` on the connection it came from.
  int reply(const IPC_Message &msg, double timeout) const { return _msg->reply(msg, timeout); }
  uint32_t &user_data() { return _msg->user_data(); }
  void set_delete_callback(Delete_Callback cb) { _msg->set_delete_callback(cb); }
  static size_t header_size() { return Message::header_size(); }

 private:
  friend class Message;  // reply() sets the answer's reply_no

  Message *_msg;  // never null after construction
};

// The queue ordering: a before b when a's priority is less, as signed ints.
struct Priority_Less {
  bool operator()(const IPC_Message &a, const IPC_Message &b) const {
    return static_cast<int32_t>(a.priority()) < static_cast<int32_t>(b.priority());
  }
};

// A text message: id 2, the text's bytes and a terminating NUL.
class Text_Msg : public IPC_Message {
 public:
  Text_Msg(const std::string &text, PRIORITY pr) : IPC_Message(TEXT_MSG_ID, text.size() + 1, pr) {
    char *body = static_cast<char *>(data());
    if (body == nullptr) return;  // storage refused: nothing to copy into
    std::memcpy(body, text.data(), text.size());
    body[text.size()] = '\0';
  }
  // A view sharing `msg`'s body; implicit on purpose. The caller checks that
  // the id is 2 first.
  Text_Msg(const IPC_Message &msg) : IPC_Message(msg) {}  // NOLINT(runtime/explicit)

  // The body up to its first NUL and never beyond its length; empty without
  // storage.
  std::string text() const {
    const char *body = static_cast<const char *>(data());
    if (body == nullptr) return std::string();
    size_t n = length();
    const void *nul = std::memchr(body, '\0', n);
    return std::string(body, nul == nullptr ? n : static_cast<size_t>(static_cast<const char *>(nul) - body));
  }
};

// A byte message: id 1 (or a given id), a copy of the caller's bytes.
class Data_Msg : public IPC_Message {
 public:
  Data_Msg(const void *bytes, size_t len, PRIORITY pr) : Data_Msg(bytes, len, pr, DATA_MSG_ID) {}
  Data_Msg(const void *bytes, size_t len, PRIORITY pr, int32_t ID) : IPC_Message(ID, len, pr) {
    void *body = data();
    if (body != nullptr && len > 0) std::memcpy(body, bytes, len);
  }
  Data_Msg(const Data_Msg &) = default;
  Data_Msg &operator=(const Data_Msg &) = default;
};

}  // namespace qel

#endif  // QEL_SRC_IPC_MESSAGE_H_

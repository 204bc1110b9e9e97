// Message bodies: the reference-counted body that IPC_Message handles share,
// with its header fields and the number of its storage block in the
// process-wide Buffer (the wire header followed by the body, so that a
// message is written to a socket in one piece).
//
// Ownership: a body owns its storage block and is deleted by its last down().
// Thread-safety: up/down serialise on the body's own innermost mutex, which
// also guards the writing of the header bytes; the other fields are written
// before the body is shared, except reply_no (atomic) and the connection,
// which the receiving connection stamps before dispatch.
#ifndef QEL_SRC_MESSAGE_H_
#define QEL_SRC_MESSAGE_H_

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qel/src/connection_handle.h"

namespace qel {

class Buffer;
class IPC_Message;
enum PRIORITY : int32_t;  // defined in ipc_message.h

// Called with the body's user word when the body is destroyed.
typedef void (*Delete_Callback)(uint32_t user_word);

// Base of shared bodies: a count of 1 at construction; the last down()
// deletes the object through its virtual destructor.
class Ref_Counter {
 public:
  Ref_Counter() : _count(1) {}
  virtual ~Ref_Counter() {}
  Ref_Counter(const Ref_Counter &) = delete;
  Ref_Counter &operator=(const Ref_Counter &) = delete;

  void up();
  // Drops the caller's reference; deletes the object when none is left.
  void down();
  // The current count, read without the mutex (for printing).
  int32_t count() const { return _count.load(std::memory_order_relaxed); }

 protected:
  // Plain, innermost; serialises up and down (and a body's header writes).
  ACE_Thread_Mutex _lock;

 private:
  // Changed under _lock, read without it.
  std::atomic<int32_t> _count;
};

class Message : public Ref_Counter {
 public:
  // A body without storage.
  Message(int32_t ID, PRIORITY pr);
  // A body with a storage block for `len` body bytes. When the block is
  // refused (beyond the body limit, or out of memory) the body has no
  // storage: no 0, length 0, data() and message() null, and
  // storage_refused() true.
  Message(int32_t ID, size_t len, PRIORITY pr);
  // A body read from a received 32-byte wire header (see message.cpp); a
  // rejected header gives ID -1, no storage, and still names `con`.
  Message(const void *header, const Connection_Handle &con);
  ~Message() override;

  // The body bytes (the block after its header), or null without storage.
  // The store is asked for the block only when its level-3 line would print.
  void *data() const;
  // Replaces the storage by a new block for `len` body bytes: the contents
  // are lost and the message gets a new number, which is returned (0 when
  // the block is refused).
  uint32_t length(size_t len);
  // Brings the wire header at the block's start up to date and returns the
  // block (header followed by body), or null without storage.
  void *message();
  static size_t header_size() { return 32; }
  // The INFO line "IPC_Message: ID=...".
  void print() const;
  // Sets msg's reply_no to this message's remote_no, then sends it on this
  // message's connection (-5 without one) within `timeout`. In a full send
  // queue it waits for room only while the connection drains (its sender is
  // not waiting for the socket to take data): an answer that finds no room
  // in time, or a connection whose peer does not read, is dropped (result 0)
  // and a level-1 line counts it.
  int reply(const IPC_Message &msg, double timeout) const;

  uint32_t &user_data() { return _user; }
  void set_delete_callback(Delete_Callback cb) { _delete_cb = cb; }

  bool valid() const { return _ID > 0; }
  // True when a block was asked for and refused: such a message has nothing
  // that could be sent and is not the same as a message built without one.
  bool storage_refused() const { return _refused; }
  int32_t ID() const { return _ID; }
  size_t length() const { return _len; }
  PRIORITY priority() const { return _pr; }
  uint32_t no() const { return _no; }
  uint32_t remote_no() const { return _remote_no; }
  uint32_t reply_no() const { return _reply_no.load(std::memory_order_relaxed); }
  const Connection_Handle &connection() const { return _con; }
  const Connection_Handle &set_connection(const Connection_Handle &con) {
    _con.id = con.id;
    return _con;
  }
  // The record of the connection a notification concerns, as it was when the
  // connection dispatched it, so that a callback can name a connection that
  // was destroyed meanwhile; null for every other message.
  const Connection_Info *record() const { return _record.get(); }
  void set_record(const Connection_Info &info) { _record.reset(new Connection_Info(info)); }

 private:
  // Written before the body is shared.
  PRIORITY _pr;
  int32_t _ID;             // 0 or below: invalid; -1 after a rejected header
  uint32_t _len;           // body length, header excluded
  uint32_t _no;            // storage block id = message number; 0 = none
  uint32_t _remote_no;     // the sender's number from a received header
  // Set by reply() on an answer, possibly while other threads read it.
  std::atomic<uint32_t> _reply_no;
  // Stamped by the receiving connection before dispatch.
  Connection_Handle _con;
  std::unique_ptr<const Connection_Info> _record;  // set before dispatch, or never
  // The block of _no, kept from its creation so that data() and message()
  // need not ask the store; null without storage. Written with _no.
  unsigned char *_block;
  uint32_t _user;
  Delete_Callback _delete_cb;
  bool _refused;  // a block was asked for and refused

  // Guarded by Ref_Counter::_lock: the block holds a written header.
  bool _header_written;

  // Creates a block of `size` bytes for this body: sets _no and _block.
  void create_block(size_t size);
  // The block of _no: _block, or at trace level 3 and above the store's
  // answer, which writes the lines that show the block's address.
  unsigned char *block() const;
};

// The process-wide store of message blocks: a Buffer(256, 2), created during
// start-up (or by its first user, whichever comes first) and never destroyed.
Buffer &global_buffer();

// Forwards to global_buffer(): its total(), clear() and clear(max).
size_t buffer_total();
void buffer_clear();
void buffer_clear(size_t max);

}  // namespace qel

#endif  // QEL_SRC_MESSAGE_H_

#include "qel/src/message.h"

#include <ace/Guard_T.h>

#include <cstring>

#include "qel/src/buffer.h"
#include "qel/src/fork_locks.h"
#include "qel/src/ipc_message.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"

namespace qel {

namespace {

typedef ACE_Guard<ACE_Thread_Mutex> Body_Guard;

// Writes a rejected header's INFO text with the receiving connection's
// identity. `format` is one of the literal texts of the header reader, with
// one %u or %x for each of `words`; everything the peer supplied goes in as an
// argument.
template <typename... Words>
void report_bad_header(const char *format, const Connection_Handle &con, Words... words) {
  Connection_Info info = con.info();
  trace_info(format, unsigned(words)..., info.remote_host.c_str(), int(info.remote_port),
             info.remote_name.c_str(), int(info.pid));
}

char priority_letter(PRIORITY pr) {
  switch (pr) {
    case PR_LOW: return 'L';
    case PR_MEDIUM: return 'M';
    case PR_HIGH: return 'H';
    default: return 'D';
  }
}

}  // namespace

// ---- Ref_Counter ----------------------------------------------------------

void Ref_Counter::up() {
  QEL_TRACE("Ref_Counter::up()");
  Body_Guard guard(_lock);
  _count.fetch_add(1, std::memory_order_relaxed);
}

void Ref_Counter::down() {
  bool last;
  {
    Body_Guard guard(_lock);
    last = _count.fetch_sub(1, std::memory_order_relaxed) - 1 < 1;
  }
  if (last) delete this;
}

// ---- Message --------------------------------------------------------------

Message::Message(int32_t ID, PRIORITY pr)
    : _pr(pr), _ID(ID), _len(0), _no(0), _remote_no(0), _reply_no(0), _block(nullptr),
      _user(0), _delete_cb(nullptr), _refused(false), _header_written(false) {
  QEL_TRACE("Message(int ID, PRIORITY pr)");
}

Message::Message(int32_t ID, size_t len, PRIORITY pr)
    : _pr(pr), _ID(ID), _len(0), _no(0), _remote_no(0), _reply_no(0), _block(nullptr),
      _user(0), _delete_cb(nullptr), _refused(false), _header_written(false) {
  QEL_TRACE("Message_Handle(int ID,size_t len, PRIORITY pr)");
  size_t size;
  if (wire::block_size(len, &size)) {
    create_block(size);
    if (_no != 0) _len = static_cast<uint32_t>(len);
  }
  _refused = (_no == 0);
}

Message::Message(const void *header, const Connection_Handle &con)
    : _pr(PR_DEFAULT), _ID(-1), _len(0), _no(0), _remote_no(0), _reply_no(0), _con(con),
      _block(nullptr), _user(0), _delete_cb(nullptr), _refused(false), _header_written(false) {
  QEL_TRACE("Message(void *header,const Connection_Handle &con)");
  const unsigned char *h = static_cast<const unsigned char *>(header);
  uint32_t magic = wire::get_u32(h + wire::OFF_MAGIC);
  if (magic != wire::MESSAGE_MAGIC) {
    report_bad_header("ERROR: magic number BAD (0x%08x)!\nOrigin %s:%d ('%s', PID %d)\n", con, magic);
    return;
  }
  uint32_t header_size = wire::get_u32(h + wire::OFF_HEADER_SIZE);
  if (header_size != wire::HEADER_SIZE) {
    report_bad_header("ERROR: magic number OK, size BAD (0x%08x)!\nOrigin %s:%d ('%s', PID %d)\n", con,
                      header_size);
    return;
  }
  uint32_t len = wire::get_u32(h + wire::OFF_LENGTH);
  size_t size;
  // A body beyond the limit, or one that cannot be allocated, leaves the
  // message rejected; the receive path then treats it as an invalid header.
  if (!wire::block_size(len, &size)) {
    report_bad_header("ERROR: magic number OK, length BAD (%u, limit %u)!\nOrigin %s:%d ('%s', PID %d)\n", con, len,
                      uint32_t(wire::MAX_BODY_LENGTH));
    return;
  }
  void *block = nullptr;
  uint32_t no = global_buffer().create(size, &block);
  if (no == 0) return;

  uint32_t pr = wire::get_u32(h + wire::OFF_PRIORITY);
  _pr = static_cast<PRIORITY>(pr > 3 ? 3 : pr);
  _ID = static_cast<int32_t>(wire::get_u32(h + wire::OFF_ID));
  _len = len;
  _remote_no = wire::get_u32(h + wire::OFF_NUMBER);
  _reply_no.store(wire::get_u32(h + wire::OFF_REPLY_NO), std::memory_order_relaxed);
  _no = no;
  _block = static_cast<unsigned char *>(block);
  QEL_PRINT(3, "IPC Message received: pr/ID/len/no_remt/no_repl/no = %u/%d/%u/%u/%u/%u", unsigned(_pr),
            int(_ID), unsigned(_len), unsigned(_remote_no), unsigned(reply_no()), unsigned(_no));
}

Message::~Message() {
  QEL_TRACE("~Message()");
  if (_delete_cb != nullptr) _delete_cb(_user);
  if (_no != 0) {
    global_buffer().remove(_no);
    QEL_PRINT(3, "MSG no= %d DELETED buffer ", int(_no));
  }
}

void Message::create_block(size_t size) {
  void *block = nullptr;
  _no = global_buffer().create(size, &block);
  _block = static_cast<unsigned char *>(block);
}

unsigned char *Message::block() const {
  if (!trace_enabled(3)) return _block;
  return static_cast<unsigned char *>(global_buffer().getPointer(static_cast<int32_t>(_no)));
}

void *Message::data() const {
  QEL_TRACE("Message::data(void) const");
  if (_no == 0) return nullptr;
  unsigned char *b = block();
  return b == nullptr ? nullptr : b + wire::HEADER_SIZE;
}

uint32_t Message::length(size_t len) {
  QEL_TRACE("Message::length(size_t len)");
  if (_no != 0) global_buffer().remove(_no);
  _no = 0;
  _block = nullptr;
  _len = 0;
  {
    Body_Guard guard(_lock);
    _header_written = false;
  }
  size_t size;
  if (wire::block_size(len, &size)) {
    create_block(size);
    if (_no != 0) _len = static_cast<uint32_t>(len);
  }
  _refused = (_no == 0);
  return _no;
}

void *Message::message() {
  QEL_TRACE("Message::message()");
  if (_no == 0) return nullptr;
  unsigned char *block = this->block();
  if (block == nullptr) return nullptr;
  unsigned char header[wire::HEADER_SIZE];
  wire::put_u32(header + wire::OFF_MAGIC, wire::MESSAGE_MAGIC);
  wire::put_u32(header + wire::OFF_PRIORITY, static_cast<uint32_t>(_pr));
  wire::put_u32(header + wire::OFF_ID, static_cast<uint32_t>(_ID));
  wire::put_u32(header + wire::OFF_HEADER_SIZE, static_cast<uint32_t>(wire::HEADER_SIZE));
  wire::put_u32(header + wire::OFF_LENGTH, _len);
  wire::put_u32(header + wire::OFF_NUMBER, _no);
  wire::put_u32(header + wire::OFF_REPLY_NO, reply_no());
  wire::put_u32(header + wire::OFF_END_MAGIC, wire::MESSAGE_MAGIC);
  // Several threads may send one body at once (one may be writing it to a
  // socket right now): the bytes are written under the body's lock, and only
  // when they change, so a thread that already wrote them is never raced.
  Body_Guard guard(_lock);
  if (!_header_written || std::memcmp(block, header, wire::HEADER_SIZE) != 0) {
    std::memcpy(block, header, wire::HEADER_SIZE);
    _header_written = true;
  }
  return block;
}

void Message::print() const {
  trace_info("IPC_Message: ID=%d,\t length=%u \t %c - no=%u \t remote_no=%u \t reply_no=%u  \t ref=%d \n",
             int(_ID), unsigned(_len), priority_letter(_pr), unsigned(_no), unsigned(_remote_no),
             unsigned(reply_no()), int(count()));
}

int Message::reply(const IPC_Message &msg, double timeout) const {
  QEL_TRACE("Message::reply(const IPC_Message &msg,double timeout");
  msg._msg->_reply_no.store(_remote_no, std::memory_order_relaxed);
  // Answers usually come from the one processor thread that serves every
  // connection: an answer waits for room in a full queue only while its
  // connection drains, so a requester that does not read cannot hold up the
  // answers to all the others.
  const int r = _con.send_answer(msg, timeout);
  if (r == 0) {
    static std::atomic<unsigned> dropped(0);
    const unsigned n = ++dropped;
    QEL_PRINT(1, "Reply on connection %u dropped - no room to send it (%u replies dropped)", unsigned(_con.id), n);
  }
  return r;
}

// ---- The process-wide store ------------------------------------------------

Buffer &global_buffer() {
  // Leaked on purpose: usable from any static initialiser and during exit.
  // The fork handlers come with it, so that every process that makes a
  // message has them.
  static Buffer *const buffer = [] {
    Buffer *store = new Buffer(256, 2);
    install_fork_handlers();
    return store;
  }();
  return *buffer;
}

namespace {
// Creates the store during the library's start-up.
[[maybe_unused]] Buffer &startup_buffer = global_buffer();
}  // namespace

size_t buffer_total() { return global_buffer().total(); }

void buffer_clear() { global_buffer().clear(); }

void buffer_clear(size_t max) { global_buffer().clear(max); }

}  // namespace qel

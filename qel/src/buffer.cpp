#include "qel/src/buffer.h"

#include <ace/Guard_T.h>

#include <cstdint>
#include <cstdlib>

#include "qel/src/trace.h"
#include "qel/src/wire.h"

namespace qel {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Buffer_Guard;

Buffer::Buffer(uint32_t block_arg, int32_t no_arg)
    : block(block_arg), No(no_arg), _last_id(0), _wrapped(false), _total(0) {
  QEL_TRACE("Buffer()");
  QEL_PRINT(1, "Buffer block=%u, No=%d was created", unsigned(block), int(No));
}

Buffer::~Buffer() {
  QEL_TRACE("~Buffer()");
  if (total() > 0) QEL_PRINT(0, "There are still some buffers used");
}

size_t Buffer::_getSize(size_t len) const {
  QEL_TRACE("Buffer::_getSize(size_t len)");
  return len;
}

Buffer::Entry_Map::const_iterator Buffer::exists(uint32_t id) const {
  QEL_TRACE("Buffer::exists(unsigned id) const");
  Buffer_Guard guard(_lock);
  Entry_Map::const_iterator it = _map.find(id);
  if (it == _map.end()) {
    QEL_PRINT(0, "Buffer ID=%u does NOT exist", unsigned(id));
  } else if (it->second.id != id) {
    trace_info("ERROR: QEL Buffer ID=%u has ID field %u!", unsigned(id), unsigned(it->second.id));
  } else {
    QEL_PRINT(3, "Buffer ID=%u exists", unsigned(id));
  }
  return it;
}

uint32_t Buffer::create(size_t len) {
  QEL_TRACE("Buffer::create(size_t len)");
  if (len > wire::HEADER_SIZE + wire::MAX_BODY_LENGTH) return 0;
  size_t size = _getSize(len);
  // Allocated outside the lock; a failure is refused like an oversize request.
  void *ptr = std::malloc(size == 0 ? 1 : size);
  if (ptr == nullptr) return 0;

  Buffer_Guard guard(_lock);
  _total += size;
  do {
    ++_last_id;
    if (_last_id == 0) {
      _wrapped = true;
      ++_last_id;
    }
  } while (_wrapped && exists(_last_id) != _map.end());
  uint32_t id = _last_id;
  _map[id] = Buffer_Entry{id, len, size, ptr};
  QEL_PRINT(3, "New Buffer %u\t length %u\t size %u", unsigned(id), unsigned(len), unsigned(size));
  return id;
}

void Buffer::remove(uint32_t id) {
  QEL_TRACE("Buffer::remove(unsigned id)");
  Buffer_Guard guard(_lock);
  Entry_Map::const_iterator it = exists(id);
  if (it == _map.end()) return;
  std::free(it->second.ptr);
  _total -= it->second.size;
  _map.erase(it);
  QEL_PRINT(3, "Buffer ID=%u was removed", unsigned(id));
}

size_t Buffer::length(uint32_t id) const {
  QEL_TRACE("Buffer::length(unsigned id) const");
  Buffer_Guard guard(_lock);
  Entry_Map::const_iterator it = exists(id);
  if (it == _map.end()) return 0;
  QEL_PRINT(3, "Buffer ID=%u length=%u", unsigned(id), unsigned(it->second.length));
  return it->second.length;
}

void *Buffer::getPointer(int32_t id) const {
  QEL_TRACE("Buffer::getPointer(int id) const");
  uint32_t key = static_cast<uint32_t>(id);
  Buffer_Guard guard(_lock);
  Entry_Map::const_iterator it = exists(key);
  if (it == _map.end()) return nullptr;
  // %x prints 32 bits: the address is cut to its low word for the line.
  QEL_PRINT(3, "Buffer ID=%u pointer=%x", unsigned(key),
            unsigned(reinterpret_cast<uintptr_t>(it->second.ptr)));
  return it->second.ptr;
}

size_t Buffer::total() const {
  Buffer_Guard guard(_lock);
  return _total;
}

void Buffer::clear() { QEL_TRACE("Buffer::clear()"); }

void Buffer::clear(size_t max) {
  QEL_TRACE("Buffer::clear(size_t max)");
  (void)max;
}

void Buffer::set_last_id_for_test(uint32_t id) {
  Buffer_Guard guard(_lock);
  _last_id = id;
}

}  // namespace qel

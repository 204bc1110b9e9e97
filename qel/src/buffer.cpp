#include "qel/src/buffer.h"

#include <ace/Guard_T.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "qel/src/trace.h"
#include "qel/src/wire.h"

namespace qel {

typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Buffer_Guard;

Buffer::Buffer(uint32_t block_arg, int32_t no_arg)
    : block(block_arg), No(no_arg), _last_id(0), _wrapped(false), _total(0), _spare_count(0) {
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

Buffer::Entry_Map::const_iterator Buffer::exists(uint32_t id, Lookup *seen) const {
  // Every caller already holds _lock for as long as it uses the position.
  Entry_Map::const_iterator it = _map.find(id);
  seen->id = id;
  seen->stored = 0;
  if (it == _map.end()) {
    seen->outcome = Lookup::MISSING;
  } else {
    seen->stored = it->second.id;
    seen->outcome = it->second.id == id ? Lookup::FOUND : Lookup::WRONG_ID;
  }
  return it;
}

void Buffer::report(const Lookup &seen) const {
  QEL_TRACE("Buffer::exists(unsigned id) const");
  switch (seen.outcome) {
    case Lookup::MISSING:
      QEL_PRINT(0, "Buffer ID=%u does NOT exist", unsigned(seen.id));
      break;
    case Lookup::WRONG_ID:
      trace_info("ERROR: QEL Buffer ID=%u has ID field %u!", unsigned(seen.id), unsigned(seen.stored));
      break;
    case Lookup::FOUND:
      QEL_PRINT(3, "Buffer ID=%u exists", unsigned(seen.id));
      break;
  }
}

uint32_t Buffer::create(size_t len) { return create(len, nullptr); }

uint32_t Buffer::create(size_t len, void **block) {
  QEL_TRACE("Buffer::create(size_t len)");
  if (block != nullptr) *block = nullptr;
  if (len > wire::HEADER_SIZE + wire::MAX_BODY_LENGTH) return 0;
  size_t size = _getSize(len);
  // Allocated outside the lock; a failure is refused like an oversize request.
  void *ptr = std::malloc(size == 0 ? 1 : size);
  if (ptr == nullptr) return 0;

  uint32_t id;
  std::vector<Lookup> seen;  // the ids in use skipped after the counter wrapped
  {
    Buffer_Guard guard(_lock);
    // A map node that remove() kept, or else one made outside the lock, so
    // that the lock is held only for the id search and the link-in (no
    // allocation under it).
    Entry_Map::node_type node;
    if (_spare_count > 0) {
      node = std::move(_spare[--_spare_count]);
    } else {
      guard.release();
      try {
        Entry_Map scratch;
        scratch.emplace(0, Buffer_Entry());
        node = scratch.extract(scratch.begin());
      } catch (const std::bad_alloc &) {
        std::free(ptr);
        return 0;
      }
      guard.acquire();
    }
    node.mapped() = Buffer_Entry{0, len, size, ptr};
    _total += size;
    for (;;) {
      ++_last_id;
      if (_last_id == 0) {
        _wrapped = true;
        ++_last_id;
      }
      // Before the first wrap every new value is free; after it, ids still
      // registered are skipped. Only the ids skipped are reported (at level
      // 3): the free id that ends the search is what the search looks for,
      // not a missing block.
      if (!_wrapped) break;
      Lookup lookup;
      if (exists(_last_id, &lookup) == _map.end()) break;
      seen.push_back(lookup);
    }
    node.key() = _last_id;
    node.mapped().id = _last_id;
    _map.insert(std::move(node));
    id = _last_id;
  }
  for (const Lookup &lookup : seen) report(lookup);
  QEL_PRINT(3, "New Buffer %u\t length %u\t size %u", unsigned(id), unsigned(len), unsigned(size));
  if (block != nullptr) *block = ptr;
  return id;
}

void Buffer::remove(uint32_t id) {
  QEL_TRACE("Buffer::remove(unsigned id)");
  Lookup lookup;
  bool removed = false;
  Entry_Map::node_type node;  // the map node goes after the lock is released
  {
    Buffer_Guard guard(_lock);
    Entry_Map::const_iterator it = exists(id, &lookup);
    if (it != _map.end()) {
      // The block is freed inside the lock, like every other change of the
      // store.
      std::free(it->second.ptr);
      _total -= it->second.size;
      node = _map.extract(it);
      if (_spare_count < SPARE_NODES) _spare[_spare_count++] = std::move(node);
      removed = true;
    }
  }
  report(lookup);
  if (removed) QEL_PRINT(3, "Buffer ID=%u was removed", unsigned(id));
}

size_t Buffer::length(uint32_t id) const {
  QEL_TRACE("Buffer::length(unsigned id) const");
  Lookup lookup;
  size_t length = 0;
  bool found = false;
  {
    Buffer_Guard guard(_lock);
    Entry_Map::const_iterator it = exists(id, &lookup);
    if (it != _map.end()) {
      length = it->second.length;
      found = true;
    }
  }
  report(lookup);
  if (found) QEL_PRINT(3, "Buffer ID=%u length=%u", unsigned(id), unsigned(length));
  return length;
}

void *Buffer::getPointer(int32_t id) const {
  QEL_TRACE("Buffer::getPointer(int id) const");
  const uint32_t key = static_cast<uint32_t>(id);
  Lookup lookup;
  void *ptr = nullptr;
  {
    Buffer_Guard guard(_lock);
    Entry_Map::const_iterator it = exists(key, &lookup);
    if (it != _map.end()) ptr = it->second.ptr;
  }
  report(lookup);
  // %x prints 32 bits: the address is cut to its low word for the line.
  if (ptr != nullptr) QEL_PRINT(3, "Buffer ID=%u pointer=%x", unsigned(key), unsigned(reinterpret_cast<uintptr_t>(ptr)));
  return ptr;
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

void Buffer::fork_prepare() { _lock.acquire(); }

void Buffer::fork_parent() { _lock.release(); }

void Buffer::fork_child() { new (&_lock) ACE_Recursive_Thread_Mutex(); }

}  // namespace qel

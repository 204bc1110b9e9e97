// The store of message storage blocks: every block is registered under a
// 32-bit id, which is the number of the message that owns it. One instance
// serves the whole process (global_buffer(), message.h).
//
// Ownership: the store allocates and frees the blocks; each block belongs to
// the one message body that created it, which removes it when it goes.
// Thread-safety: any thread may call any operation; one recursive, innermost
// mutex guards the id counter, the wrap flag, the map and the total. Blocks
// are allocated outside it and trace lines are written after it is released.
#ifndef QEL_SRC_BUFFER_H_
#define QEL_SRC_BUFFER_H_

#include <ace/Recursive_Thread_Mutex.h>

#include <cstddef>
#include <cstdint>
#include <map>

namespace qel {

// One registered block.
struct Buffer_Entry {
  uint32_t id;    // equal to its map key
  size_t length;  // the requested length
  size_t size;    // the allocated size (equal to the length)
  void *ptr;      // the block
};

class Buffer {
 public:
  // Writes the level-1 creation line; `block` and `No` only appear in it.
  Buffer(uint32_t block, int32_t No);
  // Frees no block; says so at level 0 when blocks are still registered.
  ~Buffer();
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  // Allocates a block of `len` bytes and registers it under a new id, which it
  // returns. Ids count up from 1, never 0; once the counter has wrapped, ids
  // still registered are skipped. A length beyond a header plus the body limit
  // or a failed allocation registers nothing and returns 0.
  uint32_t create(size_t len);
  // The same, and stores the new block's address (null when refused) in
  // `*block`, so that its owner need not look it up again.
  uint32_t create(size_t len, void **block);
  // Frees the block of `id` and forgets it; an unknown id changes nothing.
  void remove(uint32_t id);
  // The requested length of `id`'s block; 0 for an unknown id.
  size_t length(uint32_t id) const;
  // The block of `id`; null for an unknown id.
  void *getPointer(int32_t id) const;
  // The sum of the sizes of the registered blocks.
  size_t total() const;
  // Kept as entry points; they release nothing.
  void clear();
  void clear(size_t max);

  // For the fork handlers only (fork_locks.h): fork_prepare() takes the lock
  // before a fork; fork_parent() gives it back in the parent; fork_child()
  // makes a fresh one in the child, whose thread cannot give back a
  // recursive lock taken before the fork (its thread id is new).
  void fork_prepare();
  void fork_parent();
  void fork_child();

  // For tests only: sets the id counter, so that the wrap rule can be run
  // without 2^32 allocations. Not used by the library.
  void set_last_id_for_test(uint32_t id);

 private:
  typedef std::map<uint32_t, Buffer_Entry> Entry_Map;

  // What one lookup found, kept until the lock is released: the lookup's
  // trace line is written only then, so that no print happens under _lock.
  struct Lookup {
    enum Outcome { MISSING, FOUND, WRONG_ID };
    uint32_t id;      // the id looked up
    Outcome outcome;
    uint32_t stored;  // the id field of the entry found
  };

  // The position of `id` in the map, or its end; records the outcome.
  // Requires: _lock held (by the caller, which is not taken again here) for
  // as long as the position is used.
  Entry_Map::const_iterator exists(uint32_t id, Lookup *seen) const;
  // Opens the lookup's trace scope ("Buffer::exists") and writes its line.
  // Requires: _lock not held.
  void report(const Lookup &seen) const;
  // The block size for a request of `len` bytes: `len` itself.
  size_t _getSize(size_t len) const;

  // Set at construction, never changed; kept for the creation line only.
  const uint32_t block;
  const int32_t No;

  // Guarded by _lock, a recursive mutex.
  mutable ACE_Recursive_Thread_Mutex _lock;
  uint32_t _last_id;  // the last id given; wraps at 32 bits
  bool _wrapped;      // the counter has wrapped at least once
  Entry_Map _map;
  size_t _total;      // the sizes of the live blocks
  // Map nodes of removed blocks, kept for the next creates (at most
  // SPARE_NODES), so that a steady flow of messages allocates and frees no
  // map node.
  static const size_t SPARE_NODES = 64;
  Entry_Map::node_type _spare[SPARE_NODES];
  size_t _spare_count;
};

}  // namespace qel

#endif  // QEL_SRC_BUFFER_H_

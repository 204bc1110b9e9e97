// An object in memory pages of its own, unmapped as soon as it is destroyed,
// so that any later touch of it crashes in every build (a freed heap block
// may stay readable, and a sanitizer does not see the accesses made inside
// uninstrumented libraries such as the pthread calls under ACE).
// Thread-safety: one thread constructs and destroys it.
#ifndef TESTS_SUPPORT_MAPPED_OBJECT_H_
#define TESTS_SUPPORT_MAPPED_OBJECT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>
#include <utility>

namespace test_util {

template <class T>
class Mapped_Object {
 public:
  template <class... Args>
  explicit Mapped_Object(Args &&...args)
      : _size((sizeof(T) / page() + 1) * page()),
        _memory(::mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
        _object(_memory == MAP_FAILED ? nullptr : new (_memory) T(std::forward<Args>(args)...)) {}
  ~Mapped_Object() { destroy(); }
  Mapped_Object(const Mapped_Object &) = delete;
  Mapped_Object &operator=(const Mapped_Object &) = delete;

  // Null when the pages could not be had, or once destroyed.
  T *get() const { return _object; }
  // Destroys the object and unmaps its pages.
  void destroy() {
    if (_object == nullptr) return;
    _object->~T();
    ::munmap(_memory, _size);
    _object = nullptr;
  }

 private:
  static size_t page() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

  const size_t _size;
  void *const _memory;
  T *_object;
};

}  // namespace test_util

#endif  // TESTS_SUPPORT_MAPPED_OBJECT_H_

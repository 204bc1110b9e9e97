// stable_priority_queue: a list of elements kept sorted by priority, the
// highest first and, among equal priorities, the oldest first, so the front
// is taken in constant time. `Compare` orders elements by priority
// (a before b when a's priority is lower).
// Thread-safety: none of its own; its one user guards it with a mutex.
#ifndef TASKLANE_PRIVATE_STABLE_PRIORITY_QUEUE_H_
#define TASKLANE_PRIVATE_STABLE_PRIORITY_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <list>

#include "tasklane/src/check.h"

namespace tasklane {

template <class T, class Compare>
class stable_priority_queue {
 public:
  using container_type = std::list<T>;
  using iterator = typename container_type::iterator;
  using const_iterator = typename container_type::const_iterator;

  // Requires: `list` is empty (the queue is always built empty).
  explicit stable_priority_queue(const Compare &ordering = Compare(),
                                 const container_type &list = container_type())
      : c(list), comp(ordering) {
    TASKLANE_CHECK_TEXT(c.size() == 0, "c.size() == 0");
  }

  // Puts `x` behind every element of the same or higher priority and in
  // front of every element of lower priority.
  void push(const T &x) {
    // The list read from the back is in ascending priority order: find the
    // first element, from the back, whose priority is not below x's, and
    // insert just behind it (at the front when there is none).
    auto pos = std::lower_bound(c.rbegin(), c.rend(), x, comp);
    c.insert(pos.base(), x);
  }

  // Puts `x` in front of the elements of its own priority, behind those of
  // higher priority.
  void push_front(const T &x) {
    auto pos = std::upper_bound(c.rbegin(), c.rend(), x, comp);
    c.insert(pos.base(), x);
  }

  // Requires: not empty.
  const T &top() const { return c.front(); }
  // Requires: not empty.
  void pop() { c.pop_front(); }

  bool empty() const { return c.empty(); }
  size_t size() const { return c.size(); }

  // Front-to-back access, for searches by a predicate.
  iterator begin() { return c.begin(); }
  iterator end() { return c.end(); }
  const_iterator begin() const { return c.begin(); }
  const_iterator end() const { return c.end(); }
  iterator erase(iterator pos) { return c.erase(pos); }

 private:
  container_type c;  // sorted: highest priority first, oldest first within one
  Compare comp;
};

}  // namespace tasklane

#endif  // TASKLANE_PRIVATE_STABLE_PRIORITY_QUEUE_H_

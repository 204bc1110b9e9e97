// Makes thread creation fail for as long as it lives, so tests can reach the
// paths that handle a thread that could not be created: the process's
// default thread stack becomes larger than the address space (glibc).
#ifndef TESTS_SUPPORT_THREAD_CREATION_BLOCKER_H_
#define TESTS_SUPPORT_THREAD_CREATION_BLOCKER_H_

#include <pthread.h>

#include <cstddef>

namespace test_util {

class Thread_Creation_Blocker {
 public:
  Thread_Creation_Blocker() {
    saved_ok_ = pthread_getattr_default_np(&saved_) == 0;
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    blocked_ = saved_ok_ && pthread_attr_setstacksize(&huge, size_t{1} << 50) == 0 &&
               pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~Thread_Creation_Blocker() {
    if (saved_ok_) {
      pthread_setattr_default_np(&saved_);
      pthread_attr_destroy(&saved_);
    }
  }
  Thread_Creation_Blocker(const Thread_Creation_Blocker &) = delete;
  Thread_Creation_Blocker &operator=(const Thread_Creation_Blocker &) = delete;

  // True when a plain pthread_create now fails.
  bool blocks() {
    if (!blocked_) return false;
    pthread_t probe;
    if (pthread_create(&probe, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
      pthread_join(probe, nullptr);
      return false;
    }
    return true;
  }

 private:
  pthread_attr_t saved_;
  bool saved_ok_ = false;
  bool blocked_ = false;
};

}  // namespace test_util

#endif  // TESTS_SUPPORT_THREAD_CREATION_BLOCKER_H_

#include "tasklane/src/Sized_Container.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tasklane/src/time_functions.h"
#include "tests/support/mapped_object.h"
#include "tests/support/test_util.h"

namespace tasklane {
namespace {

const ACE_Time_Value kZero(0, 0);

ACE_Time_Value seconds(double s) {
  ACE_Time_Value tv;
  tv.set(s);
  return tv;
}

// A predicate with a fixed answer that counts how often it was asked.
class Counting_Predicate : public Count_Predicate {
 public:
  explicit Counting_Predicate(bool answer) : answer(answer) {}
  bool operator()() override {
    calls++;
    return answer;
  }
  std::atomic<bool> answer;
  std::atomic<int> calls{0};
};

// True when another thread can take and release the container's mutex
// within two seconds. A thread stuck on a held mutex is left behind.
bool mutex_is_free(Sized_Container &c) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread probe([&c, done] {
    c.add(false, 0, true, kZero);
    *done = true;
  });
  if (test_util::wait_until([&] { return done->load(); }, 2.0)) {
    probe.join();
    return true;
  }
  probe.detach();
  return false;
}

TEST(SizedContainerTest, ConstructorTakesInitialCountThenCapacity) {
  Sized_Container c(2, 5);
  EXPECT_EQ(c.read(), 2);
  EXPECT_EQ(c.add(false, 3, true, kZero), 0);
  EXPECT_EQ(c.read(), 5);
  EXPECT_EQ(c.add(false, 1, true, kZero), -1);
  EXPECT_EQ(c.read(), 5);
  EXPECT_EQ(c.remove(false, true, kZero), 0);
  EXPECT_EQ(c.read(), 4);
}

TEST(SizedContainerTest, UnboundedAddNeverWaits) {
  Sized_Container c(0, 0);
  EXPECT_EQ(c.add(false, 1000000, true, kZero), 0);
  EXPECT_EQ(c.add(false, 1000000, false, kZero), 0);
  EXPECT_EQ(c.read(), 2000000);
}

// Timeouts whose whole-millisecond value is 0 test once and never wait; a
// negative timeout of at least 1 ms has its deadline in the past.
TEST(SizedContainerTest, TimeoutsUnderOneMillisecondOnlyTest) {
  const double cases[] = {0.0, 0.0005, 0.000999, -0.0005, -1.0};
  for (double t : cases) {
    SCOPED_TRACE("timeout " + std::to_string(t));
    Sized_Container c(0, 1);
    Counting_Predicate never(false);
    const double elapsed = test_util::time_of([&] {
      EXPECT_EQ(c.remove(false, true, seconds(t)), -1);
      EXPECT_EQ(c.remove_if(never, false, true, seconds(t)), -1);
      EXPECT_EQ(c.wait_not_empty(false, true, seconds(t)), -1);
      EXPECT_EQ(c.wait_if(never, false, true, seconds(t)), -1);
      EXPECT_EQ(c.add(false, 2, true, seconds(t)), -1);
    });
    EXPECT_LT(elapsed, 0.1);
    // The predicate is only asked while the count is positive.
    EXPECT_EQ(never.calls, 0);
    EXPECT_EQ(c.read(), 0);
  }
}

// A timeout too long for a deadline waits without limit, until another
// thread makes the condition hold; it never lands in the past.
TEST(SizedContainerTest, TimeoutsTooLongForADeadlineWaitWithoutLimit) {
  const ACE_Time_Value cases[] = {ACE_Time_Value::max_time, seconds(1.0e300),
                                  ACE_Time_Value(static_cast<time_t>(kMaxTimeoutSeconds) + 1)};
  for (const ACE_Time_Value &tv : cases) {
    SCOPED_TRACE("timeout " + std::to_string(static_cast<long long>(tv.sec())) + " s");
    Sized_Container c(0, 0);
    Counting_Predicate yes(true);
    std::atomic<int> removed{1};
    std::atomic<int> waited{1};
    std::thread remover([&] { removed = c.remove(false, true, tv); });
    std::thread waiter([&] { waited = c.wait_if(yes, false, true, tv); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(removed, 1);  // both still waiting
    EXPECT_EQ(waited, 1);
    c.add(false, 2, false, kZero);
    remover.join();
    waiter.join();
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(c.read(), 1);
  }
}

TEST(SizedContainerTest, PollWithPositiveCountAsksThePredicateOnce) {
  Sized_Container c(1, 0);
  Counting_Predicate yes(true);
  EXPECT_EQ(c.wait_if(yes, false, true, seconds(0.0005)), 0);
  EXPECT_EQ(yes.calls, 1);
  EXPECT_EQ(c.remove_if(yes, false, true, seconds(0.0005)), 0);
  EXPECT_EQ(yes.calls, 2);
  EXPECT_EQ(c.read(), 0);
}

TEST(SizedContainerTest, TimedRemoveSucceedsWhenAnotherThreadAdds) {
  Sized_Container c(0, 0);
  std::thread adder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.add(false, 1, false, kZero);
  });
  double elapsed = test_util::time_of([&] { EXPECT_EQ(c.remove(false, true, seconds(1.0)), 0); });
  adder.join();
  EXPECT_GE(elapsed, 0.05);
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(c.read(), 0);
}

TEST(SizedContainerTest, TimedAddSucceedsWhenAnotherThreadRemoves) {
  Sized_Container c(2, 2);
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.remove(false, false, kZero);
  });
  EXPECT_EQ(c.add(false, 1, true, seconds(1.0)), 0);
  remover.join();
  EXPECT_EQ(c.read(), 2);
}

// Wake-ups that leave the condition false wait again until the same
// deadline: the whole wait never exceeds its timeout.
TEST(SizedContainerTest, BroadcastsThatLeaveTheConditionFalseDoNotExtendTheWait) {
  struct Case {
    const char *name;
    int initial;
    std::function<int(Sized_Container &, Count_Predicate &, const ACE_Time_Value &)> op;
  };
  const std::vector<Case> cases = {
      {"remove", 0,
       [](Sized_Container &c, Count_Predicate &, const ACE_Time_Value &tv) {
         return c.remove(false, true, tv);
       }},
      {"wait_not_empty", 0,
       [](Sized_Container &c, Count_Predicate &, const ACE_Time_Value &tv) {
         return c.wait_not_empty(false, true, tv);
       }},
      {"remove_if", 1,
       [](Sized_Container &c, Count_Predicate &p, const ACE_Time_Value &tv) {
         return c.remove_if(p, false, true, tv);
       }},
      {"wait_if", 1,
       [](Sized_Container &c, Count_Predicate &p, const ACE_Time_Value &tv) {
         return c.wait_if(p, false, true, tv);
       }},
  };
  const double timeout = 0.2;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Sized_Container c(k.initial, 0);
    Counting_Predicate never(false);
    std::atomic<bool> done{false};
    std::atomic<int> broadcasts{0};
    // Adding 0 units broadcasts _not_empty and _changed without changing
    // the count.
    std::thread noise([&] {
      while (!done) {
        c.add(false, 0, false, kZero);
        broadcasts++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    int result = 0;
    const double elapsed = test_util::time_of([&] { result = k.op(c, never, seconds(timeout)); });
    done = true;
    noise.join();
    EXPECT_EQ(result, -1);
    EXPECT_GE(elapsed, timeout - 0.01);
    EXPECT_LT(elapsed, timeout + 0.5);
    EXPECT_GT(broadcasts, 10);
    EXPECT_EQ(c.read(), k.initial);
    if (k.initial > 0) {
      EXPECT_GT(never.calls, 1);  // re-evaluated on wake-ups
    }
  }
}

TEST(SizedContainerTest, EveryFailureLeavesTheMutexFreeEvenWithKeepLocked) {
  struct Case {
    const char *name;
    int initial, max;
    std::function<int(Sized_Container &, Count_Predicate &, const ACE_Time_Value &)> op;
  };
  const std::vector<Case> cases = {
      {"remove empty", 0, 0,
       [](Sized_Container &c, Count_Predicate &, const ACE_Time_Value &tv) {
         return c.remove(true, true, tv);
       }},
      {"remove_if false", 1, 0,
       [](Sized_Container &c, Count_Predicate &p, const ACE_Time_Value &tv) {
         return c.remove_if(p, true, true, tv);
       }},
      {"add full", 2, 2,
       [](Sized_Container &c, Count_Predicate &, const ACE_Time_Value &tv) {
         return c.add(true, 1, true, tv);
       }},
      {"wait_empty non-empty", 1, 0,
       [](Sized_Container &c, Count_Predicate &, const ACE_Time_Value &tv) {
         return c.wait_empty(true, true, tv);
       }},
      {"wait_not_empty empty", 0, 0,
       [](Sized_Container &c, Count_Predicate &, const ACE_Time_Value &tv) {
         return c.wait_not_empty(true, true, tv);
       }},
      {"wait_if false", 1, 0,
       [](Sized_Container &c, Count_Predicate &p, const ACE_Time_Value &tv) {
         return c.wait_if(p, true, true, tv);
       }},
  };
  for (const Case &k : cases) {
    for (double timeout : {0.0, 0.02}) {
      SCOPED_TRACE(std::string(k.name) + " timeout " + std::to_string(timeout));
      Sized_Container c(k.initial, k.max);
      Counting_Predicate never(false);
      EXPECT_EQ(k.op(c, never, seconds(timeout)), -1);
      EXPECT_EQ(c.read(), k.initial);
      EXPECT_TRUE(mutex_is_free(c));
    }
  }
}

TEST(SizedContainerTest, SuccessWithKeepLockedHoldsTheMutexUntilUnlock) {
  struct Case {
    const char *name;
    int initial;
    std::function<int(Sized_Container &)> op;
    int count_after;
  };
  const std::vector<Case> cases = {
      {"add 0", 0, [](Sized_Container &c) { return c.add(true, 0, true, kZero); }, 0},
      {"add 1", 0, [](Sized_Container &c) { return c.add(true, 1, false, kZero); }, 1},
      {"remove", 1, [](Sized_Container &c) { return c.remove(true, false, kZero); }, 0},
      {"wait_empty", 0, [](Sized_Container &c) { return c.wait_empty(true, true, kZero); }, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Sized_Container c(k.initial, 0);
    ASSERT_EQ(k.op(c), 0);
    std::atomic<bool> got{false};
    std::thread other([&] {
      c.add(false, 0, false, kZero);
      got = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);  // blocked on the mutex we hold
    EXPECT_EQ(c.read(), k.count_after);
    EXPECT_EQ(c.unlock(), 0);
    other.join();
    EXPECT_TRUE(got);
  }
}

TEST(SizedContainerTest, RemoveToZeroWakesWaitEmpty) {
  Sized_Container c(1, 0);
  std::atomic<int> result{1};
  std::thread waiter([&] { result = c.wait_empty(false, false, kZero); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(c.remove(false, false, kZero), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(SizedContainerTest, AddWakesWaitNotEmpty) {
  Sized_Container c(0, 0);
  std::atomic<int> result{1};
  std::thread waiter([&] { result = c.wait_not_empty(false, true, seconds(5.0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(c.add(false, 1, false, kZero), 0);
  waiter.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.read(), 1);
}

// One add wakes every waiter of a condition, however many wait, also when
// the add keeps the mutex and the waiters can go on only at unlock().
TEST(SizedContainerTest, AnAddWakesOneOrSeveralWaitersAlsoThroughUnlock) {
  struct Case {
    int waiters;
    bool keep_locked;
  };
  const Case cases[] = {{1, false}, {3, false}, {1, true}, {3, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.waiters) + (k.keep_locked ? " waiters, keep_locked" : " waiters"));
    Sized_Container c(0, 0);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < k.waiters; ++i) {
      threads.emplace_back([&] {
        if (c.wait_not_empty(false, true, seconds(10.0)) == 0) ++woken;
      });
    }
    // All of them are waiting once an add would have to wake them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(c.add(k.keep_locked, 1, false, kZero), 0);
    if (k.keep_locked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(woken, 0);  // they need the mutex that the add kept
      EXPECT_EQ(c.unlock(), 0);
    }
    EXPECT_TRUE(test_util::wait_until([&] { return woken == k.waiters; }, 5.0));
    for (std::thread &t : threads) t.join();
  }
}

// remove_if and wait_if waiters wake on every add and take and ask their
// predicate again; they succeed once it turns true.
TEST(SizedContainerTest, PredicateWaitersReevaluateOnAddAndTake) {
  Sized_Container c(0, 0);
  Counting_Predicate pred(false);
  std::atomic<int> removed{1}, waited{1};
  std::thread remover([&] { removed = c.remove_if(pred, false, true, seconds(5.0)); });
  std::thread waiter([&] { waited = c.wait_if(pred, false, false, kZero); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(c.add(false, 2, false, kZero), 0);  // count 2, predicate false
  ASSERT_TRUE(test_util::wait_until([&] { return pred.calls >= 2; }, 5.0));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(waited, 1);
  const int calls_before_take = pred.calls;
  ASSERT_EQ(c.remove(false, false, kZero), 0);  // a take wakes them too
  ASSERT_TRUE(test_util::wait_until([&] { return pred.calls >= calls_before_take + 2; }, 5.0));
  pred.answer = true;
  // Count 2 again: whichever waiter runs first, the other still finds the
  // count positive.
  ASSERT_EQ(c.add(false, 1, false, kZero), 0);
  remover.join();
  waiter.join();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(waited, 0);
  EXPECT_EQ(c.read(), 1);
}

TEST(SizedContainerTest, BlockedAddProceedsWhenRoomComes) {
  Sized_Container c(1, 1);
  std::atomic<int> result{1};
  std::thread adder([&] { result = c.add(false, 1, false, kZero); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(c.remove(false, false, kZero), 0);
  adder.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.read(), 1);
}

// Sleeps in the threads that set `t_pause_after_release`, right after their
// operation released the container's mutex.
thread_local bool t_pause_after_release = false;

void pause_after_release() {
  if (t_pause_after_release) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// A thread whose wait ends with the change it waited for may destroy the
// container at once, even while the thread that made the change has only
// just released the mutex. The waiter's timed wait ends before the changer
// goes on after its release, so it does not depend on being woken.
TEST(SizedContainerTest, AWaiterMayDestroyTheContainerAsSoonAsItsOperationReturned) {
  struct Case {
    const char *name;
    int count, capacity;
    std::function<int(Sized_Container &)> wait;    // the waiter, 100 ms at most
    std::function<int(Sized_Container &)> change;  // what lets it go on
  };
  const Case cases[] = {
      {"RemoveAfterAdd", 0, 0, [](Sized_Container &c) { return c.remove(false, true, seconds(0.1)); },
       [](Sized_Container &c) { return c.add(false, 1, false, kZero); }},
      {"RemoveAfterAddKeptLocked", 0, 0, [](Sized_Container &c) { return c.remove(false, true, seconds(0.1)); },
       [](Sized_Container &c) { return c.add(true, 1, false, kZero) == 0 ? c.unlock() : -1; }},
      {"AddAfterRemove", 1, 1, [](Sized_Container &c) { return c.add(false, 1, true, seconds(0.1)); },
       [](Sized_Container &c) { return c.remove(false, false, kZero); }},
      {"WaitEmptyAfterRemove", 1, 0, [](Sized_Container &c) { return c.wait_empty(false, true, seconds(0.1)); },
       [](Sized_Container &c) { return c.remove(false, false, kZero); }},
  };
  Sized_Container::after_release_hook_for_test = pause_after_release;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    test_util::Mapped_Object<Sized_Container> mapped(k.count, k.capacity);
    ASSERT_NE(mapped.get(), nullptr);
    Sized_Container *c = mapped.get();
    std::atomic<int> changed{1};
    std::thread changer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      t_pause_after_release = true;
      changed = k.change(*c);
    });
    EXPECT_EQ(k.wait(*c), 0);
    mapped.destroy();
    changer.join();
    EXPECT_EQ(changed, 0);
  }
  Sized_Container::after_release_hook_for_test = nullptr;
}

}  // namespace
}  // namespace tasklane

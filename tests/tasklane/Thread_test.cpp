#include "tasklane/src/Thread.h"

#include "tests/support/thread_creation_blocker.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <thread>

#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>

#include "tasklane/src/platform.h"
#include "tests/support/test_util.h"

namespace tasklane {
namespace {

// Loops until a stop is requested, counting its passes and recording what
// the static operations report on its own thread.
class Looping_Thread : public Thread {
 public:
  int run() override {
    runs++;
    self_seen = (Thread::current() == this);
    while (!Thread::stop_requested()) {
      passes++;
      Thread::yield();
    }
    return 7;
  }

  std::atomic<int> runs{0};
  std::atomic<int> passes{0};
  std::atomic<bool> self_seen{false};
};

// Returns at once.
class Short_Thread : public Thread {
 public:
  int run() override {
    runs++;
    return 0;
  }
  std::atomic<int> runs{0};
};

TEST(ThreadTest, StopBeforeTheThreadBeginsSkipsRun) {
  Short_Thread t;
  t.stop();
  EXPECT_GE(t.start(), 0);
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.runs, 0);
  EXPECT_EQ(t.state(), Thread::state_is_finished);
  EXPECT_TRUE(t.is_started());
  EXPECT_FALSE(t.is_running());
}

TEST(ThreadTest, StopRightAfterStartEndsFinishedWhetherOrNotRunRan) {
  for (int i = 0; i < 20; ++i) {
    Looping_Thread t;
    ASSERT_GE(t.start(), 0);
    t.stop();
    EXPECT_EQ(t.wait(), 0);
    EXPECT_LE(t.runs, 1);
    EXPECT_EQ(t.state(), Thread::state_is_finished);
  }
}

TEST(ThreadTest, StopWhileRunningIsSeenByTheLoopAndWaitJoins) {
  Looping_Thread t;
  ASSERT_GE(t.start(), 0);
  t.wait_started();
  ASSERT_TRUE(test_util::wait_until([&] { return t.passes > 10; }, 5.0));
  EXPECT_TRUE(t.is_running());
  t.stop();
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.runs, 1);
  EXPECT_TRUE(t.self_seen);
  EXPECT_EQ(t.state(), Thread::state_is_finished);
}

TEST(ThreadTest, CooperativeCancelAloneIsSeenByStopRequested) {
  // A cancel through ACE's thread manager, without the stop flag, ends the
  // loop as well.
  Looping_Thread t;
  const int group = t.start();
  ASSERT_GE(group, 0);
  t.wait_started();
  ACE_thread_t ids[2];
  ACE_Thread_Manager *manager = ACE_Thread_Manager::instance();
  ASSERT_EQ(manager->thread_grp_list(group, ids, 2), 1);
  ASSERT_EQ(manager->cancel(ids[0]), 0);
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.state(), Thread::state_is_finished);
}

TEST(ThreadTest, EachThreadIsInAGroupOfItsOwn) {
  Looping_Thread a, b;
  const int group_a = a.start();
  const int group_b = b.start();
  ASSERT_GE(group_a, 0);
  ASSERT_GE(group_b, 0);
  EXPECT_NE(group_a, group_b);
  a.stop();
  EXPECT_EQ(a.wait(), 0);
  // b keeps running: joining a's group did not touch it.
  b.wait_started();
  EXPECT_TRUE(b.is_running());
  b.stop();
  EXPECT_EQ(b.wait(), 0);
}

TEST(ThreadTest, ForeignThreadHasNoThreadObject) {
  bool current_null = false;
  bool stop_requested = true;
  long active = -1;
  std::thread foreign([&] {
    Thread::pause_timer();
    Thread::resume_timer();
    current_null = (Thread::current() == nullptr);
    stop_requested = Thread::stop_requested();
    active = Thread::active_time();
  });
  foreign.join();
  EXPECT_TRUE(current_null);
  EXPECT_FALSE(stop_requested);
  EXPECT_EQ(active, 0);
  // The test's own thread was not started through Thread either.
  EXPECT_EQ(Thread::current(), nullptr);
  EXPECT_FALSE(Thread::stop_requested());
}

TEST(ThreadTest, WaitOnANeverStartedThreadReturnsAtOnce) {
  Short_Thread t;
  EXPECT_EQ(t.wait(), 0);
  t.wait_started();
  EXPECT_FALSE(t.is_started());
  EXPECT_EQ(t.state(), Thread::state_is_inited);
  t.stop();  // a stop before start only sets the flag
  EXPECT_EQ(t.wait(), 0);
}

TEST(ThreadTest, WaitStartedReturnsEvenWhenTheThreadAlreadyFinished) {
  Short_Thread t;
  ASSERT_GE(t.start(), 0);
  t.wait_started();
  EXPECT_NE(t.state(), Thread::state_is_starting);
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.runs, 1);
  t.wait_started();  // still returns at once after the join
}

// The stopwatch counts elapsed time, not CPU time: a thread that sleeps
// still accumulates it.
TEST(ThreadTest, ActiveTimeCountsElapsedMilliseconds) {
  class Sleeper : public Thread {
   public:
    int run() override {
      first = Thread::active_time();
      platform::sleep_msec(60);
      second = Thread::active_time();
      Thread::pause_timer();
      Thread::resume_timer();
      platform::sleep_msec(30);
      third = Thread::active_time();
      return 0;
    }
    long first = -1, second = -1, third = -1;
  } t;
  ASSERT_GE(t.start(), 0);
  EXPECT_EQ(t.wait(), 0);
  EXPECT_GE(t.first, 0);
  EXPECT_LT(t.first, 1000);
  EXPECT_GE(t.second - t.first, 55);
  // After pause and resume: the paused total plus the new interval.
  EXPECT_GE(t.third, t.second + 25);
}

using test_util::Thread_Creation_Blocker;

TEST(ThreadTest, CreationFailureReturnsMinusOneAndLeavesTheThreadFinished) {
  Short_Thread t;
  {
    Thread_Creation_Blocker blocker;
    if (!blocker.blocks()) GTEST_SKIP() << "thread creation can't be made to fail here";
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.start(), -1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Thread::start: cannot create thread"), std::string::npos) << report;
  }
  EXPECT_EQ(t.state(), Thread::state_is_finished);
  EXPECT_FALSE(t.is_running());
  t.wait_started();
  EXPECT_EQ(t.wait(), 0);
  EXPECT_EQ(t.runs, 0);
}

TEST(ThreadDeathTest, SecondStartEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Short_Thread t;
  ASSERT_GE(t.start(), 0);
  EXPECT_EQ(t.wait(), 0);
  EXPECT_DEATH(t.start(), "Assertion failed: _state == state_is_inited, file .*Thread\\.cpp, line [0-9]+");
}

}  // namespace
}  // namespace tasklane

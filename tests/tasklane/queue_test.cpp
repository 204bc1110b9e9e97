#include "tasklane/private/queue.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mapped_object.h"
#include "tests/support/test_util.h"

namespace tasklane {
namespace {

// A small element with a priority and an identity, copied by value.
struct Item {
  int prio = -1;
  int id = -1;
  int priority() const { return prio; }
};

// Orders items by priority, compared as signed ints.
struct Item_Less {
  bool operator()(const Item &a, const Item &b) const {
    return static_cast<int>(a.priority()) < static_cast<int>(b.priority());
  }
};

using Item_Queue = Queue<Item, Item_Less>;
using Item_Imp = Queue_Imp<Item, Item_Less>;

const ACE_Time_Value kZero(0, 0);

std::vector<int> drain_ids(Item_Queue &q) {
  std::vector<int> ids;
  Item it;
  while (q.dequeue(it, 0)) ids.push_back(it.id);
  return ids;
}

TEST(QueueTest, HigherPriorityFirstArrivalOrderWithinOne) {
  Item_Queue q(0);
  const int prios[] = {0, 3, 1, 3, 0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.enqueue(Item{prios[i], i}, 0));
  EXPECT_EQ(q.size(), 5);
  // first 3, second 3, 1, first 0, second 0
  EXPECT_EQ(drain_ids(q), (std::vector<int>{1, 3, 2, 0, 4}));
  EXPECT_EQ(q.size(), 0);
}

TEST(QueueTest, FullQueueFailsAtOnceWithZeroTimeout) {
  Item_Queue q(2);
  ASSERT_TRUE(q.enqueue(Item{1, 1}, 0));
  ASSERT_TRUE(q.enqueue(Item{1, 2}, 0));
  for (double t : {0.0, 0.0005}) {
    const double elapsed = test_util::time_of([&] { EXPECT_FALSE(q.enqueue(Item{3, 3}, t)); });
    EXPECT_LT(elapsed, 0.1);
  }
  EXPECT_EQ(q.size(), 2);
  EXPECT_EQ(drain_ids(q), (std::vector<int>{1, 2}));  // the refused one is not queued
}

TEST(QueueTest, FullQueueTimedEnqueueFailsAfterItsTimeout) {
  Item_Queue q(1);
  ASSERT_TRUE(q.enqueue(Item{0, 1}, 0));
  const double elapsed = test_util::time_of([&] { EXPECT_FALSE(q.enqueue(Item{0, 2}, 0.1)); });
  EXPECT_GE(elapsed, 0.09);
  EXPECT_LT(elapsed, 0.6);
  EXPECT_EQ(q.size(), 1);
}

TEST(QueueTest, FullQueueTimedEnqueueSucceedsWhenAnotherThreadDequeues) {
  Item_Queue q(2);
  ASSERT_TRUE(q.enqueue(Item{0, 1}, 0));
  ASSERT_TRUE(q.enqueue(Item{0, 2}, 0));
  Item taken;
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    q.dequeue(taken, 0);
  });
  double elapsed = test_util::time_of([&] { EXPECT_TRUE(q.enqueue(Item{0, 3}, 1.0)); });
  consumer.join();
  EXPECT_LT(elapsed, 1.0);
  EXPECT_EQ(taken.id, 1);
  EXPECT_EQ(drain_ids(q), (std::vector<int>{2, 3}));
}

TEST(QueueTest, UnboundedQueueNeverWaitsNorFails) {
  for (int qsize : {0, -1, -100}) {
    SCOPED_TRACE(qsize);
    Item_Queue q(qsize);  // below 0 behaves like 0
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.enqueue(Item{i % 4, i}, 0));
    EXPECT_EQ(q.size(), 1000);
  }
}

TEST(QueueTest, EmptyQueueDequeueFailsAndLeavesTheArgument) {
  Item_Queue q(3);
  Item it{2, 42};
  EXPECT_FALSE(q.dequeue(it, 0));
  const double elapsed = test_util::time_of([&] { EXPECT_FALSE(q.dequeue(it, 0.05)); });
  EXPECT_GE(elapsed, 0.04);
  EXPECT_LT(elapsed, 0.6);
  EXPECT_EQ(it.prio, 2);
  EXPECT_EQ(it.id, 42);
}

// Timeouts that wait without limit: negative, +inf, too long for any
// deadline, NaN.
const double kUnlimitedTimeouts[] = {-1.0, std::numeric_limits<double>::infinity(), 1.0e19, 1.0e300,
                                     std::numeric_limits<double>::quiet_NaN()};

TEST(QueueTest, DequeueWithATimeoutWithoutLimitBlocksUntilAnElementArrives) {
  for (double timeout : kUnlimitedTimeouts) {
    SCOPED_TRACE(timeout);
    Item_Queue q(0);
    std::atomic<bool> returned{false};
    std::atomic<bool> got{false};
    Item it;
    std::thread consumer([&] {
      got = q.dequeue(it, timeout);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    // An element with no content of its own is an ordinary element: it
    // wakes the consumer.
    ASSERT_TRUE(q.enqueue(Item{}, 0));
    consumer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(it.id, -1);
    EXPECT_EQ(q.size(), 0);
  }
}

TEST(QueueTest, EnqueueWithATimeoutWithoutLimitBlocksUntilRoom) {
  for (double timeout : kUnlimitedTimeouts) {
    SCOPED_TRACE(timeout);
    Item_Queue q(1);
    ASSERT_TRUE(q.enqueue(Item{0, 1}, 0));
    std::atomic<bool> returned{false};
    std::atomic<bool> queued{false};
    std::thread producer([&] {
      queued = q.enqueue(Item{0, 2}, timeout);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);
    Item it;
    ASSERT_TRUE(q.dequeue(it, 0));
    producer.join();
    EXPECT_TRUE(queued);
    EXPECT_EQ(drain_ids(q), (std::vector<int>{2}));
  }
}

TEST(QueueTest, SizeTalliesSuccessfulEnqueuesMinusDequeues) {
  Item_Queue q(3);
  int expected = 0;
  Item it;
  const char ops[] = "eeeeedeedddde";
  for (const char *op = ops; *op; ++op) {
    if (*op == 'e') {
      if (q.enqueue(Item{0, 0}, 0)) ++expected;
    } else if (q.dequeue(it, 0)) {
      --expected;
    }
    EXPECT_EQ(q.size(), expected);
  }
}

// Several producers and one consumer: nothing lost, nothing duplicated, and
// each producer's elements of one priority come out in its order.
TEST(QueueTest, ProducersAndConsumerKeepEveryElementInOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Item_Queue q(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.enqueue(Item{0, p * kPerProducer + i}, -1.0);
    });
  }
  std::vector<int> last(kProducers, -1);
  int received = 0;
  bool in_order = true;
  Item it;
  while (received < kProducers * kPerProducer && q.dequeue(it, 5.0)) {
    const int p = it.id / kPerProducer;
    if (it.id <= last[p]) in_order = false;
    last[p] = it.id;
    ++received;
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(q.size(), 0);
}

// --- The implementation's own operations ---------------------------------

class Id_Is : public Queue_Predicate<Item> {
 public:
  explicit Id_Is(int id) : id_(id) {}
  bool operator()(const Item &e) override { return e.id == id_; }

 private:
  int id_;
};

// Sleeps in the thread that sets `t_pause_after_release`, right after its
// operation released the queue's mutex.
thread_local bool t_pause_after_release = false;

void pause_after_release() {
  if (t_pause_after_release) std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

// A consumer may destroy the queue as soon as its dequeue returned the
// element, while the producer has only just released the queue's mutex.
// The consumer's timed wait ends before the producer goes on, so it takes
// the element whether it was woken or not. The queue's pages are unmapped
// with it, so a late touch crashes.
TEST(QueueImpTest, AConsumerMayDestroyTheQueueAsSoonAsItsDequeueReturned) {
  Sized_Container::after_release_hook_for_test = pause_after_release;
  test_util::Mapped_Object<Item_Imp> mapped(0, Item_Imp::List());
  ASSERT_NE(mapped.get(), nullptr);
  Item_Imp *q = mapped.get();
  std::atomic<bool> queued{false};
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t_pause_after_release = true;
    queued = q->enqueue(Item{1, 7}, false, kZero, false);
  });
  Item got;
  EXPECT_TRUE(q->dequeue(got, true, ACE_Time_Value(0, 100000), nullptr));
  mapped.destroy();
  producer.join();
  Sized_Container::after_release_hook_for_test = nullptr;
  EXPECT_TRUE(queued);
  EXPECT_EQ(got.id, 7);
}

TEST(QueueImpTest, EnqueueAtFrontGoesBeforeItsOwnPriority) {
  Item_Imp imp(0, Item_Imp::List());
  ASSERT_TRUE(imp.enqueue(Item{1, 1}, false, kZero, false));
  ASSERT_TRUE(imp.enqueue(Item{2, 2}, false, kZero, false));
  ASSERT_TRUE(imp.enqueue(Item{1, 3}, false, kZero, true));
  ASSERT_TRUE(imp.enqueue(Item{2, 4}, false, kZero, true));
  std::vector<int> ids;
  Item it;
  while (imp.dequeue(it, true, kZero, nullptr)) ids.push_back(it.id);
  EXPECT_EQ(ids, (std::vector<int>{4, 2, 3, 1}));
}

TEST(QueueImpTest, DequeueWithPredicateWaitsForAMatchingFront) {
  Item_Imp imp(0, Item_Imp::List());
  ASSERT_TRUE(imp.enqueue(Item{1, 1}, false, kZero, false));
  Id_Is two(2);
  Item it{9, 9};
  EXPECT_FALSE(imp.dequeue(it, true, kZero, &two));
  EXPECT_EQ(it.id, 9);
  EXPECT_EQ(imp.size(), 1);
  // A higher-priority element with the wanted id becomes the front.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    imp.enqueue(Item{3, 2}, false, kZero, false);
  });
  EXPECT_TRUE(imp.dequeue(it, true, ACE_Time_Value(5), &two));
  producer.join();
  EXPECT_EQ(it.id, 2);
  EXPECT_EQ(imp.size(), 1);
}

TEST(QueueImpTest, RemoveQueueFindsByPredicateAndPeeks) {
  Item_Imp imp(0, Item_Imp::List());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(imp.enqueue(Item{0, i}, false, kZero, false));
  Id_Is two(2), missing(7);
  Item it;
  // The list is read under the count's mutex, which release_sem of 0 takes.
  ASSERT_EQ(imp.release_sem(false, kZero, 0), 0);
  EXPECT_FALSE(imp.remove_queue(it, &missing, true));
  EXPECT_TRUE(imp.remove_queue(it, &two, true));
  EXPECT_EQ(it.id, 2);
  EXPECT_TRUE(imp.remove_queue(it, nullptr, true));
  EXPECT_EQ(it.id, 1);
  EXPECT_EQ(imp.unlock(), 0);
  EXPECT_EQ(imp.size(), 3);
}

TEST(QueueImpTest, WaitReportsEmptyAndNotEmpty) {
  Item_Imp imp(0, Item_Imp::List());
  Id_Is one(1);
  EXPECT_EQ(imp.wait(true, kZero, true, false, nullptr), 0);    // empty
  EXPECT_EQ(imp.wait(true, kZero, false, false, nullptr), -1);  // not empty?
  EXPECT_EQ(imp.wait(true, kZero, false, false, &one), -1);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    imp.enqueue(Item{0, 1}, false, kZero, false);
  });
  EXPECT_EQ(imp.wait(true, ACE_Time_Value(5), false, false, &one), 0);
  producer.join();
  EXPECT_EQ(imp.wait(true, kZero, true, false, nullptr), -1);
  EXPECT_EQ(imp.wait(false, kZero, false, false, nullptr), 0);
  // With keep_locked the list may be read until unlock.
  ASSERT_EQ(imp.wait(false, kZero, false, true, nullptr), 0);
  Item it;
  EXPECT_TRUE(imp.remove_queue(it, nullptr, true));
  EXPECT_EQ(imp.unlock(), 0);
  EXPECT_EQ(it.id, 1);
}

}  // namespace
}  // namespace tasklane

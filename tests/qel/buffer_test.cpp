// Tests of the block store: registration, lookups, the body limit and the
// wrap rule of the id counter (on stores of their own, so the process-wide
// store's numbering is left alone).
#include "qel/src/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qel/src/message.h"
#include "qel/src/trace.h"
#include "qel/src/wire.h"
#include "tests/support/test_util.h"

namespace {

using qel::Buffer;

// Collects the formats of level-0 lines (the lookup's "does NOT exist").
std::mutex g_mu;
std::vector<std::string> g_level0;

void record_level0(const char *format, va_list) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_level0.push_back(format);
}

class Level0_Capture {
 public:
  Level0_Capture() {
    clear();
    qel::set_level0_callback(record_level0);
  }
  ~Level0_Capture() { qel::set_level0_callback(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_level0.clear();
  }
  // Lines whose format contains `text`.
  int count(const char *text) const {
    std::lock_guard<std::mutex> lock(g_mu);
    int n = 0;
    for (const std::string &line : g_level0) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Frees every block a test left in its store.
void remove_all(Buffer &b, const std::set<uint32_t> &ids) {
  for (uint32_t id : ids) b.remove(id);
}

// The text of the last level-1 line: its format after the prefix (which
// holds only ACE's own directives), filled with the line's arguments.
std::string g_level1;

void record_level1(const char *format, va_list args) {
  const char *text = std::strstr(format, " -> ");
  char line[256] = "";
  if (text != nullptr) std::vsnprintf(line, sizeof line, text + 4, args);
  std::lock_guard<std::mutex> lock(g_mu);
  g_level1 = line;
}

TEST(BufferTest, CreationWritesItsLevelOneLine) {
  qel::set_level1_callback(record_level1);
  qel::trace_level = 1;
  { Buffer b(256, 2); }
  qel::trace_level = 0;
  qel::set_level1_callback(nullptr);
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_EQ("Buffer block=256, No=2 was created\n", g_level1);
}

TEST(BufferTest, CreateRegistersBlocksWithIdsFromOne) {
  Buffer b(256, 2);
  uint32_t a = b.create(40);
  uint32_t c = b.create(100);
  EXPECT_EQ(1u, a);
  EXPECT_EQ(2u, c);
  EXPECT_EQ(40u, b.length(a));
  EXPECT_EQ(100u, b.length(c));
  EXPECT_NE(nullptr, b.getPointer(static_cast<int32_t>(a)));
  EXPECT_NE(b.getPointer(static_cast<int32_t>(a)), b.getPointer(static_cast<int32_t>(c)));
  EXPECT_EQ(140u, b.total());

  b.remove(a);
  EXPECT_EQ(100u, b.total());
  b.remove(c);
  EXPECT_EQ(0u, b.total());
}

TEST(BufferTest, UnknownIdsChangeNothingAndSaySo) {
  Level0_Capture capture;
  Buffer b(256, 2);
  uint32_t a = b.create(64);
  EXPECT_EQ(0u, b.length(999));
  EXPECT_EQ(nullptr, b.getPointer(999));
  b.remove(999);
  EXPECT_EQ(64u, b.total());
  EXPECT_EQ(3, capture.count("Buffer ID=%u does NOT exist"));

  b.remove(a);
  b.remove(a);  // a second remove finds nothing
  EXPECT_EQ(0u, b.total());
  EXPECT_EQ(4, capture.count("Buffer ID=%u does NOT exist"));
}

// A level-0 callback that asks another thread to use the store while the
// line is being written, and records whether that thread got through.
Buffer *g_store = nullptr;
std::shared_ptr<std::atomic<bool>> g_other_done;
std::atomic<bool> g_store_usable{false};

void use_store_from_another_thread(const char *, va_list) {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  g_other_done = done;
  Buffer *store = g_store;
  std::thread([store, done] {
    store->total();  // takes the store's lock
    *done = true;
  }).detach();
  g_store_usable = test_util::wait_until([&done] { return done->load(); }, 2.0);
}

TEST(BufferTest, TraceLinesAreWrittenOutsideTheStoreLock) {
  Buffer b(256, 2);
  g_store = &b;
  qel::set_level0_callback(use_store_from_another_thread);
  EXPECT_EQ(0u, b.length(12345));  // writes "does NOT exist" at level 0
  qel::set_level0_callback(nullptr);
  EXPECT_TRUE(g_store_usable.load());
  // The other thread must be done with the store before it goes.
  ASSERT_TRUE(g_other_done != nullptr);
  EXPECT_TRUE(test_util::wait_until([] { return g_other_done->load(); }, 10.0));
  g_store = nullptr;
}

TEST(BufferTest, LengthBeyondHeaderAndBodyLimitIsRefused) {
  Buffer b(256, 2);
  const size_t largest = qel::wire::HEADER_SIZE + qel::wire::MAX_BODY_LENGTH;
  EXPECT_EQ(0u, b.create(largest + 1));
  EXPECT_EQ(0u, b.create(static_cast<size_t>(-1)));
  EXPECT_EQ(0u, b.total());

  uint32_t id = b.create(largest);
  ASSERT_EQ(1u, id);  // refused requests used no id
  EXPECT_EQ(largest, b.total());
  b.remove(id);
}

TEST(BufferTest, NumberingGoesOnAfterTheLastIdBeforeTheWrap) {
  Buffer b(256, 2);
  b.set_last_id_for_test(0xFFFFFFFDu);
  uint32_t a = b.create(32);
  uint32_t c = b.create(32);
  EXPECT_EQ(0xFFFFFFFEu, a);
  EXPECT_EQ(0xFFFFFFFFu, c);
  remove_all(b, {a, c});
}

struct Wrap_Case {
  const char *name;
  int live_before;              // ids 1..live_before are created first
  std::vector<uint32_t> freed;  // of which these are removed again
  std::vector<uint32_t> next;   // the ids of the creates after the wrap
};

class BufferWrapTest : public ::testing::TestWithParam<Wrap_Case> {};

TEST_P(BufferWrapTest, WrapSkipsIdsInUseAndNeverGivesZero) {
  const Wrap_Case &c = GetParam();
  Level0_Capture capture;
  Buffer b(256, 2);
  std::set<uint32_t> live;
  for (int i = 0; i < c.live_before; ++i) live.insert(b.create(32));
  for (uint32_t id : c.freed) {
    b.remove(id);
    live.erase(id);
  }
  b.set_last_id_for_test(0xFFFFFFFFu);
  capture.clear();
  for (uint32_t expected : c.next) {
    uint32_t id = b.create(32);
    EXPECT_EQ(expected, id);
    EXPECT_NE(0u, id);
    EXPECT_EQ(0u, live.count(id)) << "id " << id << " was still in use";
    live.insert(id);
  }
  // The search for a free id after the wrap is no lookup of a missing
  // block: it prints nothing at level 0, one line per message otherwise.
  EXPECT_EQ(0, capture.count("Buffer ID=%u does NOT exist"));
  // A lookup of an id that is not registered still says so.
  EXPECT_EQ(0u, b.length(0xFFFFFFF0u));
  EXPECT_EQ(1, capture.count("Buffer ID=%u does NOT exist"));
  remove_all(b, live);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferWrapTest,
    ::testing::Values(Wrap_Case{"EmptyStoreRestartsAtOne", 0, {}, {1, 2}},
                      Wrap_Case{"IdOneInUseGivesTwo", 1, {}, {2, 3}},
                      Wrap_Case{"LowestFreeIdAboveOne", 3, {2}, {2, 4}},
                      Wrap_Case{"FreedIdOneIsTakenFirst", 3, {1}, {1, 4}},
                      Wrap_Case{"RunOfUsedIdsIsSkipped", 4, {}, {5, 6}}),
    [](const ::testing::TestParamInfo<Wrap_Case> &info) { return std::string(info.param.name); });

TEST(BufferTest, DestroyingAStoreWithLiveBlocksSaysSoAndFreesNothing) {
  Level0_Capture capture;
  void *block = nullptr;
  {
    Buffer b(256, 2);
    uint32_t id = b.create(48);
    block = b.getPointer(static_cast<int32_t>(id));
    ASSERT_NE(nullptr, block);
    std::memset(block, 0x5A, 48);
  }
  EXPECT_EQ(1, capture.count("There are still some buffers used"));
  // The block outlived its store; it is still ours to free.
  EXPECT_EQ(0x5A, static_cast<unsigned char *>(block)[47]);
  std::free(block);
}

TEST(BufferTest, GlobalBufferIsOneStoreForTheProcess) {
  EXPECT_EQ(&qel::global_buffer(), &qel::global_buffer());
  size_t before = qel::buffer_total();
  uint32_t id = qel::global_buffer().create(80);
  ASSERT_NE(0u, id);
  EXPECT_EQ(before + 80, qel::buffer_total());
  qel::buffer_clear();
  qel::buffer_clear(10);
  EXPECT_EQ(before + 80, qel::buffer_total());  // clear releases nothing
  qel::global_buffer().remove(id);
  EXPECT_EQ(before, qel::buffer_total());
}

}  // namespace

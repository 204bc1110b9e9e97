// Tests of Processor, Processor_Imp and Call_Mem_Fun_ID: callback order and

#include "tests/support/thread_creation_blocker.h"
// registration, removal during a dispatch, the filter, queued and immediate
// dispatch, ticks, start and destruction, shared handles. Trace lines are
// captured through the per-level trace callbacks.
#include "qel/src/processor.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "qel/src/connection_messages.h"
#include "qel/src/ipc_message.h"
#include "qel/src/trace.h"
#include "tests/support/test_util.h"

namespace {

using qel::Call_Mem_Fun_ID;
using qel::Callback_Interface;
using qel::IPC_Message;
using qel::Processor;
using qel::Text_Msg;

// ---------------------------------------------------------------------------
// Trace capture

std::mutex g_lines_mutex;
// Lines arrive from the test thread and from Processor threads alike, and their order in the
// vector is what the destruction test compares.
std::vector<std::string> g_lines;  // guarded by g_lines_mutex

// Formats one trace line and stores it. The buffer cuts a line after 1023 characters, which would
// also drop the closing newline, and count_text and index_of would then no longer match it.
void capture_line(const char *format, va_list args) {
  char buf[1024];
  // vsnprintf uses up the list it is given, so it works on a copy and the caller's args stay
  // usable.
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(buf);
}

// Returns a copy taken under the lock, so callers can walk the lines while a processor thread goes
// on tracing.
std::vector<std::string> captured() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return g_lines;
}

// Lines whose text (after " -> ") is exactly `text`.
int count_text(const std::string &text) {
  // Anchoring on the arrow and the newline makes the match exact: "ID = 2" does not match a line
  // ending in "ID = 23", and a trailing space in a trace text has to be given by the caller too.
  const std::string tail = " -> " + text + "\n";
  int n = 0;
  for (const std::string &line : captured()) {
    // The size test must come first, since the unsigned subtraction would wrap for a line shorter
    // than the tail.
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      ++n;
  }
  return n;
}

// Index of the first line whose text is `text`, or -1.
int index_of(const std::string &text) {
  // Uses the same exact match as count_text. Indexes of two texts can be compared to see which was
  // traced first, as lines are appended and, within a test, never removed. Since -1 sorts before
  // any index, an order check needs its first text to be known present.
  const std::string tail = " -> " + text + "\n";
  std::vector<std::string> lines = captured();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// The texts of all lines that start, after " -> ", with `start`.
std::vector<std::string> texts_starting(const std::string &start) {
  std::vector<std::string> found;
  for (const std::string &line : captured()) {
    const size_t pos = line.find(" -> " + start);
    // Skips the four characters of the arrow and drops the newline. With a line of 20 characters
    // and the arrow at 10, this takes 5 characters from 14, leaving out the newline at 19.
    if (pos != std::string::npos) found.push_back(line.substr(pos + 4, line.size() - pos - 5));
  }
  return found;
}

// Renders the low 32 bits of an address without leading zeros, as the trace lines show pointers.
// 0x7ffd00001234 becomes "1234".
std::string hex32(const void *p) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

// Raises the trace level to 3 with every level line captured, and without
// the ACE-only id directives in the prefix, so vsnprintf can format them.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = qel::trace_level.load();
    saved_pid_ = qel::trace_show_pid.load();
    saved_thread_ = qel::trace_show_thread.load();
    {
      // The captured lines are global to the process, and the tests count exact numbers of lines,
      // so those of the previous test have to go first.
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    qel::set_trace_pid(false);
    qel::set_trace_thread(false);
    qel::set_level0_callback(capture_line);
    qel::set_level1_callback(capture_line);
    qel::set_level2_callback(capture_line);
    qel::set_level3_callback(capture_line);
    // The level goes up last, when the capture callbacks are already in place. Tests with heavy
    // traffic lower it to 0 again in their body, and TearDown restores the saved value either way.
    qel::trace_level.store(3);
  }
  void TearDown() override {
    // The Processors are locals of the test bodies, so they are already destroyed when this runs
    // and their closing lines have gone to the capture. The level drops back before the callbacks
    // are taken away.
    qel::trace_level.store(saved_level_);
    qel::set_level0_callback(nullptr);
    qel::set_level1_callback(nullptr);
    qel::set_level2_callback(nullptr);
    qel::set_level3_callback(nullptr);
    qel::set_trace_pid(saved_pid_);
    qel::set_trace_thread(saved_thread_);
  }

 private:
  int saved_level_ = 0;
  bool saved_pid_ = false;
  bool saved_thread_ = true;
};

// ---------------------------------------------------------------------------
// Callback helpers

// What the callbacks saw, in order, and on which thread.
class Journal {
 public:
  // Entry and thread id are appended under one lock, so threads()[i] is the thread that made
  // entries()[i].
  void add(const std::string &entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    threads_.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  // Empties both vectors together, otherwise their indexes would no longer correspond. Tests call
  // it between two dispatches to compare the second one on its own.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> threads_;
};

// A program object whose member functions are registered.
class Recorder {
 public:
  // Keeps a reference to the journal, and the callbacks keep the address of the Recorder. The
  // tests therefore declare journal and recorder before the Processor, which is then destroyed
  // first.
  Recorder(Journal &journal, const std::string &name) : journal_(journal), name_(name) {}
  void on(const IPC_Message &msg) { journal_.add(name_ + ":" + std::to_string(msg.ID())); }
  // Has the same signature as on(), so two callbacks can differ in nothing but the member
  // function. The "/other" in the entry tells which of them ran.
  void other(const IPC_Message &msg) { journal_.add(name_ + "/other:" + std::to_string(msg.ID())); }

 private:
  Journal &journal_;
  std::string name_;
};
typedef Call_Mem_Fun_ID<Recorder, Recorder, void> Recorder_CB;

// Its on() looks like that of Recorder but belongs to an unrelated class, which yields a different
// instantiation of Call_Mem_Fun_ID for the equality test.
class Other_Recorder {
 public:
  void on(const IPC_Message &) {}
};

// Opens once; callbacks that must block the processor thread wait on it
// (bounded, so a broken test cannot hang).
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate lets a caller through at once if the gate was opened earlier, and ignores
  // spurious wakeups. The result of the wait is dropped, so after 10 seconds the caller goes on as
  // if the gate were open.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records a message, and blocks at the gate for messages of `block_id`.
class Blocker {
 public:
  Blocker(Journal &journal, Gate &gate, int block_id)
      : journal_(journal), gate_(gate), block_id_(block_id) {}
  void on(const IPC_Message &msg) {
    // Written before the block, so the entry is visible while the thread is held. The form is
    // id/priority: a PR_HIGH message of id 6 gives "6/3".
    journal_.add(std::to_string(msg.ID()) + "/" + std::to_string(msg.priority()));
    if (msg.ID() == block_id_) {
      // Set before waiting at the gate. A test that sees it true knows the message has left the
      // queue and the thread is busy inside the callback, so what it dispatches next stays queued.
      entered_ = true;
      gate_.pass();
    }
  }
  std::atomic<bool> entered_{false};

 private:
  Journal &journal_;
  Gate &gate_;
  int block_id_;
};
typedef Call_Mem_Fun_ID<Blocker, Blocker, void> Blocker_CB;

// A filter whose verdict the test sets; counts what it was shown.
class Switch_Filter : public Callback_Interface {
 public:
  // Holds references to the test's atomics, not values. The tests hand insert_fl a temporary, yet
  // can still change the verdict afterwards.
  Switch_Filter(std::atomic<bool> &pass, std::atomic<int> &seen) : pass_(pass), seen_(seen) {}
  // Counts a message before giving the verdict, so rejected ones are counted too.
  bool invoke(const IPC_Message &) override {
    ++seen_;
    return pass_;
  }
  // The clone is bound to the same two atomics, so original and clones always agree. The caller
  // owns the returned object.
  Callback_Interface *clone() const override { return new Switch_Filter(pass_, seen_); }
  bool equal(const Callback_Interface &other) const override {
    // Compares the type alone: two filters with different flags count as equal.
    return typeid(other) == typeid(*this);
  }

 private:
  std::atomic<bool> &pass_;
  std::atomic<int> &seen_;
};

// Message id 2, default priority, with a body (so it has a number).
Text_Msg text(const std::string &s) { return Text_Msg(s, qel::PR_DEFAULT); }

// ---------------------------------------------------------------------------
// Call_Mem_Fun_ID

TEST_F(ProcessorTest, CallMemFunIdEqualsOnlySameTypeObjectAndMember) {
  // a_on is compared with five others. Only the one matching in callback type, object and member
  // may be equal; each of the other rows differs in one of these.
  Journal journal;
  Recorder a(journal, "a"), b(journal, "b");
  Other_Recorder o;
  std::atomic<bool> pass{true};
  std::atomic<int> seen{0};
  const Recorder_CB a_on(&a, &Recorder::on);
  struct Case {
    const char *what;
    const Callback_Interface &other;
    bool equal;
  };
  const Recorder_CB a_on2(&a, &Recorder::on), a_other(&a, &Recorder::other), b_on(&b, &Recorder::on);
  const Call_Mem_Fun_ID<Other_Recorder, Other_Recorder, void> o_on(&o, &Other_Recorder::on);
  const Switch_Filter filter(pass, seen);
  // The rows hold references, so the callbacks are named objects declared above and outlive the
  // array.
  const Case cases[] = {
      {"same object and member", a_on2, true},
      {"same object, other member", a_other, false},
      {"other object, same member", b_on, false},
      {"other instantiation", o_on, false},
      {"other callback class", filter, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.equal, a_on.equal(c.other)) << c.what;
  }

  // The clone must be a separate object that is equal in both directions and still calls the same
  // Recorder, hence the "a:2" below. invoke() gives true although the member function returns
  // void.
  std::unique_ptr<Callback_Interface> copy(a_on.clone());
  EXPECT_NE(copy.get(), &a_on);
  EXPECT_TRUE(copy->equal(a_on));
  EXPECT_TRUE(a_on.equal(*copy));
  EXPECT_TRUE(copy->invoke(text("x")));
  EXPECT_EQ(std::vector<std::string>{"a:2"}, journal.entries());
}

// ---------------------------------------------------------------------------
// Registration and order

TEST_F(ProcessorTest, CallbacksOfTheIdRunBeforeThoseOfIdZeroInRegistrationOrder) {
  Journal journal;
  Recorder a(journal, "a"), b(journal, "b"), c(journal, "c");
  Processor p;
  // The registrations alternate between the ids on purpose. Plain registration order would run a,
  // b, c, a, while taking the list of id 2 first and then that of id 0 gives a, c, b, a.
  p.insert_cb(2, Recorder_CB(&a, &Recorder::on));
  p.insert_cb(0, Recorder_CB(&b, &Recorder::on));
  p.insert_cb(2, Recorder_CB(&c, &Recorder::on));
  p.insert_cb(0, Recorder_CB(&a, &Recorder::on));  // a for both 2 and 0: runs twice

  Text_Msg msg = text("hello");
  // The result of dispatch tells what became of the message: 1 means the callbacks ran before it
  // returned, 2 that the message was queued, 0 that the queue stayed full until the timeout, and
  // -6 that the filter refused it.
  EXPECT_EQ(1, p.dispatch(msg, 1.0));
  EXPECT_EQ((std::vector<std::string>{"a:2", "c:2", "b:2", "a:2"}), journal.entries());
  // The number is read from the named message so that the trace lines can be matched to this very
  // dispatch.
  const std::string no = std::to_string(msg.no());
  EXPECT_EQ(1, count_text("Call user callbacks type 2 for the message ID 2 no=" + no));
  EXPECT_EQ(1, count_text("Call user callbacks type 0 for the message ID 2 no=" + no));

  // An id without callbacks of its own reaches only those of id 0.
  journal.clear();
  // This message has no body and so no number, which is why the lines below end in no=0. The line
  // for type 5 is missing altogether because id 5 has no list.
  EXPECT_EQ(1, p.dispatch(IPC_Message(5, qel::PR_LOW), 1.0));
  EXPECT_EQ((std::vector<std::string>{"b:5", "a:5"}), journal.entries());
  EXPECT_EQ(0, count_text("Call user callbacks type 5 for the message ID 5 no=0"));
  EXPECT_EQ(1, count_text("Call user callbacks type 0 for the message ID 5 no=0"));
}

TEST_F(ProcessorTest, EqualCallbackIsRegisteredOncePerIdAndSeparatelyForEachId) {
  Journal journal;
  Recorder a(journal, "a");
  Processor p;
  p.insert_cb(2, Recorder_CB(&a, &Recorder::on));
  p.insert_cb(2, Recorder_CB(&a, &Recorder::other));  // another member: a second callback
  p.insert_cb(2, Recorder_CB(&a, &Recorder::on));     // equal: refused
  p.insert_cb(3, Recorder_CB(&a, &Recorder::on));     // another id: a registration of its own

  EXPECT_EQ(1, count_text("Callback already exists - do NOT add it again"));
  EXPECT_EQ(1, count_text("Create new List for Message ID = 2  "));
  EXPECT_EQ(1, count_text("Create new List for Message ID = 3  "));
  // Four insertions were asked for and one refused. A refused one writes no "Insert callback"
  // line, which leaves two for id 2 and one for id 3.
  EXPECT_EQ(2u, texts_starting("Insert callback for Message ID = 2 - callback object ").size());
  EXPECT_EQ(1u, texts_starting("Insert callback for Message ID = 3 - callback object ").size());

  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  EXPECT_EQ(1, p.dispatch(IPC_Message(3, qel::PR_DEFAULT), 1.0));
  EXPECT_EQ((std::vector<std::string>{"a:2", "a/other:2", "a:3"}), journal.entries());
}

TEST_F(ProcessorTest, TraceLinesCarryTheFunctionNameAndTheObjects) {
  std::unique_ptr<Processor> p(new Processor);
  // The address of the inner object is not known here, so a pattern stands in for it, while the
  // address of the handle is matched exactly. regex_match has to cover the whole line, from the
  // level prefix to the newline.
  const std::regex create(
      "QEL  >\tProcessor                 -> Create Processor_Imp  [0-9a-f]+ \\(in " +
      hex32(p.get()) + "\\)\n");
  std::vector<std::string> lines = captured();
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &l) { return std::regex_match(l, create); }));

  Journal journal;
  Recorder a(journal, "a");
  p->insert_cb(7, Recorder_CB(&a, &Recorder::on));
  lines = captured();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                          "QEL  >\tProcessor_Imp::insert_cb  -> Create new List for Message ID = 7  \n"));
}

TEST_F(ProcessorTest, RemoveCbKeepsTheListAndNamesTheStoredCallback) {
  Journal journal;
  Recorder a(journal, "a"), b(journal, "b");
  Processor p;
  p.insert_cb(7, Recorder_CB(&a, &Recorder::on));
  p.insert_cb(7, Recorder_CB(&b, &Recorder::on));
  const std::vector<std::string> inserted =
      texts_starting("Insert callback for Message ID = 7 - callback object ");
  ASSERT_EQ(2u, inserted.size());
  // The address of the stored callback is the last word of the insert line.
  const std::string a_object = inserted[0].substr(inserted[0].rfind(' ') + 1);

  // The argument is a new temporary that is merely equal to the registered callback. The trace
  // line must name a_object, which shows that the stored callback was found through equal() and
  // reported, not the argument.
  p.remove_cb(7, Recorder_CB(&a, &Recorder::on));
  EXPECT_EQ(1, count_text("Remove callback for Message ID = 7 - callback object " + a_object));
  EXPECT_EQ(1, count_text("List for Message ID = 7 has 1 number of callbacks "));

  // Nothing equal left: only the count line.
  p.remove_cb(7, Recorder_CB(&a, &Recorder::on));
  // The total stays at one from the first removal, so the second call removed nothing, while the
  // count line is written again.
  EXPECT_EQ(1u, texts_starting("Remove callback").size());
  EXPECT_EQ(2, count_text("List for Message ID = 7 has 1 number of callbacks "));

  p.remove_cb(7, Recorder_CB(&b, &Recorder::on));
  EXPECT_EQ(1, count_text("List for Message ID = 7 has 0 number of callbacks "));

  // An id without a list: no change and no line.
  const size_t before = captured().size();
  p.remove_cb(8, Recorder_CB(&a, &Recorder::on));
  EXPECT_EQ(before, captured().size());

  // The emptied list is still there: registering again makes no new list.
  p.insert_cb(7, Recorder_CB(&a, &Recorder::on));
  EXPECT_EQ(1, count_text("Create new List for Message ID = 7  "));
  // Two insertions from the start of the test and this one. The list had been emptied, so the
  // callback is not taken for a duplicate.
  EXPECT_EQ(3u, texts_starting("Insert callback for Message ID = 7 - callback object ").size());
  EXPECT_EQ(1, p.dispatch(IPC_Message(7, qel::PR_DEFAULT), 1.0));
  EXPECT_EQ(std::vector<std::string>{"a:7"}, journal.entries());
}

// ---------------------------------------------------------------------------
// Changes to the callbacks during a dispatch

// A callback identified by a key; when invoked it may remove or add another
// callback (or itself) of the message's id on its Processor first, and then
// still uses its own members.
class Keyed : public Callback_Interface {
 public:
  // Number of Keyed objects in existence, temporaries included. Reading it once the temporaries
  // are gone tells how many callbacks are still held.
  static std::atomic<int> live;

  // A key of 0 for remove or add means "do nothing", so real keys start at 1. An object made from
  // a key alone has null pointers and serves just as the argument of remove_cb; it is not to be
  // invoked.
  explicit Keyed(int key, Processor *p = nullptr, Journal *journal = nullptr, int remove = 0,
                 int add = 0)
      : key_(key),
        p_(p),
        journal_(journal),
        remove_(remove),
        add_(add),
        label_("keyed callback number " + std::to_string(key)) {
    ++live;
  }
  // Written out because an implicit copy constructor would not count the new object, and the
  // destructor would then take live below the true number. clone() comes through here.
  Keyed(const Keyed &o)
      : Callback_Interface(o),
        key_(o.key_),
        p_(o.p_),
        journal_(o.journal_),
        remove_(o.remove_),
        add_(o.add_),
        label_(o.label_) {
    ++live;
  }
  ~Keyed() override { --live; }

  bool invoke(const IPC_Message &msg) override {
    if (remove_ != 0) {
      // The temporary is compared by key and is gone at the end of this statement. The count taken
      // next therefore covers stored callbacks only, including a removed one that the dispatch
      // still keeps alive.
      p_->remove_cb(msg.ID(), Keyed(remove_));
      live_after_change = live.load();
    }
    // The added callback gets neither a key to remove nor one to add, so when its turn comes it
    // just records itself.
    if (add_ != 0) p_->insert_cb(msg.ID(), Keyed(add_, p_, journal_));
    // Uses its own (heap) members after the change: a removed callback must
    // still be alive here.
    journal_->add(label_.substr(label_.rfind(' ') + 1));
    return true;
  }
  Callback_Interface *clone() const override { return new Keyed(*this); }
  bool equal(const Callback_Interface &other) const override {
    // The type check comes first because the cast is valid only for a Keyed. Keys alone decide, so
    // Keyed(2) equals a registered callback of key 2 whatever its other members are.
    return typeid(other) == typeid(*this) && static_cast<const Keyed &>(other).key_ == key_;
  }

  static std::atomic<int> live_after_change;

 private:
  int key_;
  Processor *p_;
  Journal *journal_;
  int remove_;
  int add_;
  std::string label_;
};
std::atomic<int> Keyed::live{0};
std::atomic<int> Keyed::live_after_change{0};

TEST_F(ProcessorTest, CallbackRemovedDuringDispatchIsSkippedAndOutlivesTheDispatch) {
  struct Case {
    int remover;
    int removed;
    std::vector<std::string> first;
    std::vector<std::string> second;
  };
  // Each row gives the remover, the removed key, and the entries expected from the first and the
  // second dispatch. In the last row callback 1 has already run when 3 removes it, so it is
  // missing from the second dispatch only.
  const Case cases[] = {
      {1, 1, {"1", "2", "3"}, {"2", "3"}},  // removes itself first
      {2, 2, {"1", "2", "3"}, {"1", "3"}},  // removes itself in the middle
      {1, 2, {"1", "3"}, {"1", "3"}},       // removes a later one: skipped
      {1, 3, {"1", "2"}, {"1", "2"}},       // removes the last one
      {3, 1, {"1", "2", "3"}, {"2", "3"}},  // removes an earlier one
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("callback " + std::to_string(c.remover) + " removes " + std::to_string(c.removed));
    Journal journal;
    {
      Processor p;
      for (int key = 1; key <= 3; ++key) {
        // Only the remover gets a key to remove; for the others it is 0 and they just record.
        p.insert_cb(2, Keyed(key, &p, &journal, key == c.remover ? c.removed : 0));
      }
      // Three stored clones and nothing else: the temporaries passed to insert_cb are gone. The
      // row cannot be judged if this base count is off, so the test stops here.
      ASSERT_EQ(3, Keyed::live.load());
      EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
      EXPECT_EQ(c.first, journal.entries());
      // During the dispatch the removed callback was still alive...
      EXPECT_EQ(3, Keyed::live_after_change.load());
      // ...and it went when the dispatch was done with it.
      EXPECT_EQ(2, Keyed::live.load());
      journal.clear();
      // A remover that is still registered asks for the removal again and finds nothing equal. One
      // that removed itself no longer runs.
      EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
      EXPECT_EQ(c.second, journal.entries());
    }
    // Destroying the Processor released the two remaining callbacks. The next row relies on
    // starting from zero.
    EXPECT_EQ(0, Keyed::live.load());
  }
}

TEST_F(ProcessorTest, CallbackAddedDuringDispatchRunsFromTheNextDispatchOn) {
  Journal journal;
  Processor p;
  // Callback 1 adds key 4 on every dispatch. The first time, 4 is registered while the list is
  // being run and must not run yet.
  p.insert_cb(2, Keyed(1, &p, &journal, 0, 4));
  p.insert_cb(2, Keyed(2, &p, &journal));
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), journal.entries());
  journal.clear();
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  // Callback 1 has tried to add 4 once more during this dispatch, but an equal one is registered
  // already, so "4" appears a single time.
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4"}), journal.entries());
}

// A callback that dispatches another message on its own Processor.
class Nested {
 public:
  Nested(Processor &p, Journal &journal) : p_(p), journal_(journal) {}
  void on(const IPC_Message &msg) {
    journal_.add("in " + std::to_string(msg.ID()));
    // Only id 2 dispatches again, so the nesting ends after one level. The result is kept to show
    // that the inner message ran on the spot (1).
    if (msg.ID() == 2) result_ = p_.dispatch(IPC_Message(3, qel::PR_DEFAULT), 1.0);
    journal_.add("out " + std::to_string(msg.ID()));
  }
  int result_ = 0;

 private:
  Processor &p_;
  Journal &journal_;
};

TEST_F(ProcessorTest, CallbackMayDispatchOnItsOwnProcessor) {
  Journal journal;
  Processor p;
  Nested nested(p, journal);
  p.insert_cb(2, Call_Mem_Fun_ID<Nested, Nested, void>(&nested, &Nested::on));
  p.insert_cb(3, Call_Mem_Fun_ID<Nested, Nested, void>(&nested, &Nested::on));
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  EXPECT_EQ(1, nested.result_);
  // The inner dispatch runs to its end within the outer callback. Whatever keeps messages of
  // different threads apart must therefore let the same thread in a second time, or this test
  // would hang.
  EXPECT_EQ((std::vector<std::string>{"in 2", "in 3", "out 3", "out 2"}), journal.entries());
}

// ---------------------------------------------------------------------------
// Filter

TEST_F(ProcessorTest, FilterRejectsWithMinusSixUntilItPassesOrIsRemoved) {
  Journal journal;
  Recorder a(journal, "a");
  Processor p;
  p.insert_cb(0, Recorder_CB(&a, &Recorder::on));
  std::atomic<bool> pass{false};
  std::atomic<int> seen{0};
  p.insert_fl(Switch_Filter(pass, seen));

  EXPECT_EQ(-6, p.dispatch(text("x"), 1.0));
  // Conn_Start_Msg has id 10, as the trace line below shows. The filter judges it like a text
  // message.
  EXPECT_EQ(-6, p.dispatch(qel::Conn_Start_Msg(), 1.0));
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(1, count_text("Message did NOT pass filter - id = 2"));
  EXPECT_EQ(1, count_text("Message did NOT pass filter - id = 10"));

  pass = true;
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  EXPECT_EQ(std::vector<std::string>{"a:2"}, journal.entries());

  // The filter is set to reject again before it is removed, so the dispatch that follows can
  // succeed only because the filter is gone.
  pass = false;
  p.remove_fl();
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  // Two rejected messages and one passed. The dispatch after remove_fl was not shown to the
  // filter.
  EXPECT_EQ(3, seen.load());
}

TEST_F(ProcessorTest, TicksBypassTheFilter) {
  Journal journal;
  Recorder a(journal, "a");
  Processor p;
  p.insert_cb(23, Recorder_CB(&a, &Recorder::on));
  std::atomic<bool> pass{false};
  std::atomic<int> seen{0};
  p.insert_fl(Switch_Filter(pass, seen));
  // The arguments of start are the queue size, the timeout and the heartbeat, the last two in
  // seconds. This one ticks every 0.05 s with a timeout far longer than that.
  ASSERT_TRUE(p.start(10, 60.0, 0.05));

  // The refusal is returned to the caller and nothing is queued, although the processor is
  // started.
  EXPECT_EQ(-6, p.dispatch(text("x"), 1.0));
  EXPECT_EQ(0, p.queue_size());
  EXPECT_TRUE(test_util::wait_until([&] { return journal.size() >= 2; }, 5.0));
  EXPECT_EQ(1, seen.load());  // the filter saw the one dispatch, no tick
}

// ---------------------------------------------------------------------------
// Immediate and queued dispatch

TEST_F(ProcessorTest, UnstartedProcessorRunsCallbacksInTheCallingThread) {
  Journal journal;
  Recorder a(journal, "a");
  Processor p;
  p.insert_cb(2, Recorder_CB(&a, &Recorder::on));
  // -1 means there is no queue at all; a started processor with nothing waiting reports 0.
  EXPECT_EQ(-1, p.queue_size());
  EXPECT_EQ(1, p.dispatch(text("x"), 0.0));
  ASSERT_EQ(1u, journal.size());  // done before dispatch returned
  EXPECT_EQ(std::this_thread::get_id(), journal.threads()[0]);
}

TEST_F(ProcessorTest, StartedProcessorQueuesAndRunsCallbacksInItsThreadByPriority) {
  Journal journal;
  Gate gate;
  Blocker blocker(journal, gate, 2);
  Processor p;
  p.insert_cb(0, Blocker_CB(&blocker, &Blocker::on));
  // The negative heartbeat turns ticks off. The Blocker is registered for id 0 and would otherwise
  // record ticks among the messages.
  ASSERT_TRUE(p.start(10, 1.0, -1.0));
  EXPECT_EQ(1, count_text("Create Processor Message Queue "));
  EXPECT_EQ(1, count_text("Start the Processor thread now"));
  EXPECT_EQ(0, p.queue_size());

  Text_Msg first = text("first");
  EXPECT_EQ(2, p.dispatch(first, 1.0));
  ASSERT_TRUE(test_util::wait_until([&] { return blocker.entered_.load(); }, 5.0));
  // While the thread is busy, a low and then a high message wait in the queue.
  EXPECT_EQ(2, p.dispatch(IPC_Message(5, qel::PR_LOW), 1.0));
  // Dispatched after id 5 but expected before it, since PR_HIGH overtakes PR_LOW in the queue.
  // Both are waiting before the gate opens, so the order does not depend on timing.
  EXPECT_EQ(2, p.dispatch(IPC_Message(6, qel::PR_HIGH), 1.0));
  EXPECT_EQ(2, p.queue_size());
  gate.open();
  ASSERT_TRUE(test_util::wait_until([&] { return journal.size() == 3; }, 5.0));
  EXPECT_EQ((std::vector<std::string>{"2/0", "6/3", "5/1"}), journal.entries());
  const std::vector<std::thread::id> threads = journal.threads();
  EXPECT_NE(std::this_thread::get_id(), threads[0]);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_EQ(1, count_text("Processor thread is STARTED"));
  EXPECT_EQ(1, count_text("Got message to dispatch ID=2  \tno=" + std::to_string(first.no())));
  EXPECT_EQ(1, count_text("Got message to dispatch ID=6  \tno=0"));
}

TEST_F(ProcessorTest, FullQueueReturnsZeroAfterTheTimeout) {
  Journal journal;
  Gate gate;
  Blocker blocker(journal, gate, 2);
  Processor p;
  p.insert_cb(0, Blocker_CB(&blocker, &Blocker::on));
  ASSERT_TRUE(p.start(1, 60.0, -1.0));

  EXPECT_EQ(2, p.dispatch(text("taken"), 1.0));
  // Without this wait the first message might still occupy the single slot, and the next dispatch
  // would meet a full queue.
  ASSERT_TRUE(test_util::wait_until([&] { return blocker.entered_.load(); }, 5.0));
  EXPECT_EQ(2, p.dispatch(IPC_Message(3, qel::PR_DEFAULT), 1.0));  // fills the queue
  // A value dispatch is not expected to return, so the check below cannot pass by accident.
  int result = 99;
  const double waited = test_util::time_of([&] { result = p.dispatch(IPC_Message(4, qel::PR_HIGH), 0.2); });
  EXPECT_EQ(0, result);
  // The lower bound sits a little under the 0.2 s asked for. The upper one leaves room for a slow
  // machine but is far from the 60 s given to start, so it is the timeout of dispatch that counts.
  EXPECT_GE(waited, 0.15);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(0, p.dispatch(IPC_Message(4, qel::PR_HIGH), 0.0));
  // Still just id 3: the two refused messages left nothing behind, and high priority did not push
  // anything out.
  EXPECT_EQ(1, p.queue_size());

  gate.open();
  ASSERT_TRUE(test_util::wait_until([&] { return journal.size() == 2; }, 5.0));
  EXPECT_EQ((std::vector<std::string>{"2/0", "3/0"}), journal.entries());  // id 4 was not kept
}

// ---------------------------------------------------------------------------
// Ticks

// Tick arrival times, recorded by a callback for id 23.
class Tick_Clock {
 public:
  void on(const IPC_Message &msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(std::chrono::steady_clock::now());
    threads_.push_back(std::this_thread::get_id());
    // A proper tick has id 23, high priority, no number and no body. Deviations are counted here
    // and checked later in the test thread.
    if (msg.ID() != 23 || msg.priority() != qel::PR_HIGH || msg.no() != 0 || msg.length() != 0)
      ++malformed_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  int malformed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<std::thread::id> threads_;
  int malformed_ = 0;
};
typedef Call_Mem_Fun_ID<Tick_Clock, Tick_Clock, void> Tick_CB;

TEST_F(ProcessorTest, TicksComeAtTheHeartbeatWhateverTheTimeout) {
  // The timeout bounds a wait of the thread, the heartbeat spaces the ticks. With 0.01 s against
  // 0.1 s the wait runs out several times between two ticks, and none of those wakeups may tick;
  // with 60 s the ticks must not be held back.
  struct Case {
    double timeout;
    const char *what;
  };
  const Case cases[] = {
      {60.0, "timeout above the heartbeat"},
      {0.01, "timeout below the heartbeat"},
      {-1.0, "timeout without limit"},
      {std::numeric_limits<double>::infinity(), "infinite timeout"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN timeout"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Tick_Clock ticks;
    Processor p;
    p.insert_cb(23, Tick_CB(&ticks, &Tick_Clock::on));
    // Read before start, so the first interval is counted in full.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start(10, c.timeout, 0.1));
    ASSERT_TRUE(test_util::wait_until([&] { return ticks.count() >= 3; }, 5.0));
    const std::vector<std::chrono::steady_clock::time_point> times = ticks.times();
    // Three intervals of 0.1 s: not early.
    EXPECT_GE(std::chrono::duration<double>(times[2] - started).count(), 0.25);
    // Checks the gaps as well as the total, so that a late tick is not followed by a hurried one.
    // 0.08 s leaves some slack below the heartbeat of 0.1 s.
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_GE(std::chrono::duration<double>(times[i] - times[i - 1]).count(), 0.08);
    }
    EXPECT_EQ(0, ticks.malformed());
    EXPECT_NE(std::this_thread::get_id(), ticks.threads()[0]);
  }
}

// A started processor that records its ticks and the messages of id 2.
struct Ticking_Processor {
  // Registers the callbacks but does not start, so that each test can choose its own timing.
  Ticking_Processor() {
    p.insert_cb(23, Tick_CB(&ticks, &Tick_Clock::on));
    p.insert_cb(2, Recorder_CB(&a, &Recorder::on));
  }
  // A message dispatched now is still queued and run.
  bool carries_a_message() {
    // The journal must hold exactly one entry, so this is meaningful once per object: on a second
    // call the entry of the first message would already satisfy it.
    return p.dispatch(text("x"), 1.0) == 2 && test_util::wait_until([&] { return journal.size() == 1; }, 5.0);
  }
  Tick_Clock ticks;
  Journal journal;
  Recorder a{journal, "a"};
  Processor p;  // goes first: its callbacks refer to the members above
};

TEST_F(ProcessorTest, HeartbeatZeroTicksOnEveryPass) {
  qel::trace_level.store(0);  // a tick on every pass would flood the capture
  Ticking_Processor t;
  ASSERT_TRUE(t.p.start(10, 60.0, 0.0));
  // Fifty ticks within 5 s, while the timeout is 60 s, show that the loop does not sit out its
  // wait between ticks.
  EXPECT_TRUE(test_util::wait_until([&] { return t.ticks.count() >= 50; }, 5.0));
  EXPECT_TRUE(t.carries_a_message());
}

// A heartbeat without limit (negative, +inf, too long for any deadline,
// NaN) never ticks, and a timeout without limit leaves the idle thread
// waiting without spinning; messages still get through.
TEST_F(ProcessorTest, HeartbeatWithoutLimitNeverTicksAndTheThreadWaitsIdle) {
  qel::trace_level.store(0);  // a spinning thread must not flood the capture
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double timeout;
    double heartbeat;
    const char *what;
  };
  // Only the first row has an ordinary timeout, so its thread wakes about 25 times during the 500
  // ms and still must not tick. 1.0e19 seconds is beyond a signed 64-bit count of seconds, which
  // ends near 9.2e18, so it cannot simply be converted into a deadline.
  const Case cases[] = {
      {0.02, -0.5, "negative heartbeat"},
      {inf, inf, "infinite"},
      {1.0e19, 1.0e300, "too long for any deadline"},
      {nan, nan, "NaN"},
      {-1.0, inf, "negative timeout, infinite heartbeat"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Ticking_Processor t;
    ASSERT_TRUE(t.p.start(10, c.timeout, c.heartbeat));
    // CPU time of the whole process is compared across the sleep. The test thread uses next to
    // none while sleeping, so a clear rise would come from the processor thread looping.
    const double cpu_before = test_util::process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(test_util::process_cpu_seconds() - cpu_before, 0.2);  // spinning uses about 0.5 s
    EXPECT_EQ(0u, t.ticks.count());
    // Also shows that a thread waiting without limit wakes up when a message is queued.
    EXPECT_TRUE(t.carries_a_message());
  }
}

// ---------------------------------------------------------------------------
// Start

TEST_F(ProcessorTest, SecondStartChangesTimingButNeitherQueueNorThread) {
  Tick_Clock ticks;
  Journal journal;
  Gate gate;
  Blocker blocker(journal, gate, 2);
  Processor p;
  p.insert_cb(23, Tick_CB(&ticks, &Tick_Clock::on));
  // Id 0 receives the ticks as well, so each tick adds an entry to this journal besides the one in
  // ticks.
  p.insert_cb(0, Blocker_CB(&blocker, &Blocker::on));
  ASSERT_TRUE(p.start(1, 0.02, 0.05));
  ASSERT_TRUE(test_util::wait_until([&] { return ticks.count() >= 2; }, 5.0));

  // Returns true, but the larger queue size has no effect; the new heartbeat, which turns ticks
  // off, does.
  ASSERT_TRUE(p.start(50, 0.02, -1.0));
  EXPECT_EQ(1, count_text("Create Processor Message Queue "));
  EXPECT_EQ(1, count_text("Start the Processor thread now"));
  // The pass under way may still tick; after that, no heartbeat.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t ticked = ticks.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ticked, ticks.count());

  // Still a queue of one.
  EXPECT_EQ(2, p.dispatch(text("taken"), 1.0));
  ASSERT_TRUE(test_util::wait_until([&] { return blocker.entered_.load(); }, 5.0));
  EXPECT_EQ(2, p.dispatch(IPC_Message(3, qel::PR_DEFAULT), 1.0));
  // Id 2 is in its callback and id 3 fills the only slot. With the size of 50 from the second
  // start this would have returned 2.
  EXPECT_EQ(0, p.dispatch(IPC_Message(4, qel::PR_DEFAULT), 0.0));
  gate.open();
  // The ticks seen so far plus ids 2 and 3. Id 4 was refused and does not count.
  ASSERT_TRUE(test_util::wait_until([&] { return journal.size() >= 2 + ticked; }, 5.0));

  // One thread throughout.
  std::vector<std::thread::id> threads = ticks.threads();
  const std::vector<std::thread::id> more = journal.threads();
  threads.insert(threads.end(), more.begin(), more.end());
  // Ticks before the second start and messages after it are compared with the first thread id, and
  // all have to match.
  EXPECT_EQ(static_cast<long>(threads.size()), std::count(threads.begin(), threads.end(), threads[0]));
}

using test_util::Thread_Creation_Blocker;

TEST_F(ProcessorTest, StartThatCannotCreateTheThreadLeavesTheProcessorUnstarted) {
  Journal journal;
  Recorder a(journal, "a");
  Processor p;
  p.insert_cb(2, Recorder_CB(&a, &Recorder::on));
  bool started = true;
  {
    // The blocker lives for this block only. The skip below, the later dispatches and the second
    // start run with thread creation possible again.
    Thread_Creation_Blocker no_threads;
    ASSERT_TRUE(no_threads.blocks());
    started = p.start(10, 1.0, 0.05);
  }
  if (started) GTEST_SKIP() << "thread creation could not be made to fail here";
  // A failed start leaves no queue behind, so dispatch goes on running callbacks in the calling
  // thread.
  EXPECT_EQ(-1, p.queue_size());
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  ASSERT_EQ(1u, journal.size());
  EXPECT_EQ(std::this_thread::get_id(), journal.threads()[0]);
  // A Thread runs once: a later start cannot mend it and says so.
  EXPECT_FALSE(p.start(10, 1.0, 0.05));
  EXPECT_EQ(1, p.dispatch(text("x"), 1.0));
  EXPECT_EQ(0, count_text("Processor thread is STARTED"));
}

// ---------------------------------------------------------------------------
// Destruction and shared handles

TEST_F(ProcessorTest, DestroyingTheLastHandleStopsAndJoinsTheThreadWithAFullQueue) {
  Journal journal;
  Gate gate;
  Blocker blocker(journal, gate, 2);
  std::unique_ptr<Processor> p(new Processor);
  p->insert_cb(2, Blocker_CB(&blocker, &Blocker::on));
  ASSERT_TRUE(p->start(1, 60.0, -1.0));
  EXPECT_EQ(2, p->dispatch(text("taken"), 1.0));
  ASSERT_TRUE(test_util::wait_until([&] { return blocker.entered_.load(); }, 5.0));
  // Takes the only slot while the thread is held in its callback, so the queue is full when
  // destruction begins.
  EXPECT_EQ(2, p->dispatch(text("left in the queue"), 1.0));
  ASSERT_EQ(1, p->queue_size());

  std::atomic<bool> destroyed{false};
  // reset() blocks until the callback is finished, and the callback waits for the gate.
  // Destruction therefore needs a thread of its own, leaving this one free to open the gate.
  std::thread destroyer([&] {
    p.reset();
    destroyed = true;
  });
  // The destructor cannot wake the thread through the full queue; it waits
  // for the running callback and the stop request ends the loop.
  EXPECT_TRUE(test_util::wait_until([] { return index_of("Stop the Processor thread") >= 0; }, 5.0));
  // The stop request has been traced, but the callback still stands at the gate, so the destructor
  // cannot have returned.
  EXPECT_FALSE(destroyed.load());
  gate.open();
  // 10 s is well below the 60 s timeout of the processor, so the thread must end because of the
  // stop request and not because a wait ran out.
  EXPECT_TRUE(test_util::wait_until([&] { return destroyed.load(); }, 10.0));
  destroyer.join();

  EXPECT_EQ(1u, journal.size());  // the queued message was not dispatched
  const int stop = index_of("Stop the Processor thread");
  const int stopped = index_of("Processor thread is STOPPED");
  const int queue = index_of("Delete the Processor Message queue");
  const int list = index_of("Deleting Processor callback list for Message ID = 2  callbacks no = 1");
  EXPECT_GE(index_of("Ref count is zero - delete the Processor_Imp"), 0);
  // The stop line was awaited above and has an index of 0 or more. Each following check asks for a
  // higher index, so none of the lines can be missing. The queue and the callback lists go only
  // after the thread that uses them has stopped.
  EXPECT_LT(stop, stopped);
  EXPECT_LT(stopped, queue);
  EXPECT_LT(queue, list);
}

TEST_F(ProcessorTest, DestroyingWakesAnIdleThreadOrFindsItGone) {
  // Waiting without limit: the destructor's empty message wakes it.
  {
    Processor p;
    ASSERT_TRUE(p.start(10, -1.0, -1.0));
    // Makes sure the thread is running before the scope ends. If the wakeup then failed, the scope
    // would never be left.
    ASSERT_TRUE(test_util::wait_until([] { return count_text("Processor thread is STARTED") == 1; }, 5.0));
  }
  EXPECT_EQ(1, count_text("Processor thread is STOPPED"));

  // An invalid message queued by another party ends the thread early;
  // later messages are still queued, and destruction joins at once.
  {
    Processor p;
    ASSERT_TRUE(p.start(10, -1.0, -1.0));
    EXPECT_EQ(2, p.dispatch(IPC_Message(), 1.0));
    // Trace counts run on from the first block, so the second stop makes two.
    ASSERT_TRUE(test_util::wait_until([] { return count_text("Processor thread is STOPPED") == 2; }, 5.0));
    // Nobody takes messages out any more, but with ten slots there is still room, so dispatch
    // reports it as queued.
    EXPECT_EQ(2, p.dispatch(text("never handled"), 1.0));
  }
  EXPECT_EQ(2, count_text("Stop the Processor thread"));
}

TEST_F(ProcessorTest, CopiesShareEverythingAndTheLastHandleDestroysTheImp) {
  Journal journal;
  Recorder a(journal, "a");
  std::unique_ptr<Processor> first(new Processor);
  std::unique_ptr<Processor> second(new Processor(*first));
  Processor third;
  // One line for the new object of first and one for that of third. The copy raises the first of
  // them to 2.
  EXPECT_EQ(2, count_text("Ref count 1 "));
  EXPECT_EQ(1, count_text("Ref count 2 "));

  const std::vector<std::string> created = texts_starting("Create Processor_Imp  ");
  ASSERT_EQ(2u, created.size());
  // The prefix "Create Processor_Imp  " is 22 characters long, and the address runs from there to
  // the next space. created[0] belongs to first, which was constructed before third.
  const std::string imp = created[0].substr(22, created[0].find(' ', 22) - 22);
  EXPECT_EQ(1, count_text("Make a copy of the Processor_imp " + imp + " (from " + hex32(first.get()) +
                          " to " + hex32(second.get()) + ")"));

  third = *second;  // drops third's own Processor_Imp, the last handle on it
  EXPECT_EQ(1, count_text("Ref count is zero - delete the Processor_Imp"));
  EXPECT_EQ(1, count_text("Make a copy of the Processor_imp " + imp + " (from " +
                          hex32(second.get()) + " to " + hex32(&third) + ")"));
  // Both handles already refer to the same object. The counts below show that neither this nor the
  // self-assignment writes another copy line or raises the count above 3.
  third = *first;  // already shared: nothing
  Processor &same = third;
  third = same;
  EXPECT_EQ(2u, texts_starting("Make a copy").size());
  EXPECT_EQ(1, count_text("Ref count 3 "));

  // Callbacks, filter, queue and thread are shared.
  second->insert_cb(2, Recorder_CB(&a, &Recorder::on));
  EXPECT_EQ(1, first->dispatch(text("x"), 1.0));
  std::atomic<bool> pass{false};
  std::atomic<int> seen{0};
  third.insert_fl(Switch_Filter(pass, seen));
  EXPECT_EQ(-6, first->dispatch(text("x"), 1.0));
  second->remove_fl();
  ASSERT_TRUE(second->start(10, 1.0, -1.0));
  // first was never started itself, yet it reports an empty queue instead of -1.
  EXPECT_EQ(0, first->queue_size());
  EXPECT_EQ(2, third.dispatch(text("x"), 1.0));
  // One entry from the immediate dispatch and one from the queued one; the filtered message left
  // none.
  ASSERT_TRUE(test_util::wait_until([&] { return journal.size() == 2; }, 5.0));
  EXPECT_NE(std::this_thread::get_id(), journal.threads()[1]);

  // The Processor_Imp lives while any handle does.
  first.reset();
  // The temporary brings a new object that third keeps, so its end deletes nothing. The shared
  // object goes from two handles to one, held by second.
  third = Processor();  // leaves the shared one; its new one stays with third
  EXPECT_EQ(1, count_text("Ref count is zero - delete the Processor_Imp"));
  EXPECT_EQ(2, second->dispatch(text("x"), 1.0));
  ASSERT_TRUE(test_util::wait_until([&] { return journal.size() == 3; }, 5.0));
  EXPECT_EQ(0, count_text("Stop the Processor thread"));

  second.reset();
  EXPECT_EQ(2, count_text("Ref count is zero - delete the Processor_Imp"));
  // third still holds its own object, which was never started, so the one stop line belongs to the
  // shared object.
  EXPECT_EQ(1, count_text("Stop the Processor thread"));
  EXPECT_EQ(1, count_text("Deleting Processor callback list for Message ID = 2  callbacks no = 1"));
}

// ---------------------------------------------------------------------------
// Concurrency

// Counts invocations and whether two ever overlapped.
class Overlap_Counter {
 public:
  void on(const IPC_Message &) {
    // fetch_add returns the previous value, so anything but 0 means another invocation is still
    // between this line and the fetch_sub.
    if (inside_.fetch_add(1) != 0) ++overlaps_;
    ++calls_;
    // Gives other threads a chance to run while this one is inside, which makes an overlap more
    // likely to show.
    std::this_thread::yield();
    inside_.fetch_sub(1);
  }
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<int> calls_{0};
};
typedef Call_Mem_Fun_ID<Overlap_Counter, Overlap_Counter, void> Overlap_CB;

TEST_F(ProcessorTest, CallbacksNeverRunForTwoMessagesAtOnce) {
  qel::trace_level.store(0);
  const int threads = 4, per_thread = 200;
  // Unstarted, the callbacks run in the four dispatching threads and have to be kept apart there.
  // Started, they run in the processor thread, mixed with ticks every millisecond.
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "unstarted");
    Overlap_Counter counter;
    Processor p;
    p.insert_cb(0, Overlap_CB(&counter, &Overlap_Counter::on));
    if (started) {
      ASSERT_TRUE(p.start(8, 0.01, 0.001));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> dispatchers;
    for (int t = 0; t < threads; ++t) {
      dispatchers.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) {
          // The negative timeout waits without limit for a free slot, so a full queue of eight
          // never leads to 0. Results are counted here and checked in the test thread.
          if (p.dispatch(text("x"), -1.0) != (started ? 2 : 1)) ++wrong;
        }
      });
    }
    for (std::thread &t : dispatchers) t.join();
    EXPECT_EQ(0, wrong.load());
    // At least 4 * 200 = 800 calls. In the started case ticks reach id 0 too, so the number may be
    // higher.
    EXPECT_TRUE(test_util::wait_until(
        [&] { return counter.calls_.load() >= threads * per_thread; }, 10.0));
    EXPECT_EQ(0, counter.overlaps_.load());
  }
}

TEST_F(ProcessorTest, RegisteringWhileDispatchingIsSafe) {
  qel::trace_level.store(0);
  // churn is another object of the same type, so its callback is not equal to that of counter, and
  // removing it leaves the counter registered.
  Overlap_Counter counter, churn;
  Processor p;
  p.insert_cb(2, Overlap_CB(&counter, &Overlap_Counter::on));
  ASSERT_TRUE(p.start(4, 0.01, -1.0));
  std::atomic<bool> done{false};
  // The filter lets messages pass, so a dispatch gives 2 whether it meets the filter or not.
  std::atomic<bool> pass{true};
  std::atomic<int> seen{0};
  std::thread registrar([&] {
    while (!done) {
      p.insert_cb(2, Overlap_CB(&churn, &Overlap_Counter::on));
      p.remove_cb(2, Overlap_CB(&churn, &Overlap_Counter::on));
      p.insert_fl(Switch_Filter(pass, seen));
      p.remove_fl();
    }
  });
  int wrong = 0;
  for (int i = 0; i < 400; ++i) {
    if (p.dispatch(text("x"), -1.0) != 2) ++wrong;
  }
  // Exactly 400: the callback that stays registered misses no message and gets none twice while
  // its list keeps changing.
  EXPECT_TRUE(test_util::wait_until([&] { return counter.calls_.load() == 400; }, 10.0));
  done = true;
  registrar.join();
  EXPECT_EQ(0, wrong);
}

TEST_F(ProcessorTest, DispatchDuringStartEitherRunsOrQueuesEveryMessage) {
  qel::trace_level.store(0);
  Overlap_Counter counter;
  Processor p;
  p.insert_cb(2, Overlap_CB(&counter, &Overlap_Counter::on));
  const int messages = 500;
  std::atomic<int> ran{0}, queued{0}, wrong{0};
  // Holds the dispatcher back until the test thread is about to call start, so that the two are
  // likely to run side by side.
  std::atomic<bool> go{false};
  std::thread dispatcher([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < messages; ++i) {
      const int r = p.dispatch(text("x"), -1.0);
      // 1 comes from a message handled before the queue was in use, 2 from a later one. Which
      // share gets which depends on timing, so just the sum is checked.
      if (r == 1) {
        ++ran;
      } else if (r == 2) {
        ++queued;
      } else {
        ++wrong;
      }
    }
  });
  go = true;
  ASSERT_TRUE(p.start(0, 0.01, -1.0));
  dispatcher.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(messages, ran.load() + queued.load());
  // Whether 120 ran at once and 380 were queued or any other split, the callback must have been
  // called 500 times. A message lost or run twice at the changeover would show here.
  EXPECT_TRUE(test_util::wait_until([&] { return counter.calls_.load() == messages; }, 10.0));
  EXPECT_EQ(0, counter.overlaps_.load());
}

}  // namespace

// Tests of the library identity: the version text, the program identity's
// defaults, its setter, copies taken while another thread sets it, and use
// from another translation unit's static initialisers.
#include "qel/src/globals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Read during this file's static initialisation, which the linker may run
// before the library's own.
const std::string version_at_start_up = qel::library_version;
const std::string name_at_start_up = qel::program_name();

// Restores the program identity after each test.
class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = qel::program_info(); }
  void TearDown() override { qel::set_program_info(saved_.name, saved_.version, saved_.exe); }

 private:
  qel::Program_Info saved_;
};

TEST_F(GlobalsTest, IdentityIsUnknownUntilSetAndVersionIsFixed) {
  EXPECT_EQ(qel::library_version, "v02-25-01");
  const qel::Program_Info info = qel::program_info();
  EXPECT_EQ(info.name, "unknown");
  EXPECT_EQ(info.version, "unknown");
  EXPECT_EQ(info.exe, "unknown");
  EXPECT_EQ(qel::program_name(), "unknown");
  EXPECT_EQ(qel::program_version(), "unknown");
  EXPECT_EQ(qel::program_exe(), "unknown");
}

TEST_F(GlobalsTest, StaticInitialisersOfOtherUnitsSeeTheIdentity) {
  EXPECT_EQ(version_at_start_up, "v02-25-01");
  EXPECT_EQ(name_at_start_up, "unknown");
}

TEST_F(GlobalsTest, SetProgramInfoAssignsEachString) {
  qel::set_program_info("mini_sorel", "V2_0_C", "Vantor_Node");
  EXPECT_EQ(qel::program_name(), "mini_sorel");
  EXPECT_EQ(qel::program_version(), "V2_0_C");
  EXPECT_EQ(qel::program_exe(), "Vantor_Node");
  const qel::Program_Info info = qel::program_info();
  EXPECT_EQ(info.name, "mini_sorel");
  EXPECT_EQ(info.version, "V2_0_C");
  EXPECT_EQ(info.exe, "Vantor_Node");
  EXPECT_EQ(qel::library_version, "v02-25-01");
}

TEST_F(GlobalsTest, CopiesTakenWhileAnotherThreadSetsAreWhole) {
  // Long enough to live on the heap, so a torn or unguarded copy shows.
  const std::string a[3] = {"first program name, long enough", "first version text, long enough",
                            "first executable, long enough..."};
  const std::string b[3] = {"second program name, long enough", "second version text, long enough",
                            "second executable, long enough..."};
  qel::set_program_info(a[0], a[1], a[2]);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const qel::Program_Info info = qel::program_info();
        const bool is_a = info.name == a[0] && info.version == a[1] && info.exe == a[2];
        const bool is_b = info.name == b[0] && info.version == b[1] && info.exe == b[2];
        if (!is_a && !is_b) torn.fetch_add(1);
        const std::string name = qel::program_name();
        if (name != a[0] && name != b[0]) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string *next = i % 2 ? a : b;
    qel::set_program_info(next[0], next[1], next[2]);
  }
  done = true;
  for (auto &reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

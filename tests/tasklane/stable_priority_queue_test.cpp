#include "tasklane/private/stable_priority_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tasklane {
namespace {

struct Item {
  int prio;
  int id;
  int priority() const { return prio; }
};

struct Item_Less {
  bool operator()(const Item &a, const Item &b) const {
    return static_cast<int>(a.priority()) < static_cast<int>(b.priority());
  }
};

using Item_List = stable_priority_queue<Item, Item_Less>;

// One insertion: priority, and whether it goes in front of its own priority.
struct Push {
  int prio;
  bool at_front;
};

std::vector<int> order_after(const std::vector<Push> &pushes) {
  Item_List q;
  for (size_t i = 0; i < pushes.size(); ++i) {
    const Item x{pushes[i].prio, static_cast<int>(i)};
    if (pushes[i].at_front) {
      q.push_front(x);
    } else {
      q.push(x);
    }
  }
  std::vector<int> ids;
  while (!q.empty()) {
    ids.push_back(q.top().id);
    q.pop();
  }
  return ids;
}

TEST(StablePriorityQueueTest, InsertionKeepsPriorityThenArrivalOrder) {
  struct Case {
    const char *name;
    std::vector<Push> pushes;
    std::vector<int> expected_ids;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one", {{2, false}}, {0}},
      {"the worked example", {{0, false}, {3, false}, {1, false}, {3, false}, {0, false}},
       {1, 3, 2, 0, 4}},
      {"ascending", {{0, false}, {1, false}, {2, false}, {3, false}}, {3, 2, 1, 0}},
      {"descending", {{3, false}, {2, false}, {1, false}, {0, false}}, {0, 1, 2, 3}},
      {"all equal", {{1, false}, {1, false}, {1, false}}, {0, 1, 2}},
      {"at front of own priority", {{1, false}, {1, false}, {1, true}}, {2, 0, 1}},
      {"at front behind higher", {{3, false}, {1, false}, {1, true}, {0, false}}, {0, 2, 1, 3}},
      {"at front of an empty list", {{2, true}}, {0}},
      {"at front above all", {{1, false}, {3, true}, {3, false}}, {1, 2, 0}},
      {"negative priorities compare as signed", {{-1, false}, {0, false}, {-5, false}},
       {1, 0, 2}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(order_after(k.pushes), k.expected_ids);
  }
}

TEST(StablePriorityQueueTest, IteratesFrontToBackAndErases) {
  Item_List q;
  q.push(Item{0, 0});
  q.push(Item{2, 1});
  q.push(Item{1, 2});
  EXPECT_EQ(q.size(), 3u);
  std::string seen;
  for (auto it = q.begin(); it != q.end(); ++it) seen += std::to_string(it->id);
  EXPECT_EQ(seen, "120");
  auto second = q.begin();
  ++second;
  q.erase(second);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.top().id, 1);
}

}  // namespace
}  // namespace tasklane

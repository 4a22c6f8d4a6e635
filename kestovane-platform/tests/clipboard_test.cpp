// The rules a snapshot of another program's clipboard follows, whatever the back end.
#include "kestovane_platform/clipboard.hpp"

#include <gtest/gtest.h>

namespace cb = kestovane_platform::clipboard;

// Text is read first (a limit met later leaves it read), and the snapshot is served again in
// the owner's order.
TEST(ClipboardSnapshot, ReadsTextTypesFirstAndKeepsTheOwnersOrder) {
  const std::vector<std::string> offered{"image/png",  "text/html", "UTF8_STRING",
                                         "text/plain", "STRING",    "application/x-kestovane"};
  EXPECT_EQ(cb::text_types_first(offered),
            (std::vector<std::string>{"UTF8_STRING", "text/plain", "STRING", "image/png",
                                      "text/html", "application/x-kestovane"}));
  cb::Snapshot read;
  for (const auto& type : cb::text_types_first(offered)) read.items.emplace_back(type, type + "!");
  cb::in_offered_order(read, offered);
  ASSERT_EQ(read.items.size(), offered.size());
  for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(read.items[i].first, offered[i]);
}

TEST(ClipboardSnapshot, BudgetSaysWhichLimitWasPassed) {
  const cb::SnapshotLimits limits{
      .type_bytes = 100, .total_bytes = 250, .types = 3, .time = std::chrono::milliseconds(10)};
  EXPECT_EQ(cb::SnapshotBudget(limits, 3).too_many_types(), std::nullopt);
  EXPECT_EQ(cb::SnapshotBudget(limits, 4).too_many_types(),
            std::optional<std::string>("the clipboard offers 4 types, more than 3"));

  cb::SnapshotBudget budget(limits, 3);
  EXPECT_EQ(budget.bytes_left(), 100u);
  EXPECT_EQ(budget.add("UTF8_STRING", 100), std::nullopt);  // up to the limit is within it
  EXPECT_EQ(budget.add("text/html", 101),
            std::optional<std::string>("the clipboard's text/html is larger than 100 bytes"));
  EXPECT_EQ(budget.add("text/html", 100), std::nullopt);
  EXPECT_EQ(budget.bytes_left(), 50u);  // what is left of the whole
  EXPECT_EQ(budget.add("image/png", 51),
            std::optional<std::string>("the clipboard holds more than 250 bytes"));
  EXPECT_EQ(budget.too_slow(),
            "the clipboard's owner took longer than 10 ms to hand its contents over");
}

/*
 * Draws a hundred version 4 ids and checks their lower-case form and that none repeats, then shows
 * that is_uuid refuses other text but takes upper-case digits.
 */
#include "kestovane_base/ids.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace ids = kestovane_base::ids;

TEST(Ids, UuidV4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = ids::uuid_v4();
    EXPECT_TRUE(std::regex_match(
        id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_TRUE(ids::is_uuid(id));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(ids::is_uuid("not-a-uuid"));
  EXPECT_TRUE(ids::is_uuid("3F2B8C1E-9A4D-4F6B-8E2A-1C5D7E9F0A3B"));
}

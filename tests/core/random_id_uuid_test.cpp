/*
 * Draws 200 ids from new_uuid_v4, checks the written form of each one and that none repeats.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/random_id.hpp"

namespace qv::core {
namespace {

TEST(NewUuidV4, LowercaseVersionFourWithTheStandardVariant) {
  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36U) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ(id[at], '-') << id;
      } else {
        EXPECT_TRUE((id[at] >= '0' && id[at] <= '9') || (id[at] >= 'a' && id[at] <= 'f')) << id;
      }
    }
    // Index 14 holds the version digit. Index 19 starts the fourth group, whose top bits 10 leave
    // only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200U);
}

}  // namespace
}  // namespace qv::core

#include "core/sha256.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace qv::core {
namespace {

// Cut anywhere, the chunks give the digest of the whole; reading the digest on
// the way gives the digest of what came so far and changes nothing after it.
TEST(Sha256, ChunksAtEveryCutGiveTheDigestOfTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const std::string whole = sha256_hex(text);
  EXPECT_EQ(whole, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Sha256 hash;
    hash.update(std::string_view(text).substr(0, cut));
    EXPECT_EQ(hash.hex(), sha256_hex(text.substr(0, cut))) << "cut " << cut;
    hash.update(std::string_view(text).substr(cut));
    EXPECT_EQ(hash.hex(), whole) << "cut " << cut;
  }
  EXPECT_EQ(Sha256().hex(), sha256_hex(""));
}

// A copy goes on from the state it was taken at, and neither side sees what the
// other is given afterwards.
TEST(Sha256, CopyGoesOnFromTheSameStateIndependently) {
  Sha256 original;
  original.update("prefix ");
  Sha256 copy(original);
  copy.update("one");
  original.update("two");
  EXPECT_EQ(copy.hex(), sha256_hex("prefix one"));
  EXPECT_EQ(original.hex(), sha256_hex("prefix two"));

  Sha256 assigned;
  assigned.update("something else");
  assigned = copy;
  assigned.update("!");
  EXPECT_EQ(assigned.hex(), sha256_hex("prefix one!"));
  EXPECT_EQ(copy.hex(), sha256_hex("prefix one"));
  Sha256 moved(std::move(assigned));
  EXPECT_EQ(moved.hex(), sha256_hex("prefix one!"));
}

}  // namespace
}  // namespace qv::core

// The card's background: the noise and the dot list, pinned by a golden file of
// every dot at 96 DPI ("x y radius alpha", DIP).

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "setup_skin/background.hpp"

namespace qv::setup_skin {
namespace {

TEST(SetupSkinBackground, ValueNoiseIsDeterministicAndStartsAtAZeroCorner) {
  // Values from an independent reading of the noise. At (0, 0) the first octave
  // hashes h = 0 and sits exactly on that corner, so it adds c00 = 0: the value is
  // the three later octaves alone.
  EXPECT_DOUBLE_EQ(value_noise(0, 0), 0.35764486459654293);
  EXPECT_DOUBLE_EQ(value_noise(0.5, 0.25), 0.4752729606858738);
  EXPECT_EQ(value_noise(0.5, 0.25), value_noise(0.5, 0.25));
  for (double x : {-3.7, 0.25, 12.5, 1000.125}) {
    const double v = value_noise(x, x / 2);
    EXPECT_GE(v, 0.0) << x;
    EXPECT_LE(v, 1.0) << x;
  }
}

std::string dot_lines(const std::vector<Dot>& dots) {
  std::string text;
  char line[96];
  for (const Dot& dot : dots) {
    std::snprintf(line, sizeof line, "%.4f %.4f %.6f %u\n", dot.x, dot.y, dot.radius, dot.alpha);
    text += line;
  }
  return text;
}

TEST(SetupSkinBackground, DotListMatchesTheGoldenFileOnEveryRun) {
  std::ifstream golden(QV_FIXTURE_DIR "/setup_skin/background-dots.txt");
  ASSERT_TRUE(golden.good());
  std::stringstream expected;
  expected << golden.rdbuf();
  const auto dots = background_dots();
  EXPECT_EQ(dot_lines(dots), expected.str());
  EXPECT_EQ(dot_lines(background_dots()), dot_lines(dots));

  for (const Dot& dot : dots) {
    EXPECT_GE(dot.radius, 0.182 - 1e-9);
    EXPECT_LE(dot.radius, 2.379 + 1e-3);
    EXPECT_LE(dot.alpha, 82u);
    // The buttons' hole keeps their neighbourhood clear.
    EXPECT_GT(std::hypot(dot.x - 524, dot.y - 192), 12.0) << dot.x << " " << dot.y;
  }
}

}  // namespace
}  // namespace qv::setup_skin

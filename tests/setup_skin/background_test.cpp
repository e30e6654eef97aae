// The card's background: the noise and the dot list, pinned by a golden file of
// every dot at 96 DPI ("x y radius alpha", DIP).

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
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

// The Trace page's dot field draws from the same noise and reads the same golden file.
TEST(SetupSkinBackground, ValueNoiseMatchesTheGoldenValuesSharedWithTheDotField) {
  std::ifstream file(QV_FIXTURE_DIR "/noise/golden.json");
  ASSERT_TRUE(file.good());
  std::stringstream text;
  text << file.rdbuf();
  auto golden = core::parse_json(text.str());
  ASSERT_TRUE(golden.has_value()) << golden.error();
  const auto& cases = golden->at("noise").as_array();
  ASSERT_GT(cases.size(), 5u);
  for (const auto& entry : cases) {
    const double x = entry.at("x").to_number<double>();
    const double y = entry.at("y").to_number<double>();
    EXPECT_DOUBLE_EQ(value_noise(x, y), entry.at("value").to_number<double>()) << x << " " << y;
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

#include "platform/fs.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// /proc files stat as empty regular files and still have content: what a file
// that grew after it was looked at gives the reader.
TEST(ReadRegular, ReadsWholeFilesUpToTheCapAndGrowthPastTheLook) {
  test::TempDir dir;
  const std::string content(10'000, 'q');
  test::write_text(dir / "plain", content);
  struct Case {
    const char* what;
    fs::path path;
    std::uint64_t cap;
    bool too_large;
  };
  const Case cases[] = {
      {"file at the cap", dir / "plain", content.size(), false},
      {"file one byte over the cap", dir / "plain", content.size() - 1, true},
      {"grown file", "/proc/self/status", 1 << 20, false},
      {"grown file over the cap", "/proc/self/status", 8, true},
  };
  for (const auto& c : cases) {
    auto read = read_regular(c.path, c.cap);
    if (c.too_large) {
      ASSERT_FALSE(read.has_value()) << c.what;
      EXPECT_EQ(read.error().kind, ReadError::Kind::too_large) << c.what;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.what;
    ASSERT_TRUE(read->has_value()) << c.what;
    if (c.path == dir / "plain") {
      EXPECT_EQ(**read, content);
    } else {
      EXPECT_TRUE((*read)->starts_with("Name:")) << **read;
      EXPECT_TRUE((*read)->ends_with("\n")) << c.what;
    }
  }
  auto absent = read_regular(dir / "absent", 100);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

}  // namespace
}  // namespace qv::platform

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

// A large file is written a piece at a time, each piece's pages sent to the disk
// while the next is written: whatever the length, the file holds exactly the text,
// after what the descriptor had written before it.
TEST(WriteAllPaced, WritesEveryByteInPlaceWhateverTheLength) {
  test::TempDir dir;
  constexpr std::size_t kPiece = 1024 * 1024;
  const std::string before = "already there\n";
  for (const std::size_t length : {std::size_t{0}, std::size_t{5}, 2 * kPiece, 2 * kPiece + 1, 3 * kPiece - 1,
                                   3 * kPiece, 4 * kPiece + 4097}) {
    std::string text(length, '\0');
    for (std::size_t at = 0; at < length; ++at) text[at] = static_cast<char>('a' + (at * 7 + at / kPiece) % 26);
    const fs::path path = dir / ("paced-" + std::to_string(length));
    auto file = create_exclusive(path, 0600);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_all(file->get(), before).has_value());
    ASSERT_TRUE(write_all_paced(file->get(), text).has_value()) << length;
    ASSERT_TRUE(sync_fd(file->get()).has_value());
    ASSERT_EQ(file->close(), 0);
    auto read = read_regular(path, 8 * kPiece);
    ASSERT_TRUE(read.has_value() && read->has_value()) << length;
    EXPECT_TRUE(**read == before + text) << length;
  }
}

}  // namespace
}  // namespace qv::platform

// The folder checks on real folders: what is refused before anything is created,
// and what the creating checks leave behind.

#include "operations/folder_checks.hpp"

#include <gtest/gtest.h>

#include "operations/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;

// Runs the folder checks against a real temporary tree and looks at the disk afterwards.
// validate_config_directory only answers a path, while validate_directory_setting and
// ensure_private_dir also create what is missing. The tree has a base folder, a plain file and a
// link inside it, and the link's target outside it, so anything created through the link would
// show up in that target.
class FolderChecks : public ::testing::Test {
 protected:
  FolderChecks() {
    // The base must exist first, because the link and the plain file are placed in it.
    fs::create_directories(base());
    fs::create_directories(dir.path() / "real");
    fs::create_symlink(dir.path() / "real", base() / "linked");
    test::write_text(base() / "plain-file", "x");
  }
  fs::path base() const { return dir.path() / "data"; }

  test::TempDir dir;
};

TEST_F(FolderChecks, RefusalsComeBeforeAnythingIsCreated) {
  struct Case {
    const char* what;
    std::string folder;
    bool isolated;
    std::string error;
  } cases[] = {
      {"relative", "relative/folder", false, msg::kFolderNotAbsolute},
      {"outside the isolated root", (dir.path() / "elsewhere").string(), true, msg::kFolderNotAbsolute},
      {"a way back up, even inside", (base() / "a" / ".." / "b").string(), false, msg::kFolderNotAbsolute},
      {"a link parent", (base() / "linked" / "new" / "deeper").string(), true, msg::kFolderThroughLink},
      {"the folder itself a link", (base() / "linked").string(), false, msg::kFolderThroughLink},
      {"a file parent", (base() / "plain-file" / "new").string(), false, msg::kFolderNotDirectory},
  };
  for (const auto& c : cases) {
    // Both checks must refuse with the same text. The path "a/../b" would resolve inside the base,
    // yet it is refused for containing "..".
    auto checked = validate_config_directory(base(), c.isolated, c.folder, "default");
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error(), c.error) << c.what;
    auto created = ensure_private_dir(base(), c.isolated, c.folder);
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error(), c.error) << c.what;
  }
  // Following "linked/new/deeper" would have left a "new" folder here.
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
  EXPECT_FALSE(fs::exists(base() / "b"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(FolderChecks, ABlankTextNamesTheDefaultAndMissingFoldersAreCreatedOwnerOnly) {
  // Three spaces count as blank, so the answer is the base joined with "traces", and nothing is
  // created.
  auto blank = validate_config_directory(base(), true, "   ", "traces");
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, base() / "traces");
  EXPECT_FALSE(fs::exists(base() / "traces"));

  const fs::path deep = base() / "one" / "two" / "three";
  auto accepted = validate_config_directory(base(), true, deep.string(), "");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_FALSE(fs::exists(base() / "one"));

  auto created = validate_directory_setting(base(), true, deep);
  ASSERT_TRUE(created) << created.error();
  // Each newly made level is checked, not just the deepest one.
  for (const fs::path& made : {base() / "one", base() / "one" / "two", deep}) {
    EXPECT_EQ(test::mode_of(made), 0700u) << made;
  }

  // The private folder is made owner-only even when it already existed.
  fs::create_directories(base() / "shared");
  // Sets the starting mode explicitly, since the mode from create_directories depends on the
  // umask.
  fs::permissions(base() / "shared", fs::perms(0755));
  auto private_dir = ensure_private_dir(base(), true, base() / "shared");
  ASSERT_TRUE(private_dir) << private_dir.error();
  EXPECT_EQ(test::mode_of(base() / "shared"), 0700u);
}

}  // namespace
}  // namespace qv::operations

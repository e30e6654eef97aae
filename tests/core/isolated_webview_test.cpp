/*
 * Checks how a webview purpose becomes a folder under a given root, using real folders and links
 * in a temporary directory. The first test covers purposes that resolve, with the root reached
 * through a link; the second covers refusals and the message for each. The folder need not exist
 * yet, but a link or a plain file in its place is refused.
 */
#include "core/isolated_webview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/start_up_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

TEST(IsolatedWebviewDir, EachPurposeHasItsFolderInsideTheCanonicalRoot) {
  test::TempDir dir;
  fs::create_directory(dir / "root");
  // The root is named through a link: the folder lies inside its target.
  fs::create_directory_symlink(dir / "root", dir / "alias");
  // Expected paths start from the resolved root, since the temporary directory may itself lie
  // behind a link.
  const fs::path root = fs::canonical(dir / "root");
  // Four purposes share ephemeral-webview; the other two have a folder of their own.
  const struct {
    const char* purpose;
    const char* folder;
  } cases[] = {
      {"restart-webview", "restart-webview"},   {"ephemeral-webview", "ephemeral-webview"},
      {"viewer-webview", "ephemeral-webview"},  {"licenses-webview", "ephemeral-webview"},
      {"tray-webview", "ephemeral-webview"},    {"recovery-webview", "recovery-webview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.purpose);
    auto found = isolated_webview_dir(dir / "alias", c.purpose);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, root / c.folder);
  }
  // Absent is fine (the shell creates it); an existing real folder too.
  fs::create_directory(root / "ephemeral-webview");
  EXPECT_EQ(isolated_webview_dir(root, "ephemeral-webview").value(), root / "ephemeral-webview");
}

TEST(IsolatedWebviewDir, RefusesUnknownPurposesMissingRootsAndChangedFolders) {
  test::TempDir dir;
  fs::create_directory(dir / "root");
  fs::create_directory(dir / "elsewhere");
  // The target is a real folder, so the refusal can only come from the link itself.
  fs::create_directory_symlink(dir / "elsewhere", dir / "root" / "ephemeral-webview");
  test::write_text(dir / "root" / "restart-webview", "not a folder");

  // licenses-webview fails through the link at ephemeral-webview, the folder it maps to, and
  // restart-webview because a plain file has its name. An empty purpose counts as unknown.
  const struct {
    fs::path root;
    const char* purpose;
    const char* error;
  } cases[] = {
      {dir / "root", "main-webview", msg::kWebviewPurposeInvalid},
      {dir / "root", "", msg::kWebviewPurposeInvalid},
      {dir / "missing", "restart-webview", msg::kIsolatedRootMissing},
      {dir / "root", "ephemeral-webview", msg::kWebviewStoreChanged},
      {dir / "root", "licenses-webview", msg::kWebviewStoreChanged},
      {dir / "root", "restart-webview", msg::kWebviewStoreChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + " in " + c.root.string());
    auto found = isolated_webview_dir(c.root, c.purpose);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), c.error);
  }
  // The link is left as it was.
  EXPECT_TRUE(fs::is_symlink(dir / "root" / "ephemeral-webview"));
  EXPECT_EQ(fs::read_symlink(dir / "root" / "ephemeral-webview"), dir / "elsewhere");
}

}  // namespace
}  // namespace qv::core

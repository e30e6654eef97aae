// The shell's launch at login on Linux: the user's autostart entry that starts this
// program hidden, written and removed in a real configuration folder.

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "platform/messages.hpp"
#include "platform/process.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;

// A shell that keeps the shared launch-at-login members of every desktop shell.
class DesktopShell final : public Shell {
 public:
  bool main_window_exists() override { return true; }
  void publish_tray_state(const boost::json::value&, bool) override {}
  std::expected<void, std::string> apply_window_theme(std::string_view) override { return {}; }
  void emit_event(std::string_view, const boost::json::value&) override {}
};

TEST(LaunchAtLogin, TheAutostartEntryStartsThisProgramHiddenAndIsRemovedWhole) {
  test::TempDir dir;
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  const fs::path entry = dir.path() / "config" / "autostart" / "qel-vask.desktop";
  DesktopShell shell;

  EXPECT_EQ(shell.launch_at_login_registered().value_or(true), false);
  ASSERT_TRUE(shell.set_launch_at_login(true));
  const std::string text = test::read_text(entry);
  const fs::path self = platform::current_executable().value();
  EXPECT_NE(text.find("Exec=\"" + self.string() + "\" --launch-hidden\n"), std::string::npos) << text;
  EXPECT_EQ(test::mode_of(entry), 0600u);
  EXPECT_EQ(shell.launch_at_login_registered().value_or(false), true);

  // The entry is this program's as long as its Exec key names it, whatever else the user changed.
  test::write_text(entry, "[Desktop Entry]\nName=Mine\nExec=\"" + self.string() + "\"\nHidden=false\n");
  EXPECT_EQ(shell.launch_at_login_registered().value_or(false), true);

  // An entry for another copy of the program does not start this one.
  test::write_text(entry, platform::autostart_entry_text("/opt/other/qel-vask"));
  EXPECT_EQ(shell.launch_at_login_registered().value_or(true), false);

  ASSERT_TRUE(shell.set_launch_at_login(false));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(shell.set_launch_at_login(false));  // nothing left to remove is no failure

  // A link in the entry's place belongs to the user and is never written through.
  test::write_text(dir.path() / "elsewhere.desktop", "kept");
  fs::create_symlink(dir.path() / "elsewhere.desktop", entry);
  auto refused = shell.set_launch_at_login(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), platform::msg::kAutostartNotRegular);
  EXPECT_EQ(test::read_text(dir.path() / "elsewhere.desktop"), "kept");
  EXPECT_TRUE(fs::is_symlink(entry));
}

TEST(LaunchAtLogin, ExecutablePathsAreQuotedAsDesktopEntriesRequire) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/qel-vask", R"(Exec="/usr/bin/qel-vask" --launch-hidden)"},
      {"/opt/Qel Vask/qel-vask", R"(Exec="/opt/Qel Vask/qel-vask" --launch-hidden)"},
      {"/opt/$HOME`x`/q\"v", R"(Exec="/opt/\\$HOME\\`x\\`/q\\"v" --launch-hidden)"},
      {"/opt/100%/back\\slash", R"(Exec="/opt/100%%/back\\\\slash" --launch-hidden)"},
  };
  for (const auto& c : cases) {
    const std::string text = platform::autostart_entry_text(c.path);
    EXPECT_NE(text.find(std::string(c.exec) + "\n"), std::string::npos) << c.path << "\n" << text;
  }
}

}  // namespace
}  // namespace qv::operations

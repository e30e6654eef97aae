// The recovery instance's only command and its data folder: who may call it, what
// each action answers and which exit it asks for, the report written into the
// isolated root (compact, sorted), and the temporary folder made new and private
// each time and removed only by its own name.

#include "shell/recovery_window.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "shell/desktop_messages.hpp"
#include "shell/recovery_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Puts the program name in front, so a test lists just its switches while the command line still
// starts with the program, as a real one does.
core::CommandLine args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "qel-vask");
  return core::CommandLine(std::move(rest));
}

// The result is dereferenced without a check, so the text must be valid JSON; it is meant for
// literals written in the tests.
json::value parsed(std::string_view text) { return *core::parse_json(text); }

// Sends raw message text through the router, so the parsing of the command and its arguments is
// covered too. Rows that are refused differ from an acceptable call in one point where possible:
// the tray window row carries the right switches and a report, and fails on its window label
// alone.
TEST(RecoveryAction, AnswersAndExitsByWindowActionAndSwitches) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  const std::string big(kRecoveryReportLimit, 'x');  // its quotes take it over the limit
  const struct {
    const char* name;
    std::string label;
    std::string message;
    std::vector<std::string> switches;
    // None means the command must succeed with a JSON null result.
    std::optional<std::string> error;
    // None means the answer must not ask for an exit. Of these rows the plain close alone asks for
    // one, with code 2.
    std::optional<int> exit_code;
  } cases[] = {
      {"close", "startup-recovery", R"({"command":"recovery_action","args":{"action":"close"}})", {}, {}, 2},
      {"wrong window", "main", R"({"command":"recovery_action","args":{"action":"close"}})", {},
       msg::kInvalidRecoveryWindow, {}},
      {"tray window", "tray-menu", R"({"command":"recovery_action","args":{"action":"report","report":{}}})",
       {"--smoke-recovery", "--vorna-root", root}, msg::kInvalidRecoveryWindow, {}},
      {"unknown action", "startup-recovery", R"({"command":"recovery_action","args":{"action":"open"}})", {},
       msg::kInvalidRecoveryAction, {}},
      {"report outside the check", "startup-recovery",
       R"({"command":"recovery_action","args":{"action":"report","report":{"passed":true}}})", {"--vorna-root", root},
       msg::kInvalidRecoveryAction, {}},
      {"report without a root", "startup-recovery",
       R"({"command":"recovery_action","args":{"action":"report","report":{"passed":true}}})", {"--smoke-recovery"},
       msg::kRecoveryMissingRoot, {}},
      {"report missing", "startup-recovery", R"({"command":"recovery_action","args":{"action":"report"}})",
       {"--smoke-recovery", "--vorna-root", root}, msg::kRecoveryMissingReport, {}},
      {"report null", "startup-recovery",
       R"({"command":"recovery_action","args":{"action":"report","report":null}})",
       {"--smoke-recovery", "--vorna-root", root}, msg::kRecoveryMissingReport, {}},
      {"report too large", "startup-recovery",
       R"({"command":"recovery_action","args":{"action":"report","report":")" + big + R"("}})",
       {"--smoke-recovery", "--vorna-root", root}, msg::kRecoveryReportTooLarge, {}},
      {"main instance command", "startup-recovery", R"({"command":"vorna_rpc","args":{"method":"getState"}})",
       {"--smoke-recovery", "--vorna-root", root}, std::string(msg::kUnknownCommand) + "vorna_rpc", {}},
      {"action not a text", "startup-recovery", R"({"command":"recovery_action","args":{"action":1}})", {},
       "原生命令 recovery_action 的参数 action 无效", {}},
  };
  for (const auto& c : cases) {
    RecoveryAnswer answer = route_recovery_command(c.label, c.message, args(c.switches));
    if (c.error) {
      // An expected equals an unexpected when it holds an error and the errors match, so a success
      // fails here as well as a wrong message.
      EXPECT_EQ(answer.result, std::unexpected(*c.error)) << c.name;
    } else {
      EXPECT_EQ(answer.result, json::value(nullptr)) << c.name;
    }
    // Checked for refusals too: a refused command must leave the window open.
    EXPECT_EQ(answer.exit_code, c.exit_code) << c.name;
  }
  // Nothing refused wrote a report.
  EXPECT_FALSE(fs::exists(dir / "recovery-smoke.json"));
}

// Calls the action directly with parsed arguments, past the router. The same call object is used
// three times, with its report replaced in between.
TEST(RecoveryAction, TheReportIsWrittenCompactAndSortedThenEndsUnlessPhysical) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  // The keys are out of order at both levels, so the expected text shows that sorting reaches
  // nested objects while the array keeps its order. The markup is stored as it is, unlike in the
  // message script below.
  const json::value report = parsed(R"({"passed":true,"checks":["font","literal"],"z":{"b":1,"a":"<script>"}})");
  json::object call{{"action", "report"}, {"report", report}};

  // The check switch stands after the root here and the physical one before it below, so the
  // switches must be found wherever they stand.
  RecoveryAnswer answer = recovery_action("startup-recovery", call, args({"--vorna-root", root, "--smoke-recovery"}));
  EXPECT_EQ(answer.result, json::value(nullptr));
  EXPECT_EQ(answer.exit_code, 2);
  EXPECT_EQ(test::read_text(dir / "recovery-smoke.json"),
            R"({"checks":["font","literal"],"passed":true,"z":{"a":"<script>","b":1}})");

  // A second report replaces the first; a person looking at the window keeps it open.
  call["report"] = parsed(R"({"passed":false})");
  answer = recovery_action("startup-recovery", call,
                           args({"--smoke-physical", "--vorna-root", root, "--smoke-recovery"}));
  EXPECT_EQ(answer.result, json::value(nullptr));
  EXPECT_EQ(answer.exit_code, std::nullopt);
  EXPECT_EQ(test::read_text(dir / "recovery-smoke.json"), R"({"passed":false})");

  // A root that cannot take the file answers the system's reason.
  answer = recovery_action("startup-recovery", call,
                           args({"--vorna-root", (dir / "missing").string(), "--smoke-recovery"}));
  // The text is the system's own for a missing path, so the action must not create the root. The
  // failed write also leaves the exit unset, although this call has no physical switch.
  EXPECT_EQ(answer.result, std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(answer.exit_code, std::nullopt);
}

TEST(RecoveryFolder, NewPrivateFolderInTheTemporaryFolderEachTime) {
  test::TempDir dir;
  fs::create_directories(dir / "runtime");
  // The variable points at a link, so the parent check below tells a resolved path from one that
  // was merely joined: the folder must be reported under "runtime", not under "linked".
  fs::create_directory_symlink(dir / "runtime", dir / "linked");
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "linked").c_str());

  auto first = recovery_data_folder(args({}));
  auto second = recovery_data_folder(args({}));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->temporary);
  EXPECT_NE(first->path, second->path);
  for (const auto& folder : {first->path, second->path}) {
    // Inside the canonical temporary folder, named by 32 lowercase hex digits.
    EXPECT_EQ(folder.parent_path(), fs::canonical(dir / "runtime"));
    const std::string name = folder.filename().string();
    // An assertion, because the digit search below starts after the prefix: on a name too short to
    // reach that position it would find nothing and pass.
    ASSERT_EQ(name.size(), kRecoveryFolderPrefix.size() + 32) << name;
    EXPECT_TRUE(name.starts_with(kRecoveryFolderPrefix));
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", kRecoveryFolderPrefix.size()), std::string::npos) << name;
    // Owner access alone; group and others get nothing.
    EXPECT_EQ(test::mode_of(folder), 0700u);
  }

  // A removal after a failed build takes the folder with its content, and never a
  // folder of another name.
  fs::create_directories(first->path / "data");
  // Content two levels down, so an empty-folder removal would not be enough.
  test::write_text(first->path / "data" / "x", "1");
  remove_recovery_folder(first->path);
  EXPECT_FALSE(fs::exists(first->path));
  fs::create_directories(dir / "runtime" / "someone-else");
  // This folder lies in the same parent and differs by its name, which lacks the recovery prefix;
  // that must be enough to leave it alone.
  remove_recovery_folder(dir / "runtime" / "someone-else");
  EXPECT_TRUE(fs::exists(dir / "runtime" / "someone-else"));

  // A temporary folder that does not exist gives no folder at all.
  test::ScopedEnv gone("XDG_RUNTIME_DIR", (dir / "gone").c_str());
  // The missing parent must not be created on the way, so the answer is an error.
  EXPECT_FALSE(recovery_data_folder(args({})));
}

// With a root given, the folder is a fixed place inside that root and is not marked temporary, so
// it has no random part and two runs on one root share it.
TEST(RecoveryFolder, AnIsolatedRunUsesItsRootsRecoveryWebview) {
  test::TempDir dir;
  auto folder = recovery_data_folder(args({"--vorna-root", dir.path().string()}));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_FALSE(folder->temporary);
  // Compared with the canonical root, since the temporary folder's own path may run through a
  // link.
  EXPECT_EQ(folder->path, fs::canonical(dir.path()) / "recovery-webview");
  // Making the link throws if the name is taken, so the lookup above must have named the folder
  // without creating it. The link's target does not exist either: a check that follows links would
  // see nothing there and miss the change.
  fs::create_directory_symlink(dir / "elsewhere", dir / "recovery-webview");
  EXPECT_EQ(recovery_data_folder(args({"--vorna-root", dir.path().string()})),
            std::unexpected(std::string("隔离 WebView 目录类型已变化，已保留")));
  // A root that is absent is refused with its own message before any folder is named.
  EXPECT_EQ(recovery_data_folder(args({"--vorna-root", (dir / "missing").string()})),
            std::unexpected(std::string("隔离目录不存在")));
}

TEST(RecoveryWindow, TheMessageScriptCarriesAnyTextAsOneString) {
  EXPECT_EQ(recovery_message_script("坏了\n\"</script><script>x()</script>\\"),
            R"(window.__qelRecoveryMessage="坏了\n\"\u003c/script>\u003cscript>x()\u003c/script>\\";)");
}

}  // namespace
}  // namespace qv::shell

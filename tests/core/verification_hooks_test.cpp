/*
 * Exercises the switches that steer automated runs of the program: the settings they yield, the
 * text they append to a start-up script, the first window they ask for, and the folders, clock
 * file and rename stop they unlock. A small helper turns a plain list into a CommandLine, which
 * goes either straight to a hook or through verification_settings, whose result then feeds the
 * script and window functions. The tables keep refused forms beside accepted ones, so each
 * switch's conditions can be read from its rows. Tests that need files build them in a temporary
 * directory of their own, and no state passes between tests.
 */
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/isolated_webview.hpp"
#include "core/start_up_messages.hpp"
#include "core/verification_hooks.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// Puts the program name in front so that a case lists only its switches; args({}) is then a run
// without switches.
CommandLine args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "qel-vask");
  return CommandLine(std::move(rest));
}

TEST(VerificationHooks, RestartStageAndFlags) {
  // A stage counts only together with --smoke; 0, 10 and "x" are refused, while "+3" reads as 3. A
  // valid stage also turns the expectation on, as does --smoke-renderer-preferences without a
  // stage. The sentinel needs a stage: with --smoke alone it stays off.
  const struct {
    std::vector<std::string> arguments;
    std::optional<int> stage;
    bool expectation;
    bool sentinel;
  } cases[] = {
      {{"--smoke", "--smoke-renderer-restart", "0"}, std::nullopt, false, false},
      {{"--smoke", "--smoke-renderer-restart", "10"}, std::nullopt, false, false},
      {{"--smoke", "--smoke-renderer-restart", "x"}, std::nullopt, false, false},
      {{"--smoke", "--smoke-renderer-restart", "+3", "--smoke-storage-sentinel"}, 3, true, true},
      {{"--smoke-renderer-restart", "3", "--smoke-storage-sentinel"}, std::nullopt, false, false},
      {{"--smoke", "--smoke-renderer-preferences"}, std::nullopt, true, false},
      {{"--smoke", "--smoke-storage-sentinel"}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    auto settings = verification_settings(args(c.arguments));
    // The stage is copied into an optional<int> so that both sides of the comparison have the type
    // of the table column.
    EXPECT_EQ(settings.restart_stage ? std::optional<int>(*settings.restart_stage) : std::nullopt, c.stage)
        << c.arguments[0];
    EXPECT_EQ(settings.expectation, c.expectation);
    EXPECT_EQ(settings.sentinel, c.sentinel);
  }
}

TEST(VerificationHooks, InitScriptAdditionsInOrder) {
  auto settings = verification_settings(args({"--smoke", "--smoke-renderer-restart", "4", "--smoke-storage-sentinel"}));
  // The keys go in unsorted and one value closes a script element. The expected text lists "a"
  // first and writes the "<" as an escape, so an HTML parser can't end the script early.
  boost::json::object values{{"mje-wnnz.theme", "</script>"}, {"a", "b"}};
  auto script = verification_init_script("base", settings, values, "qel:");
  // The whole string is compared, so order and separators count: base, the block guarded by the
  // page protocol, stage 4, then the sentinel. The doubled semicolon is only an empty statement in
  // JavaScript.
  EXPECT_EQ(script,
            "base;if(location.protocol===\"qel:\"||location.protocol===\"http:\"){window.__nativeRendererPreferences"
            "Expected={\"a\":\"b\",\"mje-wnnz.theme\":\"\\u003c/script>\"};window.__nativeRendererPreferencesBoot="
            "Object.fromEntries([\"a\",\"mje-wnnz.theme\"].map(function(k){return[k,window.localStorage.getItem(k)];"
            "}));};window.__nativeRendererRestartStage=4;;window.__nativeRendererPreferencesSentinel=true;");
  // Without switches the base must come back unchanged, even though values are passed in.
  EXPECT_EQ(verification_init_script("base", verification_settings(args({})), values, "qel:"), "base");
}

// Line and paragraph separators end a string literal in older script engines.
TEST(VerificationHooks, InitScriptEscapesSeparators) {
  auto settings = verification_settings(args({"--smoke", "--smoke-renderer-preferences"}));
  boost::json::object values{{"mje-wnnz.theme", "a\u2028b\u2029c"}};
  auto script = verification_init_script("", settings, values, "qel:");
  // The doubled backslashes search for the escapes as visible text; the check after it searches
  // for the U+2028 character itself, which must be gone.
  EXPECT_NE(script.find("a\\u2028b\\u2029c"), std::string::npos) << script;
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
}

TEST(VerificationHooks, FirstWindowStartPage) {
  auto with_preferences = args({"--vorna-root", "/r", "--smoke", "--smoke-renderer-preferences"});
  // The preferences run has no start page, unlike the plain smoke run below, which opens the tour.
  EXPECT_FALSE(first_window_settings(with_preferences, verification_settings(with_preferences)).start_page);
  auto tour = args({"--vorna-root", "/r", "--smoke", "--hidden"});
  auto window = first_window_settings(tour, verification_settings(tour));
  EXPECT_EQ(window.start_page, "index.html?tour=1");
  EXPECT_TRUE(window.incognito);
  EXPECT_FALSE(window.created_at_start);
  EXPECT_TRUE(window.background_throttling_disabled);
  EXPECT_FALSE(window.visible);
}

TEST(VerificationHooks, RecoveryCheckOnlyWithAVornaRoot) {
  EXPECT_FALSE(recovery_window_check_requested(args({"--smoke-recovery"})));
  // A trailing --vorna-root with no value after it doesn't count as a root.
  EXPECT_FALSE(recovery_window_check_requested(args({"--smoke-recovery", "--vorna-root"})));
  EXPECT_TRUE(recovery_window_check_requested(args({"--vorna-root", "/r", "--smoke-recovery"})));
}

TEST(VerificationHooks, IsolatedWebviewDirByPurpose) {
  test::TempDir dir;
  // The temporary directory may itself be reached through a link, and the expected answers are
  // canonical paths, so the root is resolved first.
  const auto root = fs::canonical(dir.path());
  fs::create_directories(root / "real" / "recovery-webview");
  fs::create_directories(root / "real" / "elsewhere");
  fs::create_directory_symlink(root / "real", root / "linked-root");
  fs::create_directory_symlink(root / "real" / "elsewhere", root / "real" / "ephemeral-webview");
  test::write_text(root / "real" / "restart-webview", "not a folder");
  // The purpose is judged before the root: a missing root with the unknown purpose "nothing" gives
  // the purpose message, and only a known purpose gets as far as the missing-root message.
  const struct {
    fs::path root;
    std::string purpose;
    std::expected<fs::path, std::string> expected;
  } cases[] = {
      // Through the canonical root, and a folder still to be made is answered as it is.
      {root / "linked-root", "recovery-webview", root / "real" / "recovery-webview"},
      {root / "real" / ".." / "real", "recovery-webview", root / "real" / "recovery-webview"},
      {root / "missing-root", "recovery-webview", std::unexpected(std::string(msg::kIsolatedRootMissing))},
      {root / "real", "recovery", std::unexpected(std::string(msg::kWebviewPurposeInvalid))},
      {root / "missing", "nothing", std::unexpected(std::string(msg::kWebviewPurposeInvalid))},
      // Four purposes share one folder; a link there is refused and left in place.
      {root / "real", "licenses-webview", std::unexpected(std::string(msg::kWebviewStoreChanged))},
      {root / "real", "tray-webview", std::unexpected(std::string(msg::kWebviewStoreChanged))},
      {root / "real", "restart-webview", std::unexpected(std::string(msg::kWebviewStoreChanged))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isolated_webview_dir(c.root, c.purpose), c.expected) << c.root << " " << c.purpose;
  }
  EXPECT_TRUE(fs::is_symlink(root / "real" / "ephemeral-webview"));
  fs::remove(root / "real" / "ephemeral-webview");
  // With the link gone the same name is answered as a path, and asking for it doesn't create the
  // folder.
  EXPECT_EQ(isolated_webview_dir(root / "real", "viewer-webview"), root / "real" / "ephemeral-webview");
  EXPECT_FALSE(fs::exists(root / "real" / "ephemeral-webview"));
}

TEST(VerificationHooks, WebviewStoreRemoval) {
  test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  std::ostringstream out, err;
  // Removing a store that isn't there is a success and prints the same message, which is why the
  // output below holds it twice.
  EXPECT_EQ(remove_isolated_webview_store(root, out, err), 0);
  fs::create_directories(root / "restart-webview" / "Local Storage");
  test::write_text(root / "restart-webview" / "Local Storage" / "x", "1");
  EXPECT_EQ(remove_isolated_webview_store(root, out, err), 0);
  EXPECT_FALSE(fs::exists(root / "restart-webview"));
  EXPECT_EQ(out.str(), std::string(msg::kWebviewStoreRemoved) + "\n" + msg::kWebviewStoreRemoved + "\n");

  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "restart-webview");
  // A link in the store's place gives 2 and a message on the error stream; neither the link nor
  // its target may be deleted.
  EXPECT_EQ(remove_isolated_webview_store(root, out, err), 2);
  EXPECT_EQ(err.str(), std::string(msg::kWebviewStoreChanged) + "\n");
  EXPECT_TRUE(fs::is_symlink(root / "restart-webview"));
  EXPECT_TRUE(fs::exists(root / "elsewhere"));
}

TEST(VerificationHooks, TestClockOnlyForTheIsolatedClockFile) {
  test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  test::write_text(root / "update-test-clock.json", "{}");
  test::write_text(root / "other.json", "{}");
  // The same path is refused here and accepted once the marker file exists, so the marker is what
  // makes the difference.
  EXPECT_FALSE(
      test_nightly_clock_path(args({"--test-nightly-clock", (root / "update-test-clock.json").string()}), root));
  test::write_text(root / ".qel-tarn-vorna", "isolated-tarn-vorna-v1\n");
  EXPECT_EQ(test_nightly_clock_path(args({"--test-nightly-clock", (root / "update-test-clock.json").string()}), root),
            root / "update-test-clock.json");
  // Even in a marked root another file name is refused, although the file exists.
  EXPECT_FALSE(test_nightly_clock_path(args({"--test-nightly-clock", (root / "other.json").string()}), root));
}

// The hook that stops the program at a rename must never reach a user's own run.
TEST(VerificationHooks, RenameStopOnlyInAnIsolatedLineModeRun) {
  // Both --vorna-root and --rpc are needed, and --data-root is no substitute. The value must be
  // plain digits above zero: "+3", which the restart stage accepts, is refused here, as are "3x"
  // and a missing value.
  const struct {
    std::vector<std::string> arguments;
    std::optional<unsigned> ordinal;
  } cases[] = {
      {{"--vorna-root", "/tmp/r", "--rpc", "--test-stop-before-rename", "3"}, 3u},
      {{"--vorna-root", "/tmp/r", "--test-stop-before-rename", "3"}, std::nullopt},
      {{"--rpc", "--test-stop-before-rename", "3"}, std::nullopt},
      {{"--data-root", "/tmp/r", "--rpc", "--test-stop-before-rename", "3"}, std::nullopt},
      {{"--vorna-root", "/tmp/r", "--rpc", "--test-stop-before-rename", "0"}, std::nullopt},
      {{"--vorna-root", "/tmp/r", "--rpc", "--test-stop-before-rename", "+3"}, std::nullopt},
      {{"--vorna-root", "/tmp/r", "--rpc", "--test-stop-before-rename", "3x"}, std::nullopt},
      {{"--vorna-root", "/tmp/r", "--rpc", "--test-stop-before-rename"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_rename_stop(args(c.arguments)), c.ordinal) << ::testing::PrintToString(c.arguments);
  }
}

}  // namespace
}  // namespace qv::core

/*
 * Starts the built program as a child process with chosen arguments and environment, and judges it
 * by exit code, error output and the files it leaves. The guard tests cover switches that need an
 * isolated root, and the capture test covers the mode that writes an address to a file.
 */
#include <gtest/gtest.h>

#include "core/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

using test::run_program;

// The comparison covers the whole error output, so the line break that ends the message belongs to
// the expected text.
const std::string kGuard = std::string(msg::kVerificationRequiresRoot) + "\n";

// The switch without a following value counts as missing, and --data-root does not replace it.
TEST(ProgramEntry, VerificationSwitchesNeedAVornaRootValue) {
  const std::vector<std::string> cases[] = {
      {"--rpc"},
      {"--rpc", "--vorna-root"},
      {"--smoke"},
      {"--vorna-webview-persistent"},
      {"--vorna-remove-webview-store", "--data-root", "/tmp/x"},
  };
  for (const auto& args : cases) {
    auto result = run_program(QV_PROGRAM_PATH, args);
    EXPECT_EQ(result.exit_code, 2) << args.front();
    EXPECT_EQ(result.err, kGuard) << args.front();
  }
}

TEST(ProgramEntry, OsCredentialVaultNeedsAnIsolatedRun) {
  auto refused = run_program(QV_PROGRAM_PATH, {"--vorna-os-credentials"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, std::string(msg::kOsCredentialsRequireRoot) + "\n");
}

// The last case supplies a root value, so it passes the root check and reaches the same answer as
// the others.
TEST(ProgramEntry, ModesNotBuiltYetSayNotAvailableAndExitTwo) {
  test::TempDir dir;
  const std::vector<std::string> cases[] = {
      {"--application-reset-worker", "job.json"},
      {"--install-update", "new"},
      {"--check-setup-target", "x"},
      {"--native-auth-token", "binding", "--vorna-root", dir.path().string()},
  };
  for (const auto& args : cases) {
    auto result = run_program(QV_PROGRAM_PATH, args);
    EXPECT_EQ(result.exit_code, 2) << args.front();
    EXPECT_TRUE(result.err.starts_with(msg::kModeNotAvailable)) << result.err;
  }
  // Nothing was created in the data folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProgramEntry, SmokeLookalikeSwitchesPassTheGuard) {
  // A data folder below a plain file cannot be opened, so the start ends right after the guard.
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  auto result = run_program(QV_PROGRAM_PATH, {"--smoke-recovery", "--data-root", (dir / "file" / "qv").string()},
                            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  // The exit code is 2 here and in the guard as well, so only the error output shows that
  // --smoke-recovery was not taken for --smoke.
  EXPECT_NE(result.err, kGuard);
  EXPECT_EQ(result.exit_code, 2);
}

TEST(SubscriptionUrlCapture, WritesOnlyAcceptedAddressesToTheExpectedFile) {
  test::TempDir dir;
  const auto folder = dir / "claude-subscription-homes" / "acct";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "opened-url").string();
  struct Case {
    std::string url;
    std::string file;
    int code;
  } cases[] = {
      {"https://claude.ai/oauth?x=1", file, 0},
      {"http://127.0.0.1:5555/callback", file, 0},
      {"http://localhost:5555/callback", file, 1},
      {"ftp://127.0.0.1/x", file, 1},
      {"not a url", file, 1},
      {"https://ok.example/", (dir / "opened-url").string(), 1},
      {"https://ok.example/", (folder / "other-name").string(), 1},
  };
  for (const auto& c : cases) {
    // Clears the result of the previous round; otherwise the file from an accepted address would
    // make the next refusal look like a write.
    std::filesystem::remove(folder / "opened-url");
    auto result = run_program(QV_PROGRAM_PATH, {"--subscription-url", c.url}, {{"QEL_AUTH_URL_FILE", c.file}});
    EXPECT_EQ(result.exit_code, c.code) << c.url;
    if (c.code == 0) {
      EXPECT_EQ(test::read_text(c.file), c.url);
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder / "opened-url")) << c.url;
    }
  }
  // An empty variable names no file, so the run fails even with an https address.
  auto no_variable = run_program(QV_PROGRAM_PATH, {"--subscription-url", "https://x/"}, {{"QEL_AUTH_URL_FILE", ""}});
  EXPECT_EQ(no_variable.exit_code, 1);
}

}  // namespace
}  // namespace qv::core

// The running program opens the account stores at start: a damaged store stops
// the start with its message and stays as it was.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::accounts {
namespace {

namespace fs = std::filesystem;

// Paths relative to the data folder. The Grok store sits in a subfolder, so a test that writes it
// must create that folder first.
const char* const kStoreFiles[] = {"subscription-accounts.json",       "grok-accounts/accounts.json",
                                   "copilot-accounts.json",            "claude-subscription-accounts.json",
                                   "cursor-accounts.json",             "official-chatgpt-accounts.json",
                                   "subscription-routing.json"};

// Runs the program once with a single getState request on standard input and hands back the exit
// code and both outputs. Extra arguments go after the common ones, so "--rpc" is set in each run
// made through here.
test::ProgramResult line_run(const fs::path& root, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--vorna-root", root.string(), "--rpc"};
  args.insert(args.end(), extra.begin(), extra.end());
  return test::run_program(QV_PROGRAM_PATH, args, {}, "{\"requestId\":1,\"method\":\"getState\",\"args\":[]}\n");
}

// A data folder that one line-mode run has made the program's own.
fs::path prepared_root(const test::TempDir& dir) {
  const fs::path root = dir / "run";
  auto first = line_run(root);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; after a failed
  // first run the test goes on and its own checks may fail as well.
  EXPECT_EQ(first.exit_code, 0) << first.err;
  return root;
}

TEST(ProgramStores, EmptyFolderStartsAndCreatesNoStore) {
  test::TempDir dir;
  const fs::path root = prepared_root(dir);
  auto again = line_run(root);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  for (const char* name : kStoreFiles) EXPECT_FALSE(fs::exists(root / name)) << name;
}

TEST(ProgramStores, DamagedStoreStopsTheStartAndStaysAsItWas) {
  test::TempDir dir;
  const fs::path root = prepared_root(dir);
  // Well-formed JSON with a fractional expiry, so the refusal comes from checking the fields and
  // not from the JSON syntax.
  const std::string damaged = R"({"hostId":"h","accounts":[{"id":"x","expires":1.5}]})";
  test::write_text(root / "subscription-accounts.json", damaged);
  auto refused = line_run(root);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, std::string(msg::kVaultDamaged) + "\n");
  // Empty output shows that the waiting getState request got no answer.
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(test::read_text(root / "subscription-accounts.json"), damaged);
}

TEST(ProgramStores, TheFirstDamagedStoreInOrderIsNamed) {
  test::TempDir dir;
  const fs::path root = prepared_root(dir);
  fs::create_directories(root / "grok-accounts");
  // Two stores are damaged in different ways: this one is broken JSON, the Cursor one is valid
  // JSON with a number in its list. Only the Grok message may appear, so the start ends at the
  // first damage it meets.
  test::write_text(root / "grok-accounts" / "accounts.json", "[{]");
  test::write_text(root / "cursor-accounts.json", "[1]");
  auto refused = line_run(root);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, std::string(msg::kGrokStoreDamaged) + "\n");
  EXPECT_EQ(test::read_text(root / "grok-accounts" / "accounts.json"), "[{]");
  EXPECT_EQ(test::read_text(root / "cursor-accounts.json"), "[1]");
}

TEST(ProgramStores, TestEndpointOnlyForAnIsolatedLoopbackVerificationRun) {
  test::TempDir dir;
  const fs::path root = prepared_root(dir);
  // Each entry differs from the accepted address in one point: a host name instead of the number,
  // https, a path, a query.
  for (const char* endpoint : {"http://localhost:4567/", "https://127.0.0.1:4567/", "http://127.0.0.1:4567/v1",
                               "http://127.0.0.1:4567/?q=1"}) {
    auto refused = line_run(root, {"--subscription-test-endpoint", endpoint});
    EXPECT_EQ(refused.exit_code, 2) << endpoint;
    EXPECT_EQ(refused.err, std::string(msg::kTestEndpointRefused) + "\n") << endpoint;
  }
  // Without a display and without "--rpc" the program would run headless.
  auto headless = test::run_program(
      QV_PROGRAM_PATH,
      {"--vorna-root", root.string(), "--subscription-test-endpoint", "http://127.0.0.1:4567/"},
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(headless.exit_code, 2);
  EXPECT_EQ(headless.err, std::string(msg::kTestEndpointRefused) + "\n");

  // The same address as in the headless run, this time together with "--rpc".
  auto accepted = line_run(root, {"--subscription-test-endpoint", "http://127.0.0.1:4567/"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
}

}  // namespace
}  // namespace qv::accounts

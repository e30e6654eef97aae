// The result a real reset worker leaves in the data folder, read and acknowledged
// by the restarted program in isolated line mode.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "operations/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Runs the program three times over one data folder: the first run finds no result, the second
// resets the application and exits, the third reads what the worker left. The file on disk is the
// reference, and each answer is compared with it.
TEST(ResetResultProgram, TheWorkersResultIsShownUntilAcknowledgedForItsOwnTime) {
  test::TempDir home;
  test::TempDir parent;
  const fs::path root = parent / "data";
  fs::create_directories(home / "home");
  // Home and XDG folders lie in a temporary folder, so whatever the program or its worker looks up
  // through them stays out of the real user's home.
  const std::map<std::string, std::string> env = {{"HOME", (home / "home").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()}};
  const std::vector<std::string> args = {"--vorna-root", root.string(), "--rpc"};
  const fs::path result_file = root / "application-reset-result.json";
  {
    test::RunningProgram program(QV_PROGRAM_PATH, args, env);
    const json::value none = test::ask(program, "getApplicationResetResult", "[]");
    EXPECT_EQ(test::error_of(none), "");
    EXPECT_EQ(core::member_or_null(none, "result"), json::value(nullptr));
    std::vector<std::string> reset_args = args;
    reset_args.push_back("--reset-test-no-relaunch");
    // The first run ends here, before the resetting one starts on the same root.
    program.wait();
    test::RunningProgram resetting(QV_PROGRAM_PATH, reset_args, env);
    const json::value reset = test::ask(resetting, "resetApplication", R"([{"resetClientConfigs":false}])");
    ASSERT_EQ(test::error_of(reset), "") << core::write_json(reset);
    EXPECT_EQ(resetting.wait().exit_code, 0);
  }
  // One deadline of 90 seconds serves both waits below. The program's exit code says nothing about
  // the worker's progress, so the file itself is polled.
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!fs::exists(result_file) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(result_file));
  // The worker writes the file once; wait until it parses as its finished record.
  std::string written;
  // The text is kept in `written` as it is parsed, so a failure can print exactly what was last
  // read.
  for (auto parsed = core::parse_json(written = test::read_text(result_file));
       !(parsed && core::json_str(*parsed, "status") == "completed") && std::chrono::steady_clock::now() < until;
       parsed = core::parse_json(written = test::read_text(result_file))) {
    std::this_thread::sleep_for(50ms);
  }
  // Parsed from the kept text, not from a fresh read, so `stored` and the later byte comparison
  // speak of the same content.
  const auto stored = core::parse_json(written);
  ASSERT_TRUE(stored) << written;
  const json::value at_ms = core::member_or_null(*stored, "atMs");
  // The time has to be an integer because the next step subtracts one from it; a missing member
  // comes back as null and fails here.
  ASSERT_TRUE(at_ms.is_int64() || at_ms.is_uint64()) << written;

  test::RunningProgram program(QV_PROGRAM_PATH, args, env);
  const json::value read = test::ask(program, "getApplicationResetResult", "[]");
  EXPECT_EQ(core::member_or_null(read, "result"), *stored) << core::write_json(read);

  // One less than the stored time: a file with atMs 1000 gets an acknowledgement for 999. It must
  // be refused, and the file must keep its exact bytes.
  const std::string stale_args = "[{\"atMs\":" + std::to_string(at_ms.to_number<std::int64_t>() - 1) + "}]";
  const json::value stale = test::ask(program, "ackApplicationResetResult", stale_args);
  EXPECT_EQ(test::error_of(stale), operations::msg::kResetResultChanged);
  EXPECT_EQ(test::read_text(result_file), written);

  const std::string right_args = "[{\"atMs\":" + core::write_json(at_ms) + "}]";
  // The second round repeats an acknowledgement already given, which must succeed again and change
  // nothing more.
  for (int round = 0; round < 2; ++round) {
    const json::value acknowledged = test::ask(program, "ackApplicationResetResult", right_args);
    EXPECT_EQ(test::error_of(acknowledged), "") << "round " << round << ": " << core::write_json(acknowledged);
    auto now = core::parse_json(test::read_text(result_file));
    ASSERT_TRUE(now);
    EXPECT_EQ(core::member_or_null(*now, "noticeSeen"), json::value(true));
    // With the mark taken out, the rest must equal the record the worker wrote, so acknowledging
    // may add noticeSeen and touch nothing else.
    now->as_object().erase("noticeSeen");
    EXPECT_EQ(*now, *stored);
  }
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app

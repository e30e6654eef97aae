// The one-second loop as the program wires it, on the program's own core against
// a fake update service on 127.0.0.1: the clock and the idle time are the test's,
// everything else is what a run with windows gets. By day the automatic check
// finds the update and nothing more happens; at 03:10 with the user away the
// download, the install preparation and the updater's start follow, and the
// program is asked to exit.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/app.hpp"
#include "app/background_wiring.hpp"
#include "core/json_access.hpp"
#include "core/portable_update.hpp"
#include "maintenance/update_check.hpp"
#include "support/fake_installation_host.hpp"
#include "support/fake_upstream.hpp"
#include "support/release_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kFilePath = "/files/Mje-Wnnz-linux-x64";
const std::string kFileBytes = "#!/bin/sh\necho new program\n";

// Each loop second passes in a few real milliseconds, so that the download the
// loop starts runs on meanwhile; the hour of day is the test's.
class FastClock final : public shell::LoopClock {
 public:
  explicit FastClock(int seconds_of_day) : seconds_of_day_(seconds_of_day) {}
  std::chrono::steady_clock::time_point monotonic_now() override { return now_; }
  int local_seconds_of_day() override { return seconds_of_day_; }
  net::Awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    now_ += duration;
  }

 private:
  std::chrono::steady_clock::time_point now_{};
  int seconds_of_day_;
};

class BackgroundLoopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root_.string(), "--rpc"}, {}, "");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    test::write_text(root_ / "update-key.json", signer_.key_document());
    fake_.answer("GET", "/updates/stable/release.json",
                 signer_.manifest(test::release_payload("1.0.1", fake_.url(kFilePath), kFileBytes)));
    fake_.answer("GET", std::string(kFilePath), test::FakeAnswer::text(200, "application/octet-stream", kFileBytes));
    auto opened = App::open(root_, command_line_);
    ASSERT_TRUE(opened) << opened.error();
    app_ = std::move(*opened);
    // This program, as the installation host sees it: a stand-in that, started as
    // the updater, writes down its arguments.
    fs::create_directories(dir_ / "program");
    fs::copy_file(QV_FAKE_NEW_PROGRAM, own_);
    host_->own = own_;
  }

  // Runs the wired loop for at most `ticks` seconds of its clock, or until it asks to exit.
  std::vector<int> run_loop(int seconds_of_day, std::optional<std::chrono::milliseconds> idle, std::uint64_t ticks) {
    std::vector<int> exits;
    asio::io_context runtime;
    shell::LoopParts parts = background_loop_parts(*app_, command_line_, host_);
    parts.clock = std::make_shared<FastClock>(seconds_of_day);
    parts.idle = [idle] { return idle; };
    parts.request_exit = [&](int code) {
      exits.push_back(code);
      runtime.stop();
    };
    asio::co_spawn(runtime, shell::background_loop(std::move(parts), ticks), asio::detached);
    runtime.run();
    return exits;
  }

  std::string status() {
    core::CoreLock::Hold hold = app_->core()->lock_blocking();
    return core::json_str(maintenance::update_state_snapshot(app_->core()->state_while_held(hold).updates), "status");
  }

  fs::path updater_args() const {
    return root_ / "updates" / ("qel-native-update-" + std::to_string(::getpid()) + ".args");
  }

  test::TempDir dir_;
  fs::path root_;
  test::FakeUpstream fake_;
  test::ReleaseSigner signer_;
  test::ScopedEnv server_{"QEL_VASK_UPDATE_SERVER_URL", fake_.url("/updates/stable/").c_str()};
  core::CommandLine command_line_{std::vector<std::string>{}};
  fs::path own_ = dir_ / "program" / "qel-vask";
  std::shared_ptr<test::FakeInstallationHost> host_ = std::make_shared<test::FakeInstallationHost>();
  std::unique_ptr<App> app_;

 public:
  BackgroundLoopProgram() {
    root_ = fs::canonical(dir_.path()) / "run";
    command_line_ = core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc", "--update-test-key",
                                       (root_ / "update-key.json").string()});
  }
};

TEST_F(BackgroundLoopProgram, ByDayTheCheckFindsTheUpdateAndAtNightItIsInstalled) {
  // Noon, and 03:10 with an idle time the system cannot tell: the check runs
  // after 6 s, nothing is downloaded.
  EXPECT_TRUE(run_loop(12 * 3600, 20min, 20).empty());
  ASSERT_EQ(status(), "available");
  EXPECT_TRUE(run_loop(3 * 3600 + 10 * 60, std::nullopt, 20).empty());
  EXPECT_EQ(status(), "available");
  EXPECT_FALSE(fs::exists(root_ / "updates" / "Mje-Wnnz-1.0.1"));

  // 03:10 after 20 minutes without input: download, preparation, the updater, the exit.
  EXPECT_EQ(run_loop(3 * 3600 + 10 * 60, 20min, 6000), std::vector<int>{0});
  const fs::path download = root_ / "updates" / "Mje-Wnnz-1.0.1";
  ASSERT_TRUE(fs::exists(download));
  // The updater runs detached; it writes its arguments as it starts.
  std::string args;
  for (int i = 0; i < 600 && args.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    if (fs::exists(updater_args())) args = test::read_text(updater_args());
  }
  const std::string expected = "--install-update\n" + download.string() + "\n--replace-executable\n" + own_.string() +
                               "\n--expected-sha256\n" + core::file_sha256_hex(download).value() +
                               "\n--parent-pid\n" + std::to_string(::getpid()) + "\n--vorna-root\n" +
                               root_.string() + "\n";
  EXPECT_EQ(args, expected);
}

}  // namespace
}  // namespace qv::app

// The main window's update operations on the program's own core, against a fake
// update service on 127.0.0.1: the state sent to the windows, the progress relay,
// and an install that is refused before anything is started keeps the program running.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/start_up_messages.hpp"
#include "maintenance/messages.hpp"
#include "operations/window_dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_upstream.hpp"
#include "support/release_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The manifest points here, but the test later looks for the download as updates/Mje-Wnnz-1.0.1:
// the stored name carries the release's version, not the last part of this path.
constexpr std::string_view kFilePath = "/files/Mje-Wnnz-linux-x64";
// The same bytes go into the signed release payload and into the served answer, so the two have to
// change together.
const std::string kFileBytes = "#!/bin/sh\necho new program\n";

class UpdateWindow : public ::testing::Test {
 protected:
  // The real program runs once on the folder before App::open takes the same folder in this
  // process. The key file and both answers have to be in place before the first operation asks for
  // them.
  void SetUp() override {
    root_ = dir_ / "run";
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root_.string(), "--rpc"}, {}, "");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    test::write_text(root_ / "update-key.json", signer_.key_document());
    // Signed by the same signer whose key document was just written to update-key.json, the file
    // that --update-test-key names below.
    fake_.answer("GET", "/updates/stable/release.json",
                 signer_.manifest(test::release_payload("1.0.1", fake_.url(kFilePath), kFileBytes)));
    fake_.answer("GET", std::string(kFilePath), test::FakeAnswer::text(200, "application/octet-stream", kFileBytes));
    auto opened = App::open(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc",
                                                      "--update-test-key", (root_ / "update-key.json").string()}));
    ASSERT_TRUE(opened) << opened.error();
    app_ = std::move(*opened);
  }

  // Runs one operation to its end on an event loop of its own. An exception thrown inside the
  // coroutine comes out of get().
  operations::OperationResult call(std::string name) {
    boost::asio::io_context runtime;
    auto answer = boost::asio::co_spawn(
        runtime, operations::vorna_rpc(app_->registries(), shell_, "main", app_->core(), app_->subsystems(), name, {}),
        boost::asio::use_future);
    // Nothing of the coroutine runs before this line; calling get() first would block for good.
    runtime.run();
    return answer.get();
  }
  // A failed call gives its error text, so a failed comparison prints the reason instead of an
  // empty status.
  std::string status() {
    auto state = call("getUpdateState");
    return state ? core::json_str(*state, "status") : state.error();
  }
  std::vector<std::string> update_events() const {
    std::vector<std::string> statuses;
    for (const auto& [name, payload] : shell_.events) {
      if (name == "vorna-update") statuses.push_back(core::json_str(payload, "status"));
    }
    return statuses;
  }

  // The order of the members matters: server_ asks fake_ for its address while it is being built,
  // and app_, declared last, is destroyed first, while the shell, the service and the folder still
  // exist.
  test::TempDir dir_;
  fs::path root_;
  test::FakeUpstream fake_;
  test::ReleaseSigner signer_;
  test::ScopedEnv server_{"QEL_VASK_UPDATE_SERVER_URL", fake_.url("/updates/stable/").c_str()};
  test::FakeShell shell_;
  std::unique_ptr<App> app_;
};

TEST_F(UpdateWindow, StatesGoToTheWindowsAndARefusedInstallKeepsTheProgramRunning) {
  // Not started by an updater: nothing to confirm.
  EXPECT_EQ(call("confirmUpdateStartup"), operations::OperationResult(json::value(nullptr)));

  // value() throws when the operation answered with an error, which ends the test here.
  ASSERT_EQ(core::json_str(call("checkForUpdates").value(), "status"), "available");
  EXPECT_EQ(update_events(), std::vector<std::string>{"available"});
  ASSERT_EQ(core::json_str(call("downloadUpdate").value(), "status"), "downloading");
  EXPECT_EQ(update_events(), (std::vector<std::string>{"available", "downloading"}));
  EXPECT_EQ(shell_.relays_started, 1);
  // Waits up to 600 x 50 ms = 30 s, plus the time of the calls; the assertion after it tells a
  // finished download from a wait that ran out.
  for (int i = 0; i < 600 && status() != "ready"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(status(), "ready");

  // A download that lost its execute bit is no program to put in place: the
  // install helper's refusal is the answer and no exit is asked for.
  const fs::path downloaded = root_ / "updates" / "Mje-Wnnz-1.0.1";
  // Only the mode changes and the bytes stay as downloaded, so this refusal cannot come from the
  // contents.
  fs::permissions(downloaded, fs::perms(0600));
  EXPECT_EQ(call("restartAndInstall"), operations::OperationResult(std::unexpected(std::string(core::msg::kPortablePathInvalid))));
  // With the execute bit back, the one added byte is all that differs from the download, so the
  // second refusal is about the contents.
  fs::permissions(downloaded, fs::perms(0700));
  test::write_text(downloaded, kFileBytes + "#");
  EXPECT_EQ(call("restartAndInstall"),
            operations::OperationResult(std::unexpected(std::string(maintenance::msg::kPackageModified))));
  EXPECT_TRUE(shell_.exit_requests.empty());
  for (const auto& entry : fs::directory_iterator(root_ / "updates")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("qel-native-update-")) << entry.path();
  }

  // Cancelling still works after two refused installs and leads back to the state before the
  // download.
  ASSERT_EQ(core::json_str(call("cancelUpdate").value(), "status"), "available");
  EXPECT_EQ(update_events().back(), "available");
}

}  // namespace
}  // namespace qv::app

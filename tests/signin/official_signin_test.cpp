/*
 * Runs the completion of an official sign-in against a fake app server and checks its two ways out
 * of the wait. The flow slot is shared between the waiting code and whoever cancels, under the
 * slot's mutex. Its view carries the status, and its cancel member holds the write end of a pipe
 * whose read end goes to the waiting code. At the limit the waiting code writes the failure into
 * the view; after a cancel it must leave the view alone.
 */
#include "signin/official_signin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// A sign-in whose client answers nothing after the start: only the limit or a
// cancel ends its wait.
struct WaitingSignIn {
  TempDir temp_parent;
  TempDir data;
  fs::path temp = fs::canonical(temp_parent.path());
  ScopedEnv runtime{"XDG_RUNTIME_DIR", temp.c_str()};
  ScopedEnv scenario{"QV_FAKE_APP_SERVER_SCENARIO", "normal"};
  accounts::SubscriptionStores stores;
  OfficialFlowSlot slot;
  platform::UniqueFd receiver;

  WaitingSignIn() {
    stores.data_root = data.path();
    stores.official.data_root = data.path();
    stores.official.home = data / "codex";
    stores.official.store_path = data / "official-chatgpt-accounts.json";
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    receiver = platform::UniqueFd(ends[0]);
    // The slot owns the write end, so resetting it closes the pipe and the read end sees end of
    // file. No byte has to be written.
    slot.cancel = platform::UniqueFd(ends[1]);
    slot.view = json::object{{"id", "L"}, {"status", "waiting"}};
  }

  void run(std::chrono::milliseconds limit) {
    auto connection = start_app_server(data.path(), QV_FAKE_APP_SERVER, std::nullopt);
    ASSERT_TRUE(connection) << connection.error();
    complete_official_login(std::move(*connection), "L", stores, slot, "", std::move(receiver), limit);
  }
};

TEST(OfficialSignIn, TheLimitFailsTheFlowAndACancelLeavesItToTheCanceller) {
  {
    WaitingSignIn sign_in;
    sign_in.run(300ms);
    EXPECT_EQ(core::write_json(sign_in.slot.view),
              core::write_json(json::object{{"error", msg::kOfficialLoginTimedOut}, {"id", "L"}, {"status", "failed"}}));
    EXPECT_FALSE(sign_in.slot.cancel);
    EXPECT_FALSE(fs::exists(sign_in.stores.official.store_path));
  }
  {
    WaitingSignIn sign_in;
    std::thread canceller([&sign_in] {
      std::this_thread::sleep_for(200ms);
      // The status is set before the pipe closes, and both happen under one lock, so the woken
      // flow finds "cancelled" already in place and does not report a failure over it.
      std::lock_guard lock(sign_in.slot.mutex);
      sign_in.slot.view.as_object()["status"] = "cancelled";
      sign_in.slot.cancel.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    sign_in.run(kOfficialLoginLimit);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(core::json_str(sign_in.slot.view, "status"), "cancelled");
    EXPECT_FALSE(sign_in.slot.view.as_object().contains("error"));
  }
}

}  // namespace
}  // namespace qv::signin

// The main window's metadata refresh on the program's own core, against a fake
// registry on 127.0.0.1: the request it hands to the service, and the core lock
// left free while the registry is slow.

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
#include "operations/window_dispatcher.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The tests open the program's App inside the test process and run window operations on it as
// coroutines, each with its own io_context and thread, so the test can act while one of them
// waits. SetUp runs the real program once on the folder before App opens it. start hands back a
// future and call waits for it. The fake's gate "registry" holds a refresh open, and TearDown
// opens it before joining the threads.
constexpr std::string_view kRegistry = R"({"openai":{"models":{"gpt-meta":{
  "limit":{"context":128000,"output":16384},"tool_call":true,"cost":{"input":1.5,"output":6}}}}})";

class MetadataWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "run";
    // One complete run with a single question comes first and must end cleanly, so App opens a
    // folder the program has already used.
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root_.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    auto opened = App::open(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc",
                                                      "--metadata-test-endpoint", fake_.url("/")}));
    ASSERT_TRUE(opened) << opened.error();
    app_ = std::move(*opened);
  }

  // Starts one main-window operation on a runtime of its own thread.
  std::future<operations::OperationResult> start(std::string name, json::array args = {}) {
    // Shared, because the thread's lambda must keep the context alive after this method has
    // returned.
    auto runtime = std::make_shared<boost::asio::io_context>();
    // The coroutine is queued before the thread calls run(); a context without work would return
    // from run() at once. When the coroutine ends, the work runs out and the thread can be joined.
    auto answer = boost::asio::co_spawn(*runtime,
                                        operations::vorna_rpc(app_->registries(), shell_, "main", app_->core(),
                                                              app_->subsystems(), std::move(name), std::move(args)),
                                        boost::asio::use_future);
    runners_.emplace_back([runtime] { runtime->run(); });
    return answer;
  }
  // Waits without a time limit, so it suits only operations that no closed gate holds back.
  operations::OperationResult call(std::string name, json::array args = {}) {
    return start(std::move(name), std::move(args)).get();
  }

  void TearDown() override {
    // A failed assertion can end a test with the gate still closed, and the join below would then
    // wait forever. The joins must come before the members go, since running operations use the
    // app and the shell.
    fake_.open_gate("registry");
    for (auto& runner : runners_) runner.join();
  }

  // Reads the file anew at each call and gives null when its text does not parse.
  json::value stored_state() {
    return core::parse_json(test::read_text(root_ / "metadata-refresh-state.json")).value_or(nullptr);
  }

  test::TempDir dir_;
  fs::path root_;
  test::FakeUpstream fake_;
  test::FakeShell shell_;
  std::unique_ptr<App> app_;
  std::vector<std::thread> runners_;
};

TEST_F(MetadataWindow, ARefreshWithoutArgumentsIsManualAndAGivenRequestPassesAsItIs) {
  fake_.answer("GET", "/parvex", test::FakeAnswer::json(200, std::string(kRegistry)));
  auto manual = call("refreshMetadata");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(core::json_str(*manual, "reason"), "manual");
  // A request without topics stands for all three, in this order.
  EXPECT_EQ(core::member_or_null(*manual, "topics"), (json::value(json::array{"models", "capabilities", "pricing"})));
  // The answer and the stored state are the same value, so the file is written by the time the
  // answer arrives.
  EXPECT_EQ(stored_state(), *manual);

  auto repair = call("refreshMetadata", {json::object{{"topics", json::array{"pricing"}}, {"reason", "repair"}}});
  ASSERT_TRUE(repair) << repair.error();
  EXPECT_EQ(core::json_str(*repair, "reason"), "repair");
  EXPECT_EQ(core::member_or_null(*repair, "topics"), json::value(json::array{"pricing"}));
  EXPECT_EQ(core::json_str(stored_state(), "reason"), "repair");

  // An empty topic list is not the same as none given: it is refused rather than widened to all
  // topics.
  auto none = call("refreshMetadata", {json::object{{"topics", json::array{}}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "元数据刷新类别无效");
  // The refresh is the window's own: the core path, which publishes the tray, never ran.
  EXPECT_TRUE(shell_.tray.empty());
}

TEST_F(MetadataWindow, OtherOperationsAreAnsweredWhileASlowRefreshWaitsForTheRegistry) {
  fake_.answer("GET", "/parvex", test::FakeAnswer::json(200, std::string(kRegistry)).hold_head_until("registry"));
  auto refreshing = start("refreshMetadata");
  // The refresh must have reached the registry before the next operation starts; otherwise
  // getState could simply run first and prove nothing.
  ASSERT_TRUE(fake_.wait_for_requests(1, 10s));

  auto state = call("getState");
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->as_object().contains("readiness"));
  // A wait of zero only looks: the refresh is still pending, so getState was answered during it
  // and not after it.
  EXPECT_EQ(refreshing.wait_for(0s), std::future_status::timeout);

  fake_.open_gate("registry");
  ASSERT_EQ(refreshing.wait_for(20s), std::future_status::ready);
  // get() empties the future, so the result is taken once and kept for the checks below.
  auto refreshed = refreshing.get();
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(core::json_str(*refreshed, "status"), "ready");
}

}  // namespace
}  // namespace qv::app

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/json.hpp"
#include "gateway/messages.hpp"
#include "gateway/request_activity.hpp"
#include "gateway_harness.hpp"
#include "traces/trace_store.hpp"

namespace qv::gateway::test {
namespace {

bool port_accepts(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, error);
  return !error;
}

// Counts what the start claims and the stop gives back, and in which order. The
// trace store's side (its writer lease and its gateway-active flag) is read off
// the store each time a client wiring step runs, and once more at the end.
struct LifecycleLog {
  std::vector<std::string> steps;
  int leases_taken = 0;
  int leases_released = 0;
  traces::TraceStoreHandle store;
  bool lease_seen = false;
  bool active_seen = false;

  void observe() {
    bool lease = false;
    bool active = false;
    {
      std::lock_guard lock(store->mutex);
      lease = store->writer_lease.has_value();
      active = store->gateway_running;
    }
    if (lease && !lease_seen) {
      ++leases_taken;
      steps.push_back("lease");
    }
    if (active != active_seen) steps.push_back(active ? "active" : "inactive");
    if (!lease && lease_seen) {
      ++leases_released;
      steps.push_back("release-lease");
    }
    lease_seen = lease;
    active_seen = active;
  }
};

traces::TraceStoreHandle open_store(GatewayHarness& gateway) {
  std::filesystem::create_directories(gateway.input().trace_folder);
  auto store = traces::open_trace_store(gateway.input().trace_folder, traces::detail_limit_from_gib(1.0), true,
                                        gateway.data(), "en");
  EXPECT_TRUE(store) << store.error();
  gateway.input().trace_store = *store;
  return *store;
}

void log_lifecycle(GatewayHarness& gateway, std::shared_ptr<LifecycleLog> log) {
  log->store = open_store(gateway);
  auto& seams = gateway.seams();
  seams.write_trace_client_configs = [log](std::uint16_t port) -> std::expected<TakeoverRecord, std::string> {
    log->observe();
    log->steps.push_back(fmt::format("takeover:{}", port));
    return TakeoverRecord{boost::json::value(), true, false};
  };
  seams.take_over_client = [log](std::uint16_t) -> Done {
    log->observe();
    log->steps.push_back("take-over-others");
    return {};
  };
  seams.apply_claude_desktop_profile = [log](bool running, std::uint16_t) -> Done {
    log->observe();
    log->steps.push_back(running ? "desktop-on" : "desktop-off");
    return {};
  };
  seams.apply_recovery_evidence = [log]() -> Done {
    log->observe();
    log->steps.push_back("restore-evidence");
    return {};
  };
  seams.apply_pending_provider_switch = [log](const TakeoverRecord&) -> Done {
    log->observe();
    log->steps.push_back("restore-takeover");
    return {};
  };
  seams.sync_copilot_direct_routes = [log]() -> Done {
    log->observe();
    log->steps.push_back("copilot-direct");
    return {};
  };
}

TEST(GatewayLifecycle, StartsOnAFreePortInIsolationAndStopsInOrder) {
  GatewayHarness gateway;
  auto log = std::make_shared<LifecycleLog>();
  log_lifecycle(gateway, log);
  ASSERT_TRUE(gateway.start());
  std::uint16_t port = gateway.port();
  EXPECT_NE(port, 0);
  EXPECT_NE(port, kGatewayPort);
  EXPECT_TRUE(gateway.runtime()->codex_managed);
  EXPECT_TRUE(port_accepts(port));

  // A second start while running changes nothing.
  ASSERT_TRUE(gateway.start());
  EXPECT_EQ(gateway.port(), port);
  EXPECT_EQ(log->leases_taken, 1);

  GatewayStatus status = gateway_status(gateway.runtime().get());
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.codex_taken_over);
  EXPECT_FALSE(status.claude_taken_over);
  EXPECT_EQ(status.local_base_url, "http://127.0.0.1:" + std::to_string(port));

  ASSERT_TRUE(gateway.stop(false));
  EXPECT_EQ(gateway.runtime(), nullptr);
  EXPECT_FALSE(port_accepts(port));
  EXPECT_FALSE(gateway_status(nullptr).running);
  EXPECT_THAT(log->steps,
              ::testing::ElementsAre("lease", fmt::format("takeover:{}", port), "active", "take-over-others",
                                     "desktop-on", "restore-evidence", "restore-takeover", "inactive",
                                     "release-lease", "desktop-off", "copilot-direct"));
  // Stopping a stopped gateway succeeds.
  EXPECT_TRUE(gateway.stop(false));
}

TEST(GatewayLifecycle, StopSucceedsWhenTheRecoveryFileIsGoneAndRemovesItOtherwise) {
  GatewayHarness gateway;
  ASSERT_TRUE(gateway.start());
  qv::test::write_text(gateway.data() / "gateway-recovery.json", "{}");
  ASSERT_TRUE(gateway.stop(false));
  EXPECT_FALSE(std::filesystem::exists(gateway.data() / "gateway-recovery.json"));

  ASSERT_TRUE(gateway.start());
  EXPECT_TRUE(gateway.stop(false));
}

TEST(GatewayLifecycle, LaterStopStepsRunAfterAFailureAndTheFirstIsReported) {
  GatewayHarness gateway;
  auto log = std::make_shared<LifecycleLog>();
  log_lifecycle(gateway, log);
  gateway.seams().apply_claude_desktop_profile = [](bool running, std::uint16_t) -> Done {
    if (running) return {};
    return std::unexpected(std::string("desktop failed"));
  };
  ASSERT_TRUE(gateway.start());
  auto stopped = gateway.stop(false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "desktop failed");
  EXPECT_EQ(log->steps.back(), "copilot-direct");
  EXPECT_EQ(gateway.runtime(), nullptr);
}

TEST(GatewayLifecycle, TakeoverFailureStopsTheGatewayAndReleasesTheLease) {
  GatewayHarness gateway;
  auto log = std::make_shared<LifecycleLog>();
  log_lifecycle(gateway, log);
  gateway.seams().take_over_client = [](std::uint16_t) -> Done { return std::unexpected(std::string("takeover failed")); };
  auto started = gateway.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "takeover failed");
  EXPECT_EQ(gateway.runtime(), nullptr);
  log->observe();
  EXPECT_EQ(log->leases_released, 1);
}

TEST(GatewayLifecycle, ClientConfigFailureShutsTheServerAndReleasesTheLease) {
  GatewayHarness gateway;
  auto log = std::make_shared<LifecycleLog>();
  log_lifecycle(gateway, log);
  gateway.seams().write_trace_client_configs = [log](std::uint16_t) -> std::expected<TakeoverRecord, std::string> {
    log->observe();
    return std::unexpected(std::string("codex config failed"));
  };
  auto started = gateway.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "codex config failed");
  EXPECT_EQ(gateway.runtime(), nullptr);
  log->observe();
  EXPECT_EQ(log->leases_released, 1);
}

TEST(GatewayLifecycle, TraceIndexIsCheckedBeforeServing) {
  struct Case {
    const char* content;  // nullptr: no index.json
    const char* error;    // nullptr: the start succeeds
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {R"({"version":1,"sessions":[]})", nullptr},
      {"{}", msg::kTraceIndexInvalid},
      {R"({"sessions":{}})", msg::kTraceIndexInvalid},
      {R"({"sessions":[)", msg::kTraceIndexCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(absent)");
    GatewayHarness gateway;
    auto log = std::make_shared<LifecycleLog>();
    log_lifecycle(gateway, log);
    if (c.content) qv::test::write_text(gateway.input().trace_folder / "index.json", c.content);
    auto started = gateway.start();
    std::string adopted;
    {
      std::lock_guard lock(log->store->mutex);
      adopted = core::write_json(log->store->index);
    }
    log->observe();
    if (c.error == nullptr) {
      ASSERT_TRUE(started) << started.error();
      if (!c.content) {
        EXPECT_EQ(adopted, R"({"sessions":[],"version":1})");
      }
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.error);
      EXPECT_EQ(gateway.runtime(), nullptr);
      EXPECT_EQ(log->leases_released, 0);  // the lease was never handed to the store
    }
  }
}

TEST(GatewayLifecycle, PendingStartupRecoveryErrorRefusesTheStart) {
  GatewayHarness gateway;
  gateway.input().startup_recovery_error = "client edit pending";
  auto started = gateway.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "client edit pending");
}

TEST(GatewayLifecycle, WaitingToolCallsRefuseANormalStop) {
  GatewayHarness gateway;
  ASSERT_TRUE(gateway.start());
  {
    auto& activity = *gateway.runtime()->activity;
    std::lock_guard lock(activity.mutex);
    activity.waits[1] = ToolWait{false, {{"call_a", ""}, {"call_b", ""}}};
    activity.waits[2] = ToolWait{true, {}};
  }
  auto refused = gateway.stop(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(msg::kWaitingTools), 3));
  ASSERT_NE(gateway.runtime(), nullptr);
  EXPECT_TRUE(gateway.stop(true));
}

TEST(GatewayLifecycle, FailedRestoreKeepsTheGatewayServing) {
  GatewayHarness gateway;
  gateway.seams().apply_pending_provider_switch = [](const TakeoverRecord&) -> Done {
    return std::unexpected(std::string("outside change"));
  };
  gateway.record_request_seams();
  ASSERT_TRUE(gateway.start());
  auto refused = gateway.stop(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(msg::kRestoreIncomplete), "outside change"));
  Reply reply = send(gateway.port(), "POST", "/v1/responses", "{}");
  EXPECT_EQ(reply.status, 200u);
  gateway.seams().apply_pending_provider_switch = nullptr;
  EXPECT_TRUE(gateway.stop(false));
}

}  // namespace
}  // namespace qv::gateway::test

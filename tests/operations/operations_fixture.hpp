#pragma once

// What the operation tests share: stand-in subsystems above the core, an isolated
// core in a temporary folder, the registries with this build's arms, and a way to
// run one dispatcher coroutine to its end.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "net/awaitable.hpp"
#include "operations/registry.hpp"
#include "operations/settings_operations.hpp"
#include "operations/tracing_operations.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations::testing {

inline constexpr const char* kBusy = "2 个回复正在生成或连接仍在使用。";

// A gateway that starts on port 40001 and refuses an unforced stop while `busy`,
// and a trace store that answers statistics once `statistics` is set.
class StandInSubsystems final : public core::Subsystems {
 public:
  bool gateway_running() const override { return running; }
  std::expected<void, std::string> start_gateway(const core::Vorna&) override {
    ++starts;
    running = true;
    return {};
  }
  std::expected<void, std::string> stop_gateway(bool force) override {
    stops.push_back(force);
    if (!force && busy) return std::unexpected(std::string(kBusy));
    running = false;
    return {};
  }
  std::optional<boost::json::value> trace_usage_statistics() override { return statistics; }
  core::SnapshotInputs snapshot_inputs() override {
    core::SnapshotInputs inputs;
    if (running) inputs.gateway = core::GatewayFigures{.port = 40001};
    return inputs;
  }

  bool running = false;
  int starts = 0;
  std::vector<bool> stops;
  bool busy = false;
  std::optional<boost::json::value> statistics;
};

// Runs one coroutine on a runtime of its own until it ends.
template <typename T>
T run_now(net::Awaitable<T> work) {
  boost::asio::io_context runtime;
  auto answer = boost::asio::co_spawn(runtime, std::move(work), boost::asio::use_future);
  runtime.run();
  return answer.get();
}

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() {
    auto opened = core::open_vorna(root(), core::CommandLine({"qel-vask", "--vorna-root", root().string(), "--rpc"}));
    EXPECT_TRUE(opened) << opened.error();
    core = *opened;
    add_settings_arms(registries);
    add_tracing_arms(registries);
  }

  std::filesystem::path root() const { return dir.path() / "run"; }

  test::TempDir dir;
  core::CoreHandle core;
  StandInSubsystems above;
  Registries registries;
};

}  // namespace qv::operations::testing

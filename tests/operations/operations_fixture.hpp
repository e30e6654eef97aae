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
#include "support/stand_in_gateway.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations::testing {

inline constexpr const char* kBusy = "2 个回复正在生成或连接仍在使用。";

// A gateway that starts on port 40001 and refuses an unforced stop while `busy`,
// and a trace store that answers statistics once `statistics` is set.
class StandInSubsystems final : public core::Subsystems {
 public:
  std::expected<void, std::string> start_gateway(core::Vorna& core) override {
    ++starts;
    core.running_gateway = std::make_shared<test::StandInGateway>(40001);
    return {};
  }
  std::expected<void, std::string> stop_gateway(core::Vorna& core, bool force) override {
    stops.push_back(force);
    if (stop_failure) return std::unexpected(*stop_failure);
    if (!force && busy) return std::unexpected(std::string(kBusy));
    core.running_gateway.reset();
    return {};
  }
  std::optional<boost::json::value> trace_usage_statistics() override { return statistics; }
  core::SnapshotInputs snapshot_inputs() override { return {}; }

  int starts = 0;
  std::vector<bool> stops;
  bool busy = false;
  std::optional<std::string> stop_failure;  // every stop fails with it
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

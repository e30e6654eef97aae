#pragma once

// A running-gateway record for tests of the core and its operations that need the
// core state to show a gateway without starting one.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/json/value.hpp>

#include "core/running_gateway.hpp"

namespace qv::test {

class StandInGateway final : public core::RunningGateway {
 public:
  explicit StandInGateway(std::uint16_t port, boost::json::value takeover = nullptr)
      : takeover(std::move(takeover)), port_(port) {}

  std::uint16_t port() const override { return port_; }
  const boost::json::value& takeover_record() const override { return takeover; }
  std::uint64_t active_requests() const override { return active; }
  std::uint64_t waiting_tools() const override { return waiting; }
  void clear_takeover() override { takeover = nullptr; }
  std::expected<void, std::string> point_at_settings(const core::Vorna&) override {
    ++pointed;
    return {};
  }
  void refresh_routes(const core::Vorna&) override {}

  boost::json::value takeover;
  std::uint64_t active = 0;
  std::uint64_t waiting = 0;
  int pointed = 0;

 private:
  std::uint16_t port_;
};

}  // namespace qv::test

#pragma once

// The metadata refresh service while the program runs: one worker that performs
// refresh requests one at a time, and one scheduler that asks for them on a timer
// and, where an event service is configured, for every metadata event it pushes.
// Both run on a thread of their own, joined by a channel of 16 requests; every
// wait of either races the service's stop notifier, so a stop ends them at once
// and abandons the refresh in flight before it writes anything more.

#include <functional>
#include <memory>

#include <boost/json/value.hpp>

#include "core/subsystems.hpp"
#include "core/vorna.hpp"

namespace qv::catalog {

inline constexpr std::size_t kRefreshChannelCapacity = 16;

// Called by the worker with the application state snapshot after each successful
// refresh, while it holds the core lock.
using OnMetadataRefreshed = std::function<void(const boost::json::value& snapshot)>;

class MetadataServiceRunner {
 public:
  MetadataServiceRunner();
  ~MetadataServiceRunner();
  MetadataServiceRunner(const MetadataServiceRunner&) = delete;
  MetadataServiceRunner& operator=(const MetadataServiceRunner&) = delete;

  // Starts the worker and the scheduler, once per process; without a
  // configuration nothing starts. `above` must outlive stop_and_join().
  void start(core::MetadataHandle service, core::CoreHandle core, core::Subsystems& above,
             OnMetadataRefreshed on_refreshed);

  // Stops the service and waits for both tasks to end. Call without the core lock.
  void stop_and_join();

  bool running() const;

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace qv::catalog

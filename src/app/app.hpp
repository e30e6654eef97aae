#pragma once

// The running program: the core state and the subsystems wired to it, each held
// by its own typed handle. The core reaches the subsystems above it only through
// the core::Subsystems interface that this object implements and hands to every
// operation it dispatches.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "catalog/metadata_service.hpp"
#include "core/command_line.hpp"
#include "core/subsystems.hpp"
#include "core/vorna.hpp"
#include "gateway/lifecycle.hpp"
#include "operations/gateway_procedure.hpp"
#include "operations/registry.hpp"
#include "operations/trace_operations.hpp"
#include "signin/native_auth_server.hpp"
#include "traces/trace_store.hpp"

namespace qv::app {

class App final : public core::Subsystems,
                  public operations::TraceStoreAccess,
                  public operations::ProgramRun {
 public:
  // Opens the data folder and, once its settings are read, the trace store.
  static std::expected<std::unique_ptr<App>, std::string> open(const std::filesystem::path& data_root,
                                                               const core::CommandLine& command_line);

  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() override = default;

  const core::CoreHandle& core() const { return core_; }
  // The open trace store, null while none is open; for tests that act on the real store.
  const traces::TraceStoreHandle& trace_store_for_test() const { return trace_store_; }

  // The data folder this program holds.
  std::filesystem::path data_root() const;
  // Where the running gateway listens ("http://127.0.0.1:<port>"), empty while none runs.
  std::string gateway_address() const;

  // Starts the metadata refresh service's worker and scheduler when the core has
  // a configuration for it; `on_refreshed` gets the state snapshot after each refresh.
  void start_metadata_service(catalog::OnMetadataRefreshed on_refreshed);

  // The operation tables with every arm this build performs.
  const operations::Registries& registries() const { return registries_; }
  // The subsystems above the core, as the dispatchers hand them to the arms.
  core::Subsystems& subsystems() { return *this; }

  // Runs one operation of the core dispatcher while holding the core lock; waits on
  // this thread, so it is for callers outside the asynchronous runtime.
  operations::OperationResult dispatch(std::string_view name, const boost::json::array& args);

  // Keeps the local bridge to this instance for the rest of the run; the closing
  // steps stop it first and remove the session file that still names it.
  void keep_native_auth_server(std::unique_ptr<signin::NativeAuthServer> server) { native_auth_ = std::move(server); }

  // Ends a line-request run: a running gateway is stopped by force, putting the
  // clients back, and the data folder is released. When the clients could not be
  // put back the message goes to `err`, the gateway and the lock stay, and the
  // answer is 1; otherwise 0.
  int close_after_line_requests(std::ostream& err);
  // Ends a headless run as an exit request would: the exit goes on even when the
  // clients could not be put back, whose recovery records then stay for the next start.
  int close_for_exit(std::ostream& err);

 private:
  App(core::CoreHandle core, traces::TraceStoreHandle trace_store, std::vector<std::string> process_args)
      : core_(std::move(core)), trace_store_(std::move(trace_store)), process_args_(std::move(process_args)) {}

  void stop_native_auth_server();

  // core::Subsystems, called by the core's operations with the core mutex held.
  std::expected<void, std::string> start_gateway(core::Vorna& core) override;
  std::expected<void, std::string> stop_gateway(core::Vorna& core, bool force) override;
  std::optional<boost::json::value> trace_usage_statistics() override;
  core::SnapshotInputs snapshot_inputs() override;
  std::expected<boost::json::value, std::string> trace_resources() override;
  void sync_service_switching(const core::Vorna& core) override;
  void reload_reference_prices() override;
  std::expected<std::string, std::string> dashboard_url(core::Vorna& core) override;
  std::expected<void, std::string> show_dashboard_theme(const std::string& theme) override;
  std::expected<void, std::string> show_dashboard_language(const std::string& language) override;
  traces::TraceStoreHandle trace_store() override { return trace_store_; }
  void replace_trace_store(traces::TraceStoreHandle store) override { trace_store_ = std::move(store); }

  // operations::ProgramRun.
  bool line_mode() const override;
  std::vector<std::string> process_args() const override { return process_args_; }

  core::CoreHandle core_;
  operations::Registries registries_;
  traces::TraceStoreHandle trace_store_;  // null while no store is open
  std::vector<std::string> process_args_;
  // Its requests share the core's account stores; gone before the core is.
  std::unique_ptr<signin::NativeAuthServer> native_auth_;
  // Declared last: its tasks use this object, so they end before anything else goes.
  catalog::MetadataServiceRunner metadata_service_;
};

}  // namespace qv::app

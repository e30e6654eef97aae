#include "app/client_wiring.hpp"

#include <algorithm>

#include "clients/claude_desktop_models.hpp"
#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "clients/claude_direct.hpp"
#include "clients/codex_direct.hpp"
#include "clients/client_locations.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/recovery_evidence.hpp"
#include "clients/takeover.hpp"
#include "core/json_access.hpp"
#include "migration/legacy_client_recovery.hpp"
#include "operations/backups.hpp"

namespace qv::app {

namespace {

class ClientRewrites final : public core::ClientRewriteHooks {
 public:
  ClientRewrites(bool line_mode, std::vector<std::string> process_args)
      : line_mode_(line_mode), process_args_(std::move(process_args)) {}

  // The caller skips the rewrites while the gateway runs; the route's digest was
  // accepted with the route and the editor's files are compared against it.
  Done sync_copilot_direct_routes(const core::Vorna& core, const core::Provider&) const override {
    const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
    return clients::sync_copilot_direct_routes(clients::TakeoverSource{core, env, line_mode_}, false, false);
  }

  Done apply_claude_direct_config(const core::Vorna& core, const core::Provider&) const override {
    return clients::apply_claude_direct_config(core, false);
  }

  // Only the user's explicit confirmation takes a foreign setup over, and that
  // goes through the operation itself, never through a rewrite.
  Done apply_codex_direct_config(const core::Vorna& core, const core::Provider&) const override {
    return clients::apply_codex_direct_config(core, clients::CodexDirectRun{false, process_args_});
  }

  // Every caller rewrites the direct clients only while the gateway is stopped: a
  // running gateway re-points Claude Desktop itself at its start and stop.
  Done refresh_claude_desktop_sync(core::Vorna& core) const override {
    return clients::refresh_claude_desktop_sync(core, false, 0);
  }

 private:
  bool line_mode_;
  std::vector<std::string> process_args_;
};

}  // namespace

bool runs_in_line_mode(const std::vector<std::string>& process_args) {
  return std::any_of(process_args.begin(), process_args.end(),
                     [](const std::string& arg) { return arg == "--rpc" || arg == "--smoke"; });
}

void add_client_recovery_steps(core::OpenSteps& steps, bool line_mode) {
  steps.startup_recovery[core::RecoveryPlace::claude_desktop_transaction] = [](core::Vorna& core) {
    return clients::recover_claude_desktop_transaction(core);
  };
  // What the previous edition left in the clients' files; a refusal keeps the data
  // folder open but the gateway stopped, and the next start tries again.
  steps.startup_recovery[core::RecoveryPlace::legacy_client_configs] = [](core::Vorna& core) {
    return migration::recover_legacy_client_configs(core, operations::write_backup);
  };
  steps.startup_recovery[core::RecoveryPlace::recovery_evidence] = [](core::Vorna& core) {
    return clients::apply_recovery_evidence(core, clients::ClientEnvironment::from_process(), std::nullopt);
  };
  steps.startup_recovery[core::RecoveryPlace::copilot_direct_routes] = [line_mode](core::Vorna& core) {
    const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
    return clients::sync_copilot_direct_routes(clients::TakeoverSource{core, env, line_mode}, false, false);
  };
}

std::shared_ptr<const core::ClientRewriteHooks> make_client_rewrite_hooks(bool line_mode,
                                                                        std::vector<std::string> process_args) {
  return std::make_shared<const ClientRewrites>(line_mode, std::move(process_args));
}

void add_client_takeover_seams(gateway::GatewaySeams& seams, const core::Vorna& core, bool line_mode) {
  seams.take_over_client = [&core, line_mode](std::uint16_t port) -> gateway::Done {
    const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
    return clients::take_over_client(clients::TakeoverSource{core, env, line_mode}, port, std::nullopt);
  };
  seams.apply_recovery_evidence = [&core]() -> gateway::Done {
    return clients::apply_recovery_evidence(core, clients::ClientEnvironment::from_process(), std::nullopt);
  };
  seams.apply_claude_desktop_profile = [&core](bool running, std::uint16_t port) -> gateway::Done {
    return clients::apply_claude_desktop_profile(core, running, port);
  };
  seams.resolve_desktop_model_alias = [](const std::filesystem::path& data_folder,
                                         const gateway::GatewayConnection& connection, std::string_view model,
                                         bool desktop_entry) {
    const boost::json::value& roles = core::value_or_null(connection.fields.if_contains("claudeModels"));
    return clients::resolve_desktop_model_alias(data_folder, roles, model, desktop_entry);
  };
  seams.known_desktop_model_alias = [](const std::filesystem::path& data_folder,
                                       const gateway::GatewayConnection& connection, std::string_view model,
                                       bool desktop_entry) {
    const boost::json::value& roles = core::value_or_null(connection.fields.if_contains("claudeModels"));
    return clients::known_desktop_model_alias(data_folder, roles, model, desktop_entry);
  };
  // By the time this runs the gateway has stopped; the route was accepted before.
  seams.sync_copilot_direct_routes = [&core, line_mode]() -> gateway::Done {
    const clients::ClientEnvironment env = clients::ClientEnvironment::from_process();
    return clients::sync_copilot_direct_routes(clients::TakeoverSource{core, env, line_mode}, false, true);
  };
}

}  // namespace qv::app

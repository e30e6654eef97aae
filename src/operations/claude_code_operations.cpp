/*
 * Reads and stores the model for each Claude role and answers what the environment overrides. An
 * update runs through checks, a change in memory, a save, and then two follow-ups that carry the
 * roles into Claude Code's direct configuration and the desktop synchronisation. A refusal before
 * the save, or a failed save, leaves the settings as they were. A follow-up that fails afterwards
 * is reported, but the stored roles stay.
 */
#include "operations/claude_code_operations.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "clients/claude_direct.hpp"
#include "clients/claude_env.hpp"
#include "core/client_rewrite_hooks.hpp"
#include "core/json_access.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kFamilies = {"fable", "opus", "sonnet", "haiku"};

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

OperationResult get_claude_models(const core::Vorna& core) { return clients::claude_model_roles(core); }

OperationResult update_claude_models(core::Vorna& core, const json::value& request) {
  const json::value& selected = core::member_or_null(core.settings.selected, "claude");
  // Guards against a page that edits roles for a connection that is no longer selected; a request
  // without expectedProviderId skips the comparison.
  if (const json::value* expected = core::member(request, "expectedProviderId"); expected && *expected != selected) {
    return fail(msg::kClaudeSelectionChanged);
  }
  if (core::gateway_running(core)) return fail(msg::kStopTraceBeforeModels);

  json::value current = clients::claude_model_roles(core);
  // A hand-edited value that is no object holds no role worth keeping.
  json::object roles = current.is_object() ? current.get_object() : json::object();
  // Merges into a copy: a request with just "opus" leaves the other three roles as they were, and
  // one value that is no string refuses the request before anything is stored.
  for (std::string_view family : kFamilies) {
    const json::value* value = core::member(request, family);
    if (value == nullptr) continue;
    if (!value->is_string()) return fail(msg::kInvalidClaudeModel);
    roles[family] = *value;
  }

  const core::Settings previous = core.settings;
  // With a selected connection the roles belong to that connection, so each connection can keep
  // its own; otherwise they go into the settings themselves.
  if (const auto id = core::as_string(&selected)) {
    auto& connections = core.settings.connections;
    auto found = std::find_if(connections.begin(), connections.end(),
                              [&](const core::Provider& connection) { return connection.id == *id; });
    if (found == connections.end()) return fail(msg::kClaudeConnectionMissing);
    found->claude_models = roles;
  } else {
    core.settings.claude_models = roles;
  }
  if (auto saved = core::save_settings(core); !saved) {
    core.settings = previous;
    return fail(saved.error());
  }
  // Must follow the save; an error from here on does not bring the old roles back.
  if (auto applied = clients::apply_claude_direct_config(core, false); !applied) return fail(applied.error());
  if (auto refreshed = core.client_rewrites->refresh_claude_desktop_sync(core); !refreshed) {
    return fail(refreshed.error());
  }
  return json::value(std::move(roles));
}

OperationResult get_claude_environment_overrides() {
  return json::value(json::object{
      {"platform", "other"},
      {"overrides", clients::claude_env_override_items(clients::claude_override_names())},
      {"canRemoveAutomatically", false},
  });
}

void add_claude_code_arms(Registries& registries) {
  auto& arms = registries.core;
  arms.add_arm("getClaudeModels", blocking_arm([](CoreCall& call) { return get_claude_models(call.core); }));
  arms.add_arm("updateClaudeModels", blocking_arm([](CoreCall& call) {
                 return update_claude_models(call.core, call.first);
               }));
  arms.add_arm("getClaudeEnvironmentOverrides",
               blocking_arm([](CoreCall&) { return get_claude_environment_overrides(); }));
  arms.add_arm("clearClaudeEnvironmentOverrides",
               blocking_arm([](CoreCall&) { return fail(msg::kClaudeEnvNotRemoved); }));
}

}  // namespace qv::operations

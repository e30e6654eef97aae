/*
 * Shows and switches the synchronisation with Claude Desktop. The switch is saved first, then the
 * profile is applied or restored, and the outcome goes through the warning setter into a second
 * save. A failed save ends the call with an error, while a failed synchronisation travels in the
 * answer.
 */
#include "operations/claude_desktop_operations.hpp"

#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "core/running_gateway.hpp"
#include "core/settings.hpp"
#include "core/subsystems.hpp"
#include "operations/messages.hpp"

namespace qv::operations {
namespace json = boost::json;

namespace {

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

OperationResult get_claude_desktop_sync(const core::Vorna& core) {
  auto status = clients::claude_desktop_status(core);
  if (!status) return fail(status.error());
  return json::value(std::move(*status));
}

OperationResult update_claude_desktop_sync(core::Vorna& core, const json::value& enable) {
  if (!enable.is_bool()) return fail(msg::kInvalidToggle);
  const bool on = enable.get_bool();

  // Copied before a value of another kind is replaced by an object, so a failed save can put back
  // exactly what was there.
  const json::value previous = core.settings.claude_desktop;
  if (!core.settings.claude_desktop.is_object()) core.settings.claude_desktop = json::object();
  core.settings.claude_desktop.get_object()["syncEnabled"] = on;
  if (auto saved = core::save_settings(core); !saved) {
    core.settings.claude_desktop = previous;
    return fail(saved.error());
  }

  // Starts as success and is kept instead of returned, because the switch itself is already saved.
  // When switching on without a running gateway, the profile gets false and port 0.
  std::expected<void, std::string> synced;
  if (on) {
    const auto port = core::running_gateway_port(core);
    synced = clients::apply_claude_desktop_profile(core, port.has_value(), port.value_or(0));
  } else {
    synced = clients::restore_claude_desktop(core);
  }
  clients::set_claude_desktop_warning(core, synced);
  if (auto saved = core::save_settings(core); !saved) return fail(saved.error());

  auto status = clients::claude_desktop_status(core);
  // The stand-by answer covers a status that cannot be read, so the page still learns the new
  // switch position.
  json::object answer = status ? std::move(*status)
                               : json::object{{"enabled", on}, {"supported", true}, {"active", false}, {"modelCount", 0}};
  if (!synced) {
    answer["warning"] = synced.error();
    answer["detail"] = synced.error();
  }
  return json::value(std::move(answer));
}

void add_claude_desktop_arms(Registries& registries) {
  auto& arms = registries.core;
  arms.add_arm("getClaudeDesktopSync", blocking_arm([](CoreCall& call) { return get_claude_desktop_sync(call.core); }));
  arms.add_arm("updateClaudeDesktopSync", blocking_arm([](CoreCall& call) {
                 return update_claude_desktop_sync(call.core, call.first);
               }));
}

}  // namespace qv::operations

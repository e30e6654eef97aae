/*
 * Reads and changes the serviceSwitching value kept in the settings. A change runs on the core
 * state: check the settings file, validate client and policy, edit a copy of the current value,
 * save, and tell the gateway side last. Each failure before that last step leaves the settings in
 * memory as they were.
 */
#include "operations/switching_operations.hpp"

#include <set>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json_access.hpp"
#include "core/settings.hpp"
#include "gateway/service_switching.hpp"
#include "operations/messages.hpp"

namespace qv::operations {

namespace json = boost::json;

namespace {

const json::value& stored_switching(const core::Vorna& core) {
  // Static, so that the returned reference stays valid when the settings hold no such value.
  static const json::value kAbsent;
  const json::value* stored = core.settings.kept.if_contains("serviceSwitching");
  return stored != nullptr ? *stored : kAbsent;
}

OperationResult get_service_switching(CoreCall& call) { return gateway::read_service_switching(stored_switching(call.core)); }

bool connection_saved(const core::Vorna& core, std::string_view id) {
  for (const core::Provider& connection : core.settings.connections) {
    if (connection.id == id) return true;
  }
  return false;
}

OperationResult set_service_switching(CoreCall& call) {
  core::Vorna& core = call.core;
  if (auto fresh = core::ensure_settings_unchanged(core); !fresh) return std::unexpected(fresh.error());
  const std::string client = core::json_str(call.first, "client");
  if (client != "codex" && client != "claude") return std::unexpected(std::string(msg::kInvalidClient));
  auto entry = gateway::parse_switching_entry(core::member_or_null(call.first, "policy"));
  if (!entry) return std::unexpected(entry.error());
  auto current = gateway::read_service_switching(stored_switching(core));
  if (!current) return std::unexpected(current.error());

  // An id the stored list already holds stays acceptable after its connection is gone.
  const json::value* stored_ids = core::member(core::member(*current, client), "providerIds");
  std::set<std::string> seen;
  // With a stored and b a saved connection, [a, b] passes even if a's connection is gone; [a, a]
  // fails on the repeat, and an unknown c fails the lookup.
  for (const std::string& id : entry->provider_ids) {
    const bool already_listed = core::array_has_string(stored_ids, id);
    if (!seen.insert(id).second || (!already_listed && !connection_saved(core, id))) {
      return std::unexpected(std::string(msg::kSwitchingOrderInvalid));
    }
  }

  // stored_ids points into this value, so the move has to come after the last check that uses it.
  json::value changed = std::move(*current);
  json::array ids;
  for (const std::string& id : entry->provider_ids) ids.emplace_back(id);
  changed.as_object()[client] = json::object{{"enabled", entry->enabled}, {"providerIds", std::move(ids)}};

  // The full copy undoes the edit if saving fails; the gateway is synchronised after a successful
  // save, so it does not take over an unsaved order.
  const core::Settings before = core.settings;
  core.settings.kept["serviceSwitching"] = changed;
  if (auto saved = core::save_settings(core); !saved) {
    core.settings = before;
    return std::unexpected(saved.error());
  }
  call.above.sync_service_switching(core);
  return changed;
}

}  // namespace

void add_switching_arms(Registries& registries) {
  registries.core.add_arm("getServiceSwitching", blocking_arm(get_service_switching));
  registries.core.add_arm("setServiceSwitching", blocking_arm(set_service_switching));
}

}  // namespace qv::operations

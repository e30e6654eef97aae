/*
 * Rewrites the files of each routed and installed client so that it talks to the gateway.
 * take_over_client picks the clients, take_over_one prepares one of them, and write_client_files
 * does the writing. The order inside one client matters: old evidence is restored, the
 * configuration is checked against the accepted digest, the patches are built and their paths
 * checked, the new evidence is stored, and only then is a client file touched. Whatever happens
 * after that point, the evidence on disk describes the files as they were.
 */
#include "clients/takeover.hpp"

#include <system_error>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "clients/client_patches.hpp"
#include "clients/copilot_direct.hpp"
#include "clients/installation_detection.hpp"
#include "clients/messages.hpp"
#include "clients/recovery_evidence.hpp"
#include "clients/wiring_evidence.hpp"
#include "clients/wiring_state.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"

namespace qv::clients {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A path that cannot be examined counts as not existing, because the error is dropped and nothing
// is thrown.
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool has_connection(const core::Vorna& core, std::string_view id) {
  for (const core::Provider& connection : core.settings.connections) {
    if (connection.id == id) return true;
  }
  return false;
}

// Files that end up holding a credential are readable by this user alone.
bool is_secret_bearing(std::string_view client_id, const json::object& entry, const fs::path& file) {
  return core::is_true(entry.if_contains("yamlMapping")) || (client_id == "cline" && file.filename() == "secrets.json");
}

std::expected<void, std::string> write_client_files(const TakeoverSource& source, std::string_view client_id,
                                                    const EvidenceEntries& entries) {
  for (const json::object& entry : entries) {
    const fs::path file(entry_text(entry, "file"));
    if (file.has_parent_path()) {
      std::error_code error;
      fs::create_directories(file.parent_path(), error);
      if (error) return fail(core::io_error_text(error.value()));
    }
    auto read = core::read_regular_file(file, core::kGuardedTargetCap);
    if (!read) return std::unexpected(read.error());
    const bool before_existed = core::is_true(entry.if_contains("beforeExisted"));
    // A file that was absent when the patch was built must still be absent, and one that existed
    // must hold the same text. A file that appeared in between is therefore refused, not
    // overwritten.
    const bool still_as_read = before_existed ? read->has_value() && **read == entry_text(entry, "before")
                                              : !read->has_value();
    if (!still_as_read) return fail(msg::kChangedDuringTakeover);
    // When a write fails, the evidence is applied at once to put the client's files back. The
    // result of that is ignored so that the caller gets the write error that started it.
    if (auto written = core::write_file_guarded(file, entry_text(entry, "content")); !written) {
      (void)apply_recovery_evidence(source.core, source.env, client_id);
      return written;
    }
    if (is_secret_bearing(client_id, entry, file)) {
      if (auto restricted = core::restrict_to_current_user(file, false); !restricted) return restricted;
    }
  }
  return {};
}

std::expected<void, std::string> take_over_one(const TakeoverSource& source, std::uint16_t port,
                                               std::string_view client_id, const json::value& route,
                                               bool direct_ledger_existed) {
  const core::Vorna& core = source.core;
  // Evidence still present means an earlier takeover was not undone. It has to be applied before
  // new evidence is written to the same path, which would replace the only record of the user's
  // own texts.
  if (file_exists(wiring_evidence_path(core.data_root, client_id))) {
    if (auto restored = apply_recovery_evidence(core, source.env, client_id); !restored) return restored;
  }
  auto state = client_wiring_state(core, client_id, port, source.env);
  if (!state) return std::unexpected(state.error());
  // A missing acceptedDigest counts as a changed configuration. VS Code is let through when a
  // direct ledger existed, because take_over_client has just run the restore of that direct setup,
  // and the digest may belong to the state before it.
  if (!(client_id == "vscode" && direct_ledger_existed)) {
    const json::value* accepted = core::member(route, "acceptedDigest");
    if (accepted == nullptr || *accepted != state->at("configDigest")) {
      return fail(fmt::format(fmt::runtime(msg::kClientConfigChanged), core::client_display_name(client_id)));
    }
  }
  auto entries = build_client_patches(source, client_id, port, route);
  if (!entries) return std::unexpected(entries.error());
  // All paths are checked before the evidence is written, so one linked path stops the client with
  // none of its files changed.
  for (const json::object& entry : *entries) {
    if (auto linked = reject_linked_config_path(entry_text(entry, "file")); !linked) return linked;
  }
  json::array evidence;
  for (const json::object& entry : *entries) evidence.push_back(entry);
  if (auto written = core::write_file_guarded(wiring_evidence_path(core.data_root, client_id), core::write_json(evidence));
      !written) {
    return written;
  }
  return write_client_files(source, client_id, *entries);
}

}  // namespace

std::expected<void, std::string> take_over_client(const TakeoverSource& source, std::uint16_t port,
                                                  std::optional<std::string_view> client_id) {
  const core::Vorna& core = source.core;
  // Noted before the restore below, which may remove the ledger; take_over_one needs to know
  // whether it was there.
  const bool direct_ledger_existed = file_exists(copilot_direct_ledger_path(core.data_root));
  if (!client_id || *client_id == "vscode") {
    if (auto restored = restore_copilot_direct(core, source.env); !restored) return restored;
  }
  const json::object* routes = core::as_object(core.settings.kept.if_contains("clientRoutes"));
  if (routes == nullptr) return {};

  std::vector<std::string> ids;
  for (const auto& member : *routes) ids.emplace_back(member.key());
  // Sorting gives a fixed order, so after a failure it is clear which clients were done: "claude"
  // comes before "codex".
  std::sort(ids.begin(), ids.end());
  std::optional<InstallationContext> installations;
  for (const std::string& id : ids) {
    if (client_id && *client_id != id) continue;
    const json::value& route = routes->at(id);
    const ClientRoute read = read_client_route(route);
    if (!read.enabled || !core::is_automatic_client(id) || !has_connection(core, read.provider_id)) continue;
    // Built for the first client that needs it and reused for the rest; with no eligible route it
    // is never built.
    if (!installations) installations = installation_context(core, source.env, source.line_mode);
    if (!detect_client_installation(*installations, id)) continue;
    if (auto taken = take_over_one(source, port, id, route, direct_ledger_existed); !taken) return taken;
  }
  return {};
}

}  // namespace qv::clients

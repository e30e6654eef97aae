/*
 * Works out, from one recorded JSON object, what the Codex configuration and the Claude settings
 * file get back after the gateway has managed them, and writes it. Both entry points read the
 * record, compute the restored texts in memory and write only after these checks have passed. One
 * gets the record from its caller, who may add a step just before the first write; the other reads
 * it from the data folder, keeps a copy and deletes the original last, so that it is still there
 * after a failed run.
 */
#include "clients/recovery_ledger.hpp"

#include <fmt/format.h>

#include "catalog/codex_model_catalog.hpp"
#include "catalog/model_cache_file.hpp"
#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "clients/claude_env.hpp"
#include "clients/codex_managed_fields.hpp"
#include "clients/messages.hpp"
#include "core/client_routes.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/vorna.hpp"

namespace qv::clients {
namespace json = boost::json;
using Done = std::expected<void, std::string>;

namespace {

std::string damaged() { return core::msg::kRecoveryLedgerDamaged; }

// A missing file reads as empty text, so the field checks decide whether that is acceptable.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto read = core::read_regular_file(path, core::kCap16MiB);
  if (!read) return std::unexpected(read.error());
  return read->value_or(std::string());
}

// A restored file: the text it holds now and the text it gets.
struct Restore {
  fs::path path;
  // Also the text expected on disk at write time, and what Codex goes back to when the Claude
  // write fails.
  std::string current;
  std::string restored;
};

std::expected<Restore, std::string> restore_codex(const core::Vorna& core, const TraceClientRecovery& record) {
  Restore codex{core::codex_config_path(core), {}, {}};
  auto current = read_text(codex.path);
  if (!current) return std::unexpected(current.error());
  codex.current = std::move(*current);
  auto restored = check_managed_codex_fields(codex.current, record.codex_before, record.codex_managed, record.codex_official);
  if (!restored) return std::unexpected(restored.error());
  codex.restored = std::move(*restored);
  return codex;
}

// The caller must have seen that `record.claude` is set, as it is dereferenced here. The file is
// written from a JSON value, so its layout follows `style`, not the present text.
std::expected<Restore, std::string> restore_claude(const fs::path& path, const TraceClientRecovery& record,
                                                   core::JsonStyle style) {
  Restore claude{path, {}, {}};
  auto current = read_text(path);
  if (!current) return std::unexpected(current.error());
  claude.current = std::move(*current);
  auto restored = check_claude_env_fields(claude.current, record.claude->first, record.claude->second);
  if (!restored) return std::unexpected(restored.error());
  claude.restored = core::write_json(*restored, style);
  return claude;
}

Done write_restore(const Restore& restore) {
  return core::replace_file_guarded(restore.path, restore.current, restore.restored);
}

}  // namespace

std::expected<TraceClientRecovery, std::string> read_recovery_record(const json::value& record) {
  if (!record.is_object()) return std::unexpected(damaged());
  TraceClientRecovery out;
  const json::value* managed_flag = core::member(record, "codexManaged");
  // Only an explicit false turns this off; a missing flag, null or a string counts as managed, and
  // then both texts below are required.
  out.codex_managed_flag = !(managed_flag && managed_flag->is_bool() && !managed_flag->get_bool());
  out.codex_official = core::is_true(core::member(record, "codexOfficial"));
  if (out.codex_managed_flag) {
    auto before = core::as_string(core::member(record, "before"));
    auto managed = core::as_string(core::member(record, "managed"));
    if (!before || !managed) return std::unexpected(damaged());
    out.codex_before = *before;
    out.codex_managed = *managed;
  }
  // Without this array there is no Claude file to restore. One that is there must start with two
  // strings; further elements are ignored.
  if (const json::array* claude = core::as_array(core::member(record, "claude"))) {
    if (claude->size() < 2 || !(*claude)[0].is_string() || !(*claude)[1].is_string()) return std::unexpected(damaged());
    out.claude = std::make_pair(std::string((*claude)[0].get_string()), std::string((*claude)[1].get_string()));
  }
  if (auto path = core::as_string(core::member(record, "claudeConfigPath"))) out.claude_config_path = std::string(*path);
  return out;
}

Done undo_trace_client_configs(const core::Vorna& core, const json::value& stored,
                               const std::function<Done()>& before_writes) {
  auto record = read_recovery_record(stored);
  if (!record) return std::unexpected(record.error());

  std::optional<Restore> claude;
  if (record->claude) {
    auto restored = restore_claude(record->claude_config_path, *record, core::JsonStyle::pretty);
    if (!restored) return std::unexpected(restored.error());
    claude = std::move(*restored);
  }
  std::optional<Restore> codex;
  if (record->codex_managed_flag) {
    auto restored = restore_codex(core, *record);
    if (!restored) return std::unexpected(restored.error());
    codex = std::move(*restored);
  }
  // Runs once both files are known to be restorable, so its failure leaves them unwritten.
  if (before_writes) {
    if (auto done = before_writes(); !done) return done;
  }

  if (codex) {
    if (auto written = write_restore(*codex); !written) return written;
  }
  if (claude) {
    if (auto written = write_restore(*claude); !written) {
      // Without a Codex part there is no earlier write to take back. With one, the call below
      // swaps the two texts: it expects the restored one and puts the earlier one back.
      if (!codex) return written;
      // Codex goes back to what the gateway had written, unless it changed meanwhile.
      if (auto back = core::replace_file_guarded(codex->path, codex->restored, codex->current); !back) {
        // Both failures are reported: the Claude write's own error, then the suffix for the Codex
        // file that could not be put back.
        return std::unexpected(fmt::format("{}{}", written.error(), msg::kCodexChangedAgainSuffix));
      }
      return written;
    }
  }

  if (record->codex_managed_flag) {
    auto selected = core::selected_codex_connection(core);
    // The model catalogue is written only for a selected connection without a subscription
    // account. An error from here on comes after the files were restored and does not take them
    // back.
    if (selected && selected->subscription_account_id.empty()) {
      auto cached = catalog::load_connection_model_cache(core, *selected, false);
      if (!cached) return std::unexpected(cached.error());
      if (auto written = catalog::write_client_model_catalog(core, *selected, *cached, false); !written) return written;
    }
  }
  return {};
}

Done recover_unclean_gateway_stop(const core::Vorna& core, const TraceClientRoutes& routes) {
  const fs::path ledger_path = core.data_root / kGatewayRecoveryFile;
  auto bytes = core::read_regular_file(ledger_path, core::kCap16MiB);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  auto parsed = core::parse_json(**bytes);
  if (!parsed) return std::unexpected(parsed.error());

  // Unlike in the undo above, the Claude path comes from `routes`, not from the record, and
  // failing to get it ends the recovery even when the record has no Claude part.
  auto claude_path = routes.claude_settings_path(core);
  if (!claude_path) return std::unexpected(claude_path.error());
  auto record = read_recovery_record(*parsed);
  if (!record) return std::unexpected(record.error());

  std::optional<Restore> codex;
  if (record->codex_managed_flag) {
    auto restored = restore_codex(core, *record);
    if (!restored) return std::unexpected(restored.error());
    codex = std::move(*restored);
  }
  std::optional<Restore> claude;
  if (record->claude) {
    auto restored = restore_claude(*claude_path, *record, core::JsonStyle::compact);
    if (!restored) return std::unexpected(restored.error());
    claude = std::move(*restored);
  }

  // Claude Desktop's undo must be possible before any file is written.
  if (auto desktop = check_claude_desktop_restore(core); !desktop) return desktop;

  // The copy holds the bytes as read and is written before the first configuration file. The time
  // in its name lets a later attempt keep its own copy.
  const fs::path kept = core.data_root / fmt::format("gateway-recovered-{}.json", core::now_unix_ms());
  if (auto written = core::write_file_guarded(kept, **bytes); !written) return written;
  if (codex) {
    // A failed write returns without rolling back; the ledger and the copy both stay.
    if (auto written = write_restore(*codex); !written) return written;
  }
  if (claude) {
    if (auto written = write_restore(*claude); !written) return written;
  }
  if (auto restored = restore_claude_desktop(core); !restored) return restored;
  if (auto direct = apply_claude_desktop_profile(core, false, 0); !direct) return direct;
  std::error_code ec;
  // This function acts only when the ledger is there, so it goes after every other step has
  // succeeded; removing it sooner would lose the record when one fails.
  fs::remove(ledger_path, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  return {};
}

}  // namespace qv::clients

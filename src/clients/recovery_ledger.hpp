#pragma once

// Putting Codex's config.toml and Claude Code's settings.json back from what the
// tracing edits recorded: at the gateway's stop from the running record, and at
// start-up from a gateway-recovery.json that a run left behind when it did not stop.
// Both files are checked against outside changes before either is written.

#include <expected>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

#include "clients/trace_client_configs.hpp"

namespace qv::clients {

// The record as stored ({before, claude, claudeConfigPath, codexManaged, codexOfficial,
// managed}); fields of the wrong type give msg::kRecoveryLedgerDamaged.
std::expected<TraceClientRecovery, std::string> read_recovery_record(const boost::json::value& record);

// At the stop: both restored texts are computed first, then `before_writes` runs
// (when given), then Codex is written, then Claude Code; a Claude Code failure puts
// Codex's text back.
std::expected<void, std::string> undo_trace_client_configs(
    const core::Vorna& core, const boost::json::value& record,
    const std::function<std::expected<void, std::string>()>& before_writes = {});

// The unclean-stop step of the start-up recovery chain. Without a ledger nothing
// happens; with one, its bytes are kept as gateway-recovered-<ms>.json, both files
// get their restored texts, Claude Desktop's gateway profile is undone (checked
// before anything is written) and its direct one written, and the ledger goes.
std::expected<void, std::string> recover_unclean_gateway_stop(const core::Vorna& core, const TraceClientRoutes& routes);

}  // namespace qv::clients

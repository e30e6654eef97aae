#pragma once

// Undoing takeovers from their recovery evidence: every client file gets back
// what it held before, except for the changes the user or the client made since
// outside the managed pieces. Nothing is written until every selected client's
// evidence has been settled, so one managed piece changed by someone else keeps
// every client file and every evidence file as they are.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "clients/client_locations.hpp"

namespace qv::core {
struct Vorna;
}

namespace qv::clients {

// The wired clients, in the order their evidence is settled and written back.
inline constexpr std::array<std::string_view, 15> kWiredClientOrder = {
    "opencode", "gemini-cli", "qwen-code", "pi",        "mimo-code", "crush",  "qoder",     "droid",
    "codebuddy-code", "workbuddy", "deepseek-harness", "cline", "vscode", "kimi-code", "grok-build",
};

// What one evidence entry will do to its client file once every client is settled.
struct PendingRestore {
  std::filesystem::path file;
  std::string new_text;
  std::filesystem::path evidence;
  bool remove = false;
  // The file as it was settled; nullopt when it was absent. A file that no longer
  // holds this when its turn comes was changed by another program meanwhile.
  std::optional<std::string> settled_text;
};
using RestorePlan = std::vector<PendingRestore>;

// Reads and checks the evidence of every wired client (only `client_id` when
// given; an id outside the list selects nothing) and computes each file's new
// text. Writes nothing.
std::expected<RestorePlan, std::string> settle_recovery_evidence(const core::Vorna& core, const ClientEnvironment& env,
                                                                 std::optional<std::string_view> client_id);

// Writes or deletes each client file in plan order, then removes the evidence
// files. A file is touched only while it still holds what was settled.
std::expected<void, std::string> carry_out_restore(const RestorePlan& plan);

// Both of the above.
std::expected<void, std::string> apply_recovery_evidence(const core::Vorna& core, const ClientEnvironment& env,
                                                         std::optional<std::string_view> client_id);

// The undo of one entry's managed pieces on the client file's current text, by
// the entry's kind; `client_id` names the client in refusals.
std::expected<std::string, std::string> undo_evidence_entry(std::string_view current, const boost::json::object& entry,
                                                            std::string_view client_id);

}  // namespace qv::clients

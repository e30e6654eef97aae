#pragma once

// What every operation on a wired client's files shares: the route members this
// subsystem reads, the recovery evidence file written before a client file is
// touched (and read to undo the edit), and the check that a client file is reached
// without links.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qv::clients {

// One entry of the settings key clientRoutes. Only the boolean false disables a
// route: a missing or mistyped `enabled` leaves it on.
struct ClientRoute {
  std::string provider_id;
  std::string model;
  bool enabled = true;
  std::string accepted_digest;
};
ClientRoute read_client_route(const boost::json::value& route);

// How an evidence entry is undone, told by the first of its kind flags that is true.
enum class EvidenceKind { json_patches, toml, json_group, yaml_block, yaml_mapping, env };

// One edited client file. `kind_members` holds the kind flag and the kind's own
// data (for example `toml` and `keys`), or `patches` and `env` false for JSON
// member edits.
struct WiringEvidence {
  std::string file;
  bool before_existed = false;
  std::string before;
  std::string content;
  boost::json::object kind_members;
};

boost::json::object evidence_entry_json(const WiringEvidence& entry);
EvidenceKind evidence_kind(const boost::json::object& entry);
// A text member of an entry (`file`, `before`, `content`, ...); empty when missing or not text.
std::string_view entry_text(const boost::json::object& entry, std::string_view member);

// data folder / client-wiring-<client id>.json
std::filesystem::path wiring_evidence_path(const std::filesystem::path& data_root, std::string_view client_id);
// One compact JSON array, entries in the order their files are written and restored.
std::string wiring_evidence_text(const std::vector<WiringEvidence>& entries);

// Refuses a path when it, or any folder above it, is a symbolic link. Parts that
// cannot be inspected (a file not written yet) are passed over.
std::expected<void, std::string> reject_linked_config_path(const std::filesystem::path& path);

}  // namespace qv::clients

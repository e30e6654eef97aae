/*
 * Converts route settings and recovery evidence between JSON and C++ values, and checks that a
 * configuration path contains no symbolic link. Edits are described as WiringEvidence and turned
 * into text by wiring_evidence_text; evidence_kind and entry_text read single entries back for the
 * undo. Members that are missing or of the wrong type become defaults, not errors.
 */
#include "clients/wiring_evidence.hpp"

#include <sys/stat.h>

#include <boost/json/array.hpp>

#include "clients/messages.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::clients {

namespace json = boost::json;

ClientRoute read_client_route(const json::value& route) {
  ClientRoute out;
  out.provider_id = std::string(core::as_string(core::member(route, "providerId")).value_or(""));
  out.model = std::string(core::as_string(core::member(route, "model")).value_or(""));
  const json::value* enabled = core::member(route, "enabled");
  out.enabled = !(enabled && enabled->is_bool() && !enabled->get_bool());
  out.accepted_digest = std::string(core::as_string(core::member(route, "acceptedDigest")).value_or(""));
  return out;
}

json::object evidence_entry_json(const WiringEvidence& entry) {
  // The kind's own members go in first, so the four common ones win if a name occurs in both.
  json::object out = entry.kind_members;
  out["file"] = entry.file;
  out["beforeExisted"] = entry.before_existed;
  out["before"] = entry.before;
  out["content"] = entry.content;
  return out;
}

// The order of the tests matters when several flags are true: toml with env gives toml. With no
// true flag the entry holds JSON patches.
EvidenceKind evidence_kind(const json::object& entry) {
  auto flag = [&entry](std::string_view name) { return core::is_true(entry.if_contains(name)); };
  if (flag("toml")) return EvidenceKind::toml;
  if (flag("jsonGroup")) return EvidenceKind::json_group;
  if (flag("yamlBlock")) return EvidenceKind::yaml_block;
  if (flag("yamlMapping")) return EvidenceKind::yaml_mapping;
  if (flag("env")) return EvidenceKind::env;
  return EvidenceKind::json_patches;
}

std::string_view entry_text(const json::object& entry, std::string_view member) {
  return core::as_string(entry.if_contains(member)).value_or(std::string_view());
}

std::filesystem::path wiring_evidence_path(const std::filesystem::path& data_root, std::string_view client_id) {
  return data_root / ("client-wiring-" + std::string(client_id) + ".json");
}

std::string wiring_evidence_text(const std::vector<WiringEvidence>& entries) {
  json::array array;
  for (const auto& entry : entries) array.push_back(evidence_entry_json(entry));
  return core::write_json(array);
}

std::expected<void, std::string> reject_linked_config_path(const std::filesystem::path& path) {
  std::error_code ec;
  // Made absolute so that the folders above a relative path are checked as well; if that fails,
  // the path is climbed as given.
  std::filesystem::path current = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  if (ec) current = path;
  while (true) {
    struct stat info {};
    // lstat describes the link itself, where stat would follow it and report the target.
    if (::lstat(current.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(std::string(msg::kLinkedConfigPath));
    }
    std::filesystem::path parent = current.parent_path();
    // The root is its own parent and a relative path ends in an empty one. For /home/a/x.json the
    // loop checks that file, /home/a, /home and /.
    if (parent.empty() || parent == current) return {};
    current = std::move(parent);
  }
}

}  // namespace qv::clients

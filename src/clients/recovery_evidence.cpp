/*
 * Turns the evidence kept for each client, a JSON array with one object per client file, into a
 * plan of file restores, and then carries that plan out. Settling checks the path and hands the
 * file's current text to the undo for the entry's kind. The undos written here compare a managed
 * piece with its old and its written value and refuse a third one. The plan carries each file's
 * settled text along, to be compared again before a write or deletion. Evidence files go last, so
 * a run that stops halfway can be started again from them.
 */
#include "clients/recovery_evidence.hpp"

#include <algorithm>
#include <system_error>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "clients/dotenv.hpp"
#include "clients/harness_config.hpp"
#include "clients/json_patches.hpp"
#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "clients/model_group.hpp"
#include "clients/toml_edits.hpp"
#include "clients/wiring_evidence.hpp"
#include "core/client_routes.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/toml_document.hpp"
#include "core/vorna.hpp"
#include "platform/fs.hpp"

namespace qv::clients {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string changed_outside(std::string_view client_id) {
  return fmt::format(fmt::runtime(msg::kClientChangedOutside), core::client_display_name(client_id));
}

// ---- TOML keys -------------------------------------------------------------

// An item as comparable text: a value by its own text (spacing and comments
// around it do not count), a table by its members; nullopt for a missing item.
std::optional<std::string> toml_item_text(const core::TomlItem* item) {
  // The first character keeps the kinds apart: `=` for a value, `[` for an array of tables, `{`
  // for a table. The inline value `[1]` becomes `=[1]` and cannot equal an array of tables, and a
  // missing item (nullopt) differs from an empty table, `{}`.
  if (item == nullptr) return std::nullopt;
  if (item->is_value()) {
    std::string text = "=";
    text += item->value()->body_text();
    return text;
  }
  std::string text;
  if (item->kind() == core::TomlItem::Kind::array_of_tables) {
    text = "[";
    for (const auto& table : item->tables()) text += toml_item_text(table.get()).value_or("") + ",";
    return text + "]";
  }
  text = "{";
  for (const auto& [name, member] : item->members()) {
    text += core::toml_key_text(name) + toml_item_text(member.get()).value_or("") + ",";
  }
  return text + "}";
}

std::expected<core::TomlPath, std::string> toml_key_path(const json::value& value) {
  if (!value.is_array()) return fail(msg::kTomlEvidenceKeyDamaged);
  core::TomlPath path;
  for (const json::value& name : value.get_array()) {
    if (!name.is_string()) return fail(msg::kTomlEvidenceKeyDamaged);
    path.emplace_back(name.get_string());
  }
  // undo_toml counts down from `path.size() - 1`, which would wrap round to a huge number for an
  // empty path.
  if (path.empty()) return fail(msg::kTomlEvidenceKeyDamaged);
  return path;
}

// Compares three documents key by key: the file now, the file before the takeover and the text the
// takeover wrote. Only the parsed current document is edited, so keys outside the list stay as the
// user left them. An error returns before printing, so no half-undone text leaves this function.
std::expected<std::string, std::string> undo_toml(std::string_view current_text, const json::object& entry) {
  auto current = core::TomlDocument::parse(current_text);
  if (!current) return std::unexpected(current.error());
  auto before = core::TomlDocument::parse(entry_text(entry, "before"));
  if (!before) return std::unexpected(before.error());
  auto content = core::TomlDocument::parse(entry_text(entry, "content"));
  if (!content) return std::unexpected(content.error());

  const json::array* keys = core::as_array(entry.if_contains("keys"));
  if (keys == nullptr) return fail(msg::kTomlEvidenceDamaged);
  std::vector<core::TomlPath> paths;
  for (const json::value& key : *keys) {
    auto path = toml_key_path(key);
    if (!path) return std::unexpected(path.error());
    paths.push_back(std::move(*path));
  }

  for (const core::TomlPath& path : paths) {
    const core::TomlItem* old_item = toml_get_path(before->root(), path);
    const std::optional<std::string> present = toml_item_text(toml_get_path(current->root(), path));
    const std::optional<std::string> old_text = toml_item_text(old_item);
    // With old value 1 and written value 2, a present 2 is undone, a present 1 is left alone and a
    // 3 is refused. Absence is a state too: if the user deleted a key that both recorded texts
    // hold, nullopt matches neither and is refused.
    if (present != old_text && present != toml_item_text(toml_get_path(content->root(), path))) {
      return fail(msg::kTomlChangedOutside);
    }
    // This also lets a whole table pass when it still reads as before; only one that would need
    // changing reaches the refusal below.
    if (present == old_text) continue;
    if (old_item == nullptr) {
      current->remove(path);
    } else if (old_item->is_value()) {
      if (auto set = toml_set_path(*current, path, *old_item->value()); !set) return std::unexpected(set.error());
    } else {
      // A whole table cannot be put back key by key without losing its layout.
      return fail(msg::kTomlChangedOutside);
    }
  }

  // Tables the takeover created for its keys go once they are empty again.
  for (const core::TomlPath& path : paths) {
    // Goes from the longest prefix to the shortest, because an outer table may become empty only
    // once its empty inner one is gone. For `a.b.c` it looks at `a.b`, then `a`; a path of one
    // name skips the loop.
    for (std::size_t length = path.size() - 1; length >= 1; --length) {
      const core::TomlPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
      const core::TomlItem* there = toml_get_path(current->root(), prefix);
      // A table the file had before stays even when empty, and one in which the user has put a key
      // of their own is not empty and stays as well.
      if (toml_get_path(before->root(), prefix) == nullptr && there != nullptr && there->is_table_like() &&
          there->members().empty()) {
        current->remove(prefix);
      }
    }
  }
  return current->print();
}

// ---- dotenv variables ------------------------------------------------------

std::optional<std::string> optional_text(const json::value* value) {
  // Anything but a string, JSON null included, becomes nullopt, which stands for a value that was
  // not set.
  if (auto text = core::as_string(value)) return std::string(*text);
  return std::nullopt;
}

std::expected<std::string, std::string> undo_env(std::string_view current, const json::object& entry,
                                                 std::string_view client_id) {
  const json::array* patches = core::as_array(entry.if_contains("patches"));
  if (patches == nullptr) return fail(core::msg::kRecoveryLedgerDamaged);
  std::string text(current);
  for (const json::value& patch : *patches) {
    const std::string key = core::json_str(patch, "key");
    // One value is compared and put back per key, so a file that assigns the key twice is refused
    // before it is read.
    if (auto single = reject_duplicate_env_vars(text, key); !single) return std::unexpected(single.error());
    const std::optional<std::string> present = dotenv_get(text, key);
    const std::optional<std::string> old_value = optional_text(core::member(patch, "before"));
    if (present != optional_text(core::member(patch, "managed")) && present != old_value) {
      return fail(changed_outside(client_id));
    }
    text = dotenv_set(text, key, old_value);
  }
  return text;
}

// ---- JSON members ----------------------------------------------------------

std::expected<JsonPath, std::string> json_member_path(const json::value* value) {
  const json::array* names = core::as_array(value);
  if (names == nullptr) return fail(msg::kRecoveryFieldDamaged);
  JsonPath path;
  for (const json::value& name : *names) {
    if (!name.is_string()) return fail(msg::kRecoveryFieldDamaged);
    path.emplace_back(name.get_string());
  }
  return path;
}

// The takeover created the objects on the way to a new member; once that member
// is gone, those of them that are empty again go too, so that the file reads as
// it did. Objects the file had before stay, even when empty.
std::expected<std::string, std::string> remove_created_parents(std::string text, const json::object& entry,
                                                               const JsonPath& path) {
  const std::string_view before_text = entry_text(entry, "before");
  // A file the takeover created counts as an empty object here, so each object on the way to the
  // member is taken as created.
  auto before = parse_jsonc_value(core::is_true(entry.if_contains("beforeExisted")) ? before_text : "{}");
  if (!before) return text;  // without the old document nothing is known to be created
  // `length` is lowered after the comparison: a path of three names tries the prefixes of two and
  // one, a path of one name tries none.
  for (std::size_t length = path.size(); length-- > 1;) {
    const JsonPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
    // If this object was there before, so were the ones around it, and no shorter prefix needs a
    // look.
    if (json_value_at(*before, prefix) != nullptr) break;
    // Parsed anew each round, since removing the inner object changed the text and may have
    // emptied this one.
    auto document = parse_jsonc_value(text);
    if (!document) return std::unexpected(document.error());
    const json::value* there = json_value_at(*document, prefix);
    if (there == nullptr || !there->is_object() || !there->get_object().empty()) break;
    auto edited = jsonc_set_member(text, prefix, std::nullopt);
    if (!edited) return std::unexpected(edited.error());
    text = std::move(*edited);
  }
  return text;
}

std::expected<std::string, std::string> undo_json_members(std::string_view current, const json::object& entry,
                                                          std::string_view client_id) {
  auto document = parse_jsonc_value(current);
  if (!document) return std::unexpected(document.error());
  const json::array* patches = core::as_array(entry.if_contains("patches"));
  if (patches == nullptr) return fail(core::msg::kRecoveryLedgerDamaged);
  std::string text(current);
  for (const json::value& patch : *patches) {
    auto path = json_member_path(core::member(patch, "path"));
    if (!path) return std::unexpected(path.error());
    // Every comparison reads the file as it was read, not the text after earlier patches.
    const json::value* present = json_value_at(*document, *path);
    // Tells an old value of null from a member that was missing, because member_or_null reads a
    // null `before` and an absent one alike.
    const bool existed = core::is_true(core::member(patch, "existed"));
    const json::value& managed = core::member_or_null(patch, "managed");
    const json::value& old_value = core::member_or_null(patch, "before");
    // The managed value is accepted first. Otherwise the file must already be in its old state:
    // the old value if the member existed, no member if it did not.
    if (!(present != nullptr && *present == managed)) {
      const bool holds_old = existed ? present != nullptr && *present == old_value : present == nullptr;
      if (!holds_old) return fail(changed_outside(client_id));
    }
    auto edited = jsonc_set_member(text, *path, existed ? std::optional<json::value>(old_value) : std::nullopt);
    if (!edited) return std::unexpected(edited.error());
    text = std::move(*edited);
    if (!existed) {
      auto pruned = remove_created_parents(text, entry, *path);
      if (!pruned) return std::unexpected(pruned.error());
      text = std::move(*pruned);
    }
  }
  return text;
}

// ---- settling --------------------------------------------------------------

bool is_allowed(const std::vector<fs::path>& allowed, const fs::path& file) {
  // Compares the paths as written, without looking at the disk, so another spelling of the same
  // file is not matched.
  return std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& path) { return path == file; });
}

std::expected<void, std::string> settle_client(const core::Vorna& core, const ClientEnvironment& env,
                                               std::string_view client_id, RestorePlan& plan) {
  const fs::path evidence_path = wiring_evidence_path(core.data_root, client_id);
  auto evidence = core::read_regular_file(evidence_path, core::kGuardedTargetCap);
  if (!evidence) return std::unexpected(evidence.error());
  if (!evidence->has_value()) return {};
  auto parsed = core::parse_json(**evidence);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return fail(core::msg::kRecoveryLedgerDamaged);
  auto allowed = check_evidence_paths(core, client_id, env);
  if (!allowed) return std::unexpected(allowed.error());

  for (const json::value& item : parsed->get_array()) {
    if (!item.is_object()) return fail(core::msg::kRecoveryLedgerDamaged);
    const json::object& entry = item.get_object();
    const fs::path file(entry_text(entry, "file"));
    // The entry names the file that will be overwritten or deleted, so it has to be one of the
    // paths allowed for this client.
    if (!is_allowed(*allowed, file)) return fail(msg::kEvidencePathMismatch);
    if (auto linked = reject_linked_config_path(file); !linked) return std::unexpected(linked.error());
    auto read = core::read_regular_file(file, core::kGuardedTargetCap);
    if (!read) return std::unexpected(read.error());
    const bool before_existed = core::is_true(entry.if_contains("beforeExisted"));
    if (!read->has_value()) {
      if (before_existed) return fail(msg::kEvidenceFileDeleted);
      // The item is still needed so that the evidence gets removed. Its settled text is nullopt:
      // if the file has come back by the time of the deletion, remove_settled_file finds a text
      // where none was settled and refuses.
      plan.push_back({file, {}, evidence_path, true, std::nullopt});
      continue;
    }
    const std::string& current = **read;
    // A file the takeover had not reached yet holds its old text: nothing to undo.
    if (before_existed && current == entry_text(entry, "before")) {
      // New and settled text are equal, so carry_out_restore skips the write but still removes the
      // evidence.
      plan.push_back({file, current, evidence_path, false, current});
      continue;
    }
    // Runs even when the file is untouched and the result is replaced below, so an entry that
    // cannot be undone is refused in either case.
    auto restored = undo_evidence_entry(current, entry, client_id);
    if (!restored) return std::unexpected(restored.error());
    PendingRestore pending{file, std::move(*restored), evidence_path, false, current};
    // The untouched file of a takeover goes back to its exact bytes, whatever its kind.
    if (current == entry_text(entry, "content")) {
      pending.new_text = entry_text(entry, "before");
      // Only an untouched file that the takeover created is deleted. Once the user has added to
      // it, it stays, without the managed pieces.
      pending.remove = !before_existed;
    }
    plan.push_back(std::move(pending));
  }
  return {};
}

std::expected<void, std::string> remove_settled_file(const PendingRestore& pending) {
  // Another program may have written the file since it was settled: only the
  // text settled then may be deleted.
  auto now = core::read_regular_file(pending.file, core::kGuardedTargetCap);
  if (!now) return std::unexpected(now.error());
  if (!now->has_value()) return {};
  if (*now != pending.settled_text) return fail(core::msg::kChangedBeforeWrite);
  std::error_code error;
  fs::remove(pending.file, error);
  if (error) return std::unexpected(core::io_error_text(error.value()));
  (void)platform::sync_folder(pending.file.parent_path());
  return {};
}

}  // namespace

std::expected<std::string, std::string> undo_evidence_entry(std::string_view current, const json::object& entry,
                                                            std::string_view client_id) {
  // There is no default, so a compiler can point out a kind added without a case; the return after
  // the switch would hand its text back unchanged.
  switch (evidence_kind(entry)) {
    case EvidenceKind::toml: return undo_toml(current, entry);
    case EvidenceKind::json_group: return restore_model_group(current, entry);
    case EvidenceKind::yaml_block:
      return restore_harness_block(current, entry_text(entry, "before"), entry_text(entry, "block"));
    case EvidenceKind::yaml_mapping:
      return restore_harness_credentials(current, optional_text(entry.if_contains("beforeKey")));
    case EvidenceKind::env: return undo_env(current, entry, client_id);
    case EvidenceKind::json_patches: return undo_json_members(current, entry, client_id);
  }
  return std::string(current);
}

std::expected<RestorePlan, std::string> settle_recovery_evidence(const core::Vorna& core, const ClientEnvironment& env,
                                                                 std::optional<std::string_view> client_id) {
  RestorePlan plan;
  for (std::string_view client : kWiredClientOrder) {
    if (client_id && *client_id != client) continue;
    if (auto settled = settle_client(core, env, client, plan); !settled) return std::unexpected(settled.error());
  }
  return plan;
}

// Several files are not restored as one step: a failure at the third leaves the first two
// restored. The evidence is all still there then, and a second run recognises a file that has its
// old text back and plans no write for it.
std::expected<void, std::string> carry_out_restore(const RestorePlan& plan) {
  for (const PendingRestore& pending : plan) {
    if (pending.remove) {
      if (auto removed = remove_settled_file(pending); !removed) return removed;
      continue;
    }
    // A file whose managed pieces already hold their old values needs no write.
    if (pending.settled_text == pending.new_text) continue;
    // The settled text is nullopt only together with `remove`, handled above, so `value_or` finds
    // a text here.
    auto written = core::replace_file_guarded(pending.file, pending.settled_text.value_or(""), pending.new_text);
    if (!written) return written;
  }
  for (const PendingRestore& pending : plan) {
    std::error_code error;
    // Several entries of one client share an evidence path. The second removal finds no file,
    // which std::filesystem reports as false and not as an error.
    fs::remove(pending.evidence, error);
    if (error) return std::unexpected(core::io_error_text(error.value()));
  }
  return {};
}

std::expected<void, std::string> apply_recovery_evidence(const core::Vorna& core, const ClientEnvironment& env,
                                                         std::optional<std::string_view> client_id) {
  auto plan = settle_recovery_evidence(core, env, client_id);
  if (!plan) return std::unexpected(plan.error());
  return carry_out_restore(*plan);
}

}  // namespace qv::clients

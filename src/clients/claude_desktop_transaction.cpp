/*
 * Applies a list of file changes as one unit, with a recovery record that holds the contents
 * before and after. commit_claude_desktop_transaction checks all files, writes the record, applies
 * the changes in order and removes the record at the end. If a change fails,
 * recover_claude_desktop_transaction puts the files back in reverse order. A record left by an
 * interrupted run blocks further commits until recovery has dealt with it.
 * undo_claude_desktop_sync derives the user's original files from the ledger and sends them
 * through the same commit, or stops after the checks when asked to.
 */
#include "clients/claude_desktop_transaction.hpp"

#include <algorithm>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "clients/claude_desktop_files.hpp"
#include "clients/claude_desktop_models.hpp"
#include "clients/messages.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "platform/fs.hpp"

namespace qv::clients {

namespace json = boost::json;

namespace {

using Done = std::expected<void, std::string>;
using Content = std::optional<std::string>;

Done fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_allowed(const std::vector<fs::path>& allowed, const fs::path& path) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& one) { return core::same_path(one, path); });
}

// Uses the same path comparison as the permission check, so two spellings that it treats as one
// file count as a repeat.
bool repeats(const std::vector<fs::path>& seen, const fs::path& path) { return is_allowed(seen, path); }

// A file that is already gone is no error, because fs::remove then returns false without setting
// the code. The result of syncing the folder is ignored, as the removal itself has succeeded by
// then.
Done remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  (void)platform::sync_folder(path.parent_path());
  return {};
}

// Null records an absent file and an empty text an empty one; recovery reads them back with the
// same meaning.
json::value content_value(const Content& content) {
  return content ? json::value(json::string(*content)) : json::value(nullptr);
}

// A ledger member that must be a text; anything else counts as none.
Content text_member(const json::value& ledger, std::string_view key) {
  if (auto text = core::as_string(core::member(ledger, key))) return std::string(*text);
  return std::nullopt;
}

// Files whose content carries the connection's key: the profiles in the library.
bool holds_key(const fs::path& path) {
  return path.parent_path().filename() == "configLibrary" && path.filename() != "_meta.json";
}

Done check_folders_unlinked(const fs::path& parent) {
  // Walks from the parent up to the root, for /a/b/c through c, b, a and /. Absent folders are
  // passed over because they are created later; existing ones must be canonical.
  for (fs::path folder = parent;; folder = folder.parent_path()) {
    auto entry = platform::entry_info(folder);
    if (entry && entry->kind != platform::EntryKind::absent) {
      auto canonical = core::is_canonical_path(folder);
      if (!canonical) return std::unexpected(canonical.error());
      if (!*canonical) return fail(msg::kDesktopPathLinked);
    }
    // The root is its own parent, and a relative path ends in an empty parent. Without both tests
    // the walk would not end.
    if (folder == folder.parent_path() || folder.parent_path().empty()) return {};
  }
}

// The first element of `entries` whose id is the program's, or null.
const json::value* program_entry(const json::value* entries) {
  const json::array* list = core::as_array(entries);
  if (list == nullptr) return nullptr;
  for (const json::value& entry : *list) {
    if (core::as_string(core::member(entry, "id")) == kDesktopProfileId) return &entry;
  }
  return nullptr;
}

// The undo of one configuration file: `deploymentMode` back to the recorded value.
std::expected<DesktopChange, std::string> undo_config(const fs::path& path, const json::value& ledger, std::size_t index) {
  auto content = read_desktop_file(path);
  if (!content) return std::unexpected(content.error());
  auto config = parse_desktop_config(*content);
  if (!config) return std::unexpected(config.error());

  const json::value* configs = core::member(ledger, "configs");
  const json::value* saved = core::as_array(configs) && core::as_array(configs)->size() > index
                                 ? &core::as_array(configs)->at(index)
                                 : nullptr;
  const json::value* saved_mode = core::member(saved, "deploymentMode");
  const json::value* current_mode = config->if_contains("deploymentMode");
  // A mode absent both then and now counts as equal, so a user who removed the key by hand does
  // not block the undo.
  const bool matches_saved = saved_mode == nullptr ? current_mode == nullptr
                                                   : current_mode != nullptr && *current_mode == *saved_mode;
  // Two states are accepted: the mode the program wrote and the mode the user had before. With
  // "3p" written over an absent mode, a present "1p" is neither and stops the undo.
  if (deployment_mode(*config) != core::member_or_null(ledger, "writtenMode") && !matches_saved) {
    return std::unexpected(std::string(msg::kDesktopModeChangedOutside));
  }
  // Only this one key goes back. Other settings changed since the program's first write stay in
  // the file.
  if (saved_mode) {
    (*config)["deploymentMode"] = *saved_mode;
  } else {
    config->erase("deploymentMode");
  }
  const json::value* existed = core::at_path(ledger, {"configExisted"});
  const json::value* flag =
      core::as_array(existed) && core::as_array(existed)->size() > index ? &core::as_array(existed)->at(index) : nullptr;
  // A missing flag or one that is not a boolean counts as "existed", which keeps the file.
  const bool did_not_exist = flag && flag->is_bool() && !flag->get_bool();
  Content after;
  // An empty `after` deletes the file. That happens only if it was absent at first and nothing
  // else is left in it; any key added meanwhile keeps it.
  if (!(did_not_exist && config->empty())) after = desktop_json(*config);
  return DesktopChange{path, std::move(*content), std::move(after)};
}

// The undo of the metadata and profile files after a provider profile.
Done undo_provider_files(const ClaudeDesktopPaths& paths, const json::value& ledger, std::vector<DesktopChange>& changes) {
  auto profile = read_desktop_file(paths.profile);
  if (!profile) return std::unexpected(profile.error());
  const Content written = text_member(ledger, "writtenProfile");
  const Content original = text_member(ledger, "profile");
  // The profile may be the program's text or already the original. Anything else is an edit that
  // the undo would destroy.
  if (*profile != written && *profile != original) return fail(msg::kDesktopProfileChangedOutside);

  auto meta_content = read_desktop_file(paths.meta);
  if (!meta_content) return std::unexpected(meta_content.error());
  auto meta = parse_desktop_config(*meta_content);
  if (!meta) return std::unexpected(meta.error());

  const json::value& saved_meta = core::member_or_null(ledger, "meta");
  const json::value* saved_applied = core::member(saved_meta, "appliedId");
  const json::value* applied = meta->if_contains("appliedId");
  const bool ours = core::as_string(applied) == kDesktopProfileId;
  const bool as_saved = saved_applied == nullptr ? applied == nullptr : applied != nullptr && *applied == *saved_applied;
  // The applied id must be the program's or the recorded one. A third profile chosen by the user
  // stops the undo, so the selection is not switched away.
  if (!ours && !as_saved) return fail(msg::kDesktopOtherProfileApplied);

  const json::value* entry = program_entry(meta->if_contains("entries"));
  const json::value* saved_entry = program_entry(core::member(saved_meta, "entries"));
  // An entry with the program's id but another name was renamed by someone, unless it equals the
  // entry recorded from before.
  if (entry && core::as_string(core::member(*entry, "name")) != kDesktopProfileName &&
      (saved_entry == nullptr || *entry != *saved_entry)) {
    return fail(msg::kDesktopEntryRenamed);
  }

  // Rebuilds the list without the program's entry and adds the user's recorded one, if there was
  // one. Entries that were added meanwhile are kept.
  json::array entries;
  if (const json::array* current = core::as_array(meta->if_contains("entries"))) {
    for (const json::value& element : *current) {
      if (core::as_string(core::member(element, "id")) != kDesktopProfileId) entries.push_back(element);
    }
  }
  if (saved_entry) entries.push_back(*saved_entry);
  // An empty list is written only if the user's file had the key before. Otherwise the key goes,
  // so that a file created by the program can become empty and be deleted.
  if (!entries.empty() || core::member(saved_meta, "entries") != nullptr) {
    (*meta)["entries"] = std::move(entries);
  } else {
    meta->erase("entries");
  }
  if (saved_applied) {
    (*meta)["appliedId"] = *saved_applied;
  } else {
    meta->erase("appliedId");
  }
  const json::value* meta_existed = core::member(ledger, "metaExisted");
  const bool meta_was_absent = meta_existed && meta_existed->is_bool() && !meta_existed->get_bool();
  Content meta_after;
  if (!(meta_was_absent && meta->empty())) meta_after = desktop_json(*meta);
  // Both changes are added only after all checks, so a refusal leaves the caller's list as it was.
  // An empty `original` deletes the profile.
  changes.push_back(DesktopChange{paths.meta, std::move(*meta_content), std::move(meta_after)});
  changes.push_back(DesktopChange{paths.profile, std::move(*profile), original});
  return {};
}

}  // namespace

// Commit and recovery both refuse a path that is not in this list. A file that a transaction
// should write must therefore be added here first, or its commit fails.
std::vector<fs::path> desktop_transaction_paths(const core::Vorna& core) {
  const ClaudeDesktopPaths paths = claude_desktop_paths(core);
  std::vector<fs::path> allowed{paths.configs[0], paths.configs[1], paths.meta, paths.profile};
  for (std::string_view legacy : kLegacyDesktopProfiles) allowed.push_back(paths.meta.parent_path() / legacy);
  allowed.push_back(desktop_ledger_path(core.data_root));
  allowed.push_back(core.data_root / kLegacyDesktopLedgerFile);
  return allowed;
}

// Besides checking, this carries out the change: it writes the replacement, or deletes the file
// when there is none. It proceeds only while the file still holds `expected`.
Done check_claude_desktop_file(const fs::path& path, const Content& expected, const Content& replacement) {
  auto current = read_desktop_file(path);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return fail(msg::kDesktopFileChanged);
  // Equal contents need no write. Recovery relies on this for files that the interrupted run had
  // not reached yet.
  if (expected == replacement) return {};
  if (!replacement) {
    if (!expected) return {};
    return remove_file(path);
  }
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail(msg::kDesktopPathInvalid);
  // The existing folders are checked before any is created, so that none is made behind a link.
  // The created path is checked again afterwards.
  if (auto unlinked = check_folders_unlinked(parent); !unlinked) return unlinked;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(core::io_error_text(ec.value()));
  auto canonical = core::is_canonical_path(parent);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return fail(msg::kDesktopFolderMoved);

  // Read a second time because preparing the folders took a while, and an edit made in that time
  // would be lost.
  auto again = read_desktop_file(path);
  if (!again) return std::unexpected(again.error());
  if (*again != expected) return fail(msg::kDesktopChangedJustBeforeWrite);
  // The profile carries the key: owner-only, whatever mode the user's file had.
  if (holds_key(path) && expected) {
    if (auto restricted = core::restrict_to_current_user(path, false); !restricted) return restricted;
  }
  return core::write_file_guarded(path, *replacement);
}

Done commit_claude_desktop_transaction(const core::Vorna& core, const std::vector<DesktopChange>& changes) {
  // Whatever the outcome, the gateway's next model lookup reads the ledger again.
  struct ForgetLedger {
    const fs::path& folder;
    ~ForgetLedger() { forget_desktop_ledger(folder); }
  } forget{core.data_root};
  const fs::path record_path = desktop_recovery_path(core.data_root);
  auto pending = read_desktop_file(record_path);
  if (!pending) return std::unexpected(pending.error());
  // Writing a new record over a pending one would lose the only copy of the earlier contents, so
  // recovery has to come first.
  if (*pending) return fail(msg::kDesktopPendingRecovery);

  const std::vector<fs::path> allowed = desktop_transaction_paths(core);
  std::vector<fs::path> seen;
  json::array recorded;
  // All files are checked before the first write. A path named twice is refused, since the second
  // change's `before` could no longer match after the first was applied.
  for (const DesktopChange& change : changes) {
    if (!is_allowed(allowed, change.path) || repeats(seen, change.path)) return fail(msg::kDesktopTransactionPath);
    seen.push_back(change.path);
    auto current = read_desktop_file(change.path);
    if (!current) return std::unexpected(current.error());
    if (*current != change.before) return fail(msg::kDesktopChangedBeforeWrite);
    recorded.push_back(json::object{{"path", change.path.string()},
                                    {"before", content_value(change.before)},
                                    {"after", content_value(change.after)}});
  }

  const std::string record = desktop_json(json::object{{"version", 1}, {"changes", std::move(recorded)}});
  // The record must be on disk before the first change. If the program stops in between, it is
  // what tells recovery the earlier contents.
  if (auto written = core::write_file_guarded(record_path, record); !written) return written;

  for (const DesktopChange& change : changes) {
    auto applied = check_claude_desktop_file(change.path, change.before, change.after);
    if (applied) continue;
    // After a rollback that worked, the caller gets the error of the failed change. If the
    // rollback fails too, the record stays and both errors are reported together.
    auto recovered = recover_claude_desktop_transaction(core);
    if (recovered) return applied;
    return std::unexpected(
        fmt::format(fmt::runtime(msg::kDesktopWriteAndRollbackFailed), applied.error(), recovered.error()));
  }

  auto kept = read_desktop_file(record_path);
  if (!kept) return std::unexpected(kept.error());
  // The record is deleted only if it is still the text written above; a different one is left in
  // place and reported.
  if (*kept != record) return fail(msg::kDesktopRecordChangedDuringCommit);
  return remove_file(record_path);
}

Done recover_claude_desktop_transaction(const core::Vorna& core) {
  const fs::path record_path = desktop_recovery_path(core.data_root);
  auto content = read_desktop_file(record_path);
  if (!content) return std::unexpected(content.error());
  // Without a record there is nothing to recover, which counts as success.
  if (!*content) return {};
  auto record = core::parse_json(**content);
  if (!record) return fail(msg::kDesktopRecordDamaged);
  const json::array* changes = core::as_array(core::member(*record, "changes"));
  if (changes == nullptr || changes->size() > kMaxDesktopChanges) return fail(msg::kDesktopRecordInvalid);
  const json::value* version = core::member(*record, "version");
  if (version == nullptr || !version->is_number() || core::as_number(version) != 1.0) {
    return fail(msg::kDesktopRecordVersion);
  }

  // `current` is what the check saw, and serves as the expected content when the file is put back.
  struct Found {
    fs::path path;
    Content current;
    Content before;
  };
  const std::vector<fs::path> allowed = desktop_transaction_paths(core);
  std::vector<fs::path> seen;
  std::vector<Found> found;
  bool finished = true;
  for (const json::value& change : *changes) {
    // A missing or non-text path becomes an empty one and is refused like a path outside the list.
    const fs::path path(std::string(core::as_string(core::member(change, "path")).value_or("")));
    if (path.empty() || !is_allowed(allowed, path) || repeats(seen, path)) return fail(msg::kDesktopRecoveryPath);
    seen.push_back(path);
    Content before;
    Content after;
    for (auto [key, slot] : {std::pair{"before", &before}, std::pair{"after", &after}}) {
      const json::value* value = core::member(change, key);
      // Null and a missing member both mean that the file was absent.
      if (value == nullptr || value->is_null()) continue;
      if (!value->is_string()) return fail(msg::kDesktopRecoveryContent);
      *slot = std::string(value->get_string());
    }
    auto current = read_desktop_file(path);
    if (!current) return std::unexpected(current.error());
    // A file must hold one of the two recorded contents. A third means an edit since then, and the
    // function returns before any file has been touched.
    if (*current != before && *current != after) return fail(msg::kDesktopEditedMeanwhile);
    // Stays true only if every file already has its new content. Then the transaction had done its
    // work and just the record remained, so nothing is rolled back. This must be decided before
    // the contents are moved away below.
    finished = finished && *current == after;
    found.push_back(Found{path, std::move(*current), std::move(before)});
  }

  if (!finished) {
    // Goes backwards through the list. If two of three changes were applied, the third file needs
    // no write and the second and first get their earlier contents back.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (auto back = check_claude_desktop_file(it->path, it->current, it->before); !back) return back;
    }
  }

  auto again = read_desktop_file(record_path);
  if (!again) return std::unexpected(again.error());
  // A record replaced during recovery may describe another transaction, so it is not removed.
  if (*again != *content) return fail(msg::kDesktopRecordChangedDuringRecovery);
  return remove_file(record_path);
}

Done undo_claude_desktop_sync(const core::Vorna& core, bool commit) {
  const fs::path ledger_path = desktop_ledger_path(core.data_root);
  auto ledger_content = read_desktop_file(ledger_path);
  if (!ledger_content) return std::unexpected(ledger_content.error());
  // No ledger means the program has nothing recorded to undo, so the call succeeds without
  // touching any file.
  if (!*ledger_content) return {};
  auto ledger = core::parse_json(**ledger_content);
  if (!ledger) return std::unexpected(ledger.error());

  const ClaudeDesktopPaths paths = claude_desktop_paths(core);
  std::vector<DesktopChange> changes;
  // Collects the changes first and writes nothing, so an edit found in the second file also leaves
  // the first one alone.
  for (std::size_t index = 0; index < paths.configs.size(); ++index) {
    auto change = undo_config(paths.configs[index], *ledger, index);
    if (!change) return std::unexpected(change.error());
    changes.push_back(std::move(*change));
  }
  // The official mode writes neither metadata nor profile, so after it only the two configurations
  // go back.
  if (core::as_string(core::member(*ledger, "writtenMode")) == std::string_view("3p")) {
    if (auto provider = undo_provider_files(paths, *ledger, changes); !provider) return provider;
  }
  // The check-only call ends here, after the same comparisons that precede a real undo.
  if (!commit) return {};
  // The ledger is deleted in the same transaction as the restored files and after them. A later
  // failure therefore cannot leave the files changed with no record of the originals, and the next
  // synchronisation starts a new ledger.
  changes.push_back(DesktopChange{ledger_path, std::move(*ledger_content), std::nullopt});
  return commit_claude_desktop_transaction(core, changes);
}

Done restore_claude_desktop(const core::Vorna& core) { return undo_claude_desktop_sync(core, true); }
// A good answer holds for the files as they were read just now; the restore itself reads and
// checks them again.
Done check_claude_desktop_restore(const core::Vorna& core) { return undo_claude_desktop_sync(core, false); }

}  // namespace qv::clients

/*
 * Converts the old edition's Claude Desktop record into this edition's ledger, which holds the
 * state from before the switch. The record's paths, the deployment modes, the library and the
 * profile are all compared with the disk first, and the disk contents are archived. Only then does
 * one transaction write the ledger, move or replace the profile and delete the record. If a ledger
 * already exists beside the record, the run only confirms that the two belong together and removes
 * the record. A profile that still depends on the local proxy is restored and applied anew after
 * the commit.
 */
#include "migration/legacy_desktop.hpp"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "clients/claude_desktop_files.hpp"
#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "core/url_helper.hpp"
#include "core/vorna.hpp"
#include "migration/legacy_messages.hpp"
#include "platform/text.hpp"

namespace qv::migration {

namespace {

namespace json = boost::json;
using Content = std::optional<std::string>;

// Profile ids accepted besides the current profile path, provided the recorded file sits in the
// same directory.
constexpr std::array<std::string_view, 2> kOldProfileIds = {"mje-wnnz", "mje-wnnz-deepseek"};

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// A missing or non-string path in the record matches nothing, so it counts as a mismatch.
bool same(const fs::path& a, const json::value* text) {
  auto path = core::as_string(text);
  return path && core::same_path(a, fs::path(std::string(*path)));
}

// {present, value}: the value when present is the boolean true.
std::optional<json::value> present_value(const json::value& record, std::string_view key) {
  const json::value* pair = core::member(record, key);
  if (!core::is_true(core::member(pair, "present"))) return std::nullopt;
  return core::value_or_null(core::member(pair, "value"));
}

// Only an absent file reads as an empty object; content that exists but does not parse gives the
// caller's message.
std::expected<json::value, std::string> parse_or_empty(const Content& content, std::string_view corrupt) {
  auto parsed = core::parse_json(content ? std::string_view(*content) : std::string_view("{}"));
  if (!parsed) return fail(corrupt);
  return std::move(*parsed);
}

// Null records that the file was absent, which an empty string would not tell apart from an empty
// file.
json::value content_json(const Content& content) { return content ? json::value(*content) : json::value(); }

// `name` maps to its label, and so does the name with every "-v" turned into "-".
json::object profile_aliases(const json::value& profile) {
  json::object aliases;
  const json::array* models = core::as_array(core::member(profile, "inferenceModels"));
  if (models == nullptr) return aliases;
  for (const json::value& model : *models) {
    const std::string name = core::json_str(model, "name");
    const std::string label = core::json_str(model, "labelOverride");
    // An entry without a label, or labelled with its own name, needs no alias.
    if (name.empty() || label.empty() || name == label) continue;
    aliases[name] = label;
    std::string plain;
    for (std::size_t i = 0; i < name.size(); ++i) {
      // For "abc-v3" the match at index 3 adds "-" and skips the "v", giving "abc-3". At the last
      // character compare sees only one character, so it cannot match or run past the end.
      if (name.compare(i, 2, "-v") == 0) {
        plain += '-';
        ++i;
      } else {
        plain += name[i];
      }
    }
    aliases[plain] = label;
  }
  return aliases;
}

// A profile that reaches the model service itself: http(s), a host, no user
// information and no loopback address.
Done check_direct_fallback(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return fail(msg::kDesktopFallbackInvalid);
  const auto base = core::as_string(core::member(*parsed, "inferenceGatewayBaseUrl"));
  if (!base) return fail(msg::kDesktopFallbackUrlInvalid);
  auto url = core::parse_uri_strict(*base);
  if (!url) return fail(msg::kDesktopFallbackUrlInvalid);
  // Lower-casing first lets a scheme such as "HTTPS" pass the comparison.
  const std::string scheme = platform::lower_ascii(url->scheme());
  if ((scheme != "http" && scheme != "https") || url->host().empty() || url->has_userinfo() ||
      core::is_loopback_url(*base)) {
    return fail(msg::kDesktopFallbackLocal);
  }
  return {};
}

// Handles a record found together with a ledger. The record may go only if the ledger carries the
// digest of these exact record bytes, which shows it was built from them, and if the desktop
// status is active; otherwise both files stay.
Done finish_leftover(const core::Vorna& core, const fs::path& record_path, const std::string& record_bytes,
                     const std::string& digest, const std::string& ledger_bytes, const BackupWriter& write_backup) {
  const fs::path ledger_path = clients::desktop_ledger_path(core.data_root);
  auto ledger = core::parse_json(ledger_bytes);
  if (!ledger) return fail(msg::kDesktopLedgerCorrupt);
  if (core::as_string(core::member(*ledger, "legacySourceSha256")) != std::string_view(digest)) {
    return fail(msg::kDesktopLedgersDisagree);
  }
  auto status = clients::claude_desktop_status(core);
  if (!status) return std::unexpected(status.error());
  if (!core::is_true(status->if_contains("active"))) return fail(msg::kDesktopLedgersDisagree);
  // The backup has to succeed before the record is deleted.
  if (auto backup = write_backup(core, "desktop-migration", "json", record_bytes); !backup) {
    return std::unexpected(backup.error());
  }
  // The ledger is read again because the checks above hold only for the bytes they saw. A changed
  // or vanished ledger stops the deletion.
  auto again = clients::read_desktop_file(ledger_path);
  if (!again) return std::unexpected(again.error());
  if (*again != ledger_bytes) return fail(msg::kDesktopLedgerChanged);
  return clients::commit_claude_desktop_transaction(core, {{record_path, record_bytes, std::nullopt}});
}

}  // namespace

// Returns success at once when there is no record. Until the final commit only archives are
// written, so an error before it leaves the desktop files and the record as they were.
Done recover_legacy_desktop_config(const core::Vorna& core, const BackupWriter& write_backup) {
  const fs::path record_path = core.data_root / clients::kLegacyDesktopLedgerFile;
  auto record_read = clients::read_desktop_file(record_path);
  if (!record_read) return std::unexpected(record_read.error());
  if (!*record_read) return {};
  const std::string record_bytes = std::move(**record_read);
  auto parsed_record = core::parse_json(record_bytes);
  if (!parsed_record) return fail(msg::kDesktopRecordCorrupt);
  const json::value& record = *parsed_record;
  if (core::as_unsigned(core::member(record, "version")) != 1u) return fail(msg::kDesktopVersionInvalid);
  // Stored in the new ledger as legacySourceSha256, which finish_leftover compares on a run that
  // finds both files.
  const std::string digest = core::sha256_hex(record_bytes);

  const fs::path ledger_path = clients::desktop_ledger_path(core.data_root);
  auto ledger = clients::read_desktop_file(ledger_path);
  if (!ledger) return std::unexpected(ledger.error());
  if (*ledger) return finish_leftover(core, record_path, record_bytes, digest, **ledger, write_backup);

  // The record must describe exactly this machine's Claude Desktop files.
  const clients::ClaudeDesktopPaths paths = clients::claude_desktop_paths(core);
  // A missing profilePath becomes an empty path, whose empty stem is refused just below.
  const fs::path recorded_profile(std::string(core::as_string(core::member(record, "profilePath")).value_or("")));
  const std::string old_id = recorded_profile.stem().string();
  if (old_id.empty()) return fail(msg::kDesktopProfileIdInvalid);
  const bool fixed_id = old_id == clients::kDesktopProfileId;
  // Under another id only the file name comes from the record; the directory is the one used on
  // this machine.
  const fs::path old_profile = fixed_id ? paths.profile : paths.profile.parent_path() / recorded_profile.filename();

  const json::array* entries = core::as_array(core::member(record, "configFiles"));
  // Equal counts, together with the exactly-one match below, pair each configuration file with its
  // own entry.
  if (entries == nullptr || entries->size() != paths.configs.size()) return fail(msg::kDesktopConfigPathsMissing);
  const bool profile_ok = core::same_path(recorded_profile, paths.profile) ||
                          (std::ranges::find(kOldProfileIds, old_id) != kOldProfileIds.end() &&
                           core::same_path(recorded_profile.parent_path(), paths.profile.parent_path()));
  bool paths_ok = same(paths.meta, core::member(record, "metaPath")) && profile_ok &&
                  same(paths.meta.parent_path().parent_path(), core::member(record, "root"));
  std::array<const json::value*, 2> config_entries{};
  for (std::size_t index = 0; index < paths.configs.size(); ++index) {
    std::size_t named = 0;
    for (const json::value& entry : *entries) {
      if (same(paths.configs[index], core::member(entry, "path"))) {
        ++named;
        config_entries[index] = &entry;
      }
    }
    // No match or a duplicate refuses the record. This also ensures that the config_entries
    // pointers are set before they are dereferenced below.
    if (named != 1) paths_ok = false;
  }
  if (!paths_ok) return fail(msg::kDesktopPathsMismatch);

  const fs::path archive = legacy_archive_path(core.data_root, "desktop", record_bytes);
  if (auto archived = archive_legacy_bytes(archive, record_bytes); !archived) return archived;

  // A record without a mode counts as local; any other unknown text is refused.
  const std::string mode(core::as_string(core::member(record, "mode")).value_or("local"));
  if (mode != "official" && mode != "direct" && mode != "local") return fail(msg::kDesktopModeInvalid);
  const bool official = mode == "official";
  const std::string_view expected_mode = official ? "1p" : "3p";

  // Each configuration file as it was before the switch.
  std::array<Content, 2> config_contents;
  json::array configs;
  json::array config_existed;
  for (std::size_t index = 0; index < paths.configs.size(); ++index) {
    auto content = clients::read_desktop_file(paths.configs[index]);
    if (!content) return std::unexpected(content.error());
    auto document = parse_or_empty(*content, msg::kDesktopJsonCorrupt);
    if (!document) return std::unexpected(document.error());
    // Each file must still hold the mode that belongs to the record: "1p" for official, "3p" for
    // direct and local. A missing file was parsed as {} and has no mode, so it stops the run too.
    if (!document->is_object() || core::as_string(document->get_object().if_contains("deploymentMode")) !=
                                      expected_mode) {
      return fail(msg::kDesktopModeChanged);
    }
    json::object& config = document->get_object();
    // The earlier mode is put back in memory only, or the key erased if there was none. The result
    // becomes the ledger's baseline, while config_contents keeps the bytes found on disk for the
    // backup.
    if (auto previous = present_value(*config_entries[index], "previousDeploymentMode")) {
      config["deploymentMode"] = *previous;
    } else {
      config.erase("deploymentMode");
    }
    configs.push_back(std::move(*document));
    config_existed.emplace_back(core::is_true(core::member(*config_entries[index], "fileExisted")));
    config_contents[index] = std::move(*content);
  }

  auto meta_content = clients::read_desktop_file(paths.meta);
  if (!meta_content) return std::unexpected(meta_content.error());
  auto meta_document = parse_or_empty(*meta_content, msg::kDesktopMetaCorrupt);
  if (!meta_document) return std::unexpected(meta_document.error());
  auto old_content = clients::read_desktop_file(old_profile);
  if (!old_content) return std::unexpected(old_content.error());
  // With the fixed id both names mean the same file, so one read serves for both; otherwise the
  // fixed profile is read separately.
  Content expected_content = *old_content;
  if (!fixed_id) {
    auto expected = clients::read_desktop_file(paths.profile);
    if (!expected) return std::unexpected(expected.error());
    expected_content = std::move(*expected);
  }
  if (!meta_document->is_object()) return fail(msg::kDesktopMetaInvalid);
  json::object& meta = meta_document->get_object();

  const std::string written_profile(core::as_string(core::member(record, "writtenProfileContent")).value_or(""));
  // Official mode does not have our profile selected, so the checks on the profile and its library
  // entry apply to the other two modes only.
  if (!official) {
    if (mode == "local") {
      auto written = core::parse_json(written_profile);
      if (!written) return fail(msg::kDesktopProfileJsonCorrupt);
      const auto base = core::as_string(core::member(*written, "inferenceGatewayBaseUrl"));
      // In local mode an old proxy that still answers stops the migration before the profile is
      // moved or replaced.
      if (base && legacy_endpoint_answers(*base)) return fail(msg::kDesktopProxyRunning);
    }
    // The profile must match byte for byte and still be the selected one. An absent file differs
    // even from an empty written_profile, because the comparison includes presence.
    if (*old_content != Content(written_profile) ||
        core::as_string(meta.if_contains("appliedId")) != std::string_view(old_id)) {
      return fail(msg::kDesktopProfileChanged);
    }
    const json::array* listed = core::as_array(meta.if_contains("entries"));
    if (listed == nullptr) return fail(msg::kDesktopEntriesInvalid);
    auto with_id = [&](std::string_view id) {
      return std::ranges::count_if(*listed, [&](const json::value& e) { return core::json_str(e, "id") == id; });
    };
    const bool named_ours = std::ranges::any_of(*listed, [&](const json::value& e) {
      return core::json_str(e, "id") == old_id && core::json_str(e, "name") == clients::kDesktopProfileName;
    });
    // Exactly one entry may carry the old id, and it must have our name; two entries with that id,
    // or a renamed one, stop the run.
    if (with_id(old_id) != 1 || !named_ours) return fail(msg::kDesktopProfileRenamed);
    if (!fixed_id) {
      const auto fixed_entries = with_id(clients::kDesktopProfileId);
      const bool fixed_named = std::ranges::all_of(*listed, [](const json::value& e) {
        return core::json_str(e, "id") != clients::kDesktopProfileId ||
               core::json_str(e, "name") == clients::kDesktopProfileName;
      });
      // The fixed id can be taken over if its file is absent and it has at most one entry, or if
      // the file equals the written profile and has exactly one. The same file with no entry is
      // refused, as are two entries or one under another name.
      const bool free_or_ours = (!expected_content || *expected_content == written_profile) &&
                                fixed_entries <= 1 && fixed_named && (!expected_content || fixed_entries == 1);
      if (!free_or_ours) return fail(msg::kDesktopFixedProfileTaken);
    }
  }

  // Both archive names derive from the record bytes, with a different label for the files. With
  // the fixed id the last two items below name the same path.
  const fs::path files_backup = legacy_archive_path(core.data_root, "desktop-files", record_bytes);
  json::array files;
  auto add_file = [&files](const fs::path& path, const Content& content) {
    files.push_back(json::object{{"content", content_json(content)}, {"path", path.string()}});
  };
  add_file(paths.configs[0], config_contents[0]);
  add_file(paths.configs[1], config_contents[1]);
  add_file(paths.meta, *meta_content);
  add_file(old_profile, *old_content);
  add_file(paths.profile, expected_content);
  const json::object files_record{{"files", std::move(files)}, {"version", 1}};
  if (auto written = archive_legacy_bytes(files_backup, core::write_json(files_record)); !written) return written;

  // The library's selection as it was before the switch.
  json::array other_entries;
  if (const json::array* listed = core::as_array(meta.if_contains("entries"))) {
    for (const json::value& entry : *listed) {
      const std::string id = core::json_str(entry, "id");
      // Our own entries are left out, including one under the fixed id when the old id differs, so
      // the baseline holds only what belongs to others.
      if (id == old_id || (!fixed_id && id == clients::kDesktopProfileId)) continue;
      other_entries.push_back(entry);
    }
  }
  json::object restored_meta = meta;
  json::array restored_entries = other_entries;
  // The entry that stood under the id before the switch goes to the end of the list.
  if (auto previous = present_value(record, "previousEntry")) restored_entries.push_back(*previous);
  restored_meta["entries"] = std::move(restored_entries);
  if (auto applied = present_value(record, "previousAppliedId")) {
    restored_meta["appliedId"] = *applied;
  } else {
    restored_meta.erase("appliedId");
  }

  const std::string fallback(core::as_string(core::member(record, "directFallbackProfileContent")).value_or(""));
  const bool use_fallback = mode == "local" && !fallback.empty();
  if (use_fallback) {
    if (auto checked = check_direct_fallback(fallback); !checked) return checked;
  }
  // Local mode with a fallback puts the fallback in use and clears local. Local mode without one
  // keeps the written profile and sets local, which leads to the restore and apply at the end.
  // Direct mode keeps the written profile with local false.
  const std::string& profile_in_use = use_fallback ? fallback : written_profile;
  const bool local = mode == "local" && !use_fallback;

  // No ledger existed at the start; one that has appeared since must not be overwritten.
  auto ledger_again = clients::read_desktop_file(ledger_path);
  if (!ledger_again) return std::unexpected(ledger_again.error());
  if (*ledger_again) return fail(msg::kDesktopBothLedgers);

  json::object aliases;
  // In official mode the profile is not parsed, so the record may lack it and the aliases stay
  // empty.
  if (!official) {
    auto in_use = core::parse_json(profile_in_use);
    if (!in_use) return fail(msg::kDesktopProfileJsonCorrupt);
    aliases = profile_aliases(*in_use);
  }

  // The configs and meta here are the state before the switch, not what is on disk. The previous
  // profile is stored only under the fixed id; under another id it belongs to the old file and is
  // put back there by the move below.
  const json::object new_ledger{
      {"aliases", std::move(aliases)},
      {"configExisted", std::move(config_existed)},
      {"configs", std::move(configs)},
      {"legacySourceSha256", digest},
      {"local", local},
      {"meta", restored_meta},
      {"metaExisted", core::is_true(core::member(record, "metaFileExisted"))},
      {"profile", fixed_id ? core::member_or_null(record, "previousProfileContent") : json::value()},
      {"writtenMode", expected_mode},
      {"writtenProfile", profile_in_use},
  };
  // Each change names a path, the content expected there and the new content, with nullopt for an
  // absent file. The ledger is thus expected not to exist yet.
  std::vector<clients::DesktopChange> changes{{ledger_path, std::nullopt, clients::desktop_json(new_ledger)}};
  if (!fixed_id && !official) {
    // The old profile moves under the fixed id, selected in the library.
    json::object moved_meta = restored_meta;
    json::array moved_entries;
    // The list was filtered before previousEntry was added, so that entry could still carry the
    // fixed id; dropping it here keeps the id unique.
    for (const json::value& entry : moved_meta["entries"].get_array()) {
      if (core::json_str(entry, "id") != clients::kDesktopProfileId) moved_entries.push_back(entry);
    }
    moved_entries.push_back(json::object{{"id", clients::kDesktopProfileId}, {"name", clients::kDesktopProfileName}});
    moved_meta["entries"] = std::move(moved_entries);
    moved_meta["appliedId"] = clients::kDesktopProfileId;
    // Stays empty when the record has no previous content, and the old profile file is then
    // deleted.
    Content previous_profile;
    if (auto text = core::as_string(core::member(record, "previousProfileContent"))) previous_profile = std::string(*text);
    changes.push_back({paths.meta, *meta_content, clients::desktop_json(moved_meta)});
    changes.push_back({paths.profile, expected_content, profile_in_use});
    changes.push_back({old_profile, *old_content, previous_profile});
  } else if (profile_in_use != written_profile) {
    // Reached only with the fixed id and a direct fallback: the file stays in place and just its
    // content changes, so the library needs no edit.
    changes.push_back({old_profile, *old_content, profile_in_use});
  }
  // The record is deleted in the same transaction that creates the ledger, so the bytes read at
  // the start must still be there.
  changes.push_back({record_path, record_bytes, std::nullopt});
  if (auto committed = clients::commit_claude_desktop_transaction(core, changes); !committed) return committed;

  // The profile still points at the old local proxy and has no direct replacement. Restoring
  // relies on the ledger committed just above, so it cannot come earlier, and applying follows
  // only if it succeeds.
  if (local) {
    if (auto restored = clients::restore_claude_desktop(core); !restored) return restored;
    return clients::apply_claude_desktop_profile(core, false, 0);
  }
  return {};
}

}  // namespace qv::migration

/*
 * Opens the data folder for one process at a time and assembles the core state the rest of the
 * program shares. open_vorna checks, creates, marks and restricts the folder, takes the lock, and
 * then opens the credentials, loads the settings and runs the recovery steps before it saves the
 * settings. Most failures end the opening and release the lock with the core, but damaged settings
 * and a failed recovery step are recorded in the core so that the program can still start.
 * release_vorna_lock is the counterpart that stops background work and gives the folder up.
 */
#include "core/vorna.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "core/credential_migration.hpp"
#include "core/credential_store.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/legacy_gateway_helper.hpp"
#include "core/messages.hpp"
#include "core/setup_update_result.hpp"
#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "version/program_version.hpp"

namespace qv::core {
namespace json = boost::json;

namespace {

using platform::EntryKind;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarkerName = ".qel-tarn-vorna";
constexpr std::string_view kMarkerContent = "isolated-tarn-vorna-v1\n";
constexpr std::string_view kLockName = "vorna.lock";
constexpr std::string_view kLeaseName = "native-auth-lease";
constexpr std::string_view kSettingsName = "settings.json";
constexpr std::string_view kSettingsBackupName = "settings-before-native-migration.json";

// The public model registry's catalogue document.
constexpr std::string_view kModelRegistryUrl = "https://models.dev/api.json";

// With a poll every 25 ms, a busy folder is reported after about 100 ms when no lease shows up,
// and after about 40 seconds when one does.
constexpr auto kLockGiveUp = std::chrono::seconds(40);
constexpr auto kLockGiveUpWithoutLease = std::chrono::milliseconds(100);
constexpr auto kLockPoll = std::chrono::milliseconds(25);

using Step = std::expected<void, std::string>;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // sodium_bin2hex also writes a terminating NUL, so the buffer holds 65 characters for the
  // 32-byte digest and pop_back leaves the 64 hex digits.
  std::string hex(sizeof digest * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

// Compares whole components, so "/data/../x" is caught while a folder named "a..b" passes.
bool has_parent_component(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

fs::path without_trailing_separator(const fs::path& path) {
  // lexically_normal turns "/data/." into "/data/", so the separator is stripped afterwards; the
  // size test keeps "/" itself from becoming empty. Without this, equal folders could compare as
  // different.
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// The whole file system, the user's home or a folder above it: tightening one of
// those to owner-only would lock other programs out of the user's own files.
bool is_too_broad_for_data_root(const fs::path& data_root) {
  const fs::path given = without_trailing_separator(data_root);
  if (given == "/") return true;
  const fs::path home = home_dir();
  // With no known home folder there is nothing further to compare, and the root test above is the
  // only limit.
  if (home.empty()) return false;
  // The home folder and every folder above it: tightening one of those would shut
  // the user out of the home folder's files as well.
  auto covers_home = [&](fs::path folder) {
    // Climbs from the home folder until a folder is its own parent, which is the root. For a home
    // of "/home/user" this refuses "/home/user" and "/home", while "/home/user/data" passes.
    for (folder = without_trailing_separator(folder);; folder = folder.parent_path()) {
      if (given == folder) return true;
      if (folder == folder.parent_path()) return false;
    }
  };
  if (covers_home(home)) return true;
  // The home path may itself lead through a link, so the folders above its real location are
  // refused too.
  if (auto real_home = platform::real_path(home); real_home && covers_home(*real_home)) return true;
  return false;
}

// Separates two failures: a check that could not be made returns its own error, and a path that is
// not canonical returns the caller's refusal text.
Step check_canonical(const fs::path& path, const char* refusal) {
  auto canonical = is_canonical_path(path);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return std::unexpected(std::string(refusal));
  return {};
}

Step create_folder(const fs::path& path) {
  std::error_code ec;
  // Creates missing parents as well, and a folder that already exists is no error, so each start
  // can call this again.
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(io_error_text(ec.value()));
  return {};
}

// An existing marker must match byte for byte, and a mismatch is refused rather than overwritten.
// When there is none, an ordinary run marks the folder even if it already holds files; an isolated
// run requires it to be empty.
Step ensure_marker(const fs::path& data_root, bool isolated) {
  const fs::path marker = data_root / kMarkerName;
  auto current = read_regular_file(marker, kCap8MiB);
  if (!current) return std::unexpected(current.error());
  if (*current) {
    if (**current != kMarkerContent) return std::unexpected(std::string(msg::kMarkerMismatch));
    return {};
  }
  if (isolated) {
    // A first isolated run must never adopt a folder that already holds someone's files.
    std::error_code ec;
    fs::directory_iterator entries(data_root, ec);
    if (ec) return std::unexpected(io_error_text(ec.value()));
    if (entries != fs::directory_iterator()) return std::unexpected(std::string(msg::kIsolatedRootNotEmpty));
  }
  return write_file_guarded(marker, kMarkerContent);
}

// Whether a token client announced that it is answering from the account stores.
std::expected<bool, std::string> lease_present(const fs::path& data_root) {
  auto info = platform::entry_info(data_root / kLeaseName);
  if (!info) return std::unexpected(io_error_text(info.error()));
  // An absent lease is the normal "no". Anything but a regular file under that name is an error,
  // which makes acquire_lock stop at once instead of waiting on it.
  switch (info->kind) {
    case EntryKind::absent: return false;
    case EntryKind::regular: return true;
    case EntryKind::link: return std::unexpected(std::string(msg::kLeaseThroughLink));
    case EntryKind::directory:
    case EntryKind::other: break;
  }
  return std::unexpected(std::string(msg::kLeaseNotRegular));
}

std::expected<platform::FileLock, std::string> acquire_lock(const fs::path& data_root) {
  const fs::path lock_path = data_root / kLockName;
  auto existing = platform::entry_info(lock_path);
  if (!existing) return std::unexpected(io_error_text(existing.error()));
  // A lock file may remain from an earlier run, and it has to be canonical before it is opened and
  // written to.
  if (existing->kind != EntryKind::absent) {
    if (auto checked = check_canonical(lock_path, msg::kLockThroughLink); !checked) {
      return std::unexpected(checked.error());
    }
  }

  const auto start = Clock::now();
  const auto give_up = start + kLockGiveUp;
  const auto give_up_without_lease = start + kLockGiveUpWithoutLease;
  bool lease_seen = false;
  for (;;) {
    // Every failure counts as "not yet": a busy lock and a transient error look alike here.
    auto lock = platform::FileLock::try_lock_exclusive(lock_path);
    if (lock) {
      // Plain decimal digits without a line break, the form lock_owner_pid expects when it reads
      // the file back.
      const std::string pid = std::to_string(platform::current_pid());
      if (auto written = lock->write_content(pid); !written) return std::unexpected(io_error_text(written.error()));
      // The lease has done its work; removing it never follows a link in its place.
      std::error_code ec;
      // Removed only by the process that now holds the lock. A lease that does not exist is not an
      // error for fs::remove, so the common case passes.
      fs::remove(data_root / kLeaseName, ec);
      if (ec) return std::unexpected(io_error_text(ec.value()));
      return std::move(*lock);
    }
    auto lease = lease_present(data_root);
    if (!lease) return std::unexpected(lease.error());
    // Once seen, a lease keeps counting: if it disappears between two polls, the long limit still
    // applies.
    lease_seen = lease_seen || *lease;

    const auto now = Clock::now();
    // The limits are tested after an attempt, so the lock is tried at least once even when the
    // machine is slow.
    if (now >= give_up) break;
    if (!lease_seen && now >= give_up_without_lease) break;
    std::this_thread::sleep_for(kLockPoll);
  }
  return std::unexpected(std::string(msg::kDataRootInUse));
}

// Older documents are brought to the current layout once; the raw bytes are kept
// beside them before anything changes.
Step normalise_settings_document(const fs::path& data_root, const std::string& raw, json::object& document) {
  // When both spellings are present the "GB" one wins. This runs for migrated documents too,
  // unlike the steps after the migrated test further down.
  if (document.contains("traceWarningGB")) document.erase("traceWarningGb");
  const bool migrated = document.contains("nativeMigrationVersion");
  const fs::path backup = data_root / kSettingsBackupName;
  auto write_backup = [&]() -> Step {
    auto existing = platform::entry_info(backup);
    if (!existing) return std::unexpected(io_error_text(existing.error()));
    // The first backup is kept for good, so a later call, in this load or another, cannot replace
    // the oldest bytes with newer ones.
    if (existing->kind != EntryKind::absent) return {};
    return write_file_guarded(backup, raw);
  };
  // Saved before the first migration step; if the backup cannot be written, the document is not
  // converted.
  if (!migrated) {
    if (auto saved = write_backup(); !saved) return saved;
  }

  // Lifts the list and the selection out of "providers" to the top level, for migrated documents
  // as well. A "connections" key that already exists at the top is left alone, whatever it holds.
  if (!document.contains("connections")) {
    const json::value* providers = document.if_contains("providers");
    if (providers != nullptr && providers->is_object()) {
      const json::value* list = providers->get_object().if_contains("connections");
      if (list != nullptr && list->is_array()) {
        const json::value* selected = providers->get_object().if_contains("selected");
        // Copied before anything is inserted: list and selected point into the document, and
        // adding a key can move its storage and leave them dangling.
        json::value connections = *list;
        json::value chosen = selected != nullptr ? *selected : json::value(nullptr);
        document["connections"] = std::move(connections);
        document["selected"] = std::move(chosen);
        if (auto saved = write_backup(); !saved) return saved;
      }
    }
  }

  // What follows runs once per document, since its last step sets the version key tested here.
  if (migrated) return {};
  if (auto* connections = document.if_contains("connections"); connections != nullptr && connections->is_array()) {
    for (auto& element : connections->get_array()) {
      if (!element.is_object()) continue;
      auto& connection = element.get_object();
      const json::value* current = connection.if_contains("codexProviderId");
      // An identifier that is already set is kept. Otherwise the connection's own "id" is used,
      // and "qel_vask" when that is missing, empty or not a string.
      if (current != nullptr && current->is_string() && !current->get_string().empty()) continue;
      const json::value* id = connection.if_contains("id");
      const bool id_usable = id != nullptr && id->is_string() && !id->get_string().empty();
      connection["codexProviderId"] = id_usable ? json::value(id->get_string()) : json::value("qel_vask");
    }
  }

  // Copied before the loop below clears entries. With codex in "official" mode, a selection of
  // codex "a" and claude "b" becomes codex null and claude "b", while rememberedProviderIds still
  // holds "a".
  json::value remembered = document.contains("selected") ? document.at("selected") : json::value(nullptr);
  for (auto [client, mode_key] :
       {std::pair{"codex", "codexPreferredMode"}, std::pair{"claude", "claudePreferredMode"}}) {
    const json::value* mode = document.if_contains(mode_key);
    if (mode == nullptr || !mode->is_string() || mode->get_string() != "official") continue;
    json::value& selected = document["selected"];
    // A missing or null selection becomes an object so that the client's entry can be set to null;
    // a selection of another type is left as it is.
    if (selected.is_null()) selected = json::object{};
    if (selected.is_object()) selected.get_object()[client] = nullptr;
  }
  document["rememberedProviderIds"] = std::move(remembered);

  // Derived only when absent: tracing is wanted if "tracingEnabled" is true and "gatewayPaused" is
  // not. A missing or non-boolean value counts as false.
  if (!document.contains("traceDesiredEnabled")) {
    auto is_true = [&](const char* key) {
      const json::value* v = document.if_contains(key);
      return v != nullptr && v->is_bool() && v->get_bool();
    };
    document["traceDesiredEnabled"] = is_true("tracingEnabled") && !is_true("gatewayPaused");
  }
  // Hashes the bytes as read from the file, not the converted document.
  document["nativeMigrationInputSha256"] = sha256_hex(raw);
  document["nativeMigrationVersion"] = 1;
  return {};
}

// A missing file gives default settings and no error. A document that cannot be parsed, converted
// or deserialised also gives defaults, but sets settings_load_error, which keeps open_vorna from
// saving over it. A failed read or a foreign owner ends the opening.
Step load_settings(Vorna& core) {
  const fs::path path = core.data_root / kSettingsName;
  auto raw = read_regular_file(path, kCap16MiB);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) {
    core.settings = default_settings();
    return {};
  }
  // A document that another user could have planted is never taken as this user's
  // settings. Its permissions are tightened by the save below; a damaged document
  // is not saved and stays exactly as it is.
  auto info = platform::entry_info(path);
  if (!info) return std::unexpected(io_error_text(info.error()));
  if (info->owner_uid != platform::current_uid()) return std::unexpected(std::string(msg::kSettingsForeignOwner));
  // Holds the bytes from before any conversion, and is set even when the document then proves
  // damaged.
  core.settings_baseline = **raw;

  auto use_defaults = [&] {
    core.settings = default_settings();
    core.settings_load_error = msg::kSettingsDamaged;
  };
  auto parsed = parse_json(**raw);
  if (!parsed) {
    use_defaults();
    return {};
  }
  // JSON that is not an object skips the conversion and is left for deserialize_settings to judge.
  if (parsed->is_object()) {
    if (auto normalised = normalise_settings_document(core.data_root, **raw, parsed->get_object()); !normalised) {
      use_defaults();
      return {};
    }
  }
  auto settings = deserialize_settings(*parsed);
  if (!settings) {
    use_defaults();
    return {};
  }
  core.settings = std::move(*settings);
  return {};
}

json::object initial_update_state() {
  return json::object{{"status", "idle"},     {"currentVersion", kProgramVersion}, {"channel", "release"},
                      {"portable", true},     {"installMode", "automatic"},      {"supported", true},
                      {"updateAvailable", false}};
}

// The newest result the setup updater left in "updates"; a failed setup install is
// shown as the update state's error. Unreadable files are ignored.
void apply_setup_update_result(const fs::path& data_root, json::object& state) {
  const auto found = find_setup_update_result(data_root / "updates");
  if (!found) return;
  auto text = read_regular_file(found->second, kCap8MiB);
  if (!text || !*text) return;
  auto result = parse_json(**text);
  if (!result || !result->is_object()) return;
  const json::value* status = result->get_object().if_contains("status");
  // Only a reported error changes the state; with any other status the update state stays idle.
  if (status == nullptr || !status->is_string() || status->get_string() != "error") return;
  const json::value* error = result->get_object().if_contains("error");
  state["status"] = "error";
  state["error"] =
      error != nullptr && error->is_string() ? json::value(error->get_string()) : json::value(msg::kSetupUpdateFailed);
}

// Chooses between the live registry, a loopback test server and no configuration at all. An
// ordinary run gets the live one, an isolated run gets none unless a switch asks for it, and
// combinations that would mix live and test data are refused.
std::expected<std::optional<MetadataConfig>, std::string> metadata_configuration(const CommandLine& cl, bool isolated) {
  using std::chrono::milliseconds;
  // The two durations come to one minute and six hours; the test configuration at the end puts 150
  // ms and two seconds in the same places.
  const MetadataConfig live{"", std::string(kModelRegistryUrl), milliseconds(60'000), milliseconds(21'600'000)};
  const auto endpoint = cl.arg_value("--metadata-test-endpoint");
  const bool wants_live = cl.has("--vorna-live-metadata");
  if (wants_live) {
    // The live switch is meant for isolated runs without a test endpoint, and the loop below also
    // refuses it when one of the test stores is turned on by the value "1".
    if (!isolated || endpoint) return std::unexpected(std::string(msg::kLiveMetadataMixed));
    for (const char* name :
         {"QEL_VASK_TEST_SECURE_STORE", "QEL_VASK_TEST_PRIVATE_STORE", "QEL_VASK_TEST_MIGRATE_PRIVATE_STORE"}) {
      if (platform::env_var(name) == "1") return std::unexpected(std::string(msg::kLiveMetadataMixed));
    }
    return live;
  }
  if (!endpoint) {
    if (isolated) return std::optional<MetadataConfig>{};
    return live;
  }
  auto url = boost::urls::parse_absolute_uri(*endpoint);
  if (!url) return std::unexpected(std::string(msg::kMetadataEndpointInvalid));
  // The host is compared as written, so "localhost" or a percent-encoded form of the address is
  // refused. The port is free.
  const bool loopback = isolated && cl.has("--rpc") && url->scheme() == "http" && url->encoded_host() == "127.0.0.1" &&
                        !url->has_userinfo();
  if (!loopback) return std::unexpected(std::string(msg::kMetadataEndpointNotLoopback));
  // Trailing slashes are dropped so that appending "/events" never produces a double slash.
  std::string base = *endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return MetadataConfig{base + "/events", base + "/parvex", milliseconds(150), milliseconds(2'000)};
}

}  // namespace

std::expected<CoreHandle, std::string> open_vorna(const fs::path& data_root, const CommandLine& cl,
                                                  const OpenSteps& steps) {
  auto core = std::make_unique<Vorna>();
  core->isolated = cl.arg_value("--vorna-root").has_value();

  // Tested before anything is created, so a refused path leaves no folder behind.
  if (!data_root.is_absolute() || has_parent_component(data_root)) {
    return std::unexpected(std::string(msg::kDataRootNotAbsolute));
  }
  if (is_too_broad_for_data_root(data_root)) return std::unexpected(std::string(msg::kDataRootTooBroad));
  core->data_root = data_root;

  if (auto made = create_folder(data_root); !made) return std::unexpected(made.error());
  // Possible only now that the folder exists. It precedes the marker and the permission change, so
  // neither is applied through a link.
  if (auto checked = check_canonical(data_root, msg::kDataRootThroughLink); !checked) {
    return std::unexpected(checked.error());
  }
  // Comes before the permissions are tightened: a folder with a foreign marker, or a filled one in
  // an isolated run, is refused with its access rights unchanged.
  if (auto marked = ensure_marker(data_root, core->isolated); !marked) return std::unexpected(marked.error());
  // The folder is now the program's own: it holds keys and histories of this user alone.
  if (auto restricted = restrict_to_current_user(data_root, true); !restricted) {
    return std::unexpected(restricted.error());
  }
  for (const char* name : {"codex", "claude", "traces", "logs"}) {
    const fs::path folder = data_root / name;
    if (auto made = create_folder(folder); !made) return std::unexpected(made.error());
    if (auto checked = check_canonical(folder, msg::kSubfolderThroughLink); !checked) {
      return std::unexpected(checked.error());
    }
  }

  // Everything below reads or converts shared files, so it has to wait for the lock; otherwise two
  // processes could migrate the same credentials or settings at once.
  auto lock = acquire_lock(data_root);
  if (!lock) return std::unexpected(lock.error());
  // From here on, returning a failure destroys the core and with it the lock.
  core->lock_file = std::move(*lock);

  if (auto step = retire_legacy_gateway_helper(data_root, LegacyPhase::before_store); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = open_credential_store(data_root, core->isolated, cl); !step) return std::unexpected(step.error());
  if (auto step = retire_legacy_gateway_helper(data_root, LegacyPhase::after_store); !step) {
    return std::unexpected(step.error());
  }
  if (auto step = migrate_credentials(data_root); !step) return std::unexpected(step.error());
  if (auto step = load_settings(*core); !step) return std::unexpected(step.error());
  // Optional steps supplied by the caller, skipped when unset. They run after load_settings and
  // can therefore rely on core.settings.
  if (steps.open_trace_store) {
    if (auto step = steps.open_trace_store(*core); !step) return std::unexpected(step.error());
  }
  if (steps.load_subscription_stores) {
    if (auto step = steps.load_subscription_stores(*core); !step) return std::unexpected(step.error());
  }

  core->updates.data_root = data_root;
  json::object update_state = initial_update_state();
  // Laid over the idle state before it is published, so an earlier failed setup install is visible
  // from the start.
  apply_setup_update_result(data_root, update_state);
  core->updates.state->state = std::move(update_state);

  auto metadata = metadata_configuration(cl, core->isolated);
  if (!metadata) return std::unexpected(metadata.error());
  core->metadata.data_root = data_root;
  core->metadata.config = std::move(*metadata);

  // Captures by reference, which is sound because the step is called within this function, while
  // data_root and steps are still alive.
  auto legacy_gateway_files = [&data_root, &steps](Vorna& state) -> std::expected<void, std::string> {
    // The previous edition's helper files go only once nothing still points at them.
    const fs::path claude_settings =
        steps.claude_settings_path ? steps.claude_settings_path(state) : claude_home(state) / "settings.json";
    LegacyCleanupPaths legacy{data_root, codex_config_path(state), claude_settings, {}};
    return clean_legacy_gateway_files(legacy);
  };
  auto recovery = steps.startup_recovery;
  // Works on a copy, since steps is const. This assignment replaces a step the caller may have put
  // in the same place.
  recovery[RecoveryPlace::legacy_gateway_files] = legacy_gateway_files;
  for (const auto& [place, step] : recovery) {
    if (!step) continue;
    if (auto done = step(*core); !done) {
      // The first failure skips the remaining steps, but the opening carries on and the core keeps
      // the message.
      core->startup_recovery_error = done.error();
      break;
    }
  }

  // With a load error nothing is written, so the damaged document survives. Otherwise default
  // settings are given the version key here, so that the next load does not treat them as an old
  // document.
  if (!core->settings_load_error) {
    if (!core->settings.kept.contains("nativeMigrationVersion")) core->settings.kept["nativeMigrationVersion"] = 1;
    if (auto saved = save_settings(*core); !saved) return std::unexpected(saved.error());
  }
  return std::make_shared<SharedCore>(std::move(core));
}

void stop_metadata_service(const MetadataHandle& service) {
  // The flag is set before the wake-up, so that a thread woken by it finds the request to stop.
  service.stop->store(true, std::memory_order_seq_cst);
  service.stopped->notify_all();
}

// The lock goes last, after the dashboard is dropped and the background work has been told to
// stop, because another process may take the folder as soon as it is free.
void release_vorna_lock(Vorna& core) {
  core.dashboard.reset();
  if (core.background_task_abort) {
    core.background_task_abort();
    // Cleared after use, so a second call does not abort the same task again.
    core.background_task_abort = nullptr;
  }
  stop_metadata_service(core.metadata);
  if (core.lock_file) core.lock_file->unlock();
}

fs::path codex_home(const Vorna& core) { return codex_home(core.data_root, core.isolated); }
fs::path codex_config_path(const Vorna& core) { return codex_config_path(core.data_root, core.isolated); }
// Unlike the codex paths, this one also depends on the loaded settings, so its result can differ
// before and after load_settings.
fs::path claude_home(const Vorna& core) {
  return claude_config_dir(core.data_root, core.isolated, core.settings.claude_config_dir);
}
fs::path traces_dir(const Vorna& core) { return traces_dir(core.data_root, core.settings.trace_root); }
fs::path logs_dir(const Vorna& core) { return logs_dir(core.data_root, core.settings.log_root); }

// Reads the file without taking the lock. A missing, unreadable or empty file gives nullopt, and
// so does anything but digits: "812" gives 812, while "812" followed by a line break is refused.
std::optional<std::uint32_t> lock_owner_pid(const fs::path& data_root) {
  auto text = read_regular_file(data_root / kLockName, kCap8MiB);
  if (!text || !*text) return std::nullopt;
  const std::string& digits = **text;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return pid;
}

}  // namespace qv::core

/*
 * Turns the state of a running application into a written reset job. prepare_application_reset
 * runs the checks that can refuse, then stops the gateway, undoes client edits and calls
 * plan_application_reset on the blocking pool. The planner checks folder scope, creates the backup
 * folders, backs up and stamps the client files, and records one Move per entry together with the
 * stamp it had at that moment. Order matters: client backups are written before the data folder is
 * listed, and the job is validated and written last, so a plan that fails midway leaves no job
 * file to run.
 */
#include "maintenance/reset_preparation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "accounts/subscription_stores.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "clients/claude_env.hpp"
#include "clients/client_locations.hpp"
#include "clients/copilot_direct.hpp"
#include "core/credential_store.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/random_id.hpp"
#include "core/running_gateway.hpp"
#include "core/sha256.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/update_check.hpp"
#include "net/blocking_pool.hpp"
#include "platform/process.hpp"

namespace qv::maintenance {
namespace json = boost::json;

namespace {

using Failure = std::unexpected<std::string>;
Failure fail(const char* text) { return Failure(std::string(text)); }

// Switches of the running instance that must not reach the relaunched one.
constexpr std::array<std::string_view, 4> kDroppedRelaunchSwitches = {
    "--launch-hidden", "--rpc", "--reset-test-no-relaunch", "--reset-test-pause-after-first-move"};

// A cancelled flow still counts as unfinished here and blocks the reset. An empty status, which
// flow_status gives when there is no flow, does not.
bool unfinished_flow(std::string_view status) {
  return status == "waiting" || status == "exchanging" || status == "cancelled";
}

// Reads view.flow.status and answers with an empty text when a level is missing or has another
// type. The result points into the view, so the view must outlive it.
std::string_view flow_status(const json::object& view) {
  const json::value* flow = view.if_contains("flow");
  if (flow == nullptr || !flow->is_object()) return {};
  const json::value* status = flow->get_object().if_contains("status");
  return status != nullptr && status->is_string() ? std::string_view(status->get_string()) : std::string_view();
}

// Matches a whole argument exactly: "--rpc" is found, "--rpc=1" is not.
bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::ranges::find(arguments, wanted) != arguments.end();
}

// The Codex home, the Claude folder and the isolated stand-ins inside the data folder.
std::vector<fs::path> client_folders(const core::Vorna& core) {
  return {core::codex_home(core.data_root, core.isolated),
          core::claude_config_dir(core.data_root, core.isolated, core.settings.claude_config_dir),
          core.data_root / "clients", core.data_root / "desktop"};
}

struct ClientConfigFile {
  std::string_view label;
  fs::path path;
};

// The labels name the repair backups that add_client_files writes. The paths follow the isolated
// flag, so an isolated run resolves its own set of client folders.
std::vector<ClientConfigFile> client_config_files(const core::Vorna& core) {
  const fs::path codex = core::codex_home(core.data_root, core.isolated);
  const fs::path claude = core::claude_config_dir(core.data_root, core.isolated, core.settings.claude_config_dir);
  return {{"codex-config", core::codex_config_path(core.data_root, core.isolated)},
          {"codex-auth", codex / "auth.json"},
          {"claude-settings", claude / "settings.json"},
          {"claude-legacy", claude / "claude.json"}};
}

// A data folder or custom folder so wide that archiving it would take the
// user's whole home (or a whole file system) with it.
bool too_wide(const fs::path& folder, const fs::path& home) {
  // A path without a parent, or one that is its own parent such as "/", is a file system root. An
  // unknown (empty) home skips the home comparison but not the root check. With home /home/u, the
  // folders /home and /home/u are refused, while /home/u/data passes.
  const fs::path parent = folder.parent_path();
  return parent.empty() || parent == folder || (!home.empty() && core::path_is_within(folder, home));
}

// The custom Trace and log folders outside the data folder that are archived beside it.
std::expected<std::vector<fs::path>, std::string> extra_folders(const core::Vorna& core,
                                                                const std::vector<fs::path>& clients,
                                                                const fs::path& home) {
  std::vector<fs::path> extras;
  const fs::path& root = core.data_root;
  for (const fs::path& folder : {core::traces_dir(root, core.settings.trace_root),
                                 core::logs_dir(root, core.settings.log_root)}) {
    // Client overlap is tested in both directions and before the data folder cases below. A custom
    // folder inside the data folder's own "clients" is therefore refused rather than skipped as
    // part of the data folder.
    for (const fs::path& client : clients) {
      if (core::path_is_within(client, folder) || core::path_is_within(folder, client)) {
        return fail(msg::kResetCustomOverlapsClient);
      }
    }
    // A custom folder equal to the data folder or above it is refused, because archiving its
    // entries would take the data folder along.
    if (core::path_is_within(folder, root)) return fail(msg::kResetCustomCoversData);
    // The data folder's own moves already carry such a folder.
    if (core::path_is_within(root, folder)) continue;
    auto exists = entry_exists_nofollow(folder);
    if (!exists) return Failure(exists.error());
    if (!*exists) continue;
    if (auto checked = check_reset_dir(folder); !checked) return Failure(checked.error());
    if (too_wide(folder, home)) return fail(msg::kResetScopeTooWide);
    // Keeps the list free of nesting, so that no entry is planned for two moves. With traces in
    // /x/t and logs in /x/t/logs, the logs folder is already covered. With traces in /x/t/traces
    // and logs in /x/t, the earlier entry is erased and /x/t takes its place.
    const bool covered = std::ranges::any_of(
        extras, [&](const fs::path& listed) { return core::path_is_within(listed, folder); });
    if (covered) continue;
    std::erase_if(extras, [&](const fs::path& listed) { return core::path_is_within(folder, listed); });
    extras.push_back(folder);
  }
  return extras;
}

// Plans one move for each direct entry of the folder; a subfolder goes as a whole, with everything
// below it. An empty `wanted` accepts every entry. The list is only appended to, so several
// folders can share one job.
std::expected<void, std::string> plan_folder_moves(const fs::path& folder, const fs::path& destination,
                                                   const std::vector<fs::path>& skipped, std::vector<Move>& moves,
                                                   const std::function<bool(const fs::path&)>& wanted) {
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return Failure(core::io_error_text(ec.value()));
  for (const auto& entry : entries) {
    const fs::path& source = entry.path();
    // Compares whole paths, so a skipped path must be built from the same folder path that is
    // iterated here.
    if (std::ranges::find(skipped, source) != skipped.end()) continue;
    if (wanted && !wanted(source)) continue;
    auto stamp = stamp_reset_path(source);
    if (!stamp) return Failure(stamp.error());
    moves.push_back(Move{source, destination / source.filename(), std::move(*stamp)});
  }
  return {};
}

// Records the client files that the worker will delete after archiving. Files that do not exist
// are left out. Each recorded file has a backup first and a stamp second, and the two are proved
// to describe the same content.
std::expected<void, std::string> add_client_files(const core::Vorna& core, Job& job) {
  for (const ClientConfigFile& file : client_config_files(core)) {
    auto exists = entry_exists_nofollow(file.path);
    if (!exists) return Failure(exists.error());
    if (!*exists) continue;
    const fs::path parent = file.path.parent_path();
    auto parent_exists = entry_exists_nofollow(parent);
    if (!parent_exists) return Failure(parent_exists.error());
    if (parent.empty() || !*parent_exists) return fail(msg::kResetInvalidClientFolder);
    if (auto checked = check_reset_dir(parent); !checked) return Failure(checked.error());
    // The entry existed a moment ago, so finding no content now means that it changed in between,
    // and planning stops.
    auto content = core::read_regular_file(file.path, kResetStampMaxBytes);
    if (!content) return Failure(content.error());
    if (!*content) return fail(msg::kResetClientFileChanged);
    // The backup lands in the data folder and is archived with it.
    if (auto kept = clients::write_client_repair_backup(core, file.label, **content); !kept) {
      return Failure(kept.error());
    }
    auto stamp = stamp_reset_path(file.path);
    if (!stamp) return Failure(stamp.error());
    // Ties the backup to the stamp. The digest of the bytes just backed up must equal the digest
    // taken from disk afterwards; otherwise the worker could delete an edit that no backup holds.
    // A folder has no digest and fails this comparison too.
    if (stamp->sha256 != core::sha256_hex(**content)) return fail(msg::kResetClientChangedDuringBackup);
    job.client_files.push_back(ClientFile{file.path, std::move(*stamp)});
  }
  return {};
}

}  // namespace

// Collects the facts from the live process; failing to find the executable is the one error
// reported, since neither the worker nor the relaunch can start without it.
std::expected<ResetProcess, std::string> ResetProcess::current() {
  ResetProcess process;
  process.home = core::home_dir();
  auto executable = platform::current_executable();
  if (!executable) return Failure(core::io_error_text(executable.error()));
  process.executable = std::move(*executable);
  process.arguments = platform::process_arguments();
  process.pid = platform::current_pid();
  return process;
}

std::expected<Job, std::string> plan_application_reset(const core::Vorna& core, bool reset_client_configs,
                                                       const ResetProcess& process) {
  const fs::path& root = core.data_root;
  const std::vector<fs::path> clients = client_folders(core);
  // Equality counts as covering. A client folder at or above the data folder would have its
  // contents archived with the data, so the plan ends before anything is created.
  for (const fs::path& client : clients) {
    if (core::path_is_within(client, root)) return fail(msg::kResetClientFolderCoversData);
  }
  // The data folder is held to the same bound as the custom folders: a data
  // folder given as the home folder must never move the home into a backup.
  if (too_wide(root, process.home)) return fail(msg::kResetScopeTooWide);
  auto extras = extra_folders(core, clients, process.home);
  if (!extras) return Failure(extras.error());

  const fs::path parent = root.parent_path();
  if (parent.empty() || parent == root) return fail(msg::kResetInvalidDataFolder);
  // One random id names the main backup and all extra backups, so that folders lying in different
  // places can be recognised as one reset.
  const std::string id = core::random_hex(16);
  Job job;
  job.root = root;
  job.backup = parent / (std::string(kResetBackupPrefix) + id);
  const fs::path archive = job.backup / "data";
  // create_reset_dir makes one level and refuses an existing entry, so the backup folder must come
  // before the "data" folder inside it.
  if (auto made = create_reset_dir(job.backup); !made) return Failure(made.error());
  if (auto made = create_reset_dir(archive); !made) return Failure(made.error());

  job.version = 1;
  job.manager_pid = process.pid;
  job.isolated = core.isolated;
  auto root_identity = stamp_reset_path(root);
  if (!root_identity) return Failure(root_identity.error());
  job.root_identity = std::move(*root_identity);
  job.executable = process.executable;
  // Starts at 1 because the program name is recorded separately as the executable. From "app --rpc
  // --x" only "--x" is kept for the relaunch.
  for (std::size_t i = 1; i < process.arguments.size(); ++i) {
    const std::string& argument = process.arguments[i];
    if (std::ranges::find(kDroppedRelaunchSwitches, argument) != kDroppedRelaunchSwitches.end()) continue;
    job.relaunch_args.push_back(argument);
  }
  // The two test switches take effect only in an isolated run that also has "--rpc". In any other
  // run the job relaunches and does not pause, whatever switches were given.
  const bool isolated_rpc = core.isolated && has_argument(process.arguments, "--rpc");
  job.relaunch = !(isolated_rpc && has_argument(process.arguments, "--reset-test-no-relaunch"));
  job.test_pause = isolated_rpc && has_argument(process.arguments, "--reset-test-pause-after-first-move");
  job.stage = "prepared";

  // Must run before the data folder is listed below: the repair backups written here have to exist
  // by then to get moves and stamps of their own.
  if (reset_client_configs) {
    if (auto added = add_client_files(core, job); !added) return Failure(added.error());
  }

  // A client folder inside the data folder stays in place with the entry holding it.
  std::vector<fs::path> excluded;
  // Moves work on direct entries of the data folder, so a nested client folder is protected
  // through its topmost component. For root /d and client /d/a/b the relative path is a/b, and
  // /d/a is left out of the moves.
  for (const fs::path& client : clients) {
    if (!core::path_is_within(root, client) || core::same_path(root, client)) continue;
    const fs::path relative = client.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty()) continue;
    excluded.push_back(root / *relative.begin());
  }
  std::vector<fs::path> skipped = excluded;
  // The marker and the lock stay behind: the folder keeps its marker, and the worker locks this
  // very file before it archives.
  skipped.push_back(root / kDataMarkerName);
  skipped.push_back(root / kDataLockName);
  if (auto planned = plan_folder_moves(root, archive, skipped, job.moves, {}); !planned) {
    return Failure(planned.error());
  }
  const fs::path codex = root / "codex";
  auto codex_exists = entry_exists_nofollow(codex);
  if (!codex_exists) return Failure(codex_exists.error());
  // Needed only when "codex" was excluded above. Otherwise the first pass has already planned it
  // as one whole move, and planning its contents as well would move them twice.
  if (*codex_exists && std::ranges::find(excluded, codex) != excluded.end()) {
    // The Codex home stays; the data folder's own credential documents inside it go.
    const fs::path archived_codex = archive / "codex";
    auto exists = entry_exists_nofollow(archived_codex);
    if (!exists) return Failure(exists.error());
    if (!*exists) {
      if (auto made = create_reset_dir(archived_codex); !made) return Failure(made.error());
    }
    // The kind is looked up by the path relative to the data folder, so the "codex/" prefix has to
    // be added to the bare file name.
    auto credential = [](const fs::path& entry) {
      return core::credential_path_kind("codex/" + entry.filename().string());
    };
    if (auto planned = plan_folder_moves(codex, archived_codex, {}, job.moves, credential); !planned) {
      return Failure(planned.error());
    }
  }
  // Each extra backup lies beside the folder it empties, since move_reset_path works within one
  // volume. The index keeps the names apart when both custom folders share a parent: the endings
  // are "-0" and "-1".
  for (std::size_t index = 0; index < extras->size(); ++index) {
    const fs::path& folder = (*extras)[index];
    const fs::path backup =
        folder.parent_path() / (std::string(kResetExtraBackupPrefix) + id + "-" + std::to_string(index));
    if (auto made = create_reset_dir(backup); !made) return Failure(made.error());
    if (auto planned = plan_folder_moves(folder, backup, {}, job.moves, {}); !planned) {
      return Failure(planned.error());
    }
  }

  // The archive reads as a data folder of its own, so it can be opened as one.
  if (auto marked = core::write_file_guarded(archive / kDataMarkerName, kDataMarkerContent); !marked) {
    return Failure(marked.error());
  }
  if (auto locked = core::write_file_guarded(archive / kDataLockName, ""); !locked) return Failure(locked.error());
  // Validates the plan with the same function that the worker applies before it moves anything, so
  // a plan it would refuse is not written.
  if (auto valid = validate_reset_job(job); !valid) return Failure(valid.error());
  if (auto written = write_reset_job(job); !written) return Failure(written.error());
  return job;
}

net::Awaitable<std::expected<Job, std::string>> prepare_application_reset(core::Vorna& core,
                                                                         core::Subsystems& above,
                                                                         bool reset_client_configs,
                                                                         ResetProcessSource process) {
  if (auto stores = core.subscription_stores) {
    {
      // The vault lock covers just the look at login_flow and is released at the end of this
      // block, before the snapshots are awaited.
      core::CoreLock::Hold hold = co_await stores->vault_lock.lock();
      if (stores->login_flow && unfinished_flow(stores->login_flow->status)) co_return fail(msg::kResetOauthPending);
    }
    auto& signins = *stores->signins;
    std::array<json::object, 5> views;
    views[0] = co_await signins.official_accounts_snapshot(*stores);
    views[1] = co_await signins.grok_accounts_snapshot(*stores);
    views[2] = co_await signins.claude_accounts_snapshot(*stores);
    views[3] = co_await signins.copilot_accounts_snapshot(*stores);
    views[4] = co_await signins.cursor_accounts_snapshot(*stores);
    for (const auto& view : views) {
      if (unfinished_flow(flow_status(view))) co_return fail(msg::kResetSigninPending);
    }
  }
  // A missing or non-text status does not block the reset; only the two running states do.
  const json::object update = update_state_snapshot(core.updates);
  const json::value* status = update.if_contains("status");
  if (status != nullptr && status->is_string() &&
      (status->get_string() == "downloading" || status->get_string() == "installing")) {
    co_return fail(msg::kResetUpdateRunning);
  }
  // Settings that failed to load or a client repair still pending stop the reset with their own
  // stored message.
  if (core.settings_load_error) co_return Failure(*core.settings_load_error);
  if (core.pending_client_repair) co_return Failure(*core.pending_client_repair);

  // The blocking tasks use the core through this pointer, so the core must stay alive and
  // unchanged until they have been awaited; the caller's core lock provides that.
  const core::Vorna* state = &core;
  auto pending = net::await_blocking<std::expected<void, std::string>>([state]() -> std::expected<void, std::string> {
    auto record = reset_recovery_path(state->data_root);
    if (!record) return Failure(record.error());
    auto exists = entry_exists_nofollow(*record);
    if (!exists) return Failure(exists.error());
    if (*exists) return fail(msg::kResetAlreadyPending);
    return {};
  });
  if (auto checked = co_await std::move(pending); !checked) co_return Failure(checked.error());

  // Comes after the checks above, so that a refusal by one of them leaves the gateway running.
  if (core::gateway_running(core)) {
    if (auto stopped = above.stop_gateway(core, true); !stopped) co_return Failure(stopped.error());
  }
  // The client edits are undone before the plan is made, so that whatever the restoring writes is
  // on disk when entries are listed and stamped. A failed restore ends the preparation before a
  // backup folder exists.
  auto planning = net::await_blocking<std::expected<Job, std::string>>(
      [state, reset_client_configs, process = std::move(process)]() -> std::expected<Job, std::string> {
        if (auto restored = clients::restore_copilot_direct(*state, clients::ClientEnvironment::from_process());
            !restored) {
          return Failure(restored.error());
        }
        if (auto restored = clients::restore_claude_desktop(*state); !restored) return Failure(restored.error());
        auto facts = process();
        if (!facts) return Failure(facts.error());
        return plan_application_reset(*state, reset_client_configs, *facts);
      });
  co_return co_await std::move(planning);
}

}  // namespace qv::maintenance

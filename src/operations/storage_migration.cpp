/*
 * Moves the trace, log and legacy data folders below a new root and switches the settings to them.
 * migrate_data_storage plans the files, copies each through a checked temporary, proves the copies
 * by digest, replaces settings.json, and then removes the sources it can still prove equal. Up to
 * the replacement of settings.json the sources stay untouched and the old settings remain in
 * force, so a refusal leaves the program working from the old folders. After it, a source that
 * cannot be removed is counted and left in place. One MigrationCounters value runs through the
 * hashing and copying helpers, which report each chunk to the progress sink.
 */
#include "operations/storage_migration.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/folder_checks.hpp"
#include "core/folders.hpp"
#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "core/sha256.hpp"
#include "core/state_snapshot.hpp"
#include "operations/folder_checks.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"
#include "operations/trace_operations.hpp"
#include "platform/file_holders.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "traces/dashboard_server.hpp"

namespace qv::operations {
namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kIndexName = "index.json";
// The whole index is held in memory to rewrite it; the trace store caps it alike.
constexpr std::uint64_t kIndexCap = core::kGuardedTargetCap;

// Turns a message constant into the error side of an expected; T names the value type of the
// calling function, with void for steps that return nothing.
template <typename T = void>
std::expected<T, std::string> refuse(const char* text) {
  return std::unexpected(std::string(text));
}

std::string os_text(int code) { return core::io_error_text(code); }

// Holder of the one hook, created on first use and shared by set_copy_pass_hook_for_test and
// migrate_data_storage. An empty function means no hook.
std::function<void()>& copy_pass_hook() {
  static std::function<void()> hook;
  return hook;
}

// Sum that stops at kMaxCount. The test subtracts from the maximum instead of adding first, so it
// cannot wrap itself: with b = 10, any a above kMaxCount - 10 gives kMaxCount.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxCount - b ? kMaxCount : a + b; }

// Product that stops at kMaxCount; a zero `a` is tested first because the overflow check divides
// by it.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxCount / a) return kMaxCount;
  return a * b;
}

// Percentage for a run still in progress, held to 99 so that 100 appears only in final_snapshot.
// With 800 bytes in total, 400 processed gives 50, and 800 gives 99, not 100. A plan without bytes
// gives 0 and avoids dividing by zero.
std::uint64_t percent_of(const MigrationCounters& counters) {
  if (counters.total_bytes == 0) return 0;
  return std::min<std::uint64_t>(saturating_mul(counters.processed_bytes, 100) / counters.total_bytes, 99);
}

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// What follows `root` in `path`, component by component; none when `path` is not below it.
std::optional<std::vector<fs::path>> remainder_below(const fs::path& root, const fs::path& path) {
  // Comparing components and not characters keeps /d/traces from matching /d/traces-old. For root
  // /d/traces and path /d/traces/x/s.jsonl the result is x, s.jsonl; for the root itself it is an
  // empty list, which differs from none.
  const auto outer = components(root);
  const auto inner = components(path);
  if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return std::nullopt;
  return std::vector<fs::path>(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()), inner.end());
}

// Device and inode of the entry at `path`. An absent entry and a failed query both give none, so
// callers cannot tell them apart.
std::optional<platform::FileIdentity> identity_at(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info || info->kind == platform::EntryKind::absent) return std::nullopt;
  return platform::FileIdentity{info->device, info->inode};
}

// Whether `outer` is `inner` or one of its parents as the file system sees them,
// so that a second name of the same folder (a bind mount) counts as well.
bool contains_by_identity(const fs::path& outer, const fs::path& inner) {
  // Without an identity for `outer` there is nothing to compare, so a folder that does not exist
  // yet contains nothing.
  const auto wanted = identity_at(outer);
  if (!wanted) return false;
  // Climbs from `inner` to the top: for /a/b/c it tests /a/b/c, /a/b, /a and /. Steps that do not
  // exist yet have no identity and are passed over, so a destination still to be created is judged
  // by its existing parents. The root is its own parent, which ends the loop.
  for (fs::path step = inner.lexically_normal();; step = step.parent_path()) {
    if (identity_at(step) == wanted) return true;
    if (step == step.parent_path() || step.empty()) return false;
  }
}

// A file read whole or in 64 KiB steps, opened without following a link; anything
// but a regular file is refused.
struct HashedFile {
  // Digest and identity come from the same opened file, so the identity belongs to the bytes that
  // were hashed even if the name is given to another file later.
  std::string digest;
  platform::FileIdentity identity;
};

using Hashed = std::expected<HashedFile, std::string>;

// Single way in for reading data files. ELOOP and EINVAL become the redirect message, since they
// tell of the wrong kind of entry and not of a failed read; other codes keep the system's text.
std::expected<platform::OpenedFile, std::string> open_data_file(const fs::path& path) {
  auto opened = platform::open_regular_for_reading(path);
  if (opened) return std::move(*opened);
  if (opened.error() == ELOOP || opened.error() == EINVAL) return refuse<platform::OpenedFile>(msg::kDataFolderRedirect);
  return std::unexpected(os_text(opened.error()));
}

// Reads `file` to its end in 64 KiB steps, handing every read to `take`.
template <typename Take>
std::expected<void, std::string> read_through(const platform::OpenedFile& file, Take&& take) {
  std::vector<char> buffer(kMigrationReadSize);
  std::uint64_t offset = 0;
  for (;;) {
    // Each read names its own offset and a read of zero bytes ends the loop, so an empty file
    // succeeds without `take` being called. An error from `take` stops the reading and is passed
    // on as it is.
    auto read = platform::read_at(file.fd.get(), offset, buffer);
    if (!read) return std::unexpected(os_text(read.error()));
    if (*read == 0) return {};
    if (auto taken = take(std::string_view(buffer.data(), *read)); !taken) return taken;
    offset += *read;
  }
}

// Hashes a file and counts its bytes as progress. Each call adds the file's full length to
// processed_bytes, so adding or dropping a call on the copy path changes how many passes the total
// in migrate_data_storage must allow for.
Hashed sha256_file_with_progress(const fs::path& path, MigrationCounters& counters, MigrationProgressSink& sink) {
  auto opened = open_data_file(path);
  if (!opened) return std::unexpected(opened.error());
  core::Sha256 hash;
  auto read = read_through(*opened, [&](std::string_view chunk) -> std::expected<void, std::string> {
    hash.update(chunk);
    emit_migration_progress(counters, chunk.size(), sink);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return HashedFile{hash.hex(), opened->identity};
}

std::expected<std::string, std::string> read_whole(const platform::OpenedFile& file) {
  std::string content;
  auto read = read_through(file, [&](std::string_view chunk) -> std::expected<void, std::string> {
    // Checked before the chunk is appended, so the text in memory stays within kIndexCap even when
    // the file grows while it is read.
    if (content.size() + chunk.size() > kIndexCap) return std::unexpected(std::string(core::msg::kFileTooLarge));
    content.append(chunk);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return content;
}

// The temporary of one copy: closed and removed on every way out, so none outlives the run.
class CopyTemporary {
 public:
  // Creates the temporary beside its destination, readable and writable by the owner alone. The
  // creation is exclusive, so a file already under that name makes the copy fail instead of being
  // overwritten.
  static std::expected<CopyTemporary, std::string> create(const fs::path& destination) {
    const fs::path path = migration_temp_path(destination, platform::current_pid());
    auto created = platform::create_exclusive(path, 0600);
    if (!created) return std::unexpected(os_text(created.error()));
    auto identity = platform::identity_of(created->get());
    if (!identity) {
      // No CopyTemporary exists yet at this point, so no destructor would clean up; the file is
      // closed and removed by hand.
      created->reset();
      std::error_code ignored;
      fs::remove(path, ignored);  // created exclusively just now: nobody else's file
      return std::unexpected(os_text(identity.error()));
    }
    return CopyTemporary(std::move(*created), path, *identity);
  }
  // Takes over the duty to remove the file: the moved-from object gives up owned_, so its
  // destructor leaves the path alone.
  CopyTemporary(CopyTemporary&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::move(other.path_)), identity_(other.identity_),
        owned_(std::exchange(other.owned_, false)) {}
  CopyTemporary& operator=(CopyTemporary&&) = delete;
  ~CopyTemporary() {
    // Closed before the removal, which passes the identity taken at creation along with the path,
    // so the name alone does not decide what is removed.
    fd_.reset();
    if (owned_) platform::remove_if_same_file(path_, identity_);
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  const platform::FileIdentity& identity() const { return identity_; }

 private:
  CopyTemporary(platform::UniqueFd fd, fs::path path, platform::FileIdentity identity)
      : fd_(std::move(fd)), path_(std::move(path)), identity_(identity), owned_(true) {}
  platform::UniqueFd fd_;
  fs::path path_;
  platform::FileIdentity identity_;
  bool owned_ = false;
};

// The temporary opened again by its name for the check of the copy; it must still be the file written.
std::expected<platform::OpenedFile, std::string> reopen_temporary(const CopyTemporary& temporary, const char* changed) {
  auto opened = open_data_file(temporary.path());
  if (!opened) return std::unexpected(opened.error());
  // A different identity means that the name now leads to another file, and checking that one
  // would say nothing about the bytes written.
  if (opened->identity != temporary.identity()) return refuse<platform::OpenedFile>(changed);
  return opened;
}

// One file to copy, with the pair of roots it came from. The roots are kept because the trace
// index must have its inner paths moved from one to the other.
struct PlannedFile {
  fs::path source;
  fs::path destination;
  fs::path root_source;
  fs::path root_destination;
};

// What the copy pass established for one file, used by prove_copy later. Two digests are held
// because a rewritten trace index differs from its source; for other files they are equal.
struct CopiedFile {
  fs::path source;
  std::string source_digest;
  fs::path destination;
  std::string destination_digest;
};

// State of a single migration, passed by reference through the copy and proof steps so that they
// add to the same counters. The core and the sink are borrowed and must outlive the run.
struct RunContext {
  core::Vorna& core;
  MigrationCounters counters;
  MigrationProgressSink& sink;
};

// Copies one file (or writes the rewritten index) through its temporary and
// publishes it under the destination's name without replacing anything.
std::expected<void, std::string> publish_copy(RunContext& run, const PlannedFile& file, const HashedFile& source,
                                              const std::optional<std::string>& rewritten_index) {
  // The temporary lives until this method returns, so its destructor cleans up after success as
  // well as after each refusal below.
  auto temporary = CopyTemporary::create(file.destination);
  if (!temporary) return std::unexpected(temporary.error());
  if (rewritten_index) {
    if (auto written = platform::write_all(temporary->fd(), *rewritten_index); !written) {
      return std::unexpected(os_text(written.error()));
    }
  } else {
    // The source is opened anew here, after copy_one has hashed it. The two digest checks below
    // are what tie the bytes copied now to that first hash.
    auto opened = open_data_file(file.source);
    if (!opened) return std::unexpected(opened.error());
    auto copied = read_through(*opened, [&](std::string_view chunk) -> std::expected<void, std::string> {
      if (auto written = platform::write_all(temporary->fd(), chunk); !written) {
        return std::unexpected(os_text(written.error()));
      }
      emit_migration_progress(run.counters, chunk.size(), run.sink);
      return {};
    });
    if (!copied) return copied;
  }
  // Synced before the checks and the publication, so the final name is not given to content that
  // has yet to reach the disk.
  if (auto synced = platform::sync_fd(temporary->fd()); !synced) return std::unexpected(os_text(synced.error()));

  // A rewritten index is compared byte for byte with the text in memory, because the digest in
  // `source` is that of the unchanged index and would not match.
  if (rewritten_index) {
    auto again = reopen_temporary(*temporary, msg::kIndexCopyCheckFailed);
    if (!again) return std::unexpected(again.error());
    auto content = read_whole(*again);
    if (!content) return std::unexpected(content.error());
    if (*content != *rewritten_index) return refuse(msg::kIndexCopyCheckFailed);
  } else {
    auto check = sha256_file_with_progress(temporary->path(), run.counters, run.sink);
    if (!check) return std::unexpected(check.error());
    // The identity is compared along with the digest: equal bytes in some other file under the
    // temporary's name would not prove that the file written here is good.
    if (check->identity != temporary->identity() || check->digest != source.digest) {
      return refuse(msg::kCopyCheckFailed);
    }
  }
  // Third pass over the source. A log that gained a line since the first hash now has another
  // digest, and the copy is refused instead of losing that line.
  auto source_again = sha256_file_with_progress(file.source, run.counters, run.sink);
  if (!source_again) return std::unexpected(source_again.error());
  if (source_again->digest != source.digest) return refuse(msg::kSourceChangedDuringCopy);

  // The destination's name appears only now, with the content complete and checked. If another
  // file took that name after copy_one looked, the link fails and that file is kept.
  if (auto linked = platform::link_no_replace(temporary->path(), file.destination); !linked) {
    return std::unexpected(os_text(linked.error()));
  }
  // The new name is an entry in the folder, so the folder is synced too; syncing the file alone
  // does not make its name last through a crash.
  if (auto synced = platform::sync_folder(file.destination.parent_path()); !synced) {
    return std::unexpected(os_text(synced.error()));
  }
  return {};
}

// The trace index with its session paths moved, after checking that the session
// files it names below the destination are already there.
std::expected<std::string, std::string> rewritten_trace_index(const PlannedFile& file) {
  auto opened = open_data_file(file.source);
  if (!opened) return std::unexpected(opened.error());
  auto bytes = read_whole(*opened);
  if (!bytes) return std::unexpected(bytes.error());
  auto rewritten = rewrite_index_paths(*bytes, file.root_source, file.root_destination);
  if (!rewritten) return rewritten;
  auto parsed = core::parse_json(*rewritten);
  if (!parsed) return std::unexpected(parsed.error());
  if (const json::array* sessions = core::as_array(core::member(*parsed, "sessions"))) {
    for (const json::value& session : *sessions) {
      auto path = core::as_string(core::member(session, "jsonlPath"));
      // Sessions without a path, or with one outside the destination, are not part of this move
      // and are not checked.
      if (!path || !core::path_is_within(file.root_destination, fs::path(std::string(*path)))) continue;
      auto info = platform::entry_info(fs::path(std::string(*path)));
      // This relies on the plan placing index files last. Were the index copied first, its
      // sessions would still be missing and the run would stop here.
      if (!info || info->kind != platform::EntryKind::regular) return refuse<std::string>(msg::kMigrationSessionMissing);
    }
  }
  return rewritten;
}

using Copied = std::expected<CopiedFile, std::string>;

// Brings one planned file to its destination and returns the digests to prove later. An absent
// destination is published through publish_copy; a present one is accepted when its content
// matches, which lets a run that stopped halfway be repeated over its own copies.
Copied copy_one(RunContext& run, const PlannedFile& file) {
  const fs::path parent = file.destination.parent_path();
  // A destination without a parent, or one that is its own parent such as /, has no folder to hold
  // the temporary.
  if (parent.empty() || parent == file.destination) return refuse<CopiedFile>(msg::kInvalidDestinationFolder);
  if (auto folder = core::validate_directory_setting(run.core.data_root, run.core.isolated, parent); !folder) {
    return std::unexpected(folder.error());
  }
  auto source = sha256_file_with_progress(file.source, run.counters, run.sink);
  if (!source) return std::unexpected(source.error());

  // Narrower than is_trace_index_file: only the index directly in the traces root is rewritten. An
  // index.json in a subfolder or among the logs is copied unchanged.
  const bool trace_index = file.root_destination.filename() == "traces" &&
                           core::same_path(file.source, file.root_source / kIndexName);
  std::optional<std::string> rewritten;
  if (trace_index) {
    auto index = rewritten_trace_index(file);
    if (!index) return std::unexpected(index.error());
    rewritten = std::move(*index);
  }

  CopiedFile copied{file.source, source->digest, file.destination, source->digest};
  // The expected digest of the copy is taken from the text to be written, so prove_copy compares
  // the destination with the rewritten index.
  if (rewritten) copied.destination_digest = core::sha256_hex(*rewritten);
  auto present = platform::entry_info(file.destination);
  if (!present) return std::unexpected(os_text(present.error()));
  if (present->kind == platform::EntryKind::absent) {
    if (auto published = publish_copy(run, file, *source, rewritten); !published) {
      return std::unexpected(published.error());
    }
    return copied;
  }

  // Equal content already in place counts as copied, unless it is the source itself.
  if (present->kind != platform::EntryKind::regular) return refuse<CopiedFile>(msg::kDestinationNotRegular);
  // Two names of one file would pass any comparison of content, and removing the source later
  // would then remove the data itself.
  if (platform::FileIdentity{present->device, present->inode} == source->identity) {
    return refuse<CopiedFile>(msg::kDestinationIsSource);
  }
  if (rewritten) {
    auto opened = open_data_file(file.destination);
    if (!opened) return std::unexpected(opened.error());
    // Asked again of the file now open, since the name may have been given to another file after
    // the first look. The digest branch below does the same.
    if (opened->identity == source->identity) return refuse<CopiedFile>(msg::kDestinationIsSource);
    auto existing = read_whole(*opened);
    if (!existing) return std::unexpected(existing.error());
    if (*existing != *rewritten) return refuse<CopiedFile>(msg::kDestinationIndexDiffers);
    return copied;
  }
  auto existing = sha256_file_with_progress(file.destination, run.counters, run.sink);
  if (!existing) return std::unexpected(existing.error());
  if (existing->identity == source->identity) return refuse<CopiedFile>(msg::kDestinationIsSource);
  if (existing->digest != source->digest) return refuse<CopiedFile>(msg::kDestinationFileDiffers);
  return copied;
}

// Whether the source and its copy still hold the digests of the copy pass, as two
// different files.
enum class Proof { equal, differs, same_file };

// Starts as differs, so equality has to be established before it is reported.
struct Proven {
  Proof proof = Proof::differs;
  platform::FileIdentity source;  // the source file that was hashed
};

// Hashes both sides again and compares them with the digests of the copy pass. It runs twice for
// each file: before the switch, where anything but equal stops the run, and after it, where only
// equal allows the source to be removed.
std::expected<Proven, std::string> prove_copy(RunContext& run, const CopiedFile& file) {
  auto source = sha256_file_with_progress(file.source, run.counters, run.sink);
  if (!source) return std::unexpected(source.error());
  auto destination = sha256_file_with_progress(file.destination, run.counters, run.sink);
  if (!destination) return std::unexpected(destination.error());
  // Tested before the digests, because a file compared with itself would come out equal.
  if (source->identity == destination->identity) return Proven{Proof::same_file, source->identity};
  if (source->digest != file.source_digest || destination->digest != file.destination_digest) {
    return Proven{Proof::differs, source->identity};
  }
  return Proven{Proof::equal, source->identity};
}

// The closing report gives the planned totals as done, whatever the counters reached. A file
// already in place is read six times and not eight, so processed_bytes can end below the total.
json::object final_snapshot(const MigrationCounters& counters, std::uint64_t cleanup_pending) {
  return json::object{{"cleanupPending", cleanup_pending}, {"completedFiles", counters.total_files},
                      {"percent", 100},                    {"phase", "complete"},
                      {"processedBytes", counters.total_bytes}, {"totalBytes", counters.total_bytes},
                      {"totalFiles", counters.total_files}};
}

OperationResult state_snapshot(core::Vorna& core, core::Subsystems& above) {
  return json::value(core::build_state_snapshot(core, above.snapshot_inputs()));
}

bool has_arg(std::span<const std::string> args, std::string_view wanted) {
  return std::ranges::find(args, wanted) != args.end();
}

}  // namespace

// Sends a snapshot unless the previous one went out less than kProgressEventInterval ago, and
// returns whether it was sent. The complete phase passes regardless, so the last event is not lost
// to the interval.
bool emit_storage_migration_progress(Clock::time_point& last_sent, Shell& shell, const json::object& snapshot,
                                     Clock::time_point now) {
  const json::value* phase = snapshot.if_contains("phase");
  const bool complete = phase != nullptr && phase->is_string() && phase->get_string() == "complete";
  if (!complete && now - last_sent < kProgressEventInterval) return false;
  // Moved on only when an event is sent; if dropped snapshots counted too, a steady flow of chunks
  // could hold the events back until the end.
  last_sent = now;
  shell.emit_event(kStorageProgressEvent, snapshot);
  return true;
}

// Keeps one snapshot for each step of the percentage: 12, 12, 13 leaves two entries. Comparing
// with the last entry is enough because the percentage does not fall within a run. The complete
// snapshot is added in any case.
void record_migration_progress(json::array& list, const json::object& snapshot) {
  const json::value* phase = snapshot.if_contains("phase");
  const bool complete = phase != nullptr && phase->is_string() && phase->get_string() == "complete";
  if (!complete && !list.empty() && list.back().is_object()) {
    const json::value* last = list.back().get_object().if_contains("percent");
    const json::value* percent = snapshot.if_contains("percent");
    if (last != nullptr && percent != nullptr && *last == *percent) return;
  }
  list.push_back(snapshot);
}

void EventProgressSink::deliver(const json::object& snapshot) {
  emit_storage_migration_progress(last_sent_, shell_, snapshot, Clock::now());
}

json::object migration_snapshot(const MigrationCounters& counters) {
  return json::object{{"completedFiles", counters.completed_files}, {"percent", percent_of(counters)},
                      {"phase", "merging"},                         {"processedBytes", counters.processed_bytes},
                      {"totalBytes", counters.total_bytes},          {"totalFiles", counters.total_files}};
}

// Called once for each chunk read, so a large file yields many snapshots; thinning them out is
// left to the sink.
void emit_migration_progress(MigrationCounters& counters, std::uint64_t bytes, MigrationProgressSink& sink) {
  counters.processed_bytes = saturating_add(counters.processed_bytes, bytes);
  sink.deliver(migration_snapshot(counters));
}

std::optional<fs::path> default_install_data_root(std::span<const std::string> process_args) {
  if (has_arg(process_args, "--vorna-root") || has_arg(process_args, "--data-root")) return std::nullopt;
  // Only the registered per-user setup installation has a folder of its own beside
  // the program, and this build installs no such registration: a package or a
  // portable copy keeps its data where it is.
  return std::nullopt;
}

// Lists the folders that a move to `destination_root` would take along. With data in /d and the
// destination /i, /d/traces is paired with /i/traces. Once the settings name /i/traces, that
// folder is skipped, so a finished move is not offered again.
std::vector<StorageRoot> storage_roots_from_settings(const core::Vorna& core, const fs::path& destination_root) {
  std::optional<fs::path> earlier;
  // The root written by the last migration. Folders below it count as placed by the program, which
  // lets a later move to another root take them along.
  if (auto text = core::as_string(core.settings.kept.if_contains("bulkStorageInstallRoot"))) {
    earlier = fs::path(std::string(*text));
  }
  std::vector<StorageRoot> roots;
  const std::array<std::pair<std::string_view, fs::path>, 2> folders = {
      std::pair<std::string_view, fs::path>{"traceRoot", core::traces_dir(core)},
      std::pair<std::string_view, fs::path>{"logRoot", core::logs_dir(core)}};
  const std::array<std::string_view, 2> names = {"traces", "logs"};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& [key, current] = folders[i];
    const fs::path target = destination_root / names[i];
    if (core::same_path(current, target)) continue;
    const bool in_data_folder = core::same_path(current, core.data_root / names[i]);
    const bool under_earlier = earlier && core::same_path(current, *earlier / names[i]);
    // A folder that the user chose elsewhere stays where it is.
    if (!in_data_folder && !under_earlier) continue;
    roots.push_back(StorageRoot{std::string(key), current, target});
  }
  const fs::path legacy_target = destination_root / kLegacyDataFolder;
  // True for any entry that exists, a plain file included; collect_data_files then fails on it, as
  // it cannot be listed as a folder.
  auto is_folder = [](const fs::path& path) {
    auto info = platform::entry_info(path);
    return info && info->kind != platform::EntryKind::absent;
  };
  if (is_folder(core.data_root / kLegacyDataFolder)) {
    // The empty key marks a folder that no setting points to: its files move, but the switch has
    // nothing to change for it.
    roots.push_back(StorageRoot{"", core.data_root / kLegacyDataFolder, legacy_target});
  }
  if (earlier && !core::same_path(*earlier, destination_root) && is_folder(*earlier / kLegacyDataFolder)) {
    // Both legacy folders may lead to the same target. Files with the same relative path are then
    // accepted when their content is equal and refused by copy_one when it differs.
    roots.push_back(StorageRoot{"", *earlier / kLegacyDataFolder, legacy_target});
  }
  return roots;
}

// Answers null when there is no destination or nothing to move, otherwise the destination. It
// changes nothing on disk.
OperationResult inspect_storage_migration(core::Vorna& core, const std::optional<fs::path>& destination_root) {
  if (!destination_root) return json::value(nullptr);
  if (auto fresh = core::ensure_settings_unchanged(core); !fresh) return std::unexpected(fresh.error());
  if (storage_roots_from_settings(core, *destination_root).empty()) return json::value(nullptr);
  return json::value(json::object{{"destination", destination_root->string()}});
}

OperationResult migrate_data_storage(core::Vorna& core, core::Subsystems& above,
                                     const std::optional<fs::path>& destination_root, MigrationProgressSink& sink) {
  if (!destination_root) return refuse<json::value>(msg::kNoInstallDataRoot);
  const fs::path root = *destination_root;
  if (auto fresh = core::ensure_settings_unchanged(core); !fresh) return std::unexpected(fresh.error());
  if (core.running_gateway) return refuse<json::value>(msg::kStopTraceBeforeMigration);
  // Copied at the start under its lock. The guarded replacement of settings.json gets this text,
  // so it is judged against the settings this run began with, not those of a later moment.
  std::optional<std::string> baseline;
  {
    std::scoped_lock lock(core.settings_baseline_mutex);
    baseline = core.settings_baseline;
  }

  const std::vector<StorageRoot> roots = storage_roots_from_settings(core, root);
  // Nothing to move is a success with the plain state: no result file is written and no complete
  // snapshot is sent.
  if (roots.empty()) return state_snapshot(core, above);
  for (const auto& folder : roots) {
    // Tested by path before the destination root is created, so a refusal here leaves no new
    // folder behind. Either direction is refused: a destination inside its source would be
    // collected as data, and the reverse would mix the two trees.
    if (core::path_is_within(folder.destination, folder.source) || core::path_is_within(folder.source, folder.destination)) {
      return refuse<json::value>(msg::kRootsContainEachOther);
    }
  }
  if (auto made = core::ensure_private_dir(core.data_root, core.isolated, root); !made) {
    return std::unexpected(made.error());
  }
  // The same test by the file system's own identity: a second name of a source
  // folder would otherwise pass as a different place.
  for (const auto& folder : roots) {
    if (contains_by_identity(folder.source, folder.destination) || contains_by_identity(folder.destination, folder.source)) {
      return refuse<json::value>(msg::kRootsContainEachOther);
    }
  }

  std::vector<PlannedFile> plan;
  for (const auto& folder : roots) {
    std::vector<fs::path> files;
    if (auto collected = collect_data_files(folder.source, files); !collected) return std::unexpected(collected.error());
    for (const auto& file : files) {
      fs::path destination = folder.destination;
      const auto below = remainder_below(folder.source, file);
      // Rebuilds the path below the new root one component at a time: /d/traces/x/s.jsonl becomes
      // /i/traces/x/s.jsonl.
      for (const auto& part : below.value_or(std::vector<fs::path>())) destination /= part;
      plan.push_back(PlannedFile{file, std::move(destination), folder.source, folder.destination});
    }
  }
  // Index files go last, since rewritten_trace_index wants the session files in place. The other
  // files keep their order.
  std::ranges::stable_partition(plan, [](const PlannedFile& file) { return !is_trace_index_file(file.source); });

  RunContext run{core, {}, sink};
  for (const auto& file : plan) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file.source, error);
    if (error) return std::unexpected(os_text(error.value()));
    // A plain file is read eight times: its first hash, the copy, the check of the temporary, the
    // second hash of the source, and two reads in each of the two proofs. A file of 1 MiB
    // therefore adds 8 MiB to the total.
    run.counters.total_bytes = saturating_add(run.counters.total_bytes, saturating_mul(size, 8));
  }
  run.counters.total_files = plan.size();

  // Nothing may read or change the trace folder while it is copied: the dashboard's
  // pages read it and its session deletion writes to it.
  traces::release_trace_dashboard(core);
  if (const auto& hook = copy_pass_hook()) hook();

  std::vector<CopiedFile> copied;
  copied.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Set before the file is copied, so the progress of the third file reports two as completed.
    run.counters.completed_files = i;
    auto done = copy_one(run, plan[i]);
    // Copies already published stay in place on a failure. The sources and settings are unchanged,
    // and the next run accepts those copies as equal.
    if (!done) return std::unexpected(done.error());
    copied.push_back(std::move(*done));
  }

  // Changes are made to a copy; core.settings keeps the old folders until settings.json has been
  // replaced.
  core::Settings next = core.settings;
  next.kept["bulkStorageInstallRoot"] = root.string();
  bool trace_moved = false;
  for (const auto& folder : roots) {
    if (folder.key == "traceRoot") {
      next.trace_root = folder.destination.string();
      trace_moved = true;
    } else if (folder.key == "logRoot") {
      next.log_root = folder.destination.string();
    }
  }
  // copy_one checks only the folders of files it copies, so a root without files reaches its first
  // check here, before the settings name it.
  for (const auto& folder : roots) {
    if (auto made = core::validate_directory_setting(core.data_root, core.isolated, folder.destination); !made) {
      return std::unexpected(made.error());
    }
  }
  // Not every Subsystems object gives access to a trace store; without it `opened` stays empty and
  // the exchange after the switch is skipped.
  auto* stores = dynamic_cast<TraceStoreAccess*>(&above);
  traces::TraceStoreHandle opened;
  if (trace_moved && stores != nullptr) {
    // The store at the new place is opened before the switch, so a failure to open it still leaves
    // the old settings and the old store in use.
    auto store = apply_directory_settings(core, stores->trace_store(), core::traces_dir(core.data_root, next.trace_root));
    if (!store) return std::unexpected(store.error());
    opened = std::move(*store);
  }
  auto document = core::render_settings_document(next);
  if (!document) return std::unexpected(document.error());

  // Second look at the whole set, just before the switch. A file copied early may have changed
  // while later ones were being copied, and switching then would leave its newer content behind.
  run.counters.completed_files = run.counters.total_files;
  for (const auto& file : copied) {
    auto proven = prove_copy(run, file);
    if (!proven) return std::unexpected(proven.error());
    if (proven->proof == Proof::same_file) return refuse<json::value>(msg::kDestinationIsSource);
    if (proven->proof == Proof::differs) return refuse<json::value>(msg::kChangedBeforeSwitch);
  }

  // The switch.
  if (auto replaced = core::replace_file_guarded(core.data_root / "settings.json", baseline.value_or(""), *document);
      !replaced) {
    return std::unexpected(replaced.error());
  }
  // Memory follows the file, and the baseline follows both. A failed replacement returns before
  // this, so the settings in memory do not name folders that the file does not.
  core.settings = std::move(next);
  {
    std::scoped_lock lock(core.settings_baseline_mutex);
    core.settings_baseline = *document;
  }
  if (opened) {
    // Released again right before the exchange, so that a dashboard started during the copying
    // does not hold on to the store being replaced.
    traces::release_trace_dashboard(core);
    stores->replace_trace_store(std::move(opened));
  }

  std::uint64_t cleanup_pending = 0;
  for (const auto& file : copied) {
    // After the switch nothing is undone: a source that cannot be proven equal to
    // its copy, or that is its copy, stays and is counted.
    auto proven = prove_copy(run, file);
    // The removal gets the identity of the source just hashed, so a new file under the same name
    // is not taken for the proven one. A failed proof or removal only raises the count.
    const bool removed = proven && proven->proof == Proof::equal &&
                         platform::remove_same_file(file.source, proven->source).has_value();
    if (!removed) ++cleanup_pending;
  }
  for (const auto& folder : roots) prune_empty_dirs(folder.source);

  json::object result{{"cleanupPending", cleanup_pending}, {"destination", root.string()}, {"files", plan.size()}};
  // The result is stored before the complete snapshot goes out. The switch already stands here, so
  // an error from this write does not bring back the old folders.
  if (auto written = core::write_file_guarded(core.data_root / kMigrationResultFile, core::write_json(result)); !written) {
    return std::unexpected(written.error());
  }
  sink.deliver(final_snapshot(run.counters, cleanup_pending));
  json::object answer = core::build_state_snapshot(core, above.snapshot_inputs());
  answer["storageMigrationResult"] = std::move(result);
  return json::value(std::move(answer));
}

// Adds the regular files below `folder` to `files`, going into subfolders. A missing folder adds
// none and is no error, as a configured folder may not have been created yet.
std::expected<void, std::string> collect_data_files(const fs::path& folder, std::vector<fs::path>& files) {
  auto info = platform::entry_info(folder);
  if (!info) return std::unexpected(os_text(info.error()));
  if (info->kind == platform::EntryKind::absent) return {};
  if (auto checked = core::validate_config_directory(folder, false, folder.native(), ""); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(os_text(error.value()));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(os_text(error.value()));
    const fs::path path = entries->path();
    auto kind = platform::entry_info(path);
    if (!kind) return std::unexpected(os_text(kind.error()));
    switch (kind->kind) {
      case platform::EntryKind::directory:
        if (auto inner = collect_data_files(path, files); !inner) return inner;
        break;
      case platform::EntryKind::regular:
        files.push_back(path);
        break;
      case platform::EntryKind::absent:
        break;  // gone since the listing; nothing to move
      default:
        // Entries that are neither folders, regular files nor gone stop the whole run. Skipping
        // them would leave part of the data behind without a word.
        return refuse(msg::kDataFolderRedirect);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends before the check
  // in its body sees the error. Without this line a listing cut short would pass as complete.
  if (error) return std::unexpected(os_text(error.value()));
  return {};
}

// Goes by the name alone, in whichever folder the file lies. It decides the order of the plan;
// whether the index is rewritten is decided in copy_one.
bool is_trace_index_file(const fs::path& path) { return path.filename() == kIndexName; }

// Moves each session path below `root_source` to `root_destination` and leaves the rest of the
// document as it is. With /d/traces and /i/traces, /d/traces/a.jsonl becomes /i/traces/a.jsonl,
// while /other/b.jsonl stays. An index without a sessions array is refused as damaged.
std::expected<std::string, std::string> rewrite_index_paths(std::string_view index, const fs::path& root_source,
                                                            const fs::path& root_destination) {
  auto parsed = core::parse_json(index);
  if (!parsed) return std::unexpected(parsed.error());
  json::value* sessions = parsed->is_object() ? parsed->get_object().if_contains("sessions") : nullptr;
  if (sessions == nullptr || !sessions->is_array()) return refuse<std::string>(msg::kMigrationIndexDamaged);
  for (json::value& session : sessions->get_array()) {
    if (!session.is_object()) continue;
    json::value* path_value = session.get_object().if_contains("jsonlPath");
    if (path_value == nullptr || !path_value->is_string()) continue;
    const fs::path path(std::string(path_value->get_string()));
    auto rest = remainder_below(root_source, path);
    if (!rest) {
      // The index may name the folder by another route, such as through a link, so the resolved
      // paths are compared next. A path that cannot be resolved, for instance of a deleted
      // session, keeps its text.
      auto real_path = platform::real_path(path);
      auto real_root = platform::real_path(root_source);
      if (!real_path || !real_root) continue;
      rest = remainder_below(*real_root, *real_path);
      if (!rest) continue;
    }
    // The path names the root folder itself, which cannot be a session file.
    if (rest->empty()) return refuse<std::string>(msg::kMigrationIndexPathInvalid);
    fs::path moved = root_destination;
    for (const auto& part : *rest) {
      // The components are compared as written, so /d/traces/../x passes as below the root with ..
      // and x remaining. Appending those would lead out of the new root, hence the refusal.
      if (part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
        return refuse<std::string>(msg::kMigrationIndexPathInvalid);
      }
      moved /= part;
    }
    *path_value = moved.string();
  }
  // The same index and roots give the same text, which copy_one needs when it compares an index
  // left by an earlier run byte for byte.
  return core::write_json(*parsed, core::JsonStyle::pretty);
}

// Puts the temporary in the destination's own folder, as a link cannot cross file systems. For
// session.jsonl and pid 42 the name is session.storage-42.tmp. A leading dot starts no extension,
// so .state becomes .state.storage-42.tmp. Names such as a.log and a.txt share a temporary, which
// works because files are copied one at a time.
fs::path migration_temp_path(const fs::path& destination, std::uint32_t pid) {
  const std::string extension = "storage-" + std::to_string(pid) + ".tmp";
  const std::string name = destination.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return destination.parent_path() / (stem + "." + extension);
}

// Removes `folder` and its subfolders where they are empty, deepest first, so a parent emptied by
// this can go as well. Errors are ignored: a folder left behind does no harm to the finished move.
void prune_empty_dirs(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return;
  // Subfolders are gathered before any is removed, so the listing is not changed while it is being
  // read.
  std::vector<fs::path> inner;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    auto info = platform::entry_info(entries->path());
    if (info && info->kind == platform::EntryKind::directory) inner.push_back(entries->path());
  }
  for (const auto& path : inner) prune_empty_dirs(path);
  // Only an empty folder goes; one that still holds a file stays.
  fs::remove(folder, error);
}

// The hook runs once in a migration, after the plan and its totals are fixed and before the first
// file is copied, so a test can change files at that point. It stays set until replaced; an empty
// function clears it.
void set_copy_pass_hook_for_test(std::function<void()> hook) { copy_pass_hook() = std::move(hook); }

}  // namespace qv::operations

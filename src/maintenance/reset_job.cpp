/*
 * Keeps the stored state of a data reset: a job file in the backup folder and a small recovery
 * record beside the root that points to it. Jobs are turned into JSON and back, and
 * validate_reset_job compares a job with the folders as they stand now. load_reset_recovery chains
 * the steps: record, job file, parsing, validation, then a cross-check that record and job name
 * each other. Stamps tie a path to its entry's identity and, for files, to the content. Creating,
 * moving and removing entries is followed by a sync of the parent folder, and failures come back
 * as message texts.
 */
#include "maintenance/reset_job.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/guarded_file.hpp"
#include "core/io_error.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "maintenance/messages.hpp"
#include "platform/file_times.hpp"
#include "platform/fs.hpp"
#include "platform/private_folders.hpp"

namespace qv::maintenance {
namespace json = boost::json;

namespace {

using Failure = std::unexpected<std::string>;

Failure fail(const char* text) { return Failure(std::string(text)); }
Failure os_failure(int code) { return Failure(core::io_error_text(code)); }

// 100-ns intervals between 1601-01-01 and 1970-01-01, the epoch of the stamp's count.
constexpr std::uint64_t kFileTimeEpochOffset = 116'444'736'000'000'000ULL;
// job.json of 10,000 moves is a few megabytes.
constexpr std::uint64_t kJobFileCap = core::kCap32MiB;
constexpr std::uint64_t kRecordCap = core::kMiB;

// Gives one of two forms. Without a birth time it is device and inode, such as "2049:131". With
// one it is a count of 100-ns ticks since 1601: a birth time of 1,000,000,000 ns is 10,000,000
// ticks, which plus the offset gives "116444736010000000".
std::string identity_text(const platform::EntryOrigin& origin) {
  if (!origin.birth_time) return std::to_string(origin.device) + ":" + std::to_string(origin.inode);
  const auto since_epoch = origin.birth_time->count();
  // A time before 1970 is negative, but the unsigned sum wraps back to the right value: -1 tick
  // gives the offset minus one.
  const std::uint64_t ticks = static_cast<std::uint64_t>(since_epoch / 100) + kFileTimeEpochOffset;
  return std::to_string(ticks);
}

// The last component must be the backup prefix and exactly 32 hexadecimal digits.
bool is_backup_folder_name(const std::string& name) {
  if (!name.starts_with(kResetBackupPrefix)) return false;
  const std::string_view digits = std::string_view(name).substr(kResetBackupPrefix.size());
  if (digits.size() != 32) return false;
  for (char c : digits) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The path text with any trailing separator removed, as the record names it.
std::string path_text(const fs::path& path) {
  // With a trailing separator, parent_path() of "/srv/data/" would be "/srv/data" and its filename
  // empty, which would upset the sibling and name checks. A lone "/" is kept, so the file system
  // root does not become an empty path.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

json::value stamp_value(const Stamp& stamp) {
  json::object object;
  object["identity"] = stamp.identity;
  object["directory"] = stamp.directory;
  // A folder has no digest and gets an explicit null here; read_stamp treats null and a missing
  // member alike.
  object["sha256"] = stamp.sha256 ? json::value(*stamp.sha256) : json::value(nullptr);
  return object;
}

// Reading job.json: every problem is the reader's own message naming the field.
class FieldReader {
 public:
  explicit FieldReader(const json::object& object) : object_(object) {}

  const json::value* find(std::string_view key) const { return object_.if_contains(key); }
  // Only absence is an error here. A member that is present but null is returned, and the typed
  // readers then refuse it.
  std::expected<const json::value*, std::string> required(std::string_view key) const {
    const json::value* value = find(key);
    if (value == nullptr) return Failure(std::string(msg::kResetJobMissingField) + std::string(key) + "`");
    return value;
  }

 private:
  // Borrowed, so the parsed document must outlive this reader and the pointers it hands out.
  const json::object& object_;
};

Failure invalid_field(std::string_view key) {
  return Failure(std::string(msg::kResetJobInvalidField) + std::string(key) + "`");
}

// An integer may be stored signed or unsigned, so both are accepted within the range: 4294967295
// passes, while 4294967296, -1 and floating-point numbers are invalid.
std::expected<std::uint32_t, std::string> read_u32(const json::value& value, std::string_view key) {
  if (value.is_uint64() && value.get_uint64() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get_uint64());
  }
  if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get_int64());
  }
  return invalid_field(key);
}

std::expected<std::string, std::string> read_text(const json::value& value, std::string_view key) {
  if (!value.is_string()) return invalid_field(key);
  return std::string(value.get_string());
}

std::expected<bool, std::string> read_bool(const json::value& value, std::string_view key) {
  if (!value.is_bool()) return invalid_field(key);
  return value.get_bool();
}

// The caller's key is named only when the value is not an object; a problem inside it is reported
// under the inner member's own name. The digest is taken as any text, without a check of its
// length or digits.
std::expected<Stamp, std::string> read_stamp(const json::value& value, std::string_view key) {
  if (!value.is_object()) return invalid_field(key);
  FieldReader fields(value.get_object());
  auto identity = fields.required("identity");
  if (!identity) return Failure(identity.error());
  auto directory = fields.required("directory");
  if (!directory) return Failure(directory.error());
  Stamp stamp;
  auto identity_text = read_text(**identity, "identity");
  if (!identity_text) return Failure(identity_text.error());
  stamp.identity = std::move(*identity_text);
  auto is_directory = read_bool(**directory, "directory");
  if (!is_directory) return Failure(is_directory.error());
  stamp.directory = *is_directory;
  if (const json::value* sha = fields.find("sha256"); sha != nullptr && !sha->is_null()) {
    auto digest = read_text(*sha, "sha256");
    if (!digest) return Failure(digest.error());
    stamp.sha256 = std::move(*digest);
  }
  return stamp;
}

std::expected<Move, std::string> read_move(const json::value& value) {
  if (!value.is_object()) return invalid_field("moves");
  FieldReader fields(value.get_object());
  Move move;
  // Each key is paired with the address of its path, so one loop fills both, and the source is
  // reported first when both are bad.
  for (auto [key, target] : {std::pair{"source", &move.source}, std::pair{"destination", &move.destination}}) {
    auto found = fields.required(key);
    if (!found) return Failure(found.error());
    auto text = read_text(**found, key);
    if (!text) return Failure(text.error());
    *target = fs::path(std::move(*text));
  }
  auto stamp_field = fields.required("stamp");
  if (!stamp_field) return Failure(stamp_field.error());
  auto stamp = read_stamp(**stamp_field, "stamp");
  if (!stamp) return Failure(stamp.error());
  move.stamp = std::move(*stamp);
  return move;
}

std::expected<ClientFile, std::string> read_client_file(const json::value& value) {
  // The stored form is a two-element array of path and stamp, just as serialize_reset_job writes
  // it.
  if (!value.is_array() || value.get_array().size() != 2) return invalid_field("client_files");
  const auto& pair = value.get_array();
  auto path = read_text(pair[0], "client_files");
  if (!path) return Failure(path.error());
  auto stamp = read_stamp(pair[1], "client_files");
  if (!stamp) return Failure(stamp.error());
  return ClientFile{fs::path(std::move(*path)), std::move(*stamp)};
}

// A folder's parent that must exist and be fit for a reset.
std::expected<void, std::string> check_parent(const fs::path& path, const char* missing) {
  const fs::path parent = path.parent_path();
  // A bare name has an empty parent, and the file system root is its own parent; neither gives a
  // folder to check. The path itself need not exist, only its parent.
  if (parent.empty() || parent == path) return fail(missing);
  auto exists = entry_exists_nofollow(parent);
  if (!exists) return Failure(exists.error());
  if (!*exists) return fail(missing);
  return check_reset_dir(parent);
}

}  // namespace

std::expected<Stamp, std::string> stamp_reset_path(const fs::path& path) {
  auto origin = platform::entry_origin_no_follow(path);
  if (!origin) return os_failure(origin.error());
  // The entry is examined without following links, so a link is refused rather than stamped as its
  // target. Only folders and regular files can be stamped.
  if (origin->is_link || (!origin->is_directory && !origin->is_regular)) return fail(msg::kResetPathType);
  Stamp stamp;
  stamp.identity = identity_text(*origin);
  stamp.directory = origin->is_directory;
  // A folder's stamp covers its identity alone; changes to its contents do not alter it.
  if (stamp.directory) return stamp;
  // The known size refuses a large file before any reading. The same limit is given to the read,
  // since the file can grow between the two steps.
  if (origin->size > kResetStampMaxBytes) return fail(msg::kResetFileTooLarge);
  auto content = platform::read_regular(path, kResetStampMaxBytes);
  if (!content) {
    switch (content.error().kind) {
      case platform::ReadError::Kind::link:
      case platform::ReadError::Kind::not_regular: return fail(msg::kResetPathType);
      case platform::ReadError::Kind::too_large: return fail(msg::kResetFileTooLarge);
      case platform::ReadError::Kind::os: return os_failure(content.error().code);
    }
  }
  // The read found no file although the entry was there a moment ago, so it is reported as a
  // missing file.
  if (!*content) return os_failure(ENOENT);
  stamp.sha256 = core::sha256_hex(**content);
  return stamp;
}

// The checks on the path's text come before those that ask the file system. A link on the way and
// an entry that is not a folder share one message.
std::expected<void, std::string> check_reset_dir(const fs::path& folder) {
  if (!folder.is_absolute()) return fail(msg::kResetDirNotAbsolute);
  for (const auto& part : folder) {
    // A ".." component is refused even where the path would resolve to a proper folder.
    if (part == "..") return fail(msg::kResetDirNotAbsolute);
  }
  auto canonical = core::is_canonical_path(folder);
  if (!canonical) return Failure(canonical.error());
  if (!*canonical) return fail(msg::kResetDirLinked);
  auto info = platform::entry_info(folder);
  if (!info) return os_failure(info.error());
  if (info->kind != platform::EntryKind::directory) return fail(msg::kResetDirLinked);
  return {};
}

std::expected<void, std::string> create_reset_dir(const fs::path& folder) {
  // Owner-only from the start: the backup holds the data folder's keys.
  if (auto made = platform::make_private_dir(folder); !made) return os_failure(made.error());
  // The new folder's name is an entry in its parent, so the parent is synced to let the folder
  // survive a crash.
  if (auto synced = platform::sync_folder(folder.parent_path()); !synced) return os_failure(synced.error());
  return {};
}

fs::path job_file_path(const fs::path& backup) { return backup / kResetJobName; }

// Members are written in the order they are added here, so moving these lines changes the file's
// text. The names and shapes must stay in step with deserialize_reset_job.
std::string serialize_reset_job(const Job& job) {
  json::object object;
  object["version"] = job.version;
  object["root"] = job.root.native();
  object["backup"] = job.backup.native();
  object["manager_pid"] = job.manager_pid;
  object["isolated"] = job.isolated;
  object["root_identity"] = stamp_value(job.root_identity);
  json::array moves;
  moves.reserve(job.moves.size());
  for (const Move& move : job.moves) {
    json::object entry;
    entry["source"] = move.source.native();
    entry["destination"] = move.destination.native();
    entry["stamp"] = stamp_value(move.stamp);
    moves.emplace_back(std::move(entry));
  }
  object["moves"] = std::move(moves);
  json::array client_files;
  for (const ClientFile& file : job.client_files) {
    client_files.emplace_back(json::array{json::value(file.path.native()), stamp_value(file.stamp)});
  }
  object["client_files"] = std::move(client_files);
  object["executable"] = job.executable.native();
  json::array relaunch_args;
  for (const auto& argument : job.relaunch_args) relaunch_args.emplace_back(argument);
  object["relaunch_args"] = std::move(relaunch_args);
  object["relaunch"] = job.relaunch;
  object["stage"] = job.stage;
  object["worker_pid"] = job.worker_pid;
  object["test_pause"] = job.test_pause;
  // The result is a record built key by key: its members go in name order.
  json::value result = job.result;
  if (!result.is_null()) {
    auto sorted = core::parse_json(core::write_json(result));
    // If the round trip fails, the result is stored in the order it already has.
    if (sorted) result = std::move(*sorted);
  }
  object["result"] = std::move(result);
  object["clear_browser_stores"] = job.clear_browser_stores;
  return core::write_json_in_built_order(object, core::JsonStyle::pretty);
}

std::expected<void, std::string> write_reset_job(const Job& job) {
  // The target follows from job.backup, so a job is stored inside the backup folder it names.
  return core::write_file_guarded(job_file_path(job.backup), serialize_reset_job(job));
}

// Only shape and types are judged here; the version's value, the paths and the count limits are
// left to validate_reset_job. The first problem ends the reading, and no partly filled job is
// returned.
std::expected<Job, std::string> deserialize_reset_job(std::string_view text) {
  // A repeated key is refused, since two "root" members, for example, would leave it unclear which
  // folder is meant.
  auto parsed = core::parse_json(text, core::JsonLimits{.reject_duplicate_keys = true});
  if (!parsed) return Failure(parsed.error());
  if (!parsed->is_object()) return Failure(std::string(msg::kResetJobInvalidField) + "job`");
  FieldReader fields(parsed->get_object());
  Job job;
  const char* required[] = {"version",       "root",     "backup",       "manager_pid", "isolated",
                            "root_identity", "moves",    "client_files", "executable",  "relaunch_args",
                            "relaunch",      "stage"};
  // All required members are looked up first, which is what lets the code below dereference find()
  // without a null check. A key dropped from this list needs its own check there.
  for (const char* key : required) {
    if (auto found = fields.required(key); !found) return Failure(found.error());
  }
  auto version = read_u32(*fields.find("version"), "version");
  if (!version) return Failure(version.error());
  job.version = *version;
  for (auto [key, target] : {std::pair{"root", &job.root}, std::pair{"backup", &job.backup},
                             std::pair{"executable", &job.executable}}) {
    auto text_value = read_text(*fields.find(key), key);
    if (!text_value) return Failure(text_value.error());
    *target = fs::path(std::move(*text_value));
  }
  auto manager = read_u32(*fields.find("manager_pid"), "manager_pid");
  if (!manager) return Failure(manager.error());
  job.manager_pid = *manager;
  auto isolated = read_bool(*fields.find("isolated"), "isolated");
  if (!isolated) return Failure(isolated.error());
  job.isolated = *isolated;
  auto root_identity = read_stamp(*fields.find("root_identity"), "root_identity");
  if (!root_identity) return Failure(root_identity.error());
  job.root_identity = std::move(*root_identity);

  const json::value& moves = *fields.find("moves");
  if (!moves.is_array()) return invalid_field("moves");
  job.moves.reserve(moves.get_array().size());
  for (const auto& entry : moves.get_array()) {
    auto move = read_move(entry);
    if (!move) return Failure(move.error());
    job.moves.push_back(std::move(*move));
  }
  const json::value& client_files = *fields.find("client_files");
  if (!client_files.is_array()) return invalid_field("client_files");
  for (const auto& entry : client_files.get_array()) {
    auto file = read_client_file(entry);
    if (!file) return Failure(file.error());
    job.client_files.push_back(std::move(*file));
  }
  const json::value& relaunch_args = *fields.find("relaunch_args");
  if (!relaunch_args.is_array()) return invalid_field("relaunch_args");
  for (const auto& argument : relaunch_args.get_array()) {
    auto text_value = read_text(argument, "relaunch_args");
    if (!text_value) return Failure(text_value.error());
    job.relaunch_args.push_back(std::move(*text_value));
  }
  auto relaunch = read_bool(*fields.find("relaunch"), "relaunch");
  if (!relaunch) return Failure(relaunch.error());
  job.relaunch = *relaunch;
  auto stage = read_text(*fields.find("stage"), "stage");
  if (!stage) return Failure(stage.error());
  job.stage = std::move(*stage);

  // From here on members are optional, and an absent one leaves the default of Job. One that is
  // present must still have the right type, so a null worker_pid is an error.
  if (const json::value* worker = fields.find("worker_pid")) {
    auto pid = read_u32(*worker, "worker_pid");
    if (!pid) return Failure(pid.error());
    job.worker_pid = *pid;
  }
  if (const json::value* pause = fields.find("test_pause")) {
    auto flag = read_bool(*pause, "test_pause");
    if (!flag) return Failure(flag.error());
    job.test_pause = *flag;
  }
  // The result is taken as it is, with any JSON type allowed.
  if (const json::value* result = fields.find("result")) job.result = *result;
  if (const json::value* clear = fields.find("clear_browser_stores")) {
    auto flag = read_bool(*clear, "clear_browser_stores");
    if (!flag) return Failure(flag.error());
    job.clear_browser_stores = *flag;
  }
  return job;
}

// Compares the job with the disk at the time of the call and changes nothing. The cheap field
// tests come first, then the folders, then the marker and root stamp, and the moves last.
std::expected<void, std::string> validate_reset_job(const Job& job) {
  if (job.version != 1 || job.manager_pid == 0 || !job.executable.is_absolute() ||
      job.relaunch_args.size() > kResetMaxRelaunchArgs) {
    return fail(msg::kResetJobInvalid);
  }
  if (auto root = check_reset_dir(job.root); !root) return root;
  if (auto backup = check_reset_dir(job.backup); !backup) return backup;
  const fs::path root_text(path_text(job.root));
  const fs::path backup_text(path_text(job.backup));
  // Root and backup must be siblings: with the root "/srv/data", the backup has to be directly in
  // "/srv" and carry the prefix and 32 digits. The trimmed texts are used so that a trailing
  // separator does not change the parent.
  if (backup_text.parent_path() != root_text.parent_path() ||
      !is_backup_folder_name(backup_text.filename().native())) {
    return fail(msg::kResetBackupMismatch);
  }
  auto marker = core::read_regular_file(job.root / kDataMarkerName, core::kMiB);
  if (!marker) return Failure(marker.error());
  // A missing marker and one with other content are treated alike: the folder is not accepted as
  // the data root.
  if (!*marker || **marker != kDataMarkerContent) return fail(msg::kResetRootIdentity);
  auto root_stamp = stamp_reset_path(job.root);
  if (!root_stamp) return Failure(root_stamp.error());
  // The path alone does not show that this is the same folder, so its fresh stamp must equal the
  // one recorded in the job.
  if (*root_stamp != job.root_identity) return fail(msg::kResetRootIdentity);
  // The limits are applied before the loop, because each move costs several file system lookups.
  if (job.moves.size() > kResetMaxMoves || job.client_files.size() > kResetMaxClientFiles) {
    return fail(msg::kResetJobLimits);
  }
  // Only the parents of both ends are looked up, so this loop does not demand that a source still
  // exists or that a destination is still free.
  for (const Move& move : job.moves) {
    if (auto source = check_parent(move.source, msg::kResetInvalidSource); !source) return source;
    if (auto destination = check_parent(move.destination, msg::kResetInvalidDestination); !destination) {
      return destination;
    }
    // A destination must be inside the backup, or directly in a folder whose name starts with the
    // extra backup prefix.
    if (!core::path_is_within(job.backup, move.destination) &&
        !move.destination.parent_path().filename().native().starts_with(kResetExtraBackupPrefix)) {
      return fail(msg::kResetForeignDestination);
    }
    // A source may not contain the root or the backup, since moving it would carry off the folders
    // the recovery depends on. With the root "/srv/data", the source "/srv" is refused, while
    // "/srv/data/keys" passes this test.
    if (core::path_is_within(move.source, job.root) || core::path_is_within(move.source, job.backup)) {
      return fail(msg::kResetSourceCoversRecovery);
    }
  }
  return {};
}

std::expected<fs::path, std::string> reset_recovery_path(const fs::path& root) {
  const fs::path root_text(path_text(root));
  // The record lies beside the root, not in it, so a root without a parent of its own cannot have
  // one.
  const fs::path parent = root_text.parent_path();
  if (parent.empty() || parent == root_text) return fail(msg::kResetFilesystemRoot);
  // The digest is taken over the path as given, not the trimmed text: "/srv/data" and "/srv/data/"
  // share a parent but get different record names. Use the same spelling of the root throughout.
  // The name keeps the first 24 of the 64 hexadecimal digits.
  const std::string digest = core::sha256_hex(root.native());
  return parent / (std::string(kResetRecoveryPrefix) + digest.substr(0, 24) + ".json");
}

// This text is also a comparison value: loading and removing both rebuild it and compare it with
// the stored record byte for byte. Any change to its members or layout makes records already on
// disk fail those checks.
std::string recovery_record_json(const Job& job) {
  json::object record;
  record["job"] = job_file_path(job.backup).native();
  record["root"] = job.root.native();
  record["version"] = 1;
  return core::write_json(record);
}

std::expected<std::optional<fs::path>, std::string> load_reset_recovery(const fs::path& root) {
  auto record_path = reset_recovery_path(root);
  if (!record_path) return Failure(record_path.error());
  auto record = core::read_regular_file(*record_path, kRecordCap);
  if (!record) return Failure(record.error());
  // An empty optional means that no reset is recorded, which is a normal outcome. Once a record
  // exists, anything wrong with it or its job is an error instead.
  if (!*record) return std::optional<fs::path>();
  auto parsed = core::parse_json(**record);
  if (!parsed || !parsed->is_object()) return fail(msg::kResetRecoveryDamaged);
  const json::object& fields = parsed->get_object();
  const json::value* version = fields.if_contains("version");
  const json::value* recorded_root = fields.if_contains("root");
  const bool version_one = version != nullptr && ((version->is_int64() && version->get_int64() == 1) ||
                                                  (version->is_uint64() && version->get_uint64() == 1));
  // The record must name this root in exactly the same spelling, since its file name holds only
  // part of a digest.
  if (!version_one || recorded_root == nullptr || !recorded_root->is_string() ||
      std::string_view(recorded_root->get_string()) != root.native()) {
    return fail(msg::kResetRecoveryRootMismatch);
  }
  const json::value* job_value = fields.if_contains("job");
  if (job_value == nullptr || !job_value->is_string()) return fail(msg::kResetRecoveryNoJobPath);
  const fs::path job_path(std::string(job_value->get_string()));
  auto job_text = core::read_regular_file(job_path, kJobFileCap);
  if (!job_text) return Failure(job_text.error());
  // A record whose job file is gone is an error, not the same as having no record.
  if (!*job_text) return fail(msg::kResetRecoveryJobMissing);
  auto job = deserialize_reset_job(**job_text);
  if (!job) return Failure(job.error());
  if (auto valid = validate_reset_job(*job); !valid) return Failure(valid.error());
  // Record and job must point at each other: the job's backup has to lead back to the file just
  // read, its root has to be the one asked for, and the record rebuilt from the job has to equal
  // the stored bytes.
  if (job_file_path(job->backup) != job_path || job->root.native() != root.native() ||
      recovery_record_json(*job) != **record) {
    return fail(msg::kResetJobIdentity);
  }
  // This stage is returned as an error although the job passed the checks, so the caller gets a
  // message with both folders instead of a job path. It comes after the cross-check, so those
  // paths are the ones the record agrees with.
  if (job->stage == "recovery-required") {
    return Failure(std::string(msg::kResetRecoveryRequiredPrefix) + job->root.native() +
                   msg::kResetRecoveryRequiredBackup + job->backup.native());
  }
  return std::optional<fs::path>(job_path);
}

std::expected<void, std::string> remove_reset_recovery(const Job& job) {
  auto record_path = reset_recovery_path(job.root);
  if (!record_path) return Failure(record_path.error());
  auto record = core::read_regular_file(*record_path, kRecordCap);
  if (!record) return Failure(record.error());
  // The record is removed only while it still belongs to this job. An absent record is an error as
  // well, so a second call after a successful removal fails.
  if (!*record || **record != recovery_record_json(job)) return fail(msg::kResetRecoveryChanged);
  std::error_code ec;
  // fs::remove returns false without an error code when the file is already gone; that counts as
  // removed, and only a real error stops here.
  if (!fs::remove(*record_path, ec) && ec) return os_failure(ec.value());
  // The removal is a change to the parent folder, so without this sync the record could reappear
  // after a crash.
  if (auto synced = platform::sync_folder(record_path->parent_path()); !synced) return os_failure(synced.error());
  return {};
}

std::expected<void, std::string> move_reset_path(const fs::path& source, const fs::path& destination) {
  // A plain rename would silently replace an entry that appeared at the destination.
  if (auto moved = platform::rename_no_replace(source, destination); !moved) return os_failure(moved.error());
  // A rename changes both parent folders, so each is synced, but a shared one only once. A sync
  // failure is returned after the entry has already moved, so an error does not prove that the
  // source is still in place.
  if (auto synced = platform::sync_folder(source.parent_path()); !synced) return os_failure(synced.error());
  if (destination.parent_path() != source.parent_path()) {
    if (auto synced = platform::sync_folder(destination.parent_path()); !synced) return os_failure(synced.error());
  }
  return {};
}

std::expected<bool, std::string> entry_exists_nofollow(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) return os_failure(info.error());
  // Absence is an ordinary false; the error side is kept for a lookup that itself failed.
  return info->kind != platform::EntryKind::absent;
}

bool reset_path_within(const fs::path& outer, const fs::path& inner) { return core::path_is_within(outer, inner); }

}  // namespace qv::maintenance

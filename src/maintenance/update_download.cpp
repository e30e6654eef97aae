/*
 * Downloads an offered update in the background, verifies it and gives it its final name.
 * start_update_download copies the offer under the update lock, raises the generation and spawns
 * run_update_download, which fetches the manifest again, streams into a part file of its own, then
 * seals and publishes it. The generation ties this together: a run changes the state only while
 * the number is still its own, so a decline or a newer start cuts it off. A decline is also kept
 * on disk, where automatic_update_allowed looks for it.
 */
#include "maintenance/update_download.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/release_identity.hpp"
#include "maintenance/release_manifest.hpp"
#include "maintenance/update_check.hpp"
#include "maintenance/update_transfer.hpp"
#include "net/blocking_pool.hpp"
#include "platform/fs.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Failure = std::unexpected<std::string>;

constexpr std::chrono::seconds kConnectTimeout{8};
constexpr std::chrono::seconds kReadTimeout{30};

std::string_view text_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

std::string os_text(int code) { return platform::os_error_message(code); }

// 9 and 5 are the lengths of "download-" and ".part", so "download-12.part" leaves "12" and
// "download-.part" leaves nothing and is refused. The two ends cannot overlap, so the subtraction
// never wraps.
bool is_part_file_name(std::string_view name) {
  if (!name.starts_with("download-") || !name.ends_with(".part")) return false;
  const std::string_view digits = name.substr(9, name.size() - 9 - 5);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// The part file this task created, so that its failure removes that file and no other.
struct PartFile {
  fs::path path;
  platform::UniqueFd fd;
  // Taken from the open descriptor, so clean-up can tell whether the path still names this file.
  platform::FileIdentity identity;
};

std::expected<PartFile, std::string> create_part_file(const fs::path& folder, std::uint64_t generation) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failure(ec.message());
  PartFile part;
  part.path = folder / ("download-" + std::to_string(generation) + ".part");
  // Exclusive creation fails if the name is taken, rather than writing into a file that another
  // run made.
  auto fd = platform::create_exclusive(part.path, 0600);
  if (!fd) return Failure(os_text(fd.error()));
  auto identity = platform::identity_of(fd->get());
  if (!identity) {
    // The caller gets no PartFile on this path and could not clean up, so the new file is removed
    // here.
    std::error_code ignored;
    fs::remove(part.path, ignored);
    return Failure(os_text(identity.error()));
  }
  part.fd = std::move(*fd);
  part.identity = *identity;
  return part;
}

// Holds the generation test and the state updates of one download.
class DownloadRun {
 public:
  DownloadRun(core::UpdateHandle handle, std::uint64_t generation)
      : handle_(std::move(handle)), generation_(generation) {}

  // The answer may be outdated as soon as the lock is released; progress, publish and fail
  // therefore test the generation again under their own lock.
  bool current() const {
    std::lock_guard lock(*handle_.mutex);
    return handle_.state->generation == generation_;
  }

  void progress(std::uint64_t transferred, std::uint64_t total, std::uint64_t started_ms) {
    const std::uint64_t now = core::now_unix_ms();
    // A wall clock that was set back would make the unsigned difference wrap, so it counts as 0,
    // and the minimum of 1 ms keeps the rate below from dividing by zero.
    const std::uint64_t elapsed = std::max<std::uint64_t>(now > started_ms ? now - started_ms : 0, 1);
    std::lock_guard lock(*handle_.mutex);
    if (handle_.state->generation != generation_) return;
    json::object& state = handle_.state->state;
    state["transferred"] = transferred;
    state["total"] = total;
    // 262,144 of 1,048,576 bytes gives 25.0, and after 500 ms a rate of 524,288 bytes per second.
    // The total is at least 1, since this follows a non-empty chunk that did not exceed it.
    state["percent"] = static_cast<double>(transferred) * 100.0 / static_cast<double>(total);
    state["bytesPerSecond"] = static_cast<double>(transferred) / (static_cast<double>(elapsed) / 1000.0);
  }

  // Gives the verified file its final name and the state "ready", both under the
  // update lock, so that a decline never sees a verified file of its own generation.
  std::expected<void, std::string> publish(const fs::path& part, const fs::path& final_path) {
    std::lock_guard lock(*handle_.mutex);
    if (handle_.state->generation != generation_) return Failure(msg::kDownloadCancelled);
    // A failed rename leaves the state untouched for fail() to record. The result of the folder
    // sync is ignored, as the file already has its final name by then.
    if (auto moved = platform::rename_replace(part, final_path); !moved) return Failure(os_text(moved.error()));
    (void)platform::sync_folder(final_path.parent_path());
    handle_.state->state["status"] = "ready";
    handle_.state->state["downloadPath"] = final_path.string();
    return {};
  }

  void fail(const std::string& message) {
    std::lock_guard lock(*handle_.mutex);
    // A run that was overtaken stays silent, so that it does not put "error" over the state of the
    // decline, check or newer download that replaced it.
    if (handle_.state->generation != generation_) return;
    handle_.state->state["status"] = "error";
    handle_.state->state["error"] = message;
  }

 private:
  core::UpdateHandle handle_;
  std::uint64_t generation_;
};

using Step = std::expected<void, std::string>;

// The chunk is taken by value and moved into the blocking task, which keeps the bytes alive there.
// The descriptor is only borrowed and must stay open until this completes.
net::Awaitable<Step> write_chunk(int fd, std::string chunk) {
  auto writing = net::await_blocking<std::expected<void, int>>(
      [fd, bytes = std::move(chunk)] { return platform::write_all(fd, bytes); });
  auto written = co_await std::move(writing);
  if (!written) co_return Failure(os_text(written.error()));
  co_return Step{};
}

// Streams the file into a part file of this task's own (left in `created` for the
// caller to publish or remove) and checks its size and digest.
net::Awaitable<Step> download_into(DownloadRun& run, const UpdateSource& source, const json::value& file,
                                   std::optional<PartFile>& created, const fs::path& folder,
                                   std::uint64_t generation) {
  auto url = validate_update_url(text_or_empty(core::member(file, "url")), source);
  if (!url) co_return Failure(url.error());
  net::HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.read_timeout = kReadTimeout;
  options.bypass_proxies = source.loopback_http;
  auto getting = get_update_resource(std::string(url->buffer()), options, source, std::nullopt);
  auto answer = co_await std::move(getting);
  if (!answer) {
    // Only a refused address keeps its own message; other connection failures share a general one.
    co_return Failure(answer.error().refused_address ? answer.error().message : std::string(msg::kDownloadFailed));
  }
  if (answer->response.status() >= 400) co_return Failure(msg::kDownloadHttp);

  auto creating = net::await_blocking<std::expected<PartFile, std::string>>(
      [&folder, generation] { return create_part_file(folder, generation); });
  auto made = co_await std::move(creating);
  if (!made) co_return Failure(made.error());
  // Handed to the caller before anything else can fail, so that each later error leaves it a file
  // to remove.
  created = std::move(*made);
  PartFile& into = *created;

  const auto total = core::as_unsigned(core::member(file, "size"));
  if (!total) co_return Failure(msg::kInvalidUpdateSize);
  std::uint64_t transferred = 0;
  const std::uint64_t started_ms = core::now_unix_ms();
  core::Sha256 digest;
  for (;;) {
    auto reading = answer->response.read_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return Failure(msg::kDownloadInterrupted);
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    if (!run.current()) co_return Failure(msg::kDownloadCancelled);
    transferred += chunk->size();
    // Tested before writing, so the part file never exceeds the declared size: with 990 of 1,000
    // bytes received, a chunk of 20 makes 1,010 and is refused unwritten.
    if (transferred > *total) co_return Failure(msg::kDownloadSizeMismatch);
    // Has to precede the write, which moves the chunk away.
    digest.update(*chunk);
    auto writing = write_chunk(into.fd.get(), std::move(*chunk));
    if (auto written = co_await std::move(writing); !written) co_return written;
    run.progress(transferred, *total, started_ms);
  }
  // The update check accepts the manifest's digest in either case, so A to F are lowered before
  // the comparison with the computed one; 'A' is 65, and 32 more gives 'a'.
  std::string expected_sha = std::string(text_or_empty(core::member(file, "sha256")));
  std::ranges::transform(expected_sha, expected_sha.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c); });
  // The loop stops only a body that is too long; one that ended early is caught here.
  if (transferred != *total || digest.hex() != expected_sha) co_return Failure(msg::kDownloadVerifyFailed);
  co_return Step{};
}

// Flushes and closes the verified part file and makes it executable for its owner
// before it gets its final name: a file under that name is always complete.
std::expected<void, std::string> seal_part_file(PartFile& part) {
  // The contents are flushed before publish renames the file, so the final name does not reach the
  // disk ahead of the data. An error at any step keeps the file from being published.
  if (auto synced = platform::sync_fd(part.fd.get()); !synced) return Failure(os_text(synced.error()));
  if (int closed = part.fd.close(); closed != 0) return Failure(os_text(closed));
  if (auto mode = platform::set_mode_no_follow(part.path, false, 0700); !mode) return Failure(os_text(mode.error()));
  return {};
}

}  // namespace

std::expected<json::object, std::string> decline_update(const core::UpdateHandle& handle) {
  std::lock_guard lock(*handle.mutex);
  core::UpdateState& record = *handle.state;
  if (record.installing) return Failure(msg::kUpdateInstalling);
  const json::value* target = record.state.if_contains("targetVersion");
  // A missing target version is stored as null, the same form automatic_update_allowed uses for
  // its comparison.
  const json::object declined{{"version", target != nullptr ? *target : json::value(nullptr)}};
  // Written before the generation moves: a decline that could not be kept must
  // not abandon a running download, which would then never leave "downloading".
  if (auto written = core::write_file_guarded(handle.data_root / kDeclinedUpdateFile, core::write_json(declined));
      !written) {
    return Failure(written.error());
  }
  // A running download notices this at its next chunk, or at the latest in publish, and then
  // removes its part file.
  ++record.generation;
  // The declined offer returns to "available", so it can still be downloaded on request.
  record.state["status"] = core::is_true(record.state.if_contains("updateAvailable")) ? "available" : "idle";
  record.state.erase("percent");
  return record.state;
}

net::Awaitable<std::expected<json::object, std::string>> start_update_download(core::UpdateHandle handle,
                                                                               UpdateSource source) {
  std::uint64_t generation = 0;
  json::value file;
  json::value release;
  std::string version;
  {
    std::lock_guard lock(*handle.mutex);
    core::UpdateState& record = *handle.state;
    const std::string_view status = text_or_empty(record.state.if_contains("status"));
    // A second request during a download succeeds with the current state and starts nothing.
    if (status == "downloading") co_return record.state;
    if (record.installing) co_return Failure(msg::kUpdateInstalling);
    // "ready" is accepted too, so a finished download can be fetched again under a new generation.
    if ((status != "available" && status != "ready") || !core::is_true(record.state.if_contains("updateAvailable")) ||
        record.file.is_null()) {
      co_return Failure(msg::kChooseValidUpdate);
    }
    generation = ++record.generation;
    record.state["status"] = "downloading";
    record.state["percent"] = 0;
    // Copies, because a later check may replace both in the record while the download runs.
    file = record.file;
    release = record.release;
    version = std::string(text_or_empty(record.state.if_contains("targetVersion")));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // Nobody awaits the spawned task, so its result shows only in the update state. The handle is
  // copied, not moved, as the snapshot below still needs it.
  boost::asio::co_spawn(executor,
                        run_update_download(handle, std::move(source), generation, std::move(file),
                                            std::move(version), std::move(release)),
                        boost::asio::detached);
  co_return update_state_snapshot(handle);
}

// The parameters are taken by value because this coroutine runs detached and outlives the caller
// that spawned it.
net::Awaitable<void> run_update_download(core::UpdateHandle handle, UpdateSource source, std::uint64_t generation,
                                         json::value file, std::string version, json::value release) {
  DownloadRun run(handle, generation);
  const fs::path folder = handle.data_root / kDownloadFolder;
  std::optional<PartFile> created;
  std::string failure;
  {
    auto fetching = fetch_release_manifest(source);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      failure = fetched.error();
    } else if (json::value(std::move(*fetched)) != release) {
      failure = msg::kManifestChanged;
    } else if (!run.current()) {
      failure = msg::kDownloadCancelled;
    }
  }
  // An empty failure text means that every stage so far succeeded, and each later stage depends on
  // it.
  if (failure.empty()) {
    auto downloading = download_into(run, source, file, created, folder, generation);
    if (auto done = co_await std::move(downloading); !done) failure = done.error();
  }
  if (failure.empty()) {
    const std::string_view name = text_or_empty(core::member(file, "name"));
    // For version 1.10.0 the prefix is followed by "1.10.0-setup.exe" for a setup file and by
    // plain "1.10.0" otherwise.
    const fs::path final_path =
        folder / (std::string(kDownloadNamePrefix) + version + (is_setup_artifact_name(name) ? "-setup.exe" : ""));
    // Flushing and renaming block, so they run on the blocking pool. Capturing by reference works
    // because this coroutine is suspended until the task is done.
    auto finishing = net::await_blocking<std::expected<void, std::string>>([&]() -> std::expected<void, std::string> {
      if (auto sealed = seal_part_file(*created); !sealed) return sealed;
      return run.publish(created->path, final_path);
    });
    // Success has to leave here: the part file now carries its final name, and the code below is
    // for failed runs.
    if (auto finished = co_await std::move(finishing); finished) co_return;
    else failure = finished.error();
  }
  if (created) {
    const PartFile& part = *created;
    auto removing = net::await_blocking<bool>([&part] {
      platform::remove_if_same_file(part.path, part.identity);
      return true;
    });
    co_await std::move(removing);
  }
  // Comes after the removal, so "error" is not shown before the clean-up has been attempted.
  run.fail(failure);
}

bool automatic_update_allowed(const core::Vorna& core) {
  if (!core.settings.automatic_updates) return false;
  auto read = core::read_regular_file(core.data_root / kDeclinedUpdateFile, core::kMiB);
  // A missing, unreadable or unparsable record counts as no decline and leaves automatic updates
  // allowed.
  if (!read || !*read) return true;
  auto declined = core::parse_json(**read);
  if (!declined) return true;
  // Taken only now, so that the lock is not held while the file is read and parsed.
  std::lock_guard lock(*core.updates.mutex);
  const json::value* target = core.updates.state->state.if_contains("targetVersion");
  // A decline applies to exactly one version: with 1.10.0 declined, a target of 1.10.1 is allowed
  // again.
  return core::member_or_null(*declined, "version") != (target != nullptr ? *target : json::value(nullptr));
}

// The part file of a running download matches as well, so this must run before any download
// starts.
void sweep_stale_download_parts(const fs::path& data_root) {
  std::error_code ec;
  // A missing download folder sets ec, and the loop then ends without doing anything.
  for (fs::directory_iterator entries(data_root / kDownloadFolder, ec), end; !ec && entries != end;
       entries.increment(ec)) {
    if (!is_part_file_name(entries->path().filename().string())) continue;
    auto info = platform::entry_info(entries->path());
    if (!info || info->kind != platform::EntryKind::regular) continue;
    std::error_code removed;
    // A file that cannot be removed is skipped; its separate error code keeps the loop going.
    fs::remove(entries->path(), removed);
  }
}

}  // namespace qv::maintenance

/*
 * Fetches the release manifest and turns it into the shared update state. check_release_update
 * locks that state twice, with the fetch in between: first to raise the generation and mark the
 * check, then to write the outcome if the generation is still its own. The outcome depends on
 * whether the release is newer and whether its file for this build passes the checks. The chosen
 * file and the whole manifest stay in the record, from which a download start copies them.
 */
#include "maintenance/update_check.hpp"

#include <mutex>

#include "core/json_access.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/release_identity.hpp"
#include "maintenance/release_manifest.hpp"

namespace qv::maintenance {
namespace {

namespace json = boost::json;

std::string_view text_or_empty(const json::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

std::string_view status_of(const core::UpdateState& record) { return text_or_empty(record.state.if_contains("status")); }

// Numbers, not texts, are compared: 1.10.0 is newer than 1.9.9.
bool is_newer(const json::object& payload, const json::object& state) {
  // A release of another series is never newer, whatever its version, so the check ends as
  // "up-to-date".
  if (text_or_empty(payload.if_contains("releaseSeries")) != "native-v1") return false;
  const auto offered = parse_version_triple(text_or_empty(payload.if_contains("version")));
  if (!offered) return false;
  const auto current = parse_version_triple(text_or_empty(state.if_contains("currentVersion")));
  // An unreadable current version counts as older than any readable offer, whereas an unreadable
  // offer was already refused above.
  return !current || *offered > *current;
}

// The first matching entry wins. The result points into the payload and is valid only as long as
// that is neither moved nor changed.
const json::value* chosen_file(const json::object& payload, bool portable) {
  const json::array* files = core::as_array(payload.if_contains("files"));
  if (files == nullptr) return nullptr;
  for (const json::value& entry : *files) {
    if (text_or_empty(core::member(entry, "platform")) == kBuildIdentity.platform &&
        text_or_empty(core::member(entry, "arch")) == kBuildIdentity.arch &&
        matches_build_artifact(text_or_empty(core::member(entry, "name")), portable)) {
      return &entry;
    }
  }
  return nullptr;
}

bool is_hex_of_64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A size from 1 byte up to and including 1,073,741,824 passes. The name may hold no slash or
// backslash, so it cannot carry a folder.
bool file_is_verifiable(const json::value& file, bool portable, const UpdateSource& source) {
  const auto size = core::as_unsigned(core::member(file, "size"));
  const json::value* sha256 = core::member(file, "sha256");
  const json::value* url = core::member(file, "url");
  const std::string_view name = text_or_empty(core::member(file, "name"));
  return size && *size >= 1 && *size <= kMaxUpdateSize && sha256 != nullptr && sha256->is_string() &&
         is_hex_of_64(sha256->get_string()) && url != nullptr && url->is_string() &&
         validate_update_url(url->get_string(), source).has_value() && matches_build_artifact(name, portable) &&
         name.find_first_of("/\\") == std::string_view::npos;
}

json::value member_value(const json::value* value) { return value != nullptr ? *value : json::value(nullptr); }

// The caller must hold the update lock.
void write_outcome(core::UpdateState& record, std::expected<json::object, std::string> fetched,
                   const UpdateSource& source) {
  json::object& state = record.state;
  if (!fetched) {
    state["status"] = "error";
    state["error"] = fetched.error();
    state["updateAvailable"] = false;
    // With no file in the record, start_update_download refuses to begin.
    record.file = nullptr;
    return;
  }
  const json::object& payload = *fetched;
  const bool portable = core::is_true(state.if_contains("portable"));
  const bool newer = is_newer(payload, state);
  const json::value* file = chosen_file(payload, portable);
  // A missing or unsuitable file matters only for a newer release; without one, an older or equal
  // release is still reported as "up-to-date".
  if (newer && (file == nullptr || !file_is_verifiable(*file, portable, source))) {
    state["status"] = "error";
    state["error"] = msg::kNoVerifiableArtifact;
    return;
  }
  state["status"] = newer ? "available" : "up-to-date";
  state["updateAvailable"] = newer;
  state["targetVersion"] = member_value(payload.if_contains("version"));
  state["releaseNotes"] = member_value(payload.if_contains("changelog"));
  state["releaseDate"] = member_value(payload.if_contains("publishedAt"));
  state["size"] = file != nullptr ? member_value(core::member(*file, "size")) : json::value(nullptr);
  state["sha256"] = file != nullptr ? member_value(core::member(*file, "sha256")) : json::value(nullptr);
  state.erase("error");
  record.file = file != nullptr ? *file : json::value(nullptr);
  // Has to come last: payload and file both refer into the object that is moved away here.
  record.release = std::move(*fetched);
}

}  // namespace

json::object update_state_snapshot(const core::UpdateHandle& handle) {
  std::lock_guard lock(*handle.mutex);
  return handle.state->state;
}

net::Awaitable<json::object> check_release_update(core::UpdateHandle handle, UpdateSource source, bool automatic) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(*handle.mutex);
    core::UpdateState& record = *handle.state;
    const std::string_view status = status_of(record);
    if (status == "downloading" || record.installing) co_return record.state;
    if (automatic && (status == "ready" || status == "checking")) co_return record.state;
    // Makes the outcome of any earlier check stale. If one check holds 5 and a second raises it to
    // 6, the first finds 6 on its return, writes nothing and answers with the state as it is.
    generation = ++record.generation;
    // status is a view of the very string replaced here, so it must not be read after this line.
    if (!automatic || status != "available") record.state["status"] = "checking";
  }
  // The lock is already released, so other users of the state are not blocked during the fetch and
  // no mutex is held across a suspension.
  auto fetching = fetch_release_manifest(source);
  auto fetched = co_await std::move(fetching);
  std::lock_guard lock(*handle.mutex);
  core::UpdateState& record = *handle.state;
  if (record.generation == generation) write_outcome(record, std::move(fetched), source);
  co_return record.state;
}

net::Awaitable<json::object> run_update_check(core::UpdateHandle handle, UpdateSource source) {
  // Runs as a manual check, which shows "checking" even over an available offer and may start from
  // "ready".
  auto checking = check_release_update(std::move(handle), std::move(source), false);
  co_return co_await std::move(checking);
}

}  // namespace qv::maintenance

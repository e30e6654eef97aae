#include "operations/reset_operations.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "net/blocking_pool.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"
#include "operations/shell.hpp"

namespace qv::operations {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResetResultFile = "application-reset-result.json";
// The result lists every archived entry; a file beyond this is not the worker's.
constexpr std::uint64_t kResetResultCap = core::kCap16MiB;

OperationResult fail(std::string text) { return std::unexpected(std::move(text)); }

struct StoredResult {
  std::string bytes;
  json::value parsed;
};

// The result file as read now: none when absent, or a read or parse message.
std::expected<std::optional<StoredResult>, std::string> read_reset_result(const core::Vorna& core) {
  auto read = core::read_regular_file(core.data_root / kResetResultFile, kResetResultCap);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::nullopt;
  auto parsed = core::parse_json(**read);
  if (!parsed) return std::unexpected(parsed.error());
  return StoredResult{std::move(**read), std::move(*parsed)};
}

OperationResult get_reset_result(CoreCall& call) {
  auto stored = read_reset_result(call.core);
  if (!stored) return fail(stored.error());
  if (!*stored) return json::value(nullptr);
  return std::move((*stored)->parsed);
}

// Written back against the bytes read, so that a result the worker or anyone else
// replaced meanwhile is never marked as seen in its place.
OperationResult ack_reset_result(CoreCall& call) {
  auto stored = read_reset_result(call.core);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(msg::kResetResultMissing);
  json::value& result = (*stored)->parsed;
  const json::value& at_ms = core::member_or_null(result, "atMs");
  if (!result.is_object() || at_ms.is_null() || core::member_or_null(call.first, "atMs") != at_ms) {
    return fail(msg::kResetResultChanged);
  }
  result.get_object()["noticeSeen"] = true;
  auto written = core::replace_file_guarded(call.core.data_root / kResetResultFile, (*stored)->bytes,
                                            core::write_json(result));
  if (!written) return fail(written.error());
  return json::value(nullptr);
}

// An absolute path of an existing folder none of whose components is a link.
bool is_plain_folder(const json::value& path_value) {
  if (!path_value.is_string()) return false;
  const fs::path path(std::string(path_value.get_string()));
  if (!path.is_absolute()) return false;
  fs::path reached;
  std::error_code ec;
  for (const fs::path& part : path.lexically_normal()) {
    if (part.empty()) continue;
    reached /= part;
    const fs::file_status status = fs::symlink_status(reached, ec);
    if (ec || fs::is_symlink(status)) return false;
  }
  return fs::is_directory(fs::symlink_status(reached, ec)) && !ec;
}

// The main window's acknowledgement: the result must still be the one the page
// showed, and its backup folder is opened first when asked, so that a folder that
// cannot be shown leaves the notice for the user to see again.
net::Awaitable<OperationResult> acknowledge_from_window(const Registries& registries, OwnCall& call) {
  auto reading = dispatch_core_locked(registries, call.core, call.above, "getApplicationResetResult", {});
  OperationResult stored = co_await std::move(reading);
  if (!stored) co_return stored;
  const json::value at_ms = core::member_or_null(*stored, "atMs");
  if (at_ms.is_null() || call.first != at_ms) co_return fail(msg::kResetRecordChanged);

  if (call.args.size() > 1 && call.args[1] == json::value(true)) {
    const json::value backup = core::member_or_null(*stored, "backupPath");
    Shell* shell = call.shell;
    auto opening = net::await_blocking<std::expected<void, std::string>>(
        [backup, shell]() -> std::expected<void, std::string> {
          if (!is_plain_folder(backup)) return std::unexpected(std::string(msg::kBackupFolderUnavailable));
          return shell->open_in_explorer(fs::path(std::string(backup.get_string())));
        });
    if (auto opened = co_await std::move(opening); !opened) co_return fail(opened.error());
  }
  auto acknowledging = dispatch_core_locked(registries, call.core, call.above, "ackApplicationResetResult",
                                            json::array{json::object{{"atMs", at_ms}}});
  OperationResult acknowledged = co_await std::move(acknowledging);
  if (!acknowledged) co_return acknowledged;
  co_return json::value(nullptr);
}

}  // namespace

void add_reset_arms(Registries& registries) {
  registries.core.add_arm("getApplicationResetResult", blocking_arm(get_reset_result));
  registries.core.add_arm("ackApplicationResetResult", blocking_arm(ack_reset_result));
  registries.window.add_arm("acknowledgeApplicationResetResult", [&registries](OwnCall& call) {
    return acknowledge_from_window(registries, call);
  });
}

}  // namespace qv::operations

/*
 * Runs the client as a child process and exchanges JSON messages with it, one per line, over its
 * input and output pipes. start_app_server prepares the home folder, spawns the child and
 * completes the handshake; after that, calls send a numbered request and read until the answer
 * with that number arrives. Reading goes through one function, which keeps surplus bytes in the
 * connection's `pending` for the next read. Neither that buffer nor the id counter is locked, so
 * one task must own the connection. stop_app_server ends the child and decides whether the home
 * may be deleted.
 */
#include "signin/app_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/json.hpp"
#include "signin/messages.hpp"

namespace qv::signin {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

using ReadFailure = AppServerWaitFailure;

std::expected<json::value, ReadFailure> parse_line(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed) return std::unexpected(ReadFailure{msg::kAppServerUnrecognised});
  return std::move(*parsed);
}

// One message, or a failure; `deadline` bounds only the waiting for bytes, and
// `cancel` ends the wait once it is readable or closed.
std::expected<json::value, ReadFailure> read_message_until(AppServerConnection& connection,
                                                            std::optional<Clock::time_point> deadline,
                                                            int cancel = -1) {
  auto& pending = connection.pending;
  // Bytes already searched for a line feed are not searched again, so a long line arriving in many
  // chunks stays cheap.
  std::size_t scanned = 0;
  while (true) {
    const auto end = std::find(pending.begin() + static_cast<std::ptrdiff_t>(scanned), pending.end(), '\n');
    // A complete buffered line is returned before the deadline or `cancel` is looked at, so a
    // message already received is not lost to either.
    if (end != pending.end()) {
      const auto length = static_cast<std::size_t>(end - pending.begin()) + 1;
      if (length > kAppServerMaxLine) return std::unexpected(ReadFailure{msg::kAppServerUnreadable});
      std::string line = pending.substr(0, length);
      pending.erase(0, length);
      return parse_line(line);
    }
    scanned = pending.size();
    // With this many bytes and no line feed, even a feed as the very next byte would make the line
    // too long.
    if (pending.size() >= kAppServerMaxLine) return std::unexpected(ReadFailure{msg::kAppServerUnreadable});

    const int fd = connection.child.output().get();
    if (fd < 0) return std::unexpected(ReadFailure{msg::kAppServerReadBroken});
    int wait_ms = -1;
    if (deadline) {
      // Rounding up matters: with 0.3 ms left, rounding down would report a timeout early, while
      // this waits 1 ms and lets the next pass find the deadline over.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(ReadFailure{msg::kAppServerTimeout, AppServerWaitEnd::timed_out});
      wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd ready[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    const int polled = ::poll(ready, cancel >= 0 ? 2 : 1, wait_ms);
    if (polled < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{msg::kAppServerReadBroken});
    }
    if (polled == 0) continue;  // the deadline check above ends the wait
    // Any event counts, so a hang-up by the writer cancels just as a byte does. It is tested
    // before the read, so `cancel` wins when both descriptors are ready, and the byte in it is
    // left unread.
    if (cancel >= 0 && ready[1].revents != 0) return std::unexpected(ReadFailure{{}, AppServerWaitEnd::cancelled});

    // The buffer can hold at most one byte more than the longest line. The check above guarantees
    // there is room for at least two bytes, so a read of zero really means end of output.
    const std::size_t room = std::min(kReadChunk, kAppServerMaxLine + 1 - pending.size());
    const std::size_t old_size = pending.size();
    pending.resize(old_size + room);
    const ssize_t got = ::read(fd, pending.data() + old_size, room);
    // Shrinks the buffer to what was actually read; on an error the count is -1 and the whole
    // added tail goes, so no filler zeros are taken for input.
    pending.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(ReadFailure{msg::kAppServerReadBroken});
    }
    // At end of output a last line without its line feed is still parsed as a message. The buffer
    // is emptied by this, so the next read reports the end as a failure.
    if (got == 0) {
      if (pending.empty()) return std::unexpected(ReadFailure{msg::kAppServerUnreadable});
      std::string rest = std::exchange(pending, {});
      return parse_line(rest);
    }
  }
}

// The parser may hold the same number as signed or unsigned, so both are compared. An id sent as a
// string, such as "1", does not match.
bool is_id(const json::value& id, std::uint64_t wanted) {
  if (id.is_uint64()) return id.get_uint64() == wanted;
  if (id.is_int64()) return id.get_int64() >= 0 && static_cast<std::uint64_t>(id.get_int64()) == wanted;
  return false;
}

// Gives -1 when the error is not an object or its code is missing, not an integer, or too large
// for a signed 64-bit value.
std::int64_t error_code(const json::value& error) {
  const auto* object = error.if_object();
  const auto* code = object ? object->if_contains("code") : nullptr;
  if (code == nullptr) return -1;
  if (code->is_int64()) return code->get_int64();
  if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(code->get_uint64());
  return -1;
}

json::value handshake() {
  return json::object{{"clientInfo", json::object{{"name", "qel_vask"}, {"title", "Qel Vask"}, {"version", "1.1.7"}}},
                      {"capabilities", json::object{{"experimentalApi", true}}}};
}

}  // namespace

std::optional<std::filesystem::path> official_test_cli(const std::vector<std::string>& arguments,
                                                        bool test_switches_allowed) {
  if (!test_switches_allowed) return std::nullopt;
  const auto found = std::ranges::find(arguments, kOfficialTestCliSwitch);
  // A switch given as the last argument has no path after it and counts as absent.
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return std::filesystem::path(*std::next(found));
}

std::optional<std::filesystem::path> find_official_cli(const OfficialCliSource& source,
                                                       const std::filesystem::path& data_root, bool isolated) {
  // A test client wins without the locator being called; an empty locator is tested below because
  // calling one would throw.
  if (source.test_cli) return source.test_cli;
  if (!source.locate) return std::nullopt;
  return source.locate(data_root, isolated);
}

std::expected<void, std::string> send_app_server_line(AppServerConnection& connection, const json::value& message) {
  std::string line = core::write_json(message);
  line.push_back('\n');
  if (!connection.child.write_all(line)) return std::unexpected(std::string(msg::kAppServerChannelClosed));
  return {};
}

// Without a deadline or a `cancel` descriptor the wait can end only in a message or a failure, so
// the failure's text is enough for the caller.
std::expected<json::value, std::string> read_app_server_message(AppServerConnection& connection) {
  auto message = read_message_until(connection, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error().message));
  return std::move(*message);
}

std::expected<json::value, std::string> app_server_call(AppServerConnection& connection, std::string_view method,
                                                        const json::value& params) {
  // Ids start at 1 and are not reused within a connection, so a late answer to a call that timed
  // out cannot be taken for the answer to a newer one.
  const std::uint64_t id = ++connection.next_id;
  if (auto sent = send_app_server_line(connection, json::object{{"id", id}, {"method", method}, {"params", params}});
      !sent)
    return std::unexpected(sent.error());
  // Set once for the whole call: other messages arriving meanwhile do not extend it. The sending
  // above is not covered by it.
  const auto deadline = Clock::now() + connection.call_limit;
  while (true) {
    auto message = read_message_until(connection, deadline);
    if (!message) return std::unexpected(std::move(message.error().message));
    const auto* object = message->if_object();
    if (object == nullptr) continue;
    const auto* message_id = object->if_contains("id");
    if (message_id != nullptr && is_id(*message_id, id)) {
      // An `error` of null counts as no error, and an answer with neither an error nor a result
      // yields null.
      if (const auto* error = object->if_contains("error"); error != nullptr && !error->is_null())
        return std::unexpected(
            fmt::format("{}{}{}", msg::kAppServerCallFailedHead, error_code(*error), msg::kAppServerCallFailedTail));
      if (const auto* result = object->if_contains("result")) return *result;
      return json::value(nullptr);
    }
    // Messages that are not the answer are dropped here, notifications included; a request from
    // the server gets its refusal first, so that it is not left waiting. If the refusal cannot be
    // sent, the call fails.
    if (auto refused = refuse_server_request(connection, *message); !refused) return std::unexpected(refused.error());
  }
}

std::expected<void, std::string> refuse_server_request(AppServerConnection& connection, const json::value& message) {
  const auto* object = message.if_object();
  const auto* message_id = object ? object->if_contains("id") : nullptr;
  if (message_id == nullptr || !object->contains("method")) return {};
  // The client asks for fresh credentials or input this side cannot give.
  json::object refusal{{"id", *message_id},
                       {"error", json::object{{"code", kAppServerRefusalCode}, {"message", msg::kAppServerRefusal}}}};
  return send_app_server_line(connection, refusal);
}

std::expected<json::value, AppServerWaitFailure> wait_app_server_message(AppServerConnection& connection,
                                                                         std::chrono::steady_clock::time_point deadline,
                                                                         int cancel) {
  return read_message_until(connection, deadline, cancel);
}

std::expected<AppServerConnection, std::string> start_app_server(const std::filesystem::path& data_root,
                                                                 const std::filesystem::path& client,
                                                                 const std::optional<json::value>& auth,
                                                                 std::chrono::milliseconds call_limit) {
  auto home = core::create_cli_work_dir(data_root);
  if (!home) return std::unexpected(home.error());
  if (auth) {
    // The account file must be in place before the spawn, since the child is pointed at this
    // folder from its start.
    if (auto written = core::write_cli_auth_file(home->path(), core::write_json(*auth)); !written)
      return std::unexpected(written.error());
  }
  platform::ChildSpec spec;
  spec.argv = {client.string(), "app-server", "-c", "cli_auth_credentials_store=\"file\""};
  spec.set_env = {{"CODEX_HOME", home->path().string()}};
  spec.input = platform::ChildStream::pipe;
  spec.output = platform::ChildStream::pipe;
  auto child = platform::Child::spawn(spec);
  if (!child) return std::unexpected(std::string(msg::kAppServerStartFailed));
  // From here the folder may be in use by the child: only a seen end frees it.
  home->keep_on_release();
  // The connection now owns the folder and the child, so each failed return below releases both.
  AppServerConnection connection{std::move(*home), std::move(*child), {}, 0, call_limit};
  if (!connection.child.input().valid()) return std::unexpected(std::string(msg::kAppServerNoInput));
  if (!connection.child.output().valid()) return std::unexpected(std::string(msg::kAppServerNoOutput));
  if (auto ready = app_server_call(connection, "initialize", handshake()); !ready)
    return std::unexpected(ready.error());
  // This follows only after the answer to `initialize`. It carries no id, so no reply is awaited.
  if (auto sent = send_app_server_line(connection, json::object{{"method", "initialized"}, {"params", json::object{}}});
      !sent)
    return std::unexpected(sent.error());
  return connection;
}

void stop_app_server(AppServerConnection& connection) {
  // Closing the input comes first, so the child sees the end of its input before it is terminated.
  connection.child.input().reset();
  connection.child.terminate();
  // Deletion is allowed only once the child is known to have ended; otherwise it could still be
  // using the folder, which then stays on disk.
  if (connection.child.reaped()) connection.home.remove_on_release();
}

}  // namespace qv::signin

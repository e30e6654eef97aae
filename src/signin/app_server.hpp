#pragma once

// The official client run in its JSON-RPC app-server mode: one child per
// operation, in a leased temporary home holding the account's auth.json, one
// compact JSON object per line in both directions.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_auth_folders.hpp"
#include "platform/child_process.hpp"

namespace qv::signin {

inline constexpr std::string_view kOfficialTestCliSwitch = "--official-chatgpt-test-cli";
// Longest line the app server may send, its line feed included.
inline constexpr std::size_t kAppServerMaxLine = 1'048'576;
inline constexpr std::chrono::milliseconds kAppServerCallLimit{25'000};
inline constexpr std::int64_t kAppServerRefusalCode = -32000;

// One running app server, owned by one task from start to release. Dropping it
// ends a child that still runs; its home stays on disk unless `stop_app_server`
// saw the child end.
struct AppServerConnection {
  core::CliWorkFolder home;
  platform::Child child;
  std::string pending;  // bytes read past the last line
  std::uint64_t next_id = 0;
  // How long a call waits for its answer; tests shorten it.
  std::chrono::milliseconds call_limit = kAppServerCallLimit;
};

// The client path the test switch names, only while test switches are allowed
// (an isolated verification run on the subscription test endpoint); else none,
// so that an argument never makes a normal run execute another program.
std::optional<std::filesystem::path> official_test_cli(const std::vector<std::string>& arguments,
                                                        bool test_switches_allowed);

// The installed client's path as the client detection finds it (data root, isolated flag).
using OfficialCliLocator =
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path& data_root, bool isolated)>;

// Where the official client comes from, filled by the program at start-up: the
// client detection lives in a folder above this one.
struct OfficialCliSource {
  std::optional<std::filesystem::path> test_cli;  // `official_test_cli` of the command line
  OfficialCliLocator locate;
};

// The test client when one counts, else the detected installation, else none.
std::optional<std::filesystem::path> find_official_cli(const OfficialCliSource& source,
                                                       const std::filesystem::path& data_root, bool isolated);

std::expected<AppServerConnection, std::string> start_app_server(
    const std::filesystem::path& data_root, const std::filesystem::path& client,
    const std::optional<boost::json::value>& auth,
    std::chrono::milliseconds call_limit = kAppServerCallLimit);

std::expected<boost::json::value, std::string> app_server_call(AppServerConnection& connection,
                                                               std::string_view method,
                                                               const boost::json::value& params);

std::expected<void, std::string> send_app_server_line(AppServerConnection& connection,
                                                      const boost::json::value& message);

// One message, waiting as long as it takes.
std::expected<boost::json::value, std::string> read_app_server_message(AppServerConnection& connection);

void stop_app_server(AppServerConnection& connection);

// Answers a request of the app server (a message with an "id" and a "method")
// with the fixed refusal; any other message needs no answer.
std::expected<void, std::string> refuse_server_request(AppServerConnection& connection,
                                                       const boost::json::value& message);

enum class AppServerWaitEnd { failed, timed_out, cancelled };
struct AppServerWaitFailure {
  std::string message;  // the read failure's text, when failed
  AppServerWaitEnd end = AppServerWaitEnd::failed;
};

// One message, waiting until `deadline` or until `cancel` (a descriptor; -1 for
// none) becomes readable or is closed by its writer.
std::expected<boost::json::value, AppServerWaitFailure> wait_app_server_message(
    AppServerConnection& connection, std::chrono::steady_clock::time_point deadline, int cancel);

}  // namespace qv::signin

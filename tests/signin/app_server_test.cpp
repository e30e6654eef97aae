/*
 * Runs the sign-in client's app-server connection against a fake client program that is told by
 * environment variables which scenario to play and where to log. A start makes a private home in
 * the temporary folder, lists it in a ledger in the data folder and performs the handshake; calls
 * then exchange numbered JSON lines. The tests compare three views of this: the returned result,
 * the lines the fake received and the homes left on disk and in the ledger. The scenario must be
 * set before the start, because the child process takes its environment from that moment.
 */
#include "signin/app_server.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cli_auth_folders.hpp"
#include "core/json.hpp"
#include "signin/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;

// A data folder, a temporary folder for the work homes and the fake's record.
struct AppServerFixture {
  TempDir temp_parent;
  TempDir data;
  TempDir logs;
  // Canonical, because homes are compared as text with the paths in the ledger. Members are built
  // in the order of declaration, so this must stand after its parent folder and before the
  // variable that points to it.
  fs::path temp = fs::canonical(temp_parent.path());
  ScopedEnv runtime{"XDG_RUNTIME_DIR", temp.c_str()};
  fs::path log = logs / "received.log";
  ScopedEnv log_env{"QV_FAKE_APP_SERVER_LOG", log.c_str()};
  // Empty until a scenario is chosen, so the fixture can exist before the test decides.
  std::optional<ScopedEnv> scenario;

  void use(const char* name) {
    scenario.reset();
    scenario.emplace("QV_FAKE_APP_SERVER_SCENARIO", name);
  }
  // Without credentials none are passed on to the client. A test that needs a shorter wait for
  // calls alone changes the connection afterwards and leaves the handshake its full limit.
  std::expected<AppServerConnection, std::string> start(std::optional<json::value> auth = std::nullopt,
                                                        std::chrono::milliseconds limit = kAppServerCallLimit) {
    return start_app_server(data.path(), QV_FAKE_APP_SERVER, auth, limit);
  }
  // Returns the messages the fake got, in order. Lines that are not JSON are passed over, such as
  // the first one with the arguments and the home; no log at all means that nothing was received.
  std::vector<json::value> received() const {
    std::vector<json::value> out;
    std::string text = fs::exists(log) ? read_text(log) : "";
    std::size_t at = 0;
    while (at < text.size()) {
      const auto end = text.find('\n', at);
      auto parsed = core::parse_json(std::string_view(text).substr(at, end - at));
      if (parsed) out.push_back(*parsed);
      at = end + 1;
    }
    return out;
  }
  // The homes listed as in use. A ledger that was never written counts as empty.
  std::vector<std::string> ledger() const {
    const fs::path path = data / core::kCliLedgerName;
    if (!fs::exists(path)) return {};
    std::vector<std::string> paths;
    const auto parsed = core::parse_json(read_text(path));
    for (const auto& item : parsed->as_array()) paths.emplace_back(item.as_string());
    return paths;
  }
};

// Builds the expected failure text around the code, so the tests follow the wording in the message
// table.
std::string call_failed(std::int64_t code) {
  return std::string(msg::kAppServerCallFailedHead) + std::to_string(code) + msg::kAppServerCallFailedTail;
}

TEST(AppServer, StartsInALeasedHomeNumbersRequestsAndRemovesTheHomeAfterAStop) {
  AppServerFixture fx;
  fx.use("normal");
  auto connection = fx.start(json::object{{"tokens", json::object{{"access_token", "a"}}}});
  ASSERT_TRUE(connection) << connection.error();
  const fs::path home = connection->home.path();
  // The file holds tokens, so it must be readable and writable by its owner alone.
  EXPECT_EQ(test::mode_of(home / "auth.json") & 0777, 0600u);
  EXPECT_EQ(fx.ledger(), std::vector<std::string>{home.string()});

  auto read = app_server_call(*connection, "account/read", json::object{{"refreshToken", true}});
  ASSERT_TRUE(read) << read.error();
  // The handshake's initialize took number 1 and its notification has none, so the first call gets
  // 2 and the next one 3.
  EXPECT_EQ(read->at("id"), 2);
  auto limits = app_server_call(*connection, "account/rateLimits/read", json::object{});
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(limits->at("id"), 3);
  // The start wrote the token "a"; finding another one shows that the client refreshed its
  // credentials in this home, not in the user's own.
  EXPECT_NE(read_text(home / "auth.json").find("refreshed-access"), std::string::npos);

  // Stopping ends the client but does not remove the home. That happens when the connection is
  // destroyed, so it is moved into a block that ends at once.
  stop_app_server(*connection);
  { AppServerConnection released = std::move(*connection); }
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(fx.ledger().empty());

  const std::string started = read_text(fx.log).substr(0, read_text(fx.log).find('\n'));
  // The client is told to keep its credentials in a file, and its home is the leased folder;
  // together these keep the sign-in inside that folder.
  EXPECT_EQ(started, "args: app-server -c cli_auth_credentials_store=\"file\" home:" + home.string());
  const auto lines = fx.received();
  // The handshake's two messages and the two calls; the argument line is not JSON and is not
  // counted.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(core::write_json(lines[0]),
            R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
            R"("clientInfo":{"name":"qel_vask","title":"Qel Vask","version":"1.1.7"}}})");
  EXPECT_EQ(core::write_json(lines[1]), R"({"method":"initialized","params":{}})");
  EXPECT_EQ(lines[2].at("id"), 2);
  EXPECT_EQ(lines[3].at("method"), "account/rateLimits/read");
}

TEST(AppServer, ServerRequestsDuringACallAreRefusedAndTheAnswerStillArrives) {
  AppServerFixture fx;
  fx.use("server-request");
  auto connection = fx.start();
  ASSERT_TRUE(connection) << connection.error();
  auto result = app_server_call(*connection, "account/rateLimits/read", json::object{});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("method"), "account/rateLimits/read");
  const auto lines = fx.received();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(core::write_json(lines[3]),
            R"({"error":{"code":-32000,"message":"Refresh credentials in the official client, then retry"},)"
            R"("id":"srv-1"})");
  stop_app_server(*connection);
}

// An error code that is missing or no integer is reported as -1. An error of null is no error, and
// an answer without a result is a success with null. An id sent as text does not match the number,
// so that call runs into the time limit just like a silent client.
TEST(AppServer, AnswersMapToResultsOrMessages) {
  struct Case {
    const char* scenario;
    std::optional<std::string> failure;  // none: the call succeeds
    json::value result;
  };
  const std::vector<Case> cases = {
      {"error-int", call_failed(-32601), nullptr},
      {"error-text", call_failed(-1), nullptr},
      {"error-missing-code", call_failed(-1), nullptr},
      {"error-null", std::nullopt, json::object{{"method", "m"}, {"id", 2}}},
      {"no-result", std::nullopt, nullptr},
      {"text-id", std::string(msg::kAppServerTimeout), nullptr},
      {"over-line", std::string(msg::kAppServerUnreadable), nullptr},
      {"not-json", std::string(msg::kAppServerUnrecognised), nullptr},
      {"exit-early", std::string(msg::kAppServerUnreadable), nullptr},
      {"silent", std::string(msg::kAppServerTimeout), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A new fixture for each row, so no log, home or scenario carries over.
    AppServerFixture fx;
    fx.use(c.scenario);
    // The start keeps the full limit and the call a short one that still leaves a
    // loaded machine time to start the client and see it exit.
    auto connection = fx.start();
    ASSERT_TRUE(connection) << connection.error();
    connection->call_limit = 2s;
    auto result = app_server_call(*connection, "m", json::object{});
    if (c.failure) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.failure);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.result);
    }
    stop_app_server(*connection);
  }
}

TEST(AppServer, ALineOfTheLongestLengthIsRead) {
  AppServerFixture fx;
  fx.use("exact-line");
  auto connection = fx.start();
  ASSERT_TRUE(connection) << connection.error();
  auto result = app_server_call(*connection, "m", json::object{});
  ASSERT_TRUE(result) << result.error();
  // The limit is 1,048,576 bytes with the newline included. The envelope takes 28 and the newline
  // 1, so the padding is 1,048,547 characters long; one more would make the line too long.
  EXPECT_EQ(result->at("pad").as_string().size(), 1'048'576u - std::string(R"({"id":2,"result":{"pad":""}})").size() - 1);
  stop_app_server(*connection);
}

// Once the client has run, a failed handshake leaves its home on disk and in the ledger, so a
// later clean-up can find it. If the client could not be started at all, neither a folder nor an
// entry remains.
TEST(AppServer, AFailedStartKeepsTheHomeListedAndAMissingClientLeavesNothing) {
  AppServerFixture fx;
  fx.use("fail-initialize");
  auto failed = fx.start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), call_failed(-32603));
  const auto listed = fx.ledger();
  // Must stop the test, since the next line reads the first entry.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(fs::exists(listed[0]));

  AppServerFixture other;
  auto missing = start_app_server(other.data.path(), other.temp / "no-such-client", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), msg::kAppServerStartFailed);
  EXPECT_TRUE(other.ledger().empty());
  EXPECT_TRUE(fs::is_empty(other.temp));
}

// The switch takes the next argument as its value, so as the last argument it counts as absent.
TEST(AppServer, TheTestClientSwitchCountsOnlyWhereTestSwitchesAreAllowed) {
  const std::vector<std::string> with = {"qel-vask", "--rpc", "--official-chatgpt-test-cli", "/tmp/fake"};
  const std::vector<std::string> last = {"qel-vask", "--official-chatgpt-test-cli"};
  EXPECT_EQ(official_test_cli(with, true), fs::path("/tmp/fake"));
  EXPECT_EQ(official_test_cli(with, false), std::nullopt);
  EXPECT_EQ(official_test_cli(last, true), std::nullopt);

  // Stands in for the normal search and finds a client just for an isolated run, so the results
  // show which source answered.
  const auto locate = [](const fs::path& root, bool isolated) -> std::optional<fs::path> {
    return isolated ? std::optional(root / "found") : std::nullopt;
  };
  // The test client wins even though the search would also find one; below, with the switch not
  // allowed, the search decides.
  EXPECT_EQ(find_official_cli({official_test_cli(with, true), locate}, "/data", true), fs::path("/tmp/fake"));
  EXPECT_EQ(find_official_cli({official_test_cli(with, false), locate}, "/data", true), fs::path("/data/found"));
  EXPECT_EQ(find_official_cli({std::nullopt, locate}, "/data", false), std::nullopt);
  // Without a test client and without a search function the answer is none, not a call of an empty
  // function.
  EXPECT_EQ(find_official_cli({}, "/data", true), std::nullopt);
}

}  // namespace
}  // namespace qv::signin

// The trace dashboard server on a real loopback port over a real trace store:
// the guards each request passes, the live event stream and the release.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/dashboard_client.hpp"
#include "support/temp_dir.hpp"
#include "traces/dashboard_server.hpp"
#include "traces/event_broadcast.hpp"
#include "traces/messages.hpp"
#include "store_fixture.hpp"

namespace qv::traces::test {
namespace {

using test::open_store;
using test::sample_record;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters: the store is opened in root, so root comes first. Destruction runs the
// other way, so the server goes before the store it uses, and the store before its folder.
struct Running {
  qv::test::TempDir root;
  TraceStoreHandle store = open_store(root.path());
  std::unique_ptr<DashboardServer> server;
  std::string token;

  explicit Running(DashboardOptions options = {}) {
    auto started = DashboardServer::start(store, std::move(options));
    EXPECT_TRUE(started.has_value());
    server = std::move(*started);
    const std::string address = server->address();
    // Six is the length of "token=", and the token is the rest of the address.
    token = address.substr(address.find("token=") + 6);
  }
  std::uint16_t port() const { return server->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

// The message is put in without escaping, so it must not contain quotes, backslashes or control
// characters. Replies are compared as whole text, so the order of the members matters too.
std::string error_body(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":"gateway_protocol_error"}})";
}

TEST(DashboardServer, AddressCarriesAFreshTokenEachStart) {
  Running first;
  Running second;
  EXPECT_EQ(first.server->address(),
            "http://127.0.0.1:" + std::to_string(first.port()) + "/?token=" + first.token);
  // Both servers run at the same time, so the difference in tokens does not depend on one having
  // been closed.
  EXPECT_EQ(first.token.size(), 32u);
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.token, second.token);
}

TEST(DashboardServer, GuardsDecideInOrder) {
  Running running;
  const std::string port = std::to_string(running.port());
  const std::string t = "?token=" + running.token;
  // The cookie's name contains the port because browsers share cookies between all ports of a
  // host. The row with qel-dashboard-1 shows that a right token under another port's name is
  // refused.
  const std::string cookie = "qel-dashboard-" + port + "=" + running.token;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> host;
    unsigned status;
    std::string body;  // empty: only the status is compared
  };
  const std::vector<Case> cases = {
      {"no token", "GET", "/api/theme", {}, {}, 403, error_body(msg::kInvalidDashboardToken)},
      {"wrong token", "GET", "/api/theme?token=" + std::string(32, '0'), {}, {}, 403,
       error_body(msg::kInvalidDashboardToken)},
      {"query token", "GET", "/api/theme" + t, {}, {}, 200, R"({"language":"en","theme":"day"})"},
      {"cookie token", "GET", "/api/theme", {{"cookie", "a=b; " + cookie}}, {}, 200, ""},
      {"cookie of another port", "GET", "/api/theme", {{"cookie", "qel-dashboard-1=" + running.token}}, {}, 403,
       error_body(msg::kInvalidDashboardToken)},
      {"host without port", "GET", "/api/theme" + t, {}, "127.0.0.1", 403, error_body(msg::kInvalidLocalHost)},
      {"foreign host", "GET", "/api/theme" + t, {}, "example.com:80", 403, error_body(msg::kInvalidLocalHost)},
      {"localhost any port", "GET", "/api/theme" + t, {}, "localhost:1", 200, ""},
      {"font needs no token", "GET", "/fonts/none.woff2", {}, {}, 404, ""},
      {"delete without origin", "DELETE", "/api/session/x" + t, {}, {}, 403, error_body(msg::kInvalidDashboardOrigin)},
      {"delete with other origin", "DELETE", "/api/session/x" + t, {{"origin", "http://localhost:" + port}}, {}, 403,
       error_body(msg::kInvalidDashboardOrigin)},
      {"delete unknown session", "DELETE", "/api/session/x" + t, {{"origin", running.origin()}}, {}, 200,
       R"({"ok":false})"},
      {"post to a font path", "POST", "/fonts/a.woff2" + t, {{"origin", running.origin()}}, {}, 404,
       error_body(msg::kNotFound)},
      {"smoke without the switch", "POST", "/__native-viewer-smoke" + t, {{"origin", running.origin()}}, {}, 404,
       error_body(msg::kNotFound)},
      {"reveal by GET", "GET", "/api/session/x/reveal" + t, {}, {}, 404, error_body(msg::kMethodNotAllowed)},
      {"unknown path", "GET", "/nothing" + t, {}, {}, 404, error_body(msg::kNotFound)},
  };
  for (const auto& c : cases) {
    // A new connection per row keeps one case from influencing the next.
    DashReply reply = dash_send(running.port(), c.method, c.target, c.headers, {}, c.host);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }
  DashReply with_query = dash_send(running.port(), "GET", "/api/theme" + t);
  // A token given in the query is handed back as a cookie, so that later requests can do without
  // it in the address.
  EXPECT_EQ(with_query.header("Set-Cookie"), cookie + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(with_query.header("Cache-Control"), "no-store");
}

TEST(DashboardServer, SmokeReportIsWrittenOnlyWhenWellFormed) {
  DashboardOptions options;
  // Without this switch the report path answers 404, as the guard cases show.
  options.shell.process_args = {"qel-vask", "--smoke"};
  Running running(options);
  const std::string target = "/__native-viewer-smoke?token=" + running.token;
  const Headers origin = {{"origin", running.origin()}};
  const fs::path report = running.root.path() / kSmokeReportFile;
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The oversized body is nothing but spaces, which is not JSON either. It must get the report
  // error and not the JSON error, so the size is checked before parsing.
  const std::vector<Case> cases = {
      {R"({"passed":"yes"})", 400, error_body(msg::kInvalidSmokeReport)},
      {"not json", 400, error_body(msg::kInvalidSmokeJson)},
      {std::string(kSmokeReportLimit + 1, ' '), 400, error_body(msg::kInvalidSmokeReport)},
  };
  for (const auto& c : cases) {
    DashReply reply = dash_send(running.port(), "POST", target, origin, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 20);
    EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 20);
    // Checked after every refused body, so a rejected report may not leave even a partial file.
    EXPECT_FALSE(fs::exists(report));
  }
  DashReply reply = dash_send(running.port(), "POST", target, origin, R"({ "passed": false, "checks": [] })");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "{}");
  // The report is written anew from the parsed value: the spaces are gone and "checks" now comes
  // before "passed".
  EXPECT_EQ(qv::test::read_text(report), R"({"checks":[],"passed":false})");
}

TEST(DashboardServer, PageCarriesTheThemeScript) {
  Running running;
  {
    std::lock_guard lock(running.store->mutex);
    // The theme changes after the server has started, so the page has to take it from the store
    // when it is requested. The value contains a closing script tag on purpose.
    running.store->theme = "night</script>";
  }
  DashReply reply = dash_send(running.port(), "GET", "/dashboard?token=" + running.token);
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find(R"(<script>window.__QEL_NATIVE_VIEWER_THEME__="night\u003c/script>";</script>)"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.body.find(kThemeMarker), std::string::npos);
  EXPECT_EQ(reply.body.find("__native-viewer-smoke"), std::string::npos);
}

TEST(DashboardServer, EventStreamRelaysFramesAndBeatsInSilence) {
  DashboardOptions options;
  // A short interval lets the silence after the greeting produce a heartbeat well within the wait.
  options.heartbeat = 200ms;
  Running running(options);
  EventReader events(running.port(), "/events?token=" + running.token);
  ASSERT_TRUE(events.wait_for(": connected\n\n", 5s)) << events.received();
  ASSERT_TRUE(events.wait_for(": heartbeat\n\n", 5s)) << events.received();
  // The frame is put straight into the store's broadcast and must reach the client unchanged.
  running.store->events.send("event: theme\ndata: {\"theme\":\"night\"}\n\n");
  EXPECT_TRUE(events.wait_for("event: theme\ndata: {\"theme\":\"night\"}\n\n", 5s)) << events.received();
  EXPECT_NE(events.received().find("content-type: text/event-stream"), std::string::npos);
}

TEST(DashboardServer, SubscriberThatFellBehindGetsAResetFirst) {
  // Room for 16 frames against 17 sent, numbered 0 to 16, so frame 0 is lost. The subscriber is
  // told of the gap first and then goes on with the oldest frame still held, frame 1.
  EventBroadcast broadcast(16);
  auto subscription = broadcast.subscribe();
  for (int n = 0; n < 17; ++n) broadcast.send("frame " + std::to_string(n));
  EXPECT_EQ(subscription->try_receive(), std::optional<std::string>(kLaggedFrame));
  EXPECT_EQ(subscription->try_receive(), std::optional<std::string>("frame 1"));
  broadcast.close();
  // Closing does not discard what is queued: frames 2 to 16 are still to be fetched, and the
  // subscription counts as finished once those 15 are taken.
  EXPECT_FALSE(subscription->finished());
  for (int n = 2; n < 17; ++n) subscription->try_receive();
  EXPECT_TRUE(subscription->finished());
}

TEST(DashboardServer, ReleaseRefusesNewConnectionsAndEndsOldOnes) {
  auto running = std::make_unique<Running>();
  const std::uint16_t port = running->port();
  const std::string t = "?token=" + running->token;
  DashConnection kept(port);
  // The request before the release makes sure that this connection is accepted and in use by then.
  ASSERT_EQ(kept.send("GET", "/api/theme" + t).status, 200u);
  EventReader events(port, "/events" + t);
  ASSERT_TRUE(events.wait_for(": connected\n\n", 5s));

  // Drops just the server; the store and its folder stay until the end of the test.
  running->server.reset();
  EXPECT_TRUE(events.ends_within(5s));
  DashReply after = kept.send("GET", "/api/theme" + t);
  // A connection kept from before still gets an answer, 410 with the closed message, though the
  // server object is gone.
  EXPECT_EQ(after.status, 410u);
  EXPECT_EQ(after.body, error_body(msg::kDashboardClosed));
  bool refused = false;
  // The port may take a moment to close, so connecting is retried up to 50 times with 20 ms
  // between, about a second in all. The client's constructor throws when the connection is
  // refused, and that ends the loop.
  for (int attempt = 0; attempt < 50 && !refused; ++attempt) {
    try {
      DashConnection fresh(port);
      std::this_thread::sleep_for(20ms);
    } catch (const boost::system::system_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace qv::traces::test

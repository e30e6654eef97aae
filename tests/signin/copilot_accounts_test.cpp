/*
 * Tests the Copilot sign-in from device code to stored account, the renewal of its short-lived
 * token, and the parsing rules beneath both. The fixture loads stores from a temporary directory
 * and points them at a local fake upstream, which puts them in isolation, where only loopback
 * addresses pass. Most sign-in tests place a waiting flow in a slot, queue the upstream answers,
 * run the login task to its end, and then read the outcome from the slot, the recorded waits, the
 * requests and the account file. The tests of the start go through CopilotSignins instead, which
 * runs the task in the background and so has to be cancelled and waited for.
 */
#include "signin/copilot_accounts.hpp"

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/credentials.hpp"
#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/clock.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/copilot_signin.hpp"
#include "signin/flow_test_clock.hpp"
#include "signin/messages.hpp"
#include "signin/platform_signins.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::read_text;
using test::write_text;

// Blocks until the coroutine and everything else on this private loop is done. Because the loop is
// local, work started by one call cannot carry over on it into the next.
template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(CopilotAccounts, TheReturnedAddressMustBeACopilotHostOrInIsolationTheLoopback) {
  CopilotConfig open{"https://api.github.com", "https://github.com", "https://api.githubcopilot.com", {}, false};
  CopilotConfig isolated{"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9/v1", {}, true};
  const struct {
    const CopilotConfig* config;
    const char* answer;
    std::string result;
  } cases[] = {
      {&open, R"({"token":"t"})", "https://api.githubcopilot.com"},
      {&open, R"({"endpoints":{"api":42}})", "https://api.githubcopilot.com"},
      {&open, R"({"endpoints":{"api":"https://api.individual.githubcopilot.com///"}})",
       "https://api.individual.githubcopilot.com"},
      {&open, R"({"endpoints":{"api":"https://API.githubcopilot.com/v1/"}})", "https://API.githubcopilot.com/v1"},
      {&open, R"({"endpoints":{"api":"https://api.githubcopilot.com/?x=1"}})", msg::kCopilotEndpointInvalid},
      {&open, R"({"endpoints":{"api":"https://api.githubcopilot.com/#f"}})", msg::kCopilotEndpointInvalid},
      {&open, R"({"endpoints":{"api":"https://me:pw@api.githubcopilot.com"}})", msg::kCopilotEndpointInvalid},
      {&open, R"({"endpoints":{"api":"not a url"}})", msg::kCopilotEndpointInvalid},
      {&open, R"({"endpoints":{"api":"http://api.githubcopilot.com"}})", msg::kCopilotEndpointForeign},
      {&open, R"({"endpoints":{"api":"https://evil.example"}})", msg::kCopilotEndpointForeign},
      {&open, R"({"endpoints":{"api":"https://githubcopilot.com.evil.example"}})", msg::kCopilotEndpointForeign},
      {&open, R"({"endpoints":{"api":"https://evilgithubcopilot.com"}})", msg::kCopilotEndpointForeign},
      {&isolated, R"({})", "http://127.0.0.1:9/v1"},
      {&isolated, R"({"endpoints":{"api":"http://127.0.0.1:5555/"}})", "http://127.0.0.1:5555"},
      {&isolated, R"({"endpoints":{"api":"https://127.0.0.1:5555"}})", msg::kIsolatedEndpointInvalid},
      {&isolated, R"({"endpoints":{"api":"http://localhost:5555"}})", msg::kIsolatedEndpointInvalid},
      {&isolated, R"({"endpoints":{"api":"https://api.githubcopilot.com"}})", msg::kIsolatedEndpointInvalid},
      {&isolated, R"({"endpoints":{"api":"http://127.0.0.1:5555/?q"}})", msg::kCopilotEndpointInvalid},
  };
  for (const auto& c : cases) {
    auto checked = check_copilot_endpoint(*c.config, core::parse_json(c.answer).value());
    EXPECT_EQ(checked ? *checked : checked.error(), c.result) << c.answer;
  }
}

// The interval is held between 1 and 60 seconds and defaults to 5: 0 becomes 1 and 300 becomes 60.
// The lifetime defaults to 900 and is capped at 1800, but 0 is kept, which means a code that is
// already expired. Negative, fractional and text values count as absent, so they give the defaults
// and not the nearest bound.
TEST(CopilotAccounts, TheDeviceAnswerSetsTheIntervalAndTheDeadlineWithinBounds) {
  const struct {
    const char* answer;
    std::int64_t interval;
    std::int64_t lifetime;
  } cases[] = {
      {R"({})", 5, 900},
      {R"({"interval":0,"expires_in":5000})", 1, 1800},
      {R"({"interval":300,"expires_in":0})", 60, 0},
      {R"({"interval":7,"expires_in":600})", 7, 600},
      {R"({"interval":-1,"expires_in":-1})", 5, 900},
      {R"({"interval":2.5,"expires_in":"60"})", 5, 900},
  };
  for (const auto& c : cases) {
    const json::value answer = core::parse_json(c.answer).value();
    EXPECT_EQ(device_poll_interval(answer).count(), c.interval) << c.answer;
    EXPECT_EQ(device_code_lifetime(answer).count(), c.lifetime) << c.answer;
  }
}

// The snapshot's own quota_reset_at wins over the dates at the top level: the second case expects
// 1767225700, not 1767225600. A percentage given as text yields no window at all, not a window
// with zero remaining.
TEST(CopilotAccounts, OnlyThePremiumInteractionsGiveAUsageWindow) {
  const struct {
    const char* answer;
    std::size_t windows;
    double remaining;
    std::uint64_t reset;
  } cases[] = {
      {R"({"quota_reset_date_utc":"2026-01-01T00:00:00Z","quota_snapshots":{"premium_interactions":{"percent_remaining":62.5}}})",
       1, 62.5, 1'767'225'600},
      {R"({"quota_reset_date":"2026-01-01","quota_reset_date_utc":1767225600,"quota_snapshots":)"
       R"({"premium_interactions":{"percent_remaining":10,"quota_reset_at":1767225700}}})",
       1, 10, 1'767'225'700},
      {R"({"quota_snapshots":{"chat":{"percent_remaining":100}}})", 0, 0, 0},
      {R"({"quota_snapshots":{"premium_interactions":{"percent_remaining":"50"}}})", 0, 0, 0},
      {R"({})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto windows = copilot_usage_windows(core::parse_json(c.answer).value());
    ASSERT_EQ(windows.size(), c.windows) << c.answer;
    // With no window expected there is no first element to look at. The size assertion above ends
    // the test before a wrong count could lead to a read past the end.
    if (c.windows == 0) continue;
    EXPECT_EQ(windows[0].remaining_percent, c.remaining) << c.answer;
    EXPECT_EQ(windows[0].resets_at, c.reset) << c.answer;
  }
}

struct CopilotFixture {
  test::TempDir dir;
  test::FakeUpstream upstream;
  std::shared_ptr<accounts::SubscriptionStores> stores;
  CopilotFlowSlot slot;
  std::shared_ptr<test::RecordingClock> clock = std::make_shared<test::RecordingClock>();

  // The account file has to exist before the stores are loaded, since they take their accounts
  // from it at that moment. An account passed here is therefore present both on disk and in
  // memory.
  explicit CopilotFixture(const std::string& accounts = "[]") {
    write_text(dir / "copilot-accounts.json", accounts);
    const core::CommandLine line({"qel-vask", "--vorna-root", dir.path().string(), "--rpc",
                                  "--subscription-test-endpoint", upstream.url("/")});
    stores = accounts::load_subscription_stores(dir.path(), true, line).value();
  }

  // Builds the state the login task expects to find: a waiting flow in the slot that shares its id
  // and its cancel signal with the returned input. The id ties the task's result to this flow, so
  // the two have to agree. A value in reauth makes it a renewed sign-in for that account, and
  // without one a new account is created.
  CopilotLoginInput waiting_flow(const char* device_answer,
                                 std::optional<accounts::CopilotAccount> reauth = std::nullopt) {
    CopilotLoginInput input{core::parse_json(device_answer).value(), std::move(reauth), "flow-1",
                            std::make_shared<accounts::CancelSignal>(), clock};
    slot.flow = CopilotFlow{input.flow_id, "http://page", "CODE-1", "waiting", "", "", input.cancel};
    return input;
  }
  // Queues one answer for each poll, in order. The error answers carry status 200 as well, because
  // GitHub reports the state of a device flow in the body and not in the status.
  void token_polls(std::vector<std::string> errors, std::string last) {
    std::vector<FakeAnswer> answers;
    for (const std::string& error : errors) {
      answers.push_back(FakeAnswer::json(200, R"({"error":")" + error + R"("})"));
    }
    answers.push_back(FakeAnswer::json(200, std::move(last)));
    upstream.answer_sequence("POST", "/login/oauth/access_token", std::move(answers));
  }
  // Prepares the two requests that follow a granted token: who the user is, and the exchange for a
  // Copilot token, which also shows whether there is a plan.
  void identity_and_plan(std::string user, std::string token) {
    upstream.answer("GET", "/user", FakeAnswer::json(200, std::move(user)));
    upstream.answer("GET", "/copilot_internal/v2/token", FakeAnswer::json(200, std::move(token)));
  }
  std::size_t token_polls_sent() const {
    std::size_t count = 0;
    // Adds the comparison itself, which counts as 1 for a poll and 0 for other requests.
    for (const auto& request : upstream.requests()) count += request.target == "/login/oauth/access_token";
    return count;
  }
  // Returns only when the flow has ended, so the slot can be read afterwards without
  // synchronisation.
  void run_task(CopilotLoginInput input) { run(run_copilot_device_login(*stores, slot, std::move(input))); }
};

// Yields milliseconds so that the list has the same type as the recorded waits and can be compared
// with them directly.
std::vector<std::chrono::milliseconds> seconds(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int value : values) out.push_back(std::chrono::seconds(value));
  return out;
}

// Follows a complete sign-in. The first poll comes only after one interval, a pending answer
// leaves the interval as it is, and each slow_down adds five seconds for good.
TEST(CopilotSignIn, SlowDownsWidenTheIntervalThenTheAccountIsStoredWithItsCopilotAddress) {
  CopilotFixture fixture;
  fixture.token_polls({"authorization_pending", "slow_down", "slow_down", "slow_down"},
                      R"({"access_token":"gho_1","token_type":"bearer"})");
  fixture.identity_and_plan(R"({"id":4242,"login":"octo"})", R"({"token":"cop-1","expires_at":1767225600})");
  const std::uint64_t before = core::now_unix_secs();
  fixture.run_task(fixture.waiting_flow(R"({"device_code":"dev-1","interval":5,"expires_in":900})"));

  ASSERT_EQ(fixture.slot.flow->status, "complete") << fixture.slot.flow->error;
  // The waits before the five polls: 5 at the start, 5 again after the pending answer, then 10, 15
  // and 20 after the three slow_down answers. That is 55 seconds in all, well inside the 900 of
  // the code.
  EXPECT_EQ(fixture.clock->waits(), seconds({5, 5, 10, 15, 20}));
  const auto stored = accounts::parse_copilot_accounts(read_text(fixture.dir / "copilot-accounts.json")).value();
  ASSERT_EQ(stored.size(), 1u);
  const accounts::CopilotAccount& account = stored[0];
  EXPECT_EQ(account.id, fixture.slot.flow->account_id);
  // The prefix has 8 characters and the rest 36, the length of a UUID in text form.
  EXPECT_TRUE(account.id.starts_with("copilot-") && account.id.size() == 8 + 36) << account.id;
  EXPECT_EQ(account.label, "Copilot-octo");
  // The numeric id of the answer is stored as text. It is the key by which a later sign-in
  // recognises the same user.
  EXPECT_EQ(account.subject, "4242");
  EXPECT_EQ(account.login, "octo");
  EXPECT_EQ(account.github, "gho_1");
  EXPECT_EQ(account.access, "cop-1");
  EXPECT_EQ(account.expires, 1'767'225'600u);
  // The token answer named no address, so the configured default is stored.
  EXPECT_EQ(account.api, fixture.upstream.url("/v1"));
  EXPECT_FALSE(account.needs_login);
  (void)before;

  for (const auto& request : fixture.upstream.requests()) {
    if (request.target == "/login/oauth/access_token") {
      // The body is form encoded, so the colons of the grant type appear as %3A.
      EXPECT_EQ(request.body, "client_id=Mo2.d858p47t28roko29&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
      EXPECT_EQ(request.header("accept"), "application/json");
    } else if (request.target == "/user") {
      EXPECT_EQ(request.header("authorization"), "Bearer gho_1");
      EXPECT_EQ(request.header("user-agent"), "Qel Vask");
    } else if (request.target == "/copilot_internal/v2/token") {
      // The exchange takes the GitHub token under the scheme "token", whereas the identity request
      // above uses "Bearer". The two must not be unified.
      EXPECT_EQ(request.header("authorization"), "token gho_1");
      EXPECT_EQ(request.header("editor-version"), "vscode/1.140.0");
      EXPECT_FALSE(request.has_header("x-github-api-version"));
    }
  }
}

// With an interval of 5 and a lifetime of 12 seconds, polls go out at 5 and 10, and the deadline
// falls before the third. Only that case reports an expired code. An expired_token answer from
// GitHub gives the general failure message, and like a refusal, an empty token or a body that
// isn't JSON, it stops the polling at once.
TEST(CopilotSignIn, OnlyTheDeadlineExpiresTheCodeAndOtherErrorsEndTheFlowAtOnce) {
  const struct {
    const char* device;
    std::vector<std::string> errors;
    std::string last;
    std::size_t polls;
    const char* error;
  } cases[] = {
      {R"({"device_code":"d","interval":5,"expires_in":12})", {"authorization_pending"}, R"({"error":"authorization_pending"})",
       2, msg::kGithubCodeExpired},
      {R"({"device_code":"d","interval":5})", {"authorization_pending"}, R"({"error":"access_denied"})", 2,
       msg::kGithubAccessDenied},
      {R"({"device_code":"d"})", {}, R"({"error":"expired_token"})", 1, msg::kGithubDeviceFlowFailed},
      {R"({"device_code":"d"})", {}, R"({"access_token":""})", 1, msg::kGithubNoToken},
      {R"({"device_code":"d"})", {}, "not json", 1, msg::kCopilotAnswerInvalid},
  };
  for (const auto& c : cases) {
    CopilotFixture fixture;
    fixture.token_polls(c.errors, c.last);
    fixture.run_task(fixture.waiting_flow(c.device));
    EXPECT_EQ(fixture.slot.flow->status, "failed") << c.last;
    EXPECT_EQ(fixture.slot.flow->error, c.error) << c.last;
    EXPECT_EQ(fixture.token_polls_sent(), c.polls) << c.last;
    // A failed flow must leave the account file exactly as it was.
    EXPECT_EQ(read_text(fixture.dir / "copilot-accounts.json"), "[]");
  }
  CopilotFixture deadline;
  deadline.token_polls({}, R"({"error":"authorization_pending"})");
  deadline.run_task(deadline.waiting_flow(R"({"device_code":"d","interval":5,"expires_in":12})"));
  // The third wait is cut to what is left of the lifetime, 12 - 5 - 5 = 2, and no poll follows it.
  EXPECT_EQ(deadline.clock->waits(), seconds({5, 5, 2})) << "the deadline timer is never restarted";
}

// A granted GitHub token is not enough to complete the flow. The user needs both an id and a login
// that isn't empty, the Copilot token must not be empty, and the address in the token answer has
// to pass the endpoint check, which in isolation refuses https even on the loopback.
TEST(CopilotSignIn, TheIdentityAndThePlanMustBeThere) {
  const struct {
    const char* user;
    const char* token;
    const char* error;
  } cases[] = {
      {R"({"login":"octo"})", R"({"token":"c"})", msg::kGithubNoIdentity},
      {R"({"id":1,"login":""})", R"({"token":"c"})", msg::kGithubNoIdentity},
      {R"({"id":1,"login":"octo"})", R"({"token":""})", msg::kCopilotNoPlan},
      {R"({"id":1,"login":"octo"})", R"({"token":"c","endpoints":{"api":"https://127.0.0.1:1"}})",
       msg::kIsolatedEndpointInvalid},
  };
  for (const auto& c : cases) {
    CopilotFixture fixture;
    fixture.token_polls({}, R"({"access_token":"gho"})");
    fixture.identity_and_plan(c.user, c.token);
    fixture.run_task(fixture.waiting_flow(R"({"device_code":"d","interval":1})"));
    EXPECT_EQ(fixture.slot.flow->error, c.error) << c.user << c.token;
  }
}

// Identity is decided by the numeric id and not by the login name. The first user has the stored
// login but id 8 and is refused. The second has a new login but id 7, which matches the stored
// subject, so the account is renewed and takes the new name.
TEST(CopilotSignIn, SigningInAgainAsAnotherGithubUserLeavesTheStoredAccountAlone) {
  const std::string stored = R"([{"id":"copilot-1","label":"Mine","subject":"7","login":"me","github":"",)"
                             R"("access":"","expires":0,"api":"https://api.githubcopilot.com","needs_login":true}])";
  for (const auto& [user, same] : {std::pair<std::string, bool>{R"({"id":8,"login":"me"})", false},
                                   {R"({"id":7,"login":"me-renamed"})", true}}) {
    CopilotFixture fixture(stored);
    fixture.token_polls({}, R"({"access_token":"gho_new"})");
    fixture.identity_and_plan(user, R"({"token":"cop"})");
    const std::uint64_t before = core::now_unix_secs();
    fixture.run_task(fixture.waiting_flow(R"({"device_code":"d"})", fixture.stores->copilot.accounts[0]));
    const std::string text = read_text(fixture.dir / "copilot-accounts.json");
    if (!same) {
      EXPECT_EQ(fixture.slot.flow->error, msg::kCopilotOtherAccount);
      // The file must be unchanged byte for byte, and the account in memory must still ask for a
      // login, so that disk and memory agree after the refusal.
      EXPECT_EQ(text, stored);
      EXPECT_TRUE(fixture.stores->copilot.accounts[0].needs_login);
      continue;
    }
    ASSERT_EQ(fixture.slot.flow->status, "complete") << fixture.slot.flow->error;
    const auto account = accounts::parse_copilot_accounts(text).value().at(0);
    // Id and label survive the renewal. Only what GitHub reported is replaced.
    EXPECT_EQ(account.id, "copilot-1");
    EXPECT_EQ(account.label, "Mine");
    EXPECT_EQ(account.login, "me-renamed");
    EXPECT_EQ(account.github, "gho_new");
    // The task reads the clock at some moment between the two readings taken here, so the expiry
    // is checked against a range and not one value.
    EXPECT_GE(account.expires, before + 1200) << "no expires_at: twenty minutes";
    EXPECT_LE(account.expires, core::now_unix_secs() + 1200);
  }
}

// The first poll is held open by the fake upstream, so the cancel arrives while a request is in
// flight. The flow has to end without an answer to that request.
TEST(CopilotSignIn, TheStartShowsTheUserCodeAndACancelEndsTheFlow) {
  CopilotFixture fixture;
  fixture.upstream.answer("POST", "/login/device/code",
                          FakeAnswer::json(200, R"({"device_code":"dev","user_code":"ABCD-1234",)"
                                                R"("verification_uri":"http://127.0.0.1/login/device","interval":5})"));
  fixture.upstream.answer("POST", "/login/oauth/access_token",
                          FakeAnswer::json(200, R"({"error":"authorization_pending"})").hold_head_until("poll"));
  {
    CopilotSignins signins(fixture.clock);
    // An empty account id asks for a new account. An id names the account to sign in again, and an
    // unknown one is refused, as the end of this block shows.
    ASSERT_TRUE(run(signins.start_login(*fixture.stores, "")));
    EXPECT_EQ(signins.pending_address().value(), "http://127.0.0.1/login/device");
    const json::object view = run(signins.snapshot(*fixture.stores));
    EXPECT_EQ(core::json_str(view.at("flow"), "userCode"), "ABCD-1234");
    EXPECT_EQ(core::json_str(view.at("flow"), "platform"), "copilot");
    EXPECT_EQ(fixture.upstream.requests().front().body, "client_id=Mo2.d858p47t28roko29&scope=read%3Auser");
    // The first request is the one for the device code, the second the held poll. Without this
    // wait the cancel could come before the polling has begun.
    ASSERT_TRUE(fixture.upstream.wait_for_requests(2));
    signins.cancel_login();
    // The gate is still closed here, so becoming idle within the limit proves that the held poll
    // was abandoned.
    EXPECT_TRUE(signins.wait_idle_for_test(5s));
    EXPECT_EQ(core::json_str(run(signins.snapshot(*fixture.stores)).at("flow"), "status"), "cancelled");
    EXPECT_EQ(signins.pending_address().error(), accounts::msg::kNoPendingCopilotLogin);
    EXPECT_EQ(run(signins.start_login(*fixture.stores, "copilot-none")).error(), accounts::msg::kCopilotMissing);
  }
  // Opened only after the sign-ins object is gone. The file check that follows then shows that
  // nothing was stored.
  fixture.upstream.open_gate("poll");
  EXPECT_EQ(read_text(fixture.dir / "copilot-accounts.json"), "[]");
}

// An unreadable verification address has its own message, while a missing user code and an empty
// device code share one. In each case the start fails before a flow exists, so there is no pending
// address afterwards.
TEST(CopilotSignIn, ADeviceAnswerWithoutCodesOrAddressIsRefused) {
  const struct {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"({"device_code":"d","user_code":"u","verification_uri":"::"})", msg::kGithubNoVerificationAddress},
      {R"({"device_code":"","user_code":"u","verification_uri":"http://127.0.0.1/x"})", msg::kGithubDeviceCodeInvalid},
      {R"({"device_code":"d","verification_uri":"http://127.0.0.1/x"})", msg::kGithubDeviceCodeInvalid},
  };
  for (const auto& c : cases) {
    CopilotFixture fixture;
    fixture.upstream.answer("POST", "/login/device/code", FakeAnswer::json(200, c.answer));
    CopilotSignins signins(fixture.clock);
    EXPECT_EQ(run(signins.start_login(*fixture.stores, "")).error(), c.error) << c.answer;
    EXPECT_EQ(signins.pending_address().error(), accounts::msg::kNoPendingCopilotLogin);
  }
}

// Outside verification the code is typed only into GitHub's own page: https on
// GitHub's web host (here the fake that stands in for it), nothing else.
TEST(CopilotSignIn, OutsideVerificationTheDevicePageMustBeHttpsOnGithubsWebHost) {
  const struct {
    const char* page;
    const char* error;  // nullptr: the flow waits
  } cases[] = {
      {"http://127.0.0.1/login/device", msg::kGithubDeviceCodeInvalid},
      {"https://elsewhere.example/login/device", msg::kGithubDeviceCodeInvalid},
      {"https://127.0.0.1/login/device", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    CopilotFixture fixture;
    // Switched off only after loading, so the stores leave verification while their addresses
    // still lead to the fake upstream.
    fixture.stores->copilot.test_endpoint = false;
    fixture.upstream.answer("POST", "/login/device/code",
                            FakeAnswer::json(200, std::string(R"({"device_code":"dev","user_code":"ABCD-1234",)") +
                                                      R"("verification_uri":")" + c.page + R"(","interval":5})"));
    fixture.upstream.answer("POST", "/login/oauth/access_token",
                            FakeAnswer::json(200, R"({"error":"authorization_pending"})"));
    CopilotSignins signins(fixture.clock);
    auto started = run(signins.start_login(*fixture.stores, ""));
    if (c.error != nullptr) {
      // Asking a successful result for its error is not allowed, so an unexpected success is
      // compared as an empty string and fails with a readable message.
      EXPECT_EQ(started ? std::string() : started.error(), c.error);
      EXPECT_EQ(signins.pending_address().error(), accounts::msg::kNoPendingCopilotLogin);
    } else {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(signins.pending_address().value_or(""), c.page);
      // The accepted flow would go on polling in the background. It is stopped and waited for
      // while the stores and the upstream it uses still exist.
      signins.cancel_login();
      EXPECT_TRUE(signins.wait_idle_for_test(5s));
    }
  }
}

}  // namespace
}  // namespace qv::signin

namespace qv::signin {
namespace {

// The renewal of the upstream credentials reaches the token exchange and the
// address check through the program's own platform routines.
TEST(CopilotAccounts, AnExpiringCopilotTokenIsRenewedAndItsNewAddressStored) {
  CopilotFixture fixture(R"([{"id":"copilot-1","label":"Mine","subject":"7","login":"me","github":"gho_1",)"
                         R"("access":"old","expires":1000,"api":"http://127.0.0.1:1","needs_login":false}])");
  // Without these routines the stores could not reach the exchange and the address check that the
  // renewal needs.
  fixture.stores->signins = make_platform_signins();
  const std::string api = fixture.upstream.url("/copilot-api");
  fixture.upstream.answer("GET", "/copilot_internal/v2/token",
                          FakeAnswer::json(200, R"({"token":"cop-2","expires_at":4102444800,"endpoints":{"api":")" +
                                                    api + R"(/"}})"));
  // The time is passed in as seconds. The stored token expired at 1000, so at 2000 it has to be
  // exchanged before a token can be returned.
  auto token = run(accounts::subscription_access_token_at(*fixture.stores, "copilot-1", 2000));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, "cop-2");
  const auto stored = accounts::parse_copilot_accounts(read_text(fixture.dir / "copilot-accounts.json")).value();
  EXPECT_EQ(stored.at(0).access, "cop-2");
  EXPECT_EQ(stored.at(0).expires, 4'102'444'800u);
  // The upstream sent the address with a trailing slash, and it is stored without it.
  EXPECT_EQ(stored.at(0).api, api);
  EXPECT_EQ(run(accounts::subscription_upstream_base(*fixture.stores, "copilot-1")).value(), api);
  EXPECT_EQ(fixture.upstream.requests().back().header("authorization"), "token gho_1");

  fixture.upstream.answer("GET", "/copilot_internal/v2/token",
                          FakeAnswer::json(200, R"({"token":"cop-3","endpoints":{"api":"https://evil.example"}})"));
  // The time now equals the stored expiry, which already calls for another renewal. The new answer
  // carries an address that isolation refuses, so the call fails, and cop-2 stays stored: the
  // address is checked before anything is written.
  EXPECT_EQ(run(accounts::subscription_access_token_at(*fixture.stores, "copilot-1", 4'102'444'800)).error(),
            msg::kIsolatedEndpointInvalid);
  EXPECT_EQ(accounts::parse_copilot_accounts(read_text(fixture.dir / "copilot-accounts.json")).value().at(0).access,
            "cop-2");
}

}  // namespace
}  // namespace qv::signin

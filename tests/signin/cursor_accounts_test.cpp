/*
 * Tests the Cursor accounts: reading the expiry from a token, the model list, the usage window,
 * the account file, authorised calls, and the browser sign-in that polls for its result. Pure
 * parsing rules are checked on literal JSON, the rest against a local fake upstream with stores
 * loaded from a temporary directory. The sign-in tests put a waiting flow into a slot, queue the
 * poll answers and run the login task to its end, then compare the slot, the request log and the
 * file. One test uses CursorSignins itself, to cover the sign-in address and a cancel during a
 * poll.
 */
#include "signin/cursor_accounts.hpp"

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "core/base64.hpp"
#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "protocol/cursor_client.hpp"
#include "signin/cursor_signin.hpp"
#include "signin/flow_test_clock.hpp"
#include "signin/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::read_text;
using test::write_text;

// Runs one coroutine on a fresh loop and hands back its result. An exception thrown inside it
// comes out of get() and fails the test that called.
template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

// Token segments use the URL alphabet without padding, so the trailing = signs go and + and /
// become - and _.
std::string b64url(std::string_view bytes) {
  std::string text = core::encode_base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// Only the middle segment varies. The last is no real signature, and the expiry tests hold all the
// same, because the expiry is read from the payload alone.
std::string jwt(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload) + ".sig"; }

// The claim is in seconds and the result in milliseconds, so 1767225600 becomes 1767225600000.
// Zero is a valid claim and gives 0, a token that has long expired. A claim that is negative,
// fractional or text, like a payload that can't be read, gives the fallback counted from now. The
// largest 64-bit value stays at that maximum, since multiplying it by 1000 would wrap round to a
// date that means nothing.
TEST(CursorAccounts, TheTokenExpiryIsItsExpClaimOrThirtyDaysFromNow) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  const struct {
    std::string token;
    std::uint64_t expires;
  } cases[] = {
      {jwt(R"({"exp":1767225600})"), 1'767'225'600'000},
      {jwt(R"({"exp":0})"), 0},
      {"no-second-piece", now + kCursorFallbackLifetimeMs},
      {jwt(R"({"exp":-5})"), now + kCursorFallbackLifetimeMs},
      {jwt(R"({"exp":1767225600.5})"), now + kCursorFallbackLifetimeMs},
      {jwt(R"({"exp":"1767225600"})"), now + kCursorFallbackLifetimeMs},
      {jwt("not json"), now + kCursorFallbackLifetimeMs},
      {"a.!!!.c", now + kCursorFallbackLifetimeMs},
      {jwt(R"({"exp":18446744073709551615})"), 18'446'744'073'709'551'615u},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_token_expiry(c.token, now), c.expires) << c.token;
}

// A model is dropped when supportsAgent is false or when one of the hidden, chat-only or Cmd-K
// flags is true. An absent or null flag does not exclude it. Entries without a text name are
// skipped, not treated as errors. The name "default" becomes the id "auto", also when it occurs
// twice, since repeated entries are not merged. Without a display name the model's original name
// is shown, which is why the second entry reads "default" beside the id "auto".
TEST(CursorAccounts, TheModelListKeepsAgentModelsAndCallsTheDefaultAuto) {
  const json::value answer = core::parse_json(R"({"models":[
      {"name":"default","clientDisplayName":"Auto"},
      {"name":"default"},
      {"name":"gpt-5","supportsAgent":true,"clientDisplayName":"GPT-5"},
      {"name":"no-agent-flag"},
      {"name":"not-agent","supportsAgent":false},
      {"name":"hidden","isHidden":true},
      {"name":"chat-only","isChatOnly":true},
      {"name":"cmdk","onlySupportsCmdK":true},
      {"name":"agent-null","supportsAgent":null,"isHidden":false},
      {"name":42},
      {"clientDisplayName":"nameless"},
      "text"]})").value();
  auto list = cursor_model_list_answer(answer);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(core::write_json(*list),
            R"({"data":[)"
            R"({"display_name":"Auto","id":"auto","object":"model","owned_by":"cursor"},)"
            R"({"display_name":"default","id":"auto","object":"model","owned_by":"cursor"},)"
            R"({"display_name":"GPT-5","id":"gpt-5","object":"model","owned_by":"cursor"},)"
            R"({"display_name":"no-agent-flag","id":"no-agent-flag","object":"model","owned_by":"cursor"},)"
            R"({"display_name":"agent-null","id":"agent-null","object":"model","owned_by":"cursor"}],)"
            R"("object":"list"})");
  // An object in place of the list is an error, not an empty catalogue.
  EXPECT_EQ(cursor_model_list_answer(core::parse_json(R"({"models":{}})").value()).error(),
            msg::kCursorModelCatalogInvalid);
}

// The file format is a fixed sequence of fields, which the prefix comparison pins down. The quote
// inside the first token checks both directions: it must be escaped on writing and come back
// unchanged on reading.
TEST(CursorAccounts, TheStoreTextKeepsItsFieldOrderAndReadsBack) {
  accounts::CursorAccount one{"cursor-a", "Cursor-1", "a@example.com", "tok\"en", 1'767'225'600'000, false};
  accounts::CursorAccount two{"cursor-b", "Work", "b@example.com", "", 5, true};
  EXPECT_EQ(cursor_accounts_text({}), "[]");
  const std::string text = cursor_accounts_text({one, two});
  EXPECT_TRUE(text.starts_with(R"([{"id":"cursor-a","label":"Cursor-1","email":"a@example.com","token":"tok\"en",)"
                               R"("expires":1767225600000,"signed_out":false},{"id":"cursor-b")"))
      << text;
  auto back = accounts::parse_cursor_accounts(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].token, "tok\"en");
  EXPECT_TRUE((*back)[1].signed_out);
}

struct CursorFixture {
  test::TempDir dir;
  test::FakeUpstream upstream;
  std::shared_ptr<accounts::SubscriptionStores> stores;

  // Writes the account file first, because the stores read it while loading. The endpoint option
  // sends the Cursor calls to the fake upstream.
  explicit CursorFixture(const std::string& accounts = "[]") {
    write_text(dir / "cursor-accounts.json", accounts);
    const core::CommandLine line({"qel-vask", "--vorna-root", dir.path().string(), "--rpc",
                                  "--subscription-test-endpoint", upstream.url("/")});
    stores = accounts::load_subscription_stores(dir.path(), true, line).value();
  }
};

TEST(CursorAccounts, AnAccountsTokenIsHandedOutOnlyBeforeItsExpiryMillisecond) {
  // The second account is signed out but its expiry lies ahead, so its refusal at time 1 can come
  // only from the signed_out flag.
  CursorFixture fixture(R"([{"id":"cursor-a","label":"L","email":"a@x","token":"live","expires":5000,"signed_out":false},)"
                        R"({"id":"cursor-b","label":"L","email":"b@x","token":"old","expires":9000,"signed_out":true}])");
  accounts::CursorPart& cursor = fixture.stores->cursor;
  EXPECT_EQ(cursor_access_token(cursor, "cursor-a", 4999).value(), "live");
  // The expiry itself is already too late: 4999 passes and 5000 does not.
  EXPECT_EQ(cursor_access_token(cursor, "cursor-a", 5000).error(), msg::kCursorSignInExpired);
  EXPECT_EQ(cursor_access_token(cursor, "cursor-b", 1).error(), msg::kCursorSignInExpired);
  // Account ids are compared with regard to case.
  EXPECT_EQ(cursor_access_token(cursor, "cursor-A", 1).error(), accounts::msg::kCursorMissing);
}

// The method name is the path of the request, and the arguments go out as a JSON body. The client
// headers are compared with the list the protocol module supplies, so a change there needs no
// change here.
TEST(CursorAccounts, AUnaryCallSendsTheClientHeadersAndReadsTheAnswerUnderItsCap) {
  CursorFixture fixture;
  const std::string method = "aiserver.v1.ServerConfigService/GetServerConfig";
  const CursorConfig config = cursor_config(fixture.stores->cursor);
  fixture.upstream.answer("POST", "/" + method, FakeAnswer::json(200, R"({"config":1})"));
  auto answer = run(cursor_unary_call(config, method, "tok", json::object{}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(core::write_json(*answer), R"({"config":1})");
  const test::RecordedRequest request = fixture.upstream.requests().back();
  EXPECT_EQ(request.header("authorization"), "Bearer tok");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, "{}");
  for (const auto& [name, value] : protocol::cursor_client_headers()) EXPECT_EQ(request.header(name), value) << name;

  // Three failures with different messages: a status other than success, a complete body that
  // isn't JSON, and a body whose connection closes before the chunked transfer has ended. The last
  // must be reported as broken off, not as bad JSON.
  const struct {
    FakeAnswer answer;
    const char* message;
  } failures[] = {
      {FakeAnswer::json(401, R"({"error":"no"})"), "Cursor 请求未完成（HTTP 401）"},
      {FakeAnswer::json(200, "not json"), msg::kCursorAnswerInvalid},
      {FakeAnswer::chunked(200, "application/json").chunk(R"({"a":)").close(), msg::kCursorAnswerBroken},
  };
  for (const auto& failure : failures) {
    // Each pass registers a new answer for the same path, and the call has to meet that one and
    // not the successful answer used above.
    fixture.upstream.answer("POST", "/" + method, failure.answer);
    EXPECT_EQ(run(cursor_unary_call(config, method, "tok", json::object{})).error(), failure.message);
  }
}

TEST(CursorAccounts, AModelListAnswerAboveEightMebibytesIsRefusedWhileItStreams) {
  // The expiry is the largest 64-bit value, so the token is valid at whatever time the test runs.
  CursorFixture fixture(R"([{"id":"cursor-a","label":"L","email":"a@x","token":"live","expires":)"
                        R"(18446744073709551615,"signed_out":false}])");
  // Sent in pieces and never ended: the reader must stop at the cap, not wait for the end.
  FakeAnswer huge = FakeAnswer::chunked(200, "application/json").chunk(R"({"models":[)");
  // Nine pieces of one mebibyte exceed the cap of eight. Spaces are allowed between JSON tokens,
  // so only the size can be the reason for the refusal.
  const std::string piece(1 << 20, ' ');
  for (int i = 0; i < 9; ++i) huge.chunk(piece);
  huge.wait_for("never");
  fixture.upstream.answer("POST", "/aiserver.v1.AiService/AvailableModels", huge);
  auto answer = run(cursor_available_models(*fixture.stores, "cursor-a"));
  EXPECT_EQ(answer.error(), msg::kCursorAnswerTooLarge);
  const test::RecordedRequest request = fixture.upstream.requests().back();
  EXPECT_EQ(request.body, R"({"doNotUseMarkdown":true,"useModelParameters":true})");
}

TEST(CursorAccounts, TheUsageWindowResetsAtTheBillingCycleEndInSeconds) {
  const struct {
    const char* answer;
    std::size_t windows;
    double remaining;
    std::uint64_t reset;
  } cases[] = {
      {R"({"billingCycleEnd":"1767225600000","planUsage":{"totalPercentUsed":25.5}})", 1, 74.5, 1'767'225'600},
      {R"({"billingCycleEnd":1767225600999,"planUsage":{"totalPercentUsed":0}})", 1, 100, 1'767'225'600},
      {R"({"planUsage":{"totalPercentUsed":100}})", 1, 0, 0},
      {R"({"billingCycleEnd":"1767225600000","planUsage":{"totalPercentUsed":"25"}})", 0, 0, 0},
      {R"({"billingCycleEnd":"1767225600000"})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto windows = cursor_usage_windows(core::parse_json(c.answer).value());
    ASSERT_EQ(windows.size(), c.windows) << c.answer;
    if (c.windows == 0) continue;
    EXPECT_EQ(windows[0].remaining_percent, c.remaining) << c.answer;
    EXPECT_EQ(windows[0].resets_at, c.reset) << c.answer;
  }
}

TEST(CursorSignIn, PollWaitsGrowByATenthAndAFifthUpToTenSeconds) {
  // Each wait is 1.2 times the one before, cut to whole milliseconds: attempt 5 gives 1000 * 1.2^5
  // = 2488. Attempt 12 gives 8916, and attempt 13 would give 10699, so the limit of 10000 applies
  // from there on.
  const std::pair<int, std::int64_t> waits[] = {{0, 1000}, {1, 1200}, {2, 1440}, {5, 2488}, {12, 8916}, {13, 10000}, {149, 10000}};
  for (const auto& [attempt, ms] : waits) EXPECT_EQ(cursor_poll_wait(attempt, false).count(), ms) << attempt;
  // With the second argument true the wait is 50 ms at both ends of the range, which keeps the
  // sign-in tests short.
  EXPECT_EQ(cursor_poll_wait(0, true), 50ms);
  EXPECT_EQ(cursor_poll_wait(149, true), 50ms);
}

// The task exactly as the start runs it: a waiting flow in the slot, then the task.
struct CursorTaskFixture : CursorFixture {
  CursorFlowSlot slot;
  std::shared_ptr<test::RecordingClock> clock = std::make_shared<test::RecordingClock>();

  using CursorFixture::CursorFixture;

  // The input and the flow in the slot share one id and one cancel signal. The task compares the
  // id before it records a result, so a test can make a flow outdated by changing the slot
  // afterwards.
  CursorLoginInput waiting_flow(std::optional<accounts::CursorAccount> reauth = std::nullopt) {
    CursorLoginInput input{"uuid-1", "verifier-1", std::move(reauth), "flow-1",
                           std::make_shared<accounts::CancelSignal>(), clock};
    slot.flow = CursorFlow{input.flow_id, "http://page", "waiting", "", "", input.cancel};
    return input;
  }
  // Queues one answer per status. Only a 200 carries the given body, as the others are judged by
  // their status alone.
  void polls(const std::vector<int>& statuses, const std::string& success_body) {
    std::vector<FakeAnswer> answers;
    for (int status : statuses) {
      answers.push_back(status == 200 ? FakeAnswer::json(200, success_body) : FakeAnswer::json(status, "{}"));
    }
    upstream.answer_sequence("GET", "/auth/poll", std::move(answers));
  }
  std::size_t poll_count() const {
    std::size_t count = 0;
    // The polls carry their parameters in the query, so the target is matched by its beginning.
    for (const auto& request : upstream.requests()) count += request.target.starts_with("/auth/poll?");
    return count;
  }
  void run_task(CursorLoginInput input) { run(run_cursor_login(*stores, slot, std::move(input))); }
};

// Neither 404, which means not signed in yet, nor a short run of server errors ends the flow. The
// null refreshToken matters too: the field has to be present, but it may be null.
TEST(CursorSignIn, PollsThatPassThroughFailuresSignTheAccountInWithItsTokenExpiry) {
  CursorTaskFixture fixture;
  const std::string token = jwt(R"({"exp":1767225600,"sub":"u"})");
  fixture.polls({404, 500, 500, 404, 200}, R"({"accessToken":")" + token + R"(","refreshToken":null})");
  fixture.upstream.answer("POST", "/aiserver.v1.DashboardService/GetMe", FakeAnswer::json(200, R"({"email":"me@x.io"})"));
  fixture.run_task(fixture.waiting_flow());

  ASSERT_EQ(fixture.slot.flow->status, "complete") << fixture.slot.flow->error;
  EXPECT_EQ(fixture.poll_count(), 5u);
  // Five polls have four waits between them. The first poll goes out at once.
  EXPECT_EQ(fixture.clock->waits(), std::vector<std::chrono::milliseconds>(4, 50ms));
  const auto stored = accounts::parse_cursor_accounts(read_text(fixture.dir / "cursor-accounts.json")).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, fixture.slot.flow->account_id);
  // The prefix has 7 characters, followed by 43 more.
  EXPECT_TRUE(stored[0].id.starts_with("cursor-") && stored[0].id.size() == 7 + 43) << stored[0].id;
  EXPECT_EQ(stored[0].label, "Cursor-1");
  EXPECT_EQ(stored[0].email, "me@x.io");
  EXPECT_EQ(stored[0].token, token);
  EXPECT_EQ(stored[0].expires, 1'767'225'600'000u);
  EXPECT_EQ(fixture.stores->cursor.accounts.size(), 1u);

  const auto requests = fixture.upstream.requests();
  EXPECT_EQ(requests.front().target, "/auth/poll?uuid=uuid-1&verifier=verifier-1");
  // No token exists yet while polling. The identity request at the end is the first to be sent
  // with the one just received.
  EXPECT_FALSE(requests.front().has_header("authorization"));
  EXPECT_EQ(requests.front().header("x-cursor-client-type"), "cli");
  EXPECT_EQ(requests.back().header("authorization"), "Bearer " + token);
}

// Three server errors in a row end the flow. In the first case the 404 after two errors sets the
// count back to zero, so it takes three more and seven polls in all. A 403 is final as soon as it
// comes, whatever went before.
TEST(CursorSignIn, PollFailuresEndTheFlowAsThePollServiceAnswers) {
  const struct {
    std::vector<int> statuses;
    std::size_t polls;
    const char* error;
  } cases[] = {
      {{404, 500, 500, 404, 500, 500, 500}, 7, msg::kCursorPollUnreachable},
      {{403}, 1, msg::kCursorLoginRefused},
      {{404, 404, 500, 403}, 4, msg::kCursorLoginRefused},
  };
  for (const auto& c : cases) {
    CursorTaskFixture fixture;
    fixture.polls(c.statuses, "{}");
    fixture.run_task(fixture.waiting_flow());
    EXPECT_EQ(fixture.slot.flow->status, "failed");
    EXPECT_EQ(fixture.slot.flow->error, c.error);
    EXPECT_EQ(fixture.poll_count(), c.polls);
    EXPECT_EQ(read_text(fixture.dir / "cursor-accounts.json"), "[]") << "a failed sign-in writes nothing";
  }
}

// A 200 alone does not complete the sign-in. The body must be an object with an access token that
// isn't empty and a refreshToken field, and the identity request that follows must yield an email
// that isn't empty. The messages tell apart which of these steps failed.
TEST(CursorSignIn, APollAnswerMustCarryTheTokensAndTheIdentity) {
  const struct {
    std::string poll;
    std::string me;
    const char* error;
  } cases[] = {
      {R"({"accessToken":"t"})", R"({"email":"a@x"})", msg::kCursorNoSubscriptionAuth},
      {R"({"accessToken":"","refreshToken":"r"})", R"({"email":"a@x"})", msg::kCursorNoSubscriptionAuth},
      {R"(["accessToken"])", R"({"email":"a@x"})", msg::kCursorNoSubscriptionAuth},
      {R"({"accessToken":"t","refreshToken":"r"})", R"({"email":""})", msg::kCursorNoIdentity},
      {R"({"accessToken":"t","refreshToken":"r"})", "nope", msg::kCursorAnswerInvalid},
  };
  for (const auto& c : cases) {
    CursorTaskFixture fixture;
    fixture.polls({200}, c.poll);
    fixture.upstream.answer("POST", "/aiserver.v1.DashboardService/GetMe", FakeAnswer::json(200, c.me));
    fixture.run_task(fixture.waiting_flow());
    EXPECT_EQ(fixture.slot.flow->error, c.error) << c.poll << " " << c.me;
  }
}

TEST(CursorSignIn, SigningInAgainKeepsTheAccountOnlyForTheSameAddress) {
  const std::string stored = R"([{"id":"cursor-old","label":"Work","email":"Me@X.io","token":"t0","expires":1,"signed_out":true},)"
                             R"({"id":"cursor-other","label":"Cursor-2","email":"o@x","token":"t1","expires":1,"signed_out":false}])";
  for (const auto& [email, same] : {std::pair<std::string, bool>{"me@x.IO", true}, {"someone@x.io", false}}) {
    CursorTaskFixture fixture(stored);
    fixture.polls({200}, R"({"accessToken":"new-token","refreshToken":"r"})");
    fixture.upstream.answer("POST", "/aiserver.v1.DashboardService/GetMe",
                            FakeAnswer::json(200, R"({"email":")" + email + R"("})"));
    fixture.run_task(fixture.waiting_flow(fixture.stores->cursor.accounts[0]));
    const std::string text = read_text(fixture.dir / "cursor-accounts.json");
    if (!same) {
      EXPECT_EQ(fixture.slot.flow->error, msg::kCursorOtherAccount);
      EXPECT_EQ(text, stored);
      continue;
    }
    ASSERT_EQ(fixture.slot.flow->status, "complete") << fixture.slot.flow->error;
    const auto accounts = accounts::parse_cursor_accounts(text).value();
    // The renewed account replaces its old entry, so the count stays at two.
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[1].id, "cursor-old") << "moved to the end";
    EXPECT_EQ(accounts[1].label, "Work");
    EXPECT_EQ(accounts[1].token, "new-token");
    EXPECT_FALSE(accounts[1].signed_out);
  }
}

TEST(CursorSignIn, ASupersededFlowsResultIsDropped) {
  CursorTaskFixture fixture;
  fixture.polls({200}, R"({"accessToken":"t","refreshToken":"r"})");
  fixture.upstream.answer("POST", "/aiserver.v1.DashboardService/GetMe", FakeAnswer::json(200, R"({"email":"a@x"})"));
  CursorLoginInput input = fixture.waiting_flow();
  // Has to come after waiting_flow, which sets the slot to the task's own id. From here the slot
  // belongs to another flow, and the task may neither change its status nor store an account,
  // although every answer it receives is a success.
  fixture.slot.flow->id = "a-newer-flow";
  fixture.run_task(std::move(input));
  EXPECT_EQ(fixture.slot.flow->status, "waiting");
  EXPECT_EQ(read_text(fixture.dir / "cursor-accounts.json"), "[]");
}

TEST(CursorSignIn, TheStartOpensTheSignInPageAndACancelStopsThePolling) {
  CursorFixture fixture;
  auto clock = std::make_shared<test::RecordingClock>();
  // Holds back the answer to the first poll, so the cancel below meets a request that is still
  // open.
  fixture.upstream.answer("GET", "/auth/poll", FakeAnswer::json(404, "{}").hold_head_until("poll"));
  {
    CursorSignins signins(clock);
    ASSERT_TRUE(run(signins.start_login(*fixture.stores, "")));
    const std::string url = signins.pending_address().value();
    EXPECT_TRUE(url.starts_with(fixture.upstream.url("/loginDeepControl?challenge="))) << url;
    EXPECT_NE(url.find("&mode=login&redirectTarget=cli"), std::string::npos) << url;
    // The verifier is first sent with the poll, so the request must have arrived before its
    // parameters can be read.
    ASSERT_TRUE(fixture.upstream.wait_for_requests(1));
    const std::string poll = fixture.upstream.requests().front().target;
    // The verifier is the last parameter, so everything after the 10 characters of "&verifier="
    // belongs to it.
    const std::string verifier = poll.substr(poll.find("&verifier=") + 10);
    EXPECT_EQ(verifier.size(), 43u);
    // The browser address carries only the challenge derived from the verifier, and the verifier
    // itself goes out with the poll. Both must name the same uuid, or the poll would ask about a
    // different sign-in.
    EXPECT_NE(url.find("challenge=" + cursor_challenge(verifier) + "&uuid="), std::string::npos);
    const std::string uuid = poll.substr(poll.find("uuid=") + 5, 36);
    EXPECT_NE(url.find("&uuid=" + uuid + "&"), std::string::npos) << url;

    signins.cancel_login();
    EXPECT_TRUE(signins.wait_idle_for_test(5s)) << "the held poll is abandoned at once";
    const json::object view = signins.snapshot(*fixture.stores);
    EXPECT_EQ(core::json_str(view.at("flow"), "status"), "cancelled");
    EXPECT_EQ(signins.pending_address().error(), accounts::msg::kNoPendingCursorLogin);
  }
  fixture.upstream.open_gate("poll");
  EXPECT_EQ(read_text(fixture.dir / "cursor-accounts.json"), "[]");
  // The only poll was never answered, so the task did not get as far as asking the clock for a
  // wait.
  EXPECT_TRUE(clock->waits().empty());
}

TEST(CursorSignIn, TheChallengeIsTheVerifiersDigestInBase64url) {
  // RFC 7636's own example pair.
  EXPECT_EQ(cursor_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 43 characters are the shortest verifier that RFC 7636 allows, and the length of 32 bytes in
  // base64url without padding.
  EXPECT_EQ(random_pkce_verifier().size(), 43u);
}

}  // namespace
}  // namespace qv::signin

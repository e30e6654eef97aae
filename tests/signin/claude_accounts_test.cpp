/*
 * Checks how stored Claude accounts are kept: renewing a token, reading credential files, writing
 * the account list, removing homes and finding the claude program. The refresh tests build a
 * RefreshFixture, which lays out a data folder and then loads the stores from it with the fake
 * upstream as token endpoint. They register an answer, call refresh() and compare the returned
 * token or error, the number of requests and the files on disk. The other tests call the functions
 * directly on a temporary folder.
 */
#include "signin/claude_accounts.hpp"

#include <sys/stat.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/clock.hpp"
#include "core/command_line.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

constexpr const char* kAccountId = "claude-subscription-0123456789abcdef0123456789abcdef0123";
constexpr const char* kDirectory = "claude-home-one";
constexpr const char* kTokenPath = "/claude/oauth/token";

// Runs the coroutine on its own io_context in the calling thread. io.run() has to come before
// get(): nothing else drives the context, so get() would block for good. An exception from the
// coroutine comes out of get().
template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

// A null expires_at leaves the member out instead of storing null. The mcpOAuth member plays no
// part in a refresh; it is there so that a test can see it survive the rewrite.
json::value credentials(const json::value& expires_at, const char* refresh = "old-refresh") {
  json::object oauth{{"accessToken", "old-access"}, {"refreshToken", refresh}, {"scopes", json::array{"user:inference"}}};
  if (!expires_at.is_null()) oauth["expiresAt"] = expires_at;
  return json::object{{"claudeAiOauth", std::move(oauth)}, {"mcpOAuth", json::object{{"kept", true}}}};
}

// One stored account whose home holds a credential file, and the fake token endpoint.
struct RefreshFixture {
  // Members are initialised in the order they are declared, and the paths build on those above
  // them. The upstream must exist before the constructor body, which passes its address on.
  TempDir dir;
  fs::path root = dir.path();
  fs::path home = root / "claude-subscription-homes" / kDirectory;
  fs::path credentials_file = home / ".credentials.json";
  fs::path store = root / "claude-subscription-accounts.json";
  test::FakeUpstream upstream;
  std::shared_ptr<accounts::SubscriptionStores> stores;

  explicit RefreshFixture(const json::value& document) {
    core::register_private_root(root);
    fs::create_directories(home);
    write_text(credentials_file, core::write_json(document));
    // Written before the stores are loaded, in the same compact form and member order the program
    // uses, so that a test can compare the whole text with only signed_out changed.
    write_text(store, std::string(R"([{"id":")") + kAccountId + R"(","label":"Claude-1","email":"a@example.com",)" +
                          R"("directory":")" + kDirectory + R"(","signed_out":false}])");
    const core::CommandLine line(
        {"qel-vask", "--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint", upstream.url("/")});
    auto loaded = accounts::load_subscription_stores(root, true, line);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    stores = *loaded;
  }

  std::expected<std::string, std::string> refresh() { return run(refresh_claude_token(*stores, kAccountId)); }
  std::size_t requests() const { return upstream.requests().size(); }
  json::value stored_credentials() const { return core::parse_json(read_text(credentials_file)).value(); }
};

std::uint64_t expires_in_ms(std::int64_t ahead) { return static_cast<std::uint64_t>(core::now_unix_ms() + ahead); }

// With 120,000 ms left the stored token comes back without a request; with 59,999 ms left, just
// under the 60,000 ms margin, it is renewed. Time spent in the setup only shrinks what is left, so
// the second case cannot drift over the margin.
TEST(ClaudeTokenRefresh, AStoredTokenIsUsedWhileItHoldsAMinuteAndRenewedOnceItDoesNot) {
  {
    // Well over 60,000 ms ahead when checked: setting up the fixture on a loaded machine
    // can take seconds, which a margin of one second did not survive.
    RefreshFixture fx(credentials(expires_in_ms(120'000)));
    EXPECT_EQ(fx.refresh(), std::string("old-access"));
    EXPECT_EQ(fx.requests(), 0u);
  }
  // Null means a missing expiry here, since credentials() then drops the member. The last value
  // lies an hour ahead and would be good by its size, but adding 0.5 makes it a double, and an
  // expiry that is not a whole number leads to a renewal.
  for (const json::value& expires : {json::value(expires_in_ms(59'999)), json::value(nullptr), json::value(-5),
                                    json::value(expires_in_ms(3'600'000) + 0.5)}) {
    SCOPED_TRACE(core::write_json(expires));
    RefreshFixture fx(credentials(expires));
    fx.upstream.answer("POST", kTokenPath, test::FakeAnswer::json(200, R"({"access_token":"new-access"})"));
    EXPECT_EQ(fx.refresh(), std::string("new-access"));
    ASSERT_EQ(fx.requests(), 1u);
  }
}

TEST(ClaudeTokenRefresh, TheRenewedTokenIsWrittenSortedAndCompactKeepingEverythingElse) {
  RefreshFixture fx(credentials(0));
  fx.upstream.answer("POST", kTokenPath,
                     test::FakeAnswer::json(200, R"({"access_token":"new-access","refresh_token":"new-refresh",)"
                                                 R"("expires_in":7200})"));
  // The exact moment of the renewal is unknown, so the clock is read on both sides of the call. A
  // lifetime of 7200 seconds must add 7,200,000 ms to a moment between the two.
  const std::uint64_t before = core::now_unix_ms();
  ASSERT_EQ(fx.refresh(), std::string("new-access"));
  const std::uint64_t after = core::now_unix_ms();

  const test::RecordedRequest request = fx.upstream.requests().at(0);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.body, R"({"client_id":"0c4f528d-f09d-97b8-19fb-9632c2273c0c","grant_type":"refresh_token",)"
                          R"("refresh_token":"old-refresh"})");
  const json::value written = fx.stored_credentials();
  const std::uint64_t expires = core::as_unsigned(core::at_path(written, {"claudeAiOauth", "expiresAt"})).value();
  EXPECT_GE(expires, before + 7'200'000);
  EXPECT_LE(expires, after + 7'200'000);
  // The document was built with expiresAt last inside claudeAiOauth, so finding it second shows
  // the sorting. Comparing the whole text also covers the unchanged scopes and mcpOAuth.
  EXPECT_EQ(read_text(fx.credentials_file),
            R"({"claudeAiOauth":{"accessToken":"new-access","expiresAt":)" + std::to_string(expires) +
                R"(,"refreshToken":"new-refresh","scopes":["user:inference"]},"mcpOAuth":{"kept":true}})");
  EXPECT_EQ(test::mode_of(fx.credentials_file), 0600u);
}

// Both optional members are missing from the answer. The lifetime falls back to 3600 seconds,
// 3,600,000 ms, and the stored refresh token stays, without which the next renewal would have
// nothing to send.
TEST(ClaudeTokenRefresh, AnAnswerWithoutLifetimeOrRefreshTokenGivesAnHourAndKeepsTheOldOne) {
  RefreshFixture fx(credentials(0));
  fx.upstream.answer("POST", kTokenPath, test::FakeAnswer::json(200, R"({"access_token":"new-access"})"));
  const std::uint64_t before = core::now_unix_ms();
  ASSERT_EQ(fx.refresh(), std::string("new-access"));
  const json::value written = fx.stored_credentials();
  EXPECT_EQ(core::json_str(core::member_or_null(written, "claudeAiOauth"), "refreshToken"), "old-refresh");
  const std::uint64_t expires = core::as_unsigned(core::at_path(written, {"claudeAiOauth", "expiresAt"})).value();
  EXPECT_GE(expires, before + 3'600'000);
  EXPECT_LE(expires, core::now_unix_ms() + 3'600'000);
}

// Status 400 and 401 mark the account signed out in the store file and in the loaded list, while
// the credential file keeps its bytes. The second refresh() stops at that mark with a different
// error, so the count stays at one request.
TEST(ClaudeTokenRefresh, ARefusalSignsTheAccountOutAndLaterCallsAskNothing) {
  for (const int status : {400, 401}) {
    SCOPED_TRACE(status);
    RefreshFixture fx(credentials(0));
    const std::string before = read_text(fx.credentials_file);
    fx.upstream.answer("POST", kTokenPath, test::FakeAnswer::json(status, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(fx.refresh().error(), msg::kClaudeRefreshRefused);
    EXPECT_EQ(read_text(fx.store), std::string(R"([{"id":")") + kAccountId +
                                       R"(","label":"Claude-1","email":"a@example.com","directory":")" + kDirectory +
                                       R"(","signed_out":true}])");
    EXPECT_TRUE(fx.stores->claude.accounts.at(0).signed_out);
    EXPECT_EQ(fx.refresh().error(), msg::kClaudeNeedsSignIn);
    EXPECT_EQ(fx.requests(), 1u);
    EXPECT_EQ(read_text(fx.credentials_file), before);
  }
}

// None of these answers may sign the account out. Status 500 gives the same message as 400 and
// 401, so it is the unchanged store file and the later renewal that tell the outcomes apart.
TEST(ClaudeTokenRefresh, OtherFailuresLeaveTheAccountAndItsFileAsTheyWere) {
  struct Case {
    test::FakeAnswer answer;
    const char* error;
  };
  // The last body is 1,048,577 bytes, one more than 1024 * 1024, and is reported like malformed
  // JSON.
  const Case cases[] = {
      {test::FakeAnswer::json(500, R"({"error":"busy"})"), msg::kClaudeRefreshRefused},
      {test::FakeAnswer::text(200, "application/json", "{not json"), msg::kClaudeRefreshAnswerInvalid},
      {test::FakeAnswer::json(200, R"({"access_token":""})"), msg::kClaudeNoNewToken},
      {test::FakeAnswer::text(200, "application/json", std::string(1'048'577, ' ')), msg::kClaudeRefreshAnswerInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RefreshFixture fx(credentials(0));
    const std::string before = read_text(fx.credentials_file);
    const std::string stored = read_text(fx.store);
    fx.upstream.answer("POST", kTokenPath, c.answer);
    EXPECT_EQ(fx.refresh().error(), c.error);
    EXPECT_EQ(read_text(fx.credentials_file), before);
    EXPECT_EQ(read_text(fx.store), stored);
    // Still usable: the next attempt renews.
    fx.upstream.answer("POST", kTokenPath, test::FakeAnswer::json(200, R"({"access_token":"new-access"})"));
    EXPECT_EQ(fx.refresh(), std::string("new-access"));
  }
}

TEST(ClaudeTokenRefresh, WhatEndsTheRefreshBeforeAnyRequest) {
  {
    // Expiry 0 forces a renewal, and the empty refresh token leaves nothing to renew with. The
    // zero at the end of the block covers all three calls made on this fixture.
    RefreshFixture fx(credentials(0, ""));
    EXPECT_EQ(fx.refresh().error(), msg::kClaudeNeedsSignIn);
    EXPECT_EQ(run(refresh_claude_token(*fx.stores, "claude-subscription-other")).error(),
              accounts::msg::kClaudeMissing);
    fs::remove(fx.credentials_file);
    EXPECT_EQ(fx.refresh().error(), msg::kClaudeNeedsSignIn);
    EXPECT_EQ(fx.requests(), 0u);
  }
  {
    RefreshFixture fx(credentials(0));
    fx.stores->claude.token_endpoint = "http://127.0.0.1:1/claude/oauth/token";
    EXPECT_EQ(fx.refresh().error(), msg::kClaudeRefreshUnreachable);
  }
}

TEST(ClaudeCredentials, TheFileIsReadWholeUpToOneMebibyte) {
  TempDir dir;
  const fs::path home = dir / "claude-x";
  fs::create_directories(home);
  const std::string opening = R"({"pad":")";
  // The opening takes 8 bytes and the closing quote and brace 2, so 1,048,566 letters fill the
  // file to exactly 1,048,576 bytes, which is accepted. The next file has one letter more and is
  // refused for its size, though its JSON is valid.
  write_text(home / ".credentials.json", opening + std::string(1'048'576 - opening.size() - 2, 'a') + "\"}");
  EXPECT_TRUE(read_claude_credentials(dir.path(), "claude-x"));
  write_text(home / ".credentials.json", opening + std::string(1'048'576 - opening.size() - 1, 'a') + "\"}");
  EXPECT_EQ(read_claude_credentials(dir.path(), "claude-x").error(), msg::kClaudeCredentialsTooLarge);
  write_text(home / ".credentials.json", "{oops");
  EXPECT_EQ(read_claude_credentials(dir.path(), "claude-x").error(), msg::kClaudeCredentialsInvalid);
  // An array is accepted although it holds no login: reading checks size and JSON syntax, not
  // shape, so callers have to cope with a document that is no object.
  write_text(home / ".credentials.json", "[1]");
  EXPECT_TRUE(read_claude_credentials(dir.path(), "claude-x"));
  EXPECT_EQ(read_claude_credentials(dir.path(), "claude-none").error(), msg::kClaudeNeedsSignIn);
}

TEST(ClaudeStore, AccountsAreWrittenCompactInTheirFixedMemberOrder) {
  TempDir dir;
  const fs::path homes = dir / "claude-subscription-homes";
  EXPECT_EQ(claude_accounts_text({}), "[]");
  const std::vector<accounts::ClaudeAccount> list{{"claude-subscription-1", "Claude \"1\"", "a@example.com", "claude-a", false},
                                                  {"claude-subscription-2", "工作", "b@example.com", "claude-b", true}};
  ASSERT_TRUE(save_claude_accounts(homes, list));
  const fs::path store = dir / "claude-subscription-accounts.json";
  EXPECT_EQ(read_text(store),
            R"([{"id":"claude-subscription-1","label":"Claude \"1\"","email":"a@example.com","directory":"claude-a",)"
            R"("signed_out":false},{"id":"claude-subscription-2","label":"工作","email":"b@example.com",)"
            R"("directory":"claude-b","signed_out":true}])");
  EXPECT_EQ(test::mode_of(store), 0600u);
  EXPECT_EQ(accounts::parse_claude_accounts(read_text(store)).value().at(1).label, "工作");
}

TEST(ClaudeHomes, RemovalTakesTheHomeButNeverWhatALinkPointsAt) {
  TempDir dir;
  const fs::path homes = dir / "homes";
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  write_text(outside / "keep.txt", "mine");

  fs::create_directories(homes / "claude-a" / "nested");
  write_text(homes / "claude-a" / "nested" / "file", "x");
  // The link sits deep inside the home: removal has to delete the link itself and not descend into
  // the folder it points at, or keep.txt would be lost.
  fs::create_directory_symlink(outside, homes / "claude-a" / "nested" / "link");
  remove_file_at(homes, "claude-a");
  EXPECT_FALSE(fs::exists(fs::symlink_status(homes / "claude-a")));
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");

  // A home replaced by a link is refused whole.
  fs::create_directory_symlink(outside, homes / "claude-b");
  remove_file_at(homes, "claude-b");
  EXPECT_TRUE(fs::is_symlink(homes / "claude-b"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");

  // A plain file in place of a home is left alone, and a name that does not exist is passed over
  // without an exception.
  write_text(homes / "claude-c", "not a folder");
  remove_file_at(homes, "claude-c");
  EXPECT_EQ(read_text(homes / "claude-c"), "not a folder");
  remove_file_at(homes, "claude-missing");
}

TEST(ClaudeExecutable, OnlyTheTestCommandInIsolatedVerificationElsePathThenHome) {
  TempDir dir;
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  const fs::path home = dir / "home";
  fs::create_directories(first);
  fs::create_directories(second / "claude");  // a folder named claude is no program
  fs::create_directories(home / ".local/bin");
  write_text(home / ".local/bin/claude", "#!/bin/sh\n");
  ScopedEnv home_env("HOME", home.c_str());

  // An isolated run, with or without the test endpoint.
  accounts::ClaudePart isolated;
  isolated.isolated = true;
  {
    ScopedEnv path("PATH", (first.string() + ":" + second.string()).c_str());
    // PATH and HOME both offer a claude now. An isolated run ignores them and takes test_command
    // only if the file it names exists.
    write_text(first / "claude", "#!/bin/sh\n");
    EXPECT_EQ(find_claude_executable(isolated), std::nullopt);
    isolated.test_command = dir / "missing";
    EXPECT_EQ(find_claude_executable(isolated), std::nullopt);
    isolated.test_command = first / "claude";
    EXPECT_EQ(find_claude_executable(isolated), first / "claude");
  }

  accounts::ClaudePart ordinary;
  {
    // The search follows PATH order: second holds a folder named claude and is skipped, the empty
    // entry between the colons yields nothing, and first supplies the program. Once that is
    // removed, .local/bin under HOME is the last resort.
    ScopedEnv path("PATH", (second.string() + "::" + first.string()).c_str());
    EXPECT_EQ(find_claude_executable(ordinary), first / "claude");
    fs::remove(first / "claude");
    EXPECT_EQ(find_claude_executable(ordinary), home / ".local/bin/claude");
  }
}

}  // namespace
}  // namespace qv::signin

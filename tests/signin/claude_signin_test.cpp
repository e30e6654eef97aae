/*
 * Runs the Claude sign-in end to end against a fake Claude Code started as a child process, and
 * checks two text rules: which login addresses are accepted and which program paths may go into
 * the browser command. Environment variables steer the fake and have to be set before start().
 * start() returns once an address is captured or the attempt fails, while the login itself goes
 * on; tests create the release file to let it finish, then poll snapshots, the store file and the
 * homes folder.
 */
#include "signin/claude_signin.hpp"

#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/command_line.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "signin/claude_accounts.hpp"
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

constexpr const char* kLoopbackAddress = "http://127.0.0.1:9/oauth/authorize?code=true";

TEST(ClaudeLoginUrl, OnlyTheOfficialHostsOrLoopbackInIsolatedVerification) {
  struct Case {
    bool loopback_allowed;
    const char* text;
    bool accepted;
  };
  // The flag swaps the accepted hosts instead of adding to them: claude.ai passes without it and
  // is refused with it. Hosts must match whole, ignoring case, so a subdomain, a trailing dot or
  // the name inside a path fails. User info fails even before an accepted host; with an @ in the
  // address, what looks like the host may be a user name.
  const Case cases[] = {
      {false, "https://claude.ai/oauth/authorize?code=true", true},
      {false, "https://console.anthropic.com/oauth/authorize", true},
      {false, "https://platform.claude.com/oauth/authorize", true},
      {false, "HTTPS://CLAUDE.AI/oauth", true},
      {false, "https://claude.ai:8443/oauth", true},
      {false, "http://claude.ai/oauth", false},
      {false, "https://www.claude.ai/oauth", false},
      {false, "https://evil.claude.ai/oauth", false},
      {false, "https://claude.ai.example.com/oauth", false},
      {false, "https://example.com/https://claude.ai/", false},
      {false, "https://claude.ai./oauth", false},
      {false, "https://user@claude.ai/oauth", false},
      {false, "https://:secret@claude.ai/oauth", false},
      {false, "https://claude.ai@example.com/oauth", false},
      {false, "http://127.0.0.1:9/oauth", false},
      {false, "ftp://claude.ai/", false},
      {false, "claude.ai/oauth", false},
      {false, "", false},
      {true, "http://127.0.0.1:9/oauth", true},
      {true, "http://127.0.0.1/oauth", true},
      {true, "http://127.0.0.1:65535", true},
      {true, "https://127.0.0.1:9/oauth", false},
      {true, "https://claude.ai/oauth", false},
      {true, "http://localhost:9/oauth", false},
      {true, "http://127.0.0.2:9/oauth", false},
      {true, "http://[::1]:9/oauth", false},
      {true, "http://user:pw@127.0.0.1:9/oauth", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_login_url(c.loopback_allowed, c.text), c.accepted)
        << c.text << (c.loopback_allowed ? " (loopback allowed)" : "");
  }
}

// The io_context is gone once this returns, so a sign-in that outlives start() cannot be running
// on it. An exception from the coroutine is rethrown by get().
template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

bool process_alive(const std::string& pid) {
  const fs::path stat = fs::path("/proc") / pid / "stat";
  if (!fs::exists(stat)) return false;
  const std::string text = read_text(stat);
  // The text reads like "42 (name) S 1", and the name may itself contain blanks and brackets, so
  // the last closing bracket is the one that ends it; the state letter is two characters on. Z
  // marks a process that has ended but has not been reaped, which counts as dead here.
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final 20 ms sleep
  // still counts.
  return done();
}

// A data folder in isolated verification with the fake Claude Code as the test
// command, and the sign-ins as the start runs them.
struct SignInFixture {
  TempDir dir;
  // Resolved so that text comparisons hold if the temporary folder is reached through a link: a
  // process usually reports its working directory by the real path.
  fs::path root = fs::canonical(dir.path());
  fs::path homes = root / "claude-subscription-homes";
  fs::path store = root / "claude-subscription-accounts.json";
  fs::path release = root / "release";
  test::FakeUpstream upstream;
  // Defaults that a test replaces by declaring its own ScopedEnv for the same variable before
  // start().
  ScopedEnv scenario{"QV_FAKE_CLAUDE_SCENARIO", "stderr"};
  ScopedEnv address{"QV_FAKE_CLAUDE_URL", kLoopbackAddress};
  ScopedEnv release_file{"QV_FAKE_CLAUDE_RELEASE", release.c_str()};
  // load() uses root and upstream, so both must be declared above. signins stands last and is
  // therefore destroyed first, while the stores and the folder still exist.
  std::shared_ptr<accounts::SubscriptionStores> stores = load();
  ClaudeSignins signins;

  // The wait bounds how long start() looks for an address; one test shortens it to reach the
  // timeout.
  explicit SignInFixture(std::chrono::milliseconds address_wait = kClaudeAddressWait) : signins(address_wait) {}

  std::shared_ptr<accounts::SubscriptionStores> load() {
    // As the program's credential store does for its data folder.
    core::register_private_root(root);
    const core::CommandLine line({"qel-vask", "--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                  upstream.url("/"), "--claude-subscription-test-cli", QV_FAKE_CLAUDE});
    auto loaded = accounts::load_subscription_stores(root, true, line);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : nullptr;
  }

  // An empty id adds a new account; an existing id signs that account in again.
  std::expected<void, std::string> start(const std::string& account_id = "") {
    return run(signins.start_login(*stores, account_id));
  }

  json::object view() { return run(signins.snapshot(*stores)); }

  // The flow once its sign-in has written its outcome.
  json::value settled_flow() {
    json::value flow;
    // If the status is still waiting after 20 seconds, the last snapshot is returned as it is, and
    // the caller's own check of the status fails.
    eventually([&] {
      flow = view()["flow"];
      return core::json_str(flow, "status") != "waiting";
    });
    return flow;
  }

  std::vector<fs::path> homes_on_disk() const {
    std::vector<fs::path> found;
    if (fs::exists(homes)) {
      for (const auto& entry : fs::directory_iterator(homes)) found.push_back(entry.path());
    }
    return found;
  }

  void release_login() { write_text(release, "go"); }
};

TEST(ClaudeSignIn, AnAddressOnEitherOutputStreamIsCapturedAndTheLoginStoresTheAccount) {
  for (const char* stream : {"stderr", "stdout"}) {
    SCOPED_TRACE(stream);
    SignInFixture fx;
    ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", stream);
    ASSERT_TRUE(fx.start()) << stream;
    // The address can be read while the login waits, and is dropped once the flow is complete.
    EXPECT_EQ(fx.signins.pending_address(), std::string(kLoopbackAddress));

    fx.release_login();
    const json::value flow = fx.settled_flow();
    ASSERT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
    const std::string id = core::json_str(flow, "accountId");
    EXPECT_TRUE(id.starts_with("claude-subscription-")) << id;
    EXPECT_EQ(fx.signins.pending_address().error(), accounts::msg::kNoPendingClaudeLogin);

    const std::vector<fs::path> homes = fx.homes_on_disk();
    ASSERT_EQ(homes.size(), 1u);
    const std::string directory = homes[0].filename().string();
    EXPECT_EQ(read_text(fx.store), R"([{"id":")" + id + R"(","label":"Claude-1","email":"person@example.com",)"
                                       R"("directory":")" + directory + R"(","signed_out":false}])");
    EXPECT_EQ(test::mode_of(fx.store), 0600u);
    EXPECT_EQ(test::mode_of(homes[0] / ".credentials.json"), 0600u);
    const json::value rows = fx.view()["accounts"];
    EXPECT_EQ(core::write_json(rows), R"([{"email":"person@example.com","id":")" + id +
                                          R"(","label":"Claude-1","platform":"claude","status":"connected"}])");
  }
}

TEST(ClaudeSignIn, TheAddressFileIsReadAtEveryTickAndOnlyAcceptedAddressesAreRecorded) {
  SignInFixture fx;
  ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", "file");
  ScopedEnv foreign("QV_FAKE_CLAUDE_URL", "http://127.0.0.2:9/oauth/authorize");
  // start() does not return until it has an accepted address or gives up, so it needs its own
  // thread. If an assertion ends the test early, the future's destructor waits for that thread
  // before the fixture goes, because the future is declared later.
  auto started = std::async(std::launch::async, [&] { return fx.start(); });

  std::vector<fs::path> homes;
  ASSERT_TRUE(eventually([&] {
    homes = fx.homes_on_disk();
    return homes.size() == 1 && fs::exists(homes[0] / "opened-url");
  }));
  // A few ticks pass with an address on another host in the file: it is never
  // the flow's address, and the start keeps waiting.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fx.signins.pending_address().error(), accounts::msg::kNoPendingClaudeLogin);
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);

  // The blanks and the line break around the address do not become part of the recorded one.
  write_text(homes[0] / "opened-url", std::string("  ") + kLoopbackAddress + "\n");
  ASSERT_TRUE(started.get());
  EXPECT_EQ(fx.signins.pending_address(), std::string(kLoopbackAddress));

  // The start has already answered, yet the file is still read: a later accepted address replaces
  // the earlier one.
  const std::string changed = "http://127.0.0.1:4000/oauth/authorize?state=second";
  write_text(homes[0] / "opened-url", changed);
  EXPECT_TRUE(eventually([&] { return fx.signins.pending_address() == changed; }));

  fx.release_login();
  EXPECT_EQ(core::json_str(fx.settled_flow(), "status"), "complete");
}

TEST(ClaudeSignIn, AnOverlongLineEndsTheReadingOfItsStream) {
  SignInFixture fx;
  ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", "long-line");
  auto started = std::async(std::launch::async, [&] { return fx.start(); });
  std::vector<fs::path> homes;
  ASSERT_TRUE(eventually([&] {
    homes = fx.homes_on_disk();
    return homes.size() == 1;
  }));
  // Leaves time for the address behind the long line to be picked up if the stream were still
  // read.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(fx.signins.pending_address().error(), accounts::msg::kNoPendingClaudeLogin);
  // The address came on the stream after the long line: only the file frees the start.
  write_text(homes[0] / "opened-url", kLoopbackAddress);
  EXPECT_TRUE(started.get());
  fx.signins.cancel_login();
  EXPECT_TRUE(eventually([&] { return fx.homes_on_disk().empty(); }));
}

TEST(ClaudeSignIn, CancellingEndsClaudeCodeWithItsGrandchildAndRemovesTheNewHome) {
  SignInFixture fx;
  const fs::path pidfile = fx.dir / "grandchild.pid";
  ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", "hang");
  ScopedEnv pid("QV_FAKE_CLAUDE_PIDFILE", pidfile.c_str());
  ASSERT_TRUE(fx.start());
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && !read_text(pidfile).empty(); }));
  const std::string grandchild = read_text(pidfile);
  // Without this check, a grandchild that never ran would pass the later test for being dead.
  ASSERT_TRUE(process_alive(grandchild));

  fx.signins.cancel_login();
  // The status changes at once, so it is read without polling; removing the home and ending the
  // processes may take longer.
  EXPECT_EQ(core::json_str(fx.view()["flow"], "status"), "cancelled");
  EXPECT_TRUE(eventually([&] { return fx.homes_on_disk().empty(); }));
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  EXPECT_FALSE(fs::exists(fx.store));
  EXPECT_EQ(core::write_json(fx.view()["accounts"]), "[]");
}

TEST(ClaudeSignIn, SigningInAgainKeepsTheAccountOnlyForTheSameEmail) {
  SignInFixture fx;
  ASSERT_TRUE(fx.start());
  fx.release_login();
  const json::value first = fx.settled_flow();
  ASSERT_EQ(core::json_str(first, "status"), "complete");
  const std::string id = core::json_str(first, "accountId");
  const fs::path first_home = fx.homes_on_disk().at(0);
  const std::string stored = read_text(fx.store);
  // With the file left in place, the next login would not wait to be released.
  fs::remove(fx.release);

  {
    // The second login gets a home of its own. When the email differs, that new home is removed,
    // while the account's first home and the store file stay as they were.
    ScopedEnv other("QV_FAKE_CLAUDE_EMAIL", "someone-else@example.com");
    ASSERT_TRUE(fx.start(id));
    fx.release_login();
    const json::value refused = fx.settled_flow();
    EXPECT_EQ(core::json_str(refused, "status"), "failed");
    EXPECT_EQ(core::json_str(refused, "error"), msg::kClaudeOtherAccount);
    EXPECT_EQ(read_text(fx.store), stored);
    EXPECT_TRUE(eventually([&] { return fx.homes_on_disk() == std::vector<fs::path>{first_home}; }));
    fs::remove(fx.release);
  }

  // Differs from the stored email in case alone, which counts as the same account. The id and
  // label stay, the email is stored as now reported, and the account moves to the new home.
  ScopedEnv same("QV_FAKE_CLAUDE_EMAIL", "Person@EXAMPLE.com");
  ASSERT_TRUE(fx.start(id));
  fx.release_login();
  const json::value again = fx.settled_flow();
  ASSERT_EQ(core::json_str(again, "status"), "complete") << core::write_json(again);
  EXPECT_EQ(core::json_str(again, "accountId"), id);
  const std::vector<fs::path> homes = fx.homes_on_disk();
  // No polling here: the old home has to be gone by the time the flow reads complete.
  ASSERT_EQ(homes.size(), 1u);
  EXPECT_NE(homes[0], first_home);
  EXPECT_EQ(read_text(fx.store), R"([{"id":")" + id + R"(","label":"Claude-1","email":"Person@EXAMPLE.com",)"
                                     R"("directory":")" + homes[0].filename().string() + R"(","signed_out":false}])");
}

TEST(ClaudeSignIn, AFailedVerificationFailsTheFlowAndRemovesTheHome) {
  struct Case {
    const char* credentials;
    const char* status;
    const char* status_exit;
    const char* error;
  };
  const char* usable = R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r"}})";
  // The first two rows spoil the credential file, the others the answer of the status command.
  // Exit code 1 outweighs loggedIn true, the string "true" is not taken for the boolean, and an
  // empty email identifies nobody.
  const Case cases[] = {
      {R"({"claudeAiOauth":{"accessToken":"a"}})", nullptr, "0", msg::kClaudeNoUsableLogin},
      {"not json", nullptr, "0", msg::kClaudeCredentialsInvalid},
      {usable, "Signed in as someone", "0", msg::kClaudeIdentityInvalid},
      {usable, R"({"loggedIn":true,"email":"a@example.com"})", "1", msg::kClaudeNotSignedIn},
      {usable, R"({"loggedIn":"true","email":"a@example.com"})", "0", msg::kClaudeNotSignedIn},
      {usable, R"({"loggedIn":true,"email":""})", "0", msg::kClaudeNoIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SignInFixture fx;
    ScopedEnv credentials("QV_FAKE_CLAUDE_CREDENTIALS", c.credentials);
    ScopedEnv status("QV_FAKE_CLAUDE_STATUS", c.status);
    ScopedEnv status_exit("QV_FAKE_CLAUDE_STATUS_EXIT", c.status_exit);
    ASSERT_TRUE(fx.start());
    fx.release_login();
    const json::value flow = fx.settled_flow();
    EXPECT_EQ(core::json_str(flow, "status"), "failed");
    EXPECT_EQ(core::json_str(flow, "error"), c.error);
    EXPECT_TRUE(eventually([&] { return fx.homes_on_disk().empty(); }));
    EXPECT_FALSE(fs::exists(fx.store));
  }
}

// Without an address the start fails, whatever the sign-in did: a login that
// completed keeps its account, a failed one keeps its own error, and one that
// still waits is cancelled and its Claude Code ended before the start answers.
TEST(ClaudeSignIn, WithoutAnAddressTheStartFailsWhateverTheSignInDid) {
  {
    SignInFixture fx;
    ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", "no-address");
    // This login ends without an address and without the release file being created.
    const auto started = fx.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), msg::kClaudeNoLoginAddress);
    // Read once without polling: the sign-in must have settled before the start answers.
    const json::value flow = fx.view()["flow"];
    EXPECT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
    EXPECT_EQ(fx.homes_on_disk().size(), 1u);
    EXPECT_TRUE(fs::exists(fx.store));
  }
  {
    SignInFixture fx;
    ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", "fail");
    EXPECT_EQ(fx.start().error(), msg::kClaudeNoLoginAddress);
    const json::value flow = fx.view()["flow"];
    EXPECT_EQ(core::json_str(flow, "error"), msg::kClaudeLoginUnfinished);
    EXPECT_TRUE(fx.homes_on_disk().empty());
  }
  {
    // Five seconds in place of the default wait, as this run ends by the timeout.
    SignInFixture fx(5s);
    const fs::path pidfile = fx.dir / "pids";
    ScopedEnv scenario("QV_FAKE_CLAUDE_SCENARIO", "silent");
    ScopedEnv pids("QV_FAKE_CLAUDE_PIDFILE", pidfile.c_str());
    auto started = std::async(std::launch::async, [&fx] { return fx.start(); });
    // The file holds two process ids with a blank between them, so seeing the blank means the
    // first one is complete.
    ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && read_text(pidfile).find(' ') != std::string::npos; }));
    const std::string text = read_text(pidfile);
    const std::string child = text.substr(0, text.find(' '));
    const std::string grandchild = text.substr(text.find(' ') + 1);
    EXPECT_EQ(started.get().error(), msg::kClaudeNoLoginAddress);
    // Checked without polling, since the child must have ended before the start answers. The
    // grandchild gets up to two seconds more.
    EXPECT_FALSE(process_alive(child)) << "the start answered before Claude Code was ended";
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, 2s));
    EXPECT_EQ(core::json_str(fx.view()["flow"], "status"), "cancelled");
    EXPECT_TRUE(fx.homes_on_disk().empty());
  }
}

TEST(ClaudeSignIn, TheBrowserCommandTakesOnlyAPathNoShellWouldReadMoreInto) {
  // The path ends up between double quotes, where a shell still acts on a quote, dollar sign,
  // backtick or backslash, so these are refused, as are the control characters newline and 0x7f.
  // Blanks, apostrophes and non-ASCII letters are plain text there and pass.
  const struct {
    const char* path;
    bool accepted;
  } cases[] = {
      {"/opt/Qel Vask/qel-vask", true},   {"/home/张三/qel-vask", true},     {"/tmp/it's/qel-vask", true},
      {"/tmp/a\"b/qel-vask", false},      {"/tmp/$HOME/qel-vask", false},  {"/tmp/`id`/qel-vask", false},
      {"/tmp/a\\b/qel-vask", false},     {"/tmp/a\nb/qel-vask", false},   {"/tmp/a\x7f/qel-vask", false},
  };
  for (const auto& c : cases) {
    auto command = claude_browser_command(c.path);
    if (c.accepted) {
      EXPECT_EQ(command.value_or("refused"), std::string("\"") + c.path + "\" --subscription-url");
    } else {
      EXPECT_EQ(command ? std::string() : command.error(), msg::kClaudeProgramPathUnsafe) << c.path;
    }
  }
}

TEST(ClaudeSignIn, ClaudeCodeRunsInItsHomeWithoutTheVariablesThatWouldRedirectIt) {
  SignInFixture fx;
  const fs::path log = fx.dir / "claude.log";
  ScopedEnv logged("QV_FAKE_CLAUDE_LOG", log.c_str());
  // These four are set in the test's own environment, which a child process inherits by default.
  // Passed on, they could change the key, endpoint or proxy the login uses.
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-user");
  ScopedEnv base("ANTHROPIC_BASE_URL", "http://127.0.0.1:1");
  ScopedEnv nested("CLAUDECODE", "1");
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:3128");
  // Shows that the environment is filtered and not simply emptied.
  ScopedEnv kept("KEPT_VARIABLE", "kept");
  ASSERT_TRUE(fx.start());
  fx.release_login();
  ASSERT_EQ(core::json_str(fx.settled_flow(), "status"), "complete");
  const std::string home = fx.homes_on_disk().at(0).string();
  const std::string runs = read_text(log);
  // Both the login and the status check must run inside the account's home, with the two
  // configuration variables pointing there.
  for (const std::string args : {"args=auth login --claudeai", "args=auth status --json"}) {
    const std::size_t at = runs.find(args + " | cwd=" + home + " | CLAUDE_CONFIG_DIR=" + home +
                                     " | CLAUDE_SECURESTORAGE_CONFIG_DIR=" + home);
    EXPECT_NE(at, std::string::npos) << runs;
  }
  EXPECT_NE(runs.find("QEL_AUTH_URL_FILE=" + home + "/opened-url | BROWSER=\""), std::string::npos) << runs;
  EXPECT_EQ(runs.find("sk-user"), std::string::npos) << runs;
  // The trailing blank keeps this from matching a longer port that begins with 1.
  EXPECT_EQ(runs.find("127.0.0.1:1 "), std::string::npos) << runs;
  EXPECT_EQ(runs.find("CLAUDECODE=1"), std::string::npos) << runs;
  EXPECT_EQ(runs.find("3128"), std::string::npos) << runs;
  EXPECT_NE(runs.find("KEPT_VARIABLE=kept"), std::string::npos) << runs;
}

TEST(ClaudeSignIn, WithoutClaudeCodeTheStartRefusesAndAnUnknownAccountIsRefused) {
  SignInFixture fx;
  // The fake program is still configured at this point, so the refusal is due to the id.
  EXPECT_EQ(fx.start("claude-subscription-unknown").error(), accounts::msg::kClaudeMissing);
  // Changing the command after loading takes effect because the start and the snapshot look it up
  // anew.
  fx.stores->claude.test_command = fx.dir / "missing-claude";
  EXPECT_EQ(fx.start().error(), msg::kClaudeNotInstalled);
  EXPECT_FALSE(core::is_true(core::member(json::value(fx.view()), "installed")));
  // Neither refused start may leave a home behind.
  EXPECT_TRUE(fx.homes_on_disk().empty());
}

}  // namespace
}  // namespace qv::signin

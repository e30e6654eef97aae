/*
 * Takes the Grok sign-in from start to end against the fake Grok Build, after checking its two
 * helpers for finding the address and forwarding output. In the usual course a start returns once
 * the address has been seen, the test creates the release file that lets the fake finish, and the
 * snapshot is polled until the flow is no longer waiting. Environment variables choose the
 * scenario and have to be set before the start. Tests that hang the fake read process ids from a
 * pidfile to see that it and its child are ended.
 */
#include "signin/grok_signin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <sstream>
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
#include "core/random_id.hpp"
#include "signin/grok_accounts.hpp"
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

// The fixture hands this to the fake and tests compare it with the pending address, so it must be
// one that the search accepts and returns unchanged.
constexpr const char* kDeviceAddress = "https://accounts.x.ai/oauth2/device?user_code=ABCD-1234";

TEST(GrokLoginAddress, FirstAcceptedAddressOfALine) {
  struct Case {
    bool loopback_allowed;
    const char* line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {false, "Open \x1b[1;36mhttps://accounts.x.ai/device?code=AB\x1b[0m, then enter the code",
       "https://accounts.x.ai/device?code=AB"},
      {false, "\x1b[4mhttps://auth.x.ai/device\x1b[24m", "https://auth.x.ai/device"},
      {false, "https://accounts.x.ai:443/device", "https://accounts.x.ai/device"},
      {false, "(see https://auth.x.ai/device)", "https://auth.x.ai/device"},
      {false, "[https://grok.com/sign-in?x=1]', next", "https://grok.com/sign-in?x=1"},
      {false, "visit https://accounts.x.ai/device,", "https://accounts.x.ai/device"},
      {false, "go:https://Accounts.X.AI", "https://accounts.x.ai/"},
      {false, "https://www.grok.com/a https://accounts.x.ai/b", "https://www.grok.com/a"},
      {false, "https://example.com/a https://accounts.x.ai/b", "https://accounts.x.ai/b"},
      {false, "https://evilgrok.com/a", std::nullopt},
      {false, "https://grok.com.example.com/a", std::nullopt},
      {false, "https://x.ai/a", std::nullopt},
      {false, "https://user@accounts.x.ai/a", std::nullopt},
      {false, "https://user:pw@grok.com/a", std::nullopt},
      {false, "https://accounts.x.ai@example.com/a", std::nullopt},
      {false, "http://accounts.x.ai/a", std::nullopt},
      {false, "http://127.0.0.1:9/device", std::nullopt},
      {false, "", std::nullopt},
      {true, "Open \x1b[1mhttp://127.0.0.1:9/device?code=AB\x1b[0m,", "http://127.0.0.1:9/device?code=AB"},
      {true, "http://localhost:9/device", std::nullopt},
      {true, "http://user@127.0.0.1:9/device", std::nullopt},
      {true, "https://accounts.x.ai/device", "https://accounts.x.ai/device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_grok_login_address(c.line, c.loopback_allowed), c.address)
        << c.line << (c.loopback_allowed ? " (loopback allowed)" : "");
  }
}

TEST(GrokOutput, LinesAreCutAtTheCapAndMadeValidText) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // One hundred characters over the cap. They have to be dropped, not carried over into a line of
  // their own, or the count of three lines below would be wrong.
  const std::string long_line = std::string(kGrokOutputLineCap + 100, 'a') + "\n";
  // The writer needs its own thread: a pipe holds a limited amount, and a write into a full one
  // blocks until somebody reads.
  std::thread writer([&] {
    const std::string all = long_line + "ok \xff\n" + "last";
    std::size_t written = 0;
    while (written < all.size()) {
      // Small pieces spread the long line over several writes, so the reader has to put it
      // together again.
      const ssize_t n = ::write(ends[1], all.data() + written, std::min<std::size_t>(777, all.size() - written));
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  GrokLoginEvents events;
  // Counts the streams still being read; the forwarding takes it down to 0 when its stream ends.
  events.open_streams = 1;
  std::atomic<bool> stop{false};
  forward_grok_output(ends[0], events, stop);
  writer.join();
  ::close(ends[0]);
  ASSERT_EQ(events.lines.size(), 3u);
  EXPECT_EQ(events.lines[0], std::string(kGrokOutputLineCap, 'a'));
  // The byte ff cannot occur in UTF-8 and is replaced by U+FFFD, which is the three bytes ef bf
  // bd.
  EXPECT_EQ(events.lines[1], "ok \xef\xbf\xbd");
  // This text has no newline after it; the end of the stream completes it.
  EXPECT_EQ(events.lines[2], "last");
  EXPECT_EQ(events.open_streams, 0);
}

// Reads the state letter from the process's stat file. The command name stands in parentheses and
// may itself hold spaces or a parenthesis, so the last one is searched for: in "42 (a) b) S 1" the
// letter two places after it is S. A zombie, Z, counts as ended, and so does a text too short to
// hold a state.
bool process_alive(pid_t pid) {
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  if (!fs::exists(stat)) return false;
  const std::string text = read_text(stat);
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Polls every 20 ms until the condition holds or the limit has passed. The steady clock keeps
// changes of the system time out of the limit.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the limit, for a condition that came true during the last sleep.
  return done();
}

// Drives one call to its end on a context that is gone afterwards. A sign-in that goes on after
// its start has returned therefore cannot be running on this context.
template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

// A data folder in isolated verification with the fake Grok Build as the test
// command; the start waits `address_wait` for the sign-in address.
struct SignInFixture {
  // The order of the members matters: load() uses root and upstream, so stores comes after them,
  // and signins comes last so that it is destroyed first, while the stores, the variables and the
  // folder still exist.
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path folder = root / "grok-accounts";
  fs::path release = root / "release";
  test::FakeUpstream upstream;
  ScopedEnv address{"QV_FAKE_GROK_URL", kDeviceAddress};
  ScopedEnv release_file{"QV_FAKE_GROK_RELEASE", release.c_str()};
  std::shared_ptr<accounts::SubscriptionStores> stores = load();
  GrokSignins signins;

  explicit SignInFixture(std::chrono::milliseconds address_wait = kGrokAddressWait) : signins(address_wait) {}

  // Runs as the initialiser of stores, so it may use only members declared before that one.
  std::shared_ptr<accounts::SubscriptionStores> load() {
    core::register_private_root(root);
    const core::CommandLine line({"qel-vask", "--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                  upstream.url("/"), "--subscription-test-grok-cli", QV_FAKE_GROK});
    auto loaded = accounts::load_subscription_stores(root, true, line);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : nullptr;
  }

  // An empty id signs in a new account; any other asks to sign in that account again.
  std::expected<void, std::string> start(const std::string& account_id = "") {
    return run(signins.start_login(*stores, account_id));
  }

  // Turns an error into "none", which no address equals. Tests that care about the message ask
  // pending_address() themselves.
  std::string pending() { return signins.pending_address().value_or("none"); }

  json::object view() { return run(signins.snapshot(*stores)); }

  // Gives the last flow seen. If the polling runs out of time that flow is still "waiting", so
  // callers have to check the status.
  json::value settled_flow() {
    json::value flow;
    eventually([&] {
      flow = view()["flow"];
      return core::json_str(flow, "status") != "waiting";
    });
    return flow;
  }

  // Counts folders only, which leaves out accounts.json. The home of an unfinished sign-in is
  // included, so leftovers show up here.
  std::vector<fs::path> homes() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_directory()) found.push_back(entry.path());
    }
    return found;
  }

  // A completed sign-in of a new account: its id.
  std::string sign_in_new() {
    EXPECT_TRUE(start());
    EXPECT_EQ(pending(), kDeviceAddress);
    // Created only after the pending address was checked, since a finished flow has none to show.
    write_text(release, "");
    const json::value flow = settled_flow();
    EXPECT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
    // Left in place, the file would let the next sign-in of this fixture finish without waiting.
    fs::remove(release);
    return core::json_str(flow, "accountId");
  }
};

TEST(GrokSignIn, NewAccountIsStoredWithAPrivateLogin) {
  SignInFixture fx;
  const std::string id = fx.sign_in_new();
  ASSERT_TRUE(accounts::is_valid_grok_id(id)) << id;
  EXPECT_EQ(read_text(fx.folder / "accounts.json"),
            R"([{"id":")" + id + R"(","label":"Grok-1","email":"person@example.com"}])");
  EXPECT_EQ(test::mode_of(fx.folder / id / "auth.json"), 0600u);
  const json::object view = fx.view();
  const json::array& rows = view.at("accounts").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("status"), json::value("connected"));
  EXPECT_EQ(view.at("installed"), json::value(true));
  EXPECT_EQ(fx.signins.pending_address().error(), accounts::msg::kNoPendingGrokLogin);
  // The account's own home is the only folder, so the sign-in left no working folder beside it.
  EXPECT_EQ(fx.homes(), std::vector<fs::path>{fx.folder / id});
}

TEST(GrokSignIn, AddressOnStandardErrorIsPendingWhileTheFlowWaits) {
  SignInFixture fx;
  ScopedEnv stream("QV_FAKE_GROK_STREAM", "stderr");
  ASSERT_TRUE(fx.start());
  EXPECT_EQ(fx.pending(), kDeviceAddress);
  const json::value flow = fx.view()["flow"];
  EXPECT_EQ(core::json_str(flow, "status"), "waiting");
  // The snapshot tells that a sign-in waits but not its address, which is given out by
  // pending_address() alone.
  EXPECT_EQ(core::member(flow, "url"), nullptr);
}

TEST(GrokSignIn, CancelWaitsForTheTaskAndRemovesItsHome) {
  SignInFixture fx;
  const fs::path pidfile = fx.root / "pids";
  ScopedEnv scenario("QV_FAKE_GROK_LOGIN", "hang");
  ScopedEnv pids("QV_FAKE_GROK_PIDFILE", pidfile.c_str());
  ASSERT_TRUE(fx.start());
  // The fake must have noted its processes before the cancel, or there would be no ids to check
  // afterwards.
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && !read_text(pidfile).empty(); }));
  std::istringstream ids(read_text(pidfile));
  pid_t child = 0;
  pid_t grandchild = 0;
  ids >> child >> grandchild;
  run(fx.signins.cancel_login());
  // The cancel answered only after the task ended: nothing of the sign-in is left.
  EXPECT_EQ(core::json_str(fx.view()["flow"], "status"), "cancelled");
  EXPECT_TRUE(fx.homes().empty());
  EXPECT_FALSE(process_alive(child));
  // The grandchild is not a child of this process, so the cancel cannot wait for its end directly;
  // it gets two seconds to disappear.
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, 2s));
  EXPECT_FALSE(fs::exists(fx.folder / "accounts.json"));
}

TEST(GrokSignIn, FailedLoginFailsTheFlowAndRemovesItsHome) {
  SignInFixture fx;
  ScopedEnv scenario("QV_FAKE_GROK_LOGIN", "fail");
  // Grok Build may end before the start sees the address: either way nothing stays.
  if (auto started = fx.start(); !started) {
    EXPECT_EQ(started.error(), msg::kGrokNoLoginAddress);
  }
  // However the start went, the flow reports the unfinished login as its error, not the address
  // that may have been missed.
  const json::value flow = fx.settled_flow();
  EXPECT_EQ(core::json_str(flow, "status"), "failed");
  EXPECT_EQ(core::json_str(flow, "error"), msg::kGrokLoginUnfinished);
  EXPECT_TRUE(fx.homes().empty());
}

TEST(GrokSignIn, SigningInAgainKeepsIdAndLabel) {
  SignInFixture fx;
  const std::string id = fx.sign_in_new();
  const fs::path login = fx.folder / id / "auth.json";
  // Without its login file the account stays registered and is shown as signed out, which is the
  // state that signing in again starts from.
  fs::remove(login);
  EXPECT_EQ(fx.view().at("accounts").as_array()[0].at("status"), json::value("signed-out"));

  {
    ScopedEnv other("QV_FAKE_GROK_EMAIL", "someone-else@example.com");
    ASSERT_TRUE(fx.start(id));
    write_text(fx.release, "");
    const json::value flow = fx.settled_flow();
    EXPECT_EQ(core::json_str(flow, "error"), msg::kGrokOtherAccount);
    // The login of the other person must not end up in this account's home, even though Grok Build
    // itself succeeded.
    EXPECT_FALSE(fs::exists(login));
    fs::remove(fx.release);
  }

  // The email is compared without regard to case, so this is the same account. The registration
  // keeps the spelling it was first stored with, as the text compared below shows.
  ScopedEnv same("QV_FAKE_GROK_EMAIL", "Person@EXAMPLE.com");
  ASSERT_TRUE(fx.start(id));
  write_text(fx.release, "");
  const json::value flow = fx.settled_flow();
  EXPECT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
  EXPECT_EQ(core::json_str(flow, "accountId"), id);
  EXPECT_EQ(read_text(fx.folder / "accounts.json"),
            R"([{"id":")" + id + R"(","label":"Grok-1","email":"person@example.com"}])");
  EXPECT_EQ(test::mode_of(login), 0600u);
  EXPECT_EQ(fx.view().at("accounts").as_array()[0].at("status"), json::value("connected"));
  EXPECT_EQ(fx.homes(), std::vector<fs::path>{fx.folder / id});
}

// Without Grok Build nothing else happens: a waiting sign-in stays, and an
// unknown account is not even looked up.
TEST(GrokSignIn, WithoutGrokBuildTheStartAsksForItAndLeavesTheWaitingFlow) {
  SignInFixture fx;
  ScopedEnv scenario("QV_FAKE_GROK_LOGIN", "hang");
  ASSERT_TRUE(fx.start());
  // With Grok Build present, a start first cancels the waiting flow and then looks up the account,
  // so even an unknown id ends the sign-in that was waiting.
  EXPECT_EQ(fx.start("grok-unknown").error(), accounts::msg::kGrokMissing);
  EXPECT_EQ(core::json_str(fx.view()["flow"], "status"), "cancelled") << "a start cancels before the lookup";

  ASSERT_TRUE(fx.start());
  // Now the binary is missing, and that check comes before both other steps: the unknown id gets
  // the request to install, and the flow started just above goes on waiting.
  fx.stores->grok.test_command = fx.root / "missing-grok";
  EXPECT_EQ(fx.start("grok-unknown").error(), msg::kGrokInstallFirst);
  EXPECT_EQ(fx.start().error(), msg::kGrokInstallFirst);
  EXPECT_EQ(core::json_str(fx.view()["flow"], "status"), "waiting");
  // The one home belongs to the waiting sign-in; the refused starts have made none.
  EXPECT_EQ(fx.homes().size(), 1u);
  run(fx.signins.cancel_login());
}

// A Grok Build that ends with 0 before any address was seen has stored the
// account; one that shows nothing and keeps running is cancelled and ended
// with its whole group before the start answers.
TEST(GrokSignIn, WithoutAnAddressTheStartFailsWhateverTheSignInDid) {
  {
    // Grok Build ended at once with a usable login: the account is stored, but the
    // user was shown nothing to open.
    SignInFixture fx;
    ScopedEnv no_address("QV_FAKE_GROK_URL", "");
    // Takes away the release file set by the fixture, so the fake does not wait for one.
    ScopedEnv no_wait("QV_FAKE_GROK_RELEASE", nullptr);
    auto started = fx.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), msg::kGrokNoLoginAddress);
    const json::value flow = fx.view()["flow"];
    EXPECT_EQ(core::json_str(flow, "status"), "complete") << core::write_json(flow);
    EXPECT_TRUE(fs::exists(fx.folder / core::json_str(flow, "accountId") / "auth.json"));
  }
  {
    // The start has to be still waiting for an address while the fake launches its child and the
    // ids are read, which the five seconds leave room for.
    SignInFixture fx(5s);
    const fs::path pidfile = fx.root / "pids";
    ScopedEnv no_address("QV_FAKE_GROK_URL", "");
    ScopedEnv scenario("QV_FAKE_GROK_LOGIN", "hang");
    ScopedEnv pids("QV_FAKE_GROK_PIDFILE", pidfile.c_str());
    // The start blocks for the whole wait, so it runs on another thread while this one reads the
    // pidfile. The async policy is needed: a deferred call would begin only at get(), and the
    // polling below would wait for a fake that was never started.
    auto started = std::async(std::launch::async, [&fx] { return fx.start(); });
    ASSERT_TRUE(eventually([&] { return fs::exists(pidfile) && read_text(pidfile).find(' ') != std::string::npos; }));
    std::istringstream ids(read_text(pidfile));
    pid_t child = 0;
    pid_t grandchild = 0;
    ids >> child >> grandchild;
    EXPECT_EQ(started.get().error(), msg::kGrokNoLoginAddress);
    EXPECT_FALSE(process_alive(child)) << "the start answered before Grok Build was ended";
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }, 2s));
    EXPECT_EQ(core::json_str(fx.view()["flow"], "status"), "cancelled");
    EXPECT_TRUE(fx.homes().empty());
  }
}

}  // namespace
}  // namespace qv::signin

/*
 * Checks the account side of Grok sign-in: picking a version out of command output, choosing the
 * entry of a login file, finding the binary, renewing a login and building the client headers. The
 * parsers are checked with tables of cases, while renewals and headers run the fake Grok Build as
 * a child process. Environment variables steer the fake, so they have to be set before the call
 * under test, and its log, its pidfile and the account's files show what it did. Asynchronous
 * calls are driven to their end by run().
 */
#include "signin/grok_accounts.hpp"

#include <future>
#include <fstream>
#include <thread>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "accounts/messages.hpp"
#include "core/clock.hpp"
#include "core/command_line.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "signin/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "traces/digests.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Names the account's home folder and is also its id in accounts.json, so both places have to use
// this same value.
constexpr const char* kAccountId = "grok-0123456789abcdef0123456789abcdef0123";

template <typename T>
T run(net::Awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  // Nothing else drives this io_context, so run() has to come before get(), which would otherwise
  // block for good. It returns when the coroutine has ended, and get() then hands out its value or
  // rethrows its exception.
  io.run();
  return future.get();
}

// The live processes whose environment holds `entry` exactly; a process that
// has ended (a zombie included) shows no environment.
std::vector<std::string> processes_with(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    // Process folders have all-digit names; this passes over entries such as meminfo, and also
    // self, which would list this process a second time.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The entries in environ are separated by zero bytes. Where the file cannot be opened, because
    // the process belongs to another user or has ended since the listing, the loop reads nothing
    // and the process is left out.
    std::ifstream in(process.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == entry) {
        found.push_back(name);
        break;
      }
    }
  }
  return found;
}

// Makes a login file with a single entry. The expiry comes in seconds and the formatter takes
// milliseconds, hence the factor 1000. Key and email are pasted in unescaped, so they must not
// hold quotes or backslashes.
std::string login_document(const std::string& key, std::uint64_t expires_secs, const std::string& email) {
  return R"({"default":{"key":")" + key + R"(","expires_at":")" + traces::format_ms_rfc3339(expires_secs * 1000) +
         R"(","email":")" + email + R"("}})";
}

TEST(GrokVersion, ThreeDotSeparatedNumbersOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"grok-shell 0.9.12 (build 20261201)", "0.9.12"},
      {"Grok Build v1.2.3\n", "1.2.3"},
      {"version 1.2 then 4.5.6", "4.5.6"},
      {"1.2.3.4", std::nullopt},
      {"1.2", std::nullopt},
      {"1..2.3", std::nullopt},
      {".1.2.3", std::nullopt},
      {"11111111111111.22222222222222.3", std::nullopt},
      {"build 20261201", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(grok_version_from_output(output), version) << output;
}

// Names decide, not the order in the text: in the first case "b" is written first, yet "a" wins.
// Members that are no object, or whose key is empty or no string, are passed over.
TEST(GrokLogin, EntryIsTheFirstMemberByNameWithAKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":{"key":"second"},"a":{"key":"first"}})", "first"},
      {R"({"a":{"key":""},"b":{"key":"only"}})", "only"},
      {R"({"a":"text","b":{"key":7},"c":{"key":"real"}})", "real"},
      {R"({"a":{"token":"x"}})", nullptr},
      {R"([{"key":"x"}])", nullptr},
  };
  for (const auto& [document, key] : cases) {
    const auto entry = grok_login_entry(core::parse_json(document).value());
    if (key == nullptr) {
      EXPECT_FALSE(entry) << document;
    } else {
      ASSERT_TRUE(entry) << document;
      EXPECT_EQ(entry->at("key"), json::value(key)) << document;
    }
  }
}

// Takes one account home through four states, missing, malformed, too large and good, each with
// its own outcome.
TEST(GrokLogin, UnusableLoginFilesAreNamed) {
  TempDir dir;
  const fs::path home = dir / kAccountId;
  fs::create_directories(home);
  EXPECT_EQ(read_grok_auth(dir.path(), kAccountId).error(), msg::kGrokNeedsSignIn);
  write_text(home / "auth.json", "not json");
  EXPECT_EQ(read_grok_auth(dir.path(), kAccountId).error(), msg::kGrokLoginInvalid);
  // The padding alone is as long as the cap, so the JSON around it takes the file over. The
  // document is otherwise valid, which leaves its size as the only reason to refuse it.
  write_text(home / "auth.json", R"({"a":{"key":"k","pad":")" + std::string(kGrokLoginCap, 'x') + R"("}})");
  EXPECT_EQ(read_grok_auth(dir.path(), kAccountId).error(), msg::kGrokLoginTooLarge);
  write_text(home / "auth.json", R"({"a":{"key":"k","email":"e"}})");
  EXPECT_EQ(read_grok_auth(dir.path(), kAccountId).value().at("email"), json::value("e"));
}

// Compares the exact text, which pins the order id, label, email, the escaping of quotes and that
// an empty email is written instead of left out.
TEST(GrokRegistrations, StoreKeepsTheFieldOrder) {
  EXPECT_EQ(grok_registrations_text({}), "[]");
  EXPECT_EQ(grok_registrations_text({{"grok-1", "Grok-1", "a@example.com"}, {"grok-2", "Mine \"x\"", ""}}),
            R"([{"id":"grok-1","label":"Grok-1","email":"a@example.com"},)"
            R"({"id":"grok-2","label":"Mine \"x\"","email":""}])");
}

// A grok on PATH counts by where it really lies: the plain file in bin is refused, while the link
// leads into a .grok/bin folder and is accepted. The path returned is that of the link, not of its
// target.
TEST(GrokBinary, OnlyGrokBuildsOwnInstallationCounts) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path elsewhere = dir / "bin";
  const fs::path installed = dir / "opt/.grok/bin";
  const fs::path linked = dir / "linked";
  for (const fs::path& folder : {home, elsewhere, installed, linked}) fs::create_directories(folder);
  write_text(elsewhere / "grok", "");
  write_text(installed / "grok", "");
  fs::create_symlink(installed / "grok", linked / "grok");
  // An empty home keeps an installation of the user who runs the tests out of the search.
  ScopedEnv home_var("HOME", home.c_str());
  accounts::GrokPart grok;
  {
    ScopedEnv path("PATH", elsewhere.c_str());
    EXPECT_EQ(find_grok_binary(grok), std::nullopt);
  }
  {
    // The refused file comes first, so the search has to go on past it to reach the link.
    const std::string entries = elsewhere.string() + ":" + linked.string();
    ScopedEnv path("PATH", entries.c_str());
    EXPECT_EQ(find_grok_binary(grok), linked / "grok");
    fs::create_directories(home / ".grok/bin");
    write_text(home / ".grok/bin/grok", "");
    EXPECT_EQ(find_grok_binary(grok), home / ".grok/bin/grok");
    // A test command replaces the whole search: a missing one gives nothing although the home now
    // has an installation, and the next one is accepted although the same file was refused on
    // PATH.
    grok.test_command = dir / "missing";
    EXPECT_EQ(find_grok_binary(grok), std::nullopt);
    grok.test_command = elsewhere / "grok";
    EXPECT_EQ(find_grok_binary(grok), elsewhere / "grok");
  }
}

// Both bounds, 50 and 30000, are included. A value outside them is dropped, not moved to the
// nearest bound: 49 gives the full 30 seconds, not 50 ms.
TEST(GrokRenewal, TestLimitCountsOnlyWithATestCommandAndInRange) {
  const std::tuple<const char*, bool, std::chrono::milliseconds> cases[] = {
      {"200", true, 200ms},      {"50", true, 50ms},     {"30000", true, 30'000ms},
      {"49", true, 30'000ms},    {"30001", true, 30'000ms}, {"2s", true, 30'000ms},
      {"200", false, 30'000ms},
  };
  for (const auto& [value, with_command, limit] : cases) {
    ScopedEnv variable("QEL_VASK_CLI_TEST_TIMEOUT_MS", value);
    EXPECT_EQ(grok_renewal_limit(with_command), limit) << value << (with_command ? " with" : " without");
  }
}

// A data folder with one registration, its home and the fake Grok Build as
// the test command; work folders go to a private temporary folder of the test.
struct RenewalFixture {
  // Members are initialised in the order they are declared: the paths need dir, and the
  // environment variables need temp and log, so keep this order.
  TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "data";
  fs::path temp = fs::canonical(dir.path()) / "temp";
  fs::path grok_folder = root / "grok-accounts";
  fs::path account_file = grok_folder / kAccountId / "auth.json";
  fs::path log = fs::canonical(dir.path()) / "grok.log";
  ScopedEnv runtime{"XDG_RUNTIME_DIR", temp.c_str()};
  ScopedEnv log_var{"QV_FAKE_GROK_LOG", log.c_str()};
  // Read once and used both for the expiry and as the time of the renewal, so that a second
  // passing in between cannot turn 301 seconds ahead into 300.
  std::uint64_t now = core::now_unix_secs();

  // A negative value makes a login that has already expired, so the sum is done on signed numbers:
  // 1000 and -10 give 990.
  explicit RenewalFixture(std::int64_t expires_ahead) {
    core::register_private_root(root);
    fs::create_directories(grok_folder / kAccountId);
    fs::create_directories(temp);
    write_text(account_file, login_document("old-key", static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + expires_ahead), "g@example.com"));
  }

  GrokRenewal renewal(std::chrono::milliseconds limit = kGrokRenewalLimit) const {
    return GrokRenewal{grok_folder, kAccountId, fs::path(QV_FAKE_GROK), fs::path(QV_FAKE_GROK), limit};
  }
  // Counts the lines of the fake's log, one for each run; without a log the fake was never
  // started.
  int runs() const { return fs::exists(log) ? static_cast<int>(std::ranges::count(read_text(log), '\n')) : 0; }
  bool work_folders_left() const { return !fs::is_empty(temp); }
};

TEST(GrokRenewal, RenewsAtThreeHundredSecondsAheadAndNotAtThreeHundredOne) {
  {
    // The block ends the first fixture before the second one sets the same environment variables.
    RenewalFixture fx(301);
    EXPECT_EQ(renew_grok_login(fx.renewal(), fx.now).value(), "old-key");
    EXPECT_EQ(fx.runs(), 0);
  }
  RenewalFixture fx(300);
  EXPECT_EQ(renew_grok_login(fx.renewal(), fx.now).value(), "renewed-key");
  EXPECT_EQ(fx.runs(), 1);
  const std::string log = read_text(fx.log);
  EXPECT_NE(log.find("args=models"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd=" + fx.grok_folder.string()), std::string::npos) << log;
  EXPECT_NE(log.find("GROK_AUTH_PROVIDER_COMMAND=<unset>"), std::string::npos) << log;
  // The search is for a prefix, so it also rules out a GROK_HOME below the accounts folder, such
  // as the account's own home.
  EXPECT_EQ(log.find("GROK_HOME=" + fx.grok_folder.string()), std::string::npos) << log;
  EXPECT_NE(read_text(fx.account_file).find("renewed-key"), std::string::npos);
  EXPECT_EQ(test::mode_of(fx.account_file), 0600u);
  EXPECT_FALSE(fx.work_folders_left());
}

TEST(GrokRenewal, FailedRenewalsLeaveTheAccountsLoginAlone) {
  struct Case {
    const char* models;
    const char* message;
  };
  const Case cases[] = {
      {"email", msg::kGrokRefreshOtherAccount},
      {"fail", msg::kGrokRefreshFailed},
      {"expired", msg::kGrokLoginExpired},
  };
  for (const Case& c : cases) {
    // Sixty seconds ahead lies within the 300 at which a renewal starts, so the fake is run in
    // each case.
    RenewalFixture fx(60);
    const std::string before = read_text(fx.account_file);
    ScopedEnv scenario("QV_FAKE_GROK_MODELS", c.models);
    EXPECT_EQ(renew_grok_login(fx.renewal(), fx.now).error(), c.message) << c.models;
    // Only a still-expired renewal of the same account is kept: its file is Grok Build's newer login.
    if (std::string_view(c.models) != "expired") {
      EXPECT_EQ(read_text(fx.account_file), before) << c.models;
    }
    EXPECT_FALSE(fx.work_folders_left()) << c.models;
  }
}

TEST(GrokRenewal, AnAbandonedRenewalEndsGrokBuildWithItsChildren) {
  RenewalFixture fx(-10);
  const fs::path pidfile = fx.dir / "pids";
  ScopedEnv scenario("QV_FAKE_GROK_MODELS", "hang");
  ScopedEnv pids("QV_FAKE_GROK_PIDFILE", pidfile.c_str());
  // Shortens the 30 second limit, which works only because the command line below names a test
  // command.
  ScopedEnv limit("QEL_VASK_CLI_TEST_TIMEOUT_MS", "200");
  const std::string before = read_text(fx.account_file);

  test::FakeUpstream upstream;
  const core::CommandLine line({"qel-vask", "--vorna-root", fx.root.string(), "--rpc", "--subscription-test-endpoint",
                                upstream.url("/"), "--subscription-test-grok-cli", QV_FAKE_GROK});
  write_text(fx.grok_folder / "accounts.json",
             std::string(R"([{"id":")") + kAccountId + R"(","label":"Grok-1","email":"g@example.com"}])");
  auto stores = accounts::load_subscription_stores(fx.root, true, line);
  ASSERT_TRUE(stores) << stores.error();
  EXPECT_EQ(run(refresh_grok_login(**stores, kAccountId)).error(), msg::kRefreshTimedOut);
  EXPECT_EQ(run(refresh_grok_login(**stores, "grok-none")).error(), accounts::msg::kGrokMissing);

  // Under load the fake may not have started its own child yet when the limit
  // passes; whatever of it ran, nothing may be left.
  const std::string marker = "QV_FAKE_GROK_PIDFILE=" + pidfile.string();
  // The test's own process does not match: ScopedEnv changes its environment after the start,
  // while environ shows the one a process was started with. The fake and its children inherit the
  // entry, and its path is unique to this test. The polling gives them about two seconds to go.
  for (int tries = 0; tries < 100 && !processes_with(marker).empty(); ++tries) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(processes_with(marker).empty());
  EXPECT_EQ(read_text(fx.account_file), before);
  EXPECT_FALSE(fx.work_folders_left());
}

TEST(GrokHeaders, VersionIsReadOnceAndTheAgentNamesThisSystem) {
  TempDir dir;
  test::FakeUpstream upstream;
  const fs::path root = fs::canonical(dir.path());
  const core::CommandLine line({"qel-vask", "--vorna-root", root.string(), "--rpc", "--subscription-test-endpoint",
                                upstream.url("/"), "--subscription-test-grok-cli", QV_FAKE_GROK});
  auto stores = accounts::load_subscription_stores(root, true, line);
  ASSERT_TRUE(stores) << stores.error();
  {
    // Two parts are no version. The failure must not be remembered, as the same stores have to
    // succeed with the next output.
    ScopedEnv version("QV_FAKE_GROK_VERSION", "Grok Build 1.2 (build 7)");
    EXPECT_EQ(run(grok_client_headers(**stores)).error(), msg::kGrokVersionUnrecognised);
  }
  ScopedEnv version("QV_FAKE_GROK_VERSION", "Grok Build 1.4.2 (build 7)");
  const net::HttpHeaders headers = run(grok_client_headers(**stores)).value();
  // Stops the test on a wrong count, since the headers are then read by index.
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-grok-client-version", "1.4.2"}));
  EXPECT_EQ(headers[1].second, "xai-grok-cli");
  EXPECT_EQ(headers[2].second, "grok-shell");
  EXPECT_EQ(headers[3].second, "headless");
  EXPECT_EQ(headers[4].first, "user-agent");
  EXPECT_TRUE(headers[4].second.starts_with("grok-shell/1.4.2 (linux; ")) << headers[4].second;
  EXPECT_FALSE(headers[4].second.contains("windows"));
  ScopedEnv newer("QV_FAKE_GROK_VERSION", "Grok Build 9.9.9");
  // The fake would now report 9.9.9, but the stores keep the first version that was recognised.
  EXPECT_EQ(run(grok_client_headers(**stores)).value()[0].second, "1.4.2");
}

}  // namespace
}  // namespace qv::signin

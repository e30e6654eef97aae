// The token command of the real program over a data folder that a first
// line-mode run made its own: computed by the command itself with no running
// instance (also for logins that only a platform's sign-in routines renew),
// asked of a running line-mode instance over the local bridge, and held to its
// own rules against an instance that answers badly.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/subscription_stores.hpp"
#include "accounts/vault.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "platform/file_lock.hpp"
#include "platform/local_socket.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_messages.hpp"
#include "signin/native_auth_request.hpp"
#include "signin/native_auth_token.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The wait for a running instance, shortened so that a held folder fails in milliseconds.
const std::map<std::string, std::string> kShortWait = {{"QEL_VASK_NATIVE_AUTH_TEST_WAIT_MS", "200"}};

// Each text that must be told apart carries the id, so a printed "token-of-acct-1" shows which
// account the token came from. The expiry lies far ahead, so the access token can be printed as
// stored, without a renewal.
accounts::Account valid_account(std::string id) {
  accounts::Account a;
  a.id = id;
  a.label = "Work";
  a.subject = "sub-" + id;
  a.email = "a@example.com";
  a.clientId = "client";
  a.access = "token-of-" + id;
  a.refresh = "refresh";
  a.expires = 4'000'000'000;
  a.chatgptAccountId = "cg-" + id;
  return a;
}

// The steps of the constructor build on each other: a first run makes the folder, the vault gets
// its one account, the binding is computed from the stores loaded over that vault, and the
// settings get a connection that carries the binding. A binding computed before the vault is
// written would have no acct-1 to describe.
struct TokenFolder {
  test::TempDir dir;
  // Only the temporary directory is made canonical, because fs::canonical fails on a path that
  // does not exist and "run" is made later, by the first run.
  fs::path root = fs::canonical(dir.path()) / "run";
  Binding binding;

  TokenFolder() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    accounts::Vault vault = accounts::new_vault();
    // The list is replaced as a whole, so acct-1 is the only account in the folder.
    vault.accounts = {valid_account("acct-1")};
    test::write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));

    const core::CommandLine line({"qel-vask", "--vorna-root", root.string()});
    auto stores = accounts::load_subscription_stores(root, true, line);
    EXPECT_TRUE(stores) << stores.error();
    // These two ids must match the connection written to settings.json below; the binding is
    // computed for this provider and later looked up through that connection.
    core::Provider provider;
    provider.id = "c1";
    provider.subscription_account_id = "acct-1";
    // The coroutine runs on this thread inside io.run(), which returns once no work is left.
    // Calling future.get() before it would wait forever, since nothing else drives the context.
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, build_native_auth_binding(**stores, provider), boost::asio::use_future);
    io.run();
    binding = future.get().value();

    // The settings of the first run are kept and only "connections" is replaced, so the program
    // finds its own document with exactly one connection in it.
    json::value settings = core::parse_json(test::read_text(root / "settings.json")).value();
    settings.as_object()["connections"] = json::array{json::object{
        {"id", "c1"}, {"subscriptionAccountId", "acct-1"}, {"nativeAuthBinding", binding_to_json(binding)}}};
    test::write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  }

  // Takes the binding as text rather than as a Binding, so that a test can also pass one that does
  // not parse. An empty env leaves the program's own waiting time in force.
  test::ProgramResult token_command(const std::string& binding_text, std::map<std::string, std::string> env = {}) {
    return test::run_program(QV_PROGRAM_PATH, {"--native-auth-token", binding_text, "--vorna-root", root.string()},
                             env);
  }

  // A line-mode instance on the folder, once its session file names its endpoint.
  std::optional<Session> wait_for_session() const {
    // 400 rounds of 25 ms give the instance about ten seconds to come up; a session that is there
    // earlier is returned at once.
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(root / kSessionFileName)) {
        // A file that exists but does not parse yet counts as not ready and is read again in the
        // next round.
        if (auto session = parse_native_auth_session(test::read_text(root / kSessionFileName))) return *session;
      }
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

  // Released means both that the lease file is gone and that vorna.lock can be taken. The lock
  // taken here is a temporary that ends with the statement, so the check does not hold the folder
  // against the next command.
  void expect_folder_released() const {
    EXPECT_FALSE(fs::exists(root / kLeaseFileName));
    EXPECT_TRUE(platform::FileLock::try_lock_existing(root / "vorna.lock"));
  }
};

TEST(NativeAuthProgram, ComputesTheTokenItselfWithoutAnInstance) {
  TokenFolder folder;
  auto result = folder.token_command(binding_record_text(folder.binding));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The output is compared whole, line feed included: the token and nothing else may stand on the
  // standard output.
  EXPECT_EQ(result.out, "token-of-acct-1\n");
  EXPECT_EQ(result.err, "");
  folder.expect_folder_released();
}

TEST(NativeAuthProgram, FailuresWriteOnlyTheMessageAndReleaseTheFolder) {
  TokenFolder folder;
  // A copy of the working binding in which only the connection id differs, so it parses well and
  // fails at the lookup, for the settings know only c1. The second case below fails earlier, as it
  // has no field but connectionId.
  Binding removed = folder.binding;
  removed.connection_id = "gone";
  const struct {
    std::string binding;
    std::string_view message;
  } cases[] = {
      {binding_record_text(removed), msg::kConnectionRemoved},
      {"{\"connectionId\":\"c1\"}", msg::kBindingInvalid},
  };
  for (const auto& c : cases) {
    auto result = folder.token_command(c.binding);
    EXPECT_EQ(result.exit_code, 2) << c.binding;
    // An error must leave the standard output empty, or a caller reading the token from there
    // would take the message for one.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.message) + "\n");
    folder.expect_folder_released();
  }

  // A directory in which the program has not run before. The binding passed is the valid one, so
  // the folder alone causes the refusal, and the directory must still be empty afterwards: the
  // command may not set up a data folder, a lock or a lease there.
  test::TempDir not_ours;
  auto outside = test::run_program(QV_PROGRAM_PATH, {"--native-auth-token", binding_record_text(folder.binding),
                                                     "--vorna-root", fs::canonical(not_ours.path()).string()});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_EQ(outside.err, std::string(msg::kNeedsDataFolder) + "\n");
  EXPECT_TRUE(fs::is_empty(not_ours.path()));
}

TEST(NativeAuthProgram, AHeldFolderWithAStaleSessionNeverComputesHere) {
  TokenFolder folder;
  // The session is well formed but names a random endpoint on which nothing listens, as after an
  // instance that ended without removing its file.
  const Session stale{std::string(kEndpointPrefix) + random_hex_secret(), random_hex_secret()};
  test::write_text(folder.root / kSessionFileName, session_text(stale));
  // The test process itself plays the running instance by holding the lock. It has to stay held
  // until the unlock below; with a free folder the command would compute the token and succeed.
  auto held = platform::FileLock::try_lock_existing(folder.root / "vorna.lock");
  ASSERT_TRUE(held);
  // Kept to compare byte for byte after the failed command, which shows that the command did not
  // rewrite the vault of a folder somebody else holds.
  const std::string vault_before = test::read_text(folder.root / "subscription-accounts.json");

  auto result = folder.token_command(binding_record_text(folder.binding),
                                     {{"QEL_VASK_NATIVE_AUTH_TEST_WAIT_MS", "200"}});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string(msg::kInstanceUnavailable) + "\n");
  EXPECT_FALSE(fs::exists(folder.root / kLeaseFileName));
  EXPECT_EQ(test::read_text(folder.root / "subscription-accounts.json"), vault_before);

  // Once the folder is free the stale session is passed over and the token computed here.
  held->unlock();
  auto freed = folder.token_command(binding_record_text(folder.binding));
  EXPECT_EQ(freed.out, "token-of-acct-1\n") << freed.err;
}

// The switches a verification run writes into a client's token command: the
// fake services on 127.0.0.1, the fake Grok Build and the fake official client.
std::vector<std::string> test_switches(const test::FakeUpstream& upstream) {
  // The connecting run and the token command both get this list, so the two processes work against
  // the same fake services and clients.
  return {"--rpc", "--subscription-test-endpoint", upstream.url("/"), "--subscription-test-grok-cli", QV_FAKE_GROK,
          "--official-chatgpt-test-cli", QV_FAKE_APP_SERVER};
}

// Accounts whose run-out logins only a platform's own sign-in routines renew.
TEST(NativeAuthProgram, WithoutAnInstanceTheCommandRenewsPlatformLoginsItself) {
  const struct {
    std::string account_id;
    std::string renewed;  // the token the platform's renewal gives
    // The upstream is passed in because the Copilot files contain its address, which is known only
    // once the fake of that case exists.
    std::function<void(const fs::path& root, test::FakeUpstream& upstream)> seed;
  } cases[] = {
      {"grok-0123456789abcdef0123456789abcdef0123", "renewed-key",
       [](const fs::path& root, test::FakeUpstream&) {
         // Grok Build renews the key through its "models" run.
         const fs::path home = root / "grok-accounts" / "grok-0123456789abcdef0123456789abcdef0123";
         // Creates grok-accounts along with the account's own directory, so accounts.json below
         // has a parent to be written into. The directory bears the account id that accounts.json
         // lists.
         fs::create_directories(home);
         // An expiry in 2001 is past, so old-key may not be handed out and the command has to
         // print renewed-key.
         test::write_text(home / "auth.json",
                          R"({"default":{"key":"old-key","expires_at":"2001-01-01T00:00:00Z","email":"g@example.com"}})");
         test::write_text(root / "grok-accounts" / "accounts.json",
                          R"([{"id":"grok-0123456789abcdef0123456789abcdef0123","label":"Grok-1","email":"g@example.com"}])");
       }},
      {"official-chatgpt-s1", "refreshed-access",
       [](const fs::path& root, test::FakeUpstream&) {
         // An access token without an expiry counts as run out: the official client renews it.
         test::write_text(root / "official-chatgpt-accounts.json",
                          R"([{"auth":{"auth_mode":"chatgpt","tokens":{"access_token":"old-access",)"
                          R"("refresh_token":"refresh-s1"}},"id":"official-chatgpt-s1"}])");
       }},
      {"copilot-0123456789abcdef0123456789abcdef0123", "copilot-renewed",
       [](const fs::path& root, test::FakeUpstream& upstream) {
         // An expiry of 1, one second after the epoch, marks old-copilot as run out, and "api"
         // points at the fake upstream.
         test::write_text(root / "copilot-accounts.json",
                          R"([{"id":"copilot-0123456789abcdef0123456789abcdef0123","label":"Copilot-octo",)"
                          R"("subject":"42","login":"octo","github":"gho_seed","access":"old-copilot","expires":1,)"
                          R"("api":")" + upstream.url("/v1") + R"(","needs_login":false}])");
         // The renewed token expires at 4102444800, the start of 2100, so it counts as valid when
         // it is used.
         upstream.answer("GET", "/copilot_internal/v2/token",
                         test::FakeAnswer::json(200, R"({"token":"copilot-renewed","expires_at":4102444800,)"
                                                     R"("endpoints":{"api":")" + upstream.url("/v1") + R"("}})"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account_id);
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "run";
    test::FakeUpstream upstream;
    // The folder must be the program's own before the account files are seeded; an ASSERT ends the
    // test here because each later step needs that folder.
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    c.seed(root, upstream);

    // A line-mode run connects the account, which binds its connection, and ends.
    std::vector<std::string> args = {"--vorna-root", root.string()};
    // The strings can be moved out because the list is a fresh temporary that lives until the loop
    // ends.
    for (std::string& arg : test_switches(upstream)) args.push_back(std::move(arg));
    auto connected = test::run_program(QV_PROGRAM_PATH, args, {},
                                       R"({"requestId":1,"method":"connectSubscriptionAccount","args":[")" +
                                           c.account_id + "\"]}\n");
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
    // An exit code of 0 does not show that the request worked, so the error is read from the
    // answer itself.
    ASSERT_EQ(test::error_of(test::answers_of(connected.out)[1]), "") << connected.out;
    std::optional<Binding> binding;
    const json::value settings = core::parse_json(test::read_text(root / "settings.json")).value();
    // The connection is searched by its account, as its own id was given by the program and is not
    // known here. If none matches, or its binding cannot be read, the optional stays empty and the
    // assertion below prints the settings.
    for (const json::value& connection : settings.at("connections").as_array()) {
      if (core::json_str(connection, "subscriptionAccountId") != c.account_id) continue;
      if (auto read = binding_from_json(connection.at("nativeAuthBinding"))) binding = std::move(*read);
    }
    ASSERT_TRUE(binding) << core::write_json(settings);
    ASSERT_FALSE(fs::exists(root / kSessionFileName)) << "no instance runs";

    std::vector<std::string> command = {"--native-auth-token", binding_record_text(*binding), "--vorna-root",
                                        root.string()};
    // The command needs the switches too: it renews the login in its own process and has to reach
    // the fakes from there.
    for (std::string& arg : test_switches(upstream)) command.push_back(std::move(arg));
    auto token = test::run_program(QV_PROGRAM_PATH, command);
    EXPECT_EQ(token.exit_code, 0) << token.err;
    EXPECT_EQ(token.out, c.renewed + "\n");
    EXPECT_EQ(token.err, "");
    EXPECT_FALSE(fs::exists(root / kLeaseFileName));
    EXPECT_TRUE(platform::FileLock::try_lock_existing(root / "vorna.lock"));
  }
}

// Sends `bytes` to the endpoint and reads the answer until the instance closes.
std::string exchange(const std::string& endpoint, const std::string& bytes) {
  // The write gets 5 s and the read 10 s, so an instance that does not answer fails the test
  // instead of hanging it. Empty bytes open a connection on which nothing is said, which is how
  // the silence case is made.
  auto connection = platform::connect_abstract(endpoint);
  EXPECT_TRUE(connection);
  // EXPECT_TRUE does not leave the function, so this return keeps the missing connection from
  // being used; the empty string then also fails the caller's comparison.
  if (!connection) return {};
  EXPECT_TRUE(platform::write_all_until(connection->get(), bytes, Clock::now() + 5s));
  return platform::read_until(connection->get(), 64 * 1024, Clock::now() + 10s, false).bytes;
}

// A request of exactly `size` bytes before its line feed.
std::string padded_request(std::size_t size, std::string_view secret) {
  // The filler takes what head and tail leave: with a 64-digit secret head has 23 bytes and tail
  // 78, so a size of 32,767 gives 32,666 times "x". The size must be at least head plus tail, as
  // the unsigned subtraction would otherwise wrap round to a huge count.
  const std::string head = R"({"binding":null,"pad":")";
  const std::string tail = R"(","secret":")" + std::string(secret) + "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

TEST(NativeAuthProgram, ARunningLineModeInstanceAnswersTheTokenCommandAndItsBridge) {
  TokenFolder folder;
  // The shortened read time lets the silence case below get its timeout answer after about 200 ms.
  test::RunningProgram instance(QV_PROGRAM_PATH, {"--vorna-root", folder.root.string(), "--rpc"},
                                {{"QEL_VASK_NATIVE_AUTH_TEST_READ_MS", "200"}});
  const auto session = folder.wait_for_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(is_auth_endpoint(session->endpoint)) << session->endpoint;
  EXPECT_TRUE(is_hex_secret(session->secret));
  // The session file holds the secret that opens the bridge, so only the owner may read or write
  // it.
  EXPECT_EQ(test::mode_of(folder.root / kSessionFileName) & 0777, 0600u);

  // The instance holds vorna.lock, so the command cannot compute the token itself:
  // the token came over the bridge.
  auto token = folder.token_command(binding_record_text(folder.binding), kShortWait);
  EXPECT_EQ(token.exit_code, 0) << token.err;
  EXPECT_EQ(token.out, "token-of-acct-1\n");
  EXPECT_EQ(token.err, "");
  EXPECT_FALSE(fs::exists(folder.root / kLeaseFileName));
  // A refusal of the instance is the command's own message.
  Binding removed = folder.binding;
  removed.connection_id = "gone";
  auto refused = folder.token_command(binding_record_text(removed), kShortWait);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, std::string(msg::kConnectionRemoved) + "\n");

  // The last digit becomes "1" if it was "0" and "0" otherwise, so it differs in each case while
  // length and alphabet stay right. A comparison that stopped before the last digit would let it
  // pass.
  std::string wrong_last = session->secret;
  wrong_last.back() = wrong_last.back() == '0' ? '1' : '0';
  // The first two cases mark the limit: 32,767 bytes plus the line feed are accepted, one byte
  // more is not. The secret stands at the end of the padded request, so being refused for the null
  // binding, and not for the secret, proves that the instance read to the end.
  const struct {
    std::string name;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"32,767 bytes and a line feed are read whole", padded_request(32'767, session->secret), msg::kBindingInvalid},
      {"32,768 bytes and a line feed are too large", padded_request(32'768, session->secret), msg::kRequestTooLarge},
      {"silence", "", msg::kRequestTimedOut},
      {"wrong last digit", R"({"action":"activate","secret":")" + wrong_last + "\"}\n", msg::kRequestUnauthorised},
      {"63 digits", R"({"action":"activate","secret":")" + session->secret.substr(1) + "\"}\n",
       msg::kRequestUnauthorised},
      {"a line-mode run has no window", R"({"action":"activate","secret":")" + session->secret + "\"}\n",
       msg::kNoWindow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(session->endpoint, c.bytes), answer_line("error", c.error)) << c.name;
  }
  // A second start that must hand over gets no confirmation from a windowless instance.
  auto handover = test::run_program(QV_PROGRAM_PATH, {"--activate-existing", "--vorna-root", folder.root.string()});
  EXPECT_EQ(handover.exit_code, 2) << handover.err;

  // The session file can be checked for removal only after the process has ended, so the wait
  // comes first.
  auto ended = instance.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // The end of the line mode removes the session that names it.
  EXPECT_FALSE(fs::exists(folder.root / kSessionFileName));
}

// Stands in for a running instance that holds the folder and answers every
// connection on `endpoint` with `answer`; counts the connections.
class FakeInstance {
 public:
  // The endpoint already listens when the constructor returns, so a command started right after it
  // can connect even if the thread has not reached its first accept.
  FakeInstance(const std::string& endpoint, std::string answer) : answer_(std::move(answer)) {
    auto listener = platform::listen_abstract(endpoint);
    EXPECT_TRUE(listener);
    if (listener) listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is seen after the current exchange or after an accept that runs out in 20 ms. The
  // join must come before the members go, because the thread uses them.
  ~FakeInstance() {
    stop_ = true;
    thread_.join();
  }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, as the serving thread may replace the string at any time.
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stop_) {
      // The short deadline is what lets the loop look at stop_ again when nobody connects.
      auto connection = platform::accept_local(listener_.get(), Clock::now() + 20ms);
      if (!connection) continue;
      ++connections_;
      auto request = platform::read_until(connection->get(), 64 * 1024, Clock::now() + 5s, true).bytes;
      {
        std::lock_guard lock(mutex_);
        // Stored before the answer is written, so once a command has its answer and has ended, the
        // test is sure to read that command's request.
        last_request_ = std::move(request);
      }
      platform::write_all_until(connection->get(), answer_, Clock::now() + 5s);
    }
  }

  std::string answer_;
  platform::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string last_request_;  // guarded by mutex_
  std::thread thread_;
};

TEST(NativeAuthProgram, AnInstanceAnswerIsHeldToTheTokenRuleAndOnlyThisProgramsEndpointIsUsed) {
  TokenFolder folder;
  // Held for the whole test, so the command cannot compute a token here and each result below
  // comes from the instance's answer or from the lack of one.
  auto held = platform::FileLock::try_lock_existing(folder.root / "vorna.lock");
  ASSERT_TRUE(held);
  // A usable token is neither missing nor empty and has no blank in it: "tok-1" is printed, "tok
  // 1" is not. An error text of the instance is passed on word for word, while an answer that is
  // not JSON gets the command's own message.
  const struct {
    std::string answer;
    std::string message;  // empty: the token is printed
  } cases[] = {
      {R"({"token":"tok-1"})", ""},
      {R"({"activated":true})", std::string(msg::kInstanceTokenUnusable)},
      {R"({"token":"tok 1"})", std::string(msg::kInstanceTokenUnusable)},
      {R"({"token":""})", std::string(msg::kInstanceTokenUnusable)},
      {R"({"error":"实例的拒绝"})", "实例的拒绝"},
      {"not json", std::string(msg::kAnswerInvalid)},
  };
  for (const auto& c : cases) {
    // A new endpoint and secret in each round keep one case's fake apart from the next. The fake
    // listens before the session file names it, so the command cannot find an endpoint nobody
    // serves.
    const Session session{std::string(kEndpointPrefix) + random_hex_secret(), random_hex_secret()};
    FakeInstance fake(session.endpoint, c.answer);
    test::write_text(folder.root / kSessionFileName, session_text(session));
    auto result = folder.token_command(binding_record_text(folder.binding));
    // Exactly one connection, also after a bad answer: the command does not ask again.
    EXPECT_EQ(fake.connections(), 1) << c.answer;
    EXPECT_EQ(result.exit_code, c.message.empty() ? 0 : 2) << c.answer;
    EXPECT_EQ(result.out, c.message.empty() ? "tok-1\n" : "") << c.answer;
    EXPECT_EQ(result.err, c.message.empty() ? "" : c.message + "\n") << c.answer;
    auto request = core::parse_json(fake.last_request());
    ASSERT_TRUE(request) << fake.last_request();
    // The request must carry the secret from the session file and the binding unchanged, which is
    // read back and compared field by field as a Binding.
    EXPECT_EQ(request->at("secret"), json::value(session.secret));
    EXPECT_EQ(binding_from_json(request->at("binding")).value(), folder.binding);
  }

  // A name that is more than the prefix and 64 digits is not this program's: the
  // command never connects to it, even when something listens there.
  const Session longer{std::string(kEndpointPrefix) + random_hex_secret() + "0", random_hex_secret()};
  // It would answer with a token that passes the rule, so a command that did connect would show
  // itself both in the count and on the standard output.
  FakeInstance squatter(longer.endpoint, R"({"token":"stolen"})");
  test::write_text(folder.root / kSessionFileName, session_text(longer));
  auto result = folder.token_command(binding_record_text(folder.binding), kShortWait);
  EXPECT_EQ(squatter.connections(), 0);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, std::string(msg::kInstanceUnavailable) + "\n");
}

}  // namespace
}  // namespace qv::signin

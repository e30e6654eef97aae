// The token command's own computation in a data folder that no instance holds,
// and its refusal to compute while another process holds vorna.lock.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "accounts/vault.hpp"
#include "core/json.hpp"
#include "platform/file_lock.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_messages.hpp"
#include "signin/native_auth_token.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The folder's account is a stored ChatGPT login, which renews without any platform's routines.
const StoreWiring kNoPlatformRoutines = [](accounts::SubscriptionStores&) {};

// Sets up a data folder that the command accepts: marker file, lock file, a vault with one
// account, and settings whose connection records a binding. Members are initialised in declaration
// order, so `dir` must stay before `root`, and `root` before `line`, which uses its text.
struct CommandFolder {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  core::CommandLine line{{"qel-vask", "--vorna-root", root.string()}};
  Binding binding{"c1", "acct-1", "", {}};

  CommandFolder() {
    test::write_text(root / ".qel-tarn-vorna", "isolated-tarn-vorna-v1\n");
    test::write_text(root / "vorna.lock", "");
    accounts::Account account;
    account.id = "acct-1";
    account.label = "Work";
    account.subject = "sub";
    account.email = "a@example.com";
    account.clientId = "client";
    account.access = "token-of-acct-1";
    account.refresh = "refresh";
    account.expires = 4'000'000'000;
    account.chatgptAccountId = "cg";
    accounts::Vault vault = accounts::new_vault();
    vault.accounts = {account};
    test::write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));
    // The stores are read back from the vault file just written, so the binding is computed from
    // the same data the command will find on disk.
    auto stores = accounts::load_subscription_stores(root, true, line);
    EXPECT_TRUE(stores) << stores.error();
    core::Provider provider;
    provider.id = "c1";
    provider.subscription_account_id = "acct-1";
    // No other thread runs `io`, so the loop below has to drive the coroutine itself: it runs one
    // handler at a time, waiting at most 10 ms for it, until the future is ready.
    boost::asio::io_context io;
    auto built = boost::asio::co_spawn(io, build_native_auth_binding(**stores, provider), boost::asio::use_future);
    while (built.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    binding = built.get().value();
    // Written last because the connection has to carry the finished binding. The tests hand the
    // command that same binding as text, so the two agree.
    test::write_text(root / "settings.json",
                     core::write_json(json::object{{"connections", json::array{json::object{
                                                        {"id", "c1"},
                                                        {"subscriptionAccountId", "acct-1"},
                                                        {"nativeAuthBinding", binding_to_json(binding)}}}}}));
  }

  std::expected<std::string, std::string> command(std::string_view text, BridgeLimits limits = {}) const {
    return native_auth_token(root, text, true, line, kNoPlatformRoutines, limits);
  }

  // Used after a success and after a failure: in both cases the lease file must be gone and the
  // folder's lock free to take again.
  void expect_released() const {
    EXPECT_FALSE(fs::exists(root / kLeaseFileName));
    EXPECT_TRUE(platform::FileLock::try_lock_existing(root / "vorna.lock"));
  }
};

TEST(NativeAuthCommand, ComputesHereWhenNoInstanceHoldsTheFolder) {
  CommandFolder folder;
  // A session file naming nothing that answers is passed over.
  test::write_text(folder.root / kSessionFileName,
                   session_text({std::string(kEndpointPrefix) + random_hex_secret(), random_hex_secret()}));
  BridgeLimits quick;
  quick.connect_attempts = 2;
  quick.connect_retry = 1ms;
  auto token = folder.command(binding_record_text(folder.binding), quick);
  EXPECT_EQ(token.value_or(token.error()), "token-of-acct-1");
  folder.expect_released();

  Binding removed = folder.binding;
  removed.connection_id = "gone";
  EXPECT_EQ(folder.command(binding_record_text(removed), quick).error(), msg::kConnectionRemoved);
  folder.expect_released();
  EXPECT_EQ(folder.command("{\"connectionId\":\"c1\"}").error(), msg::kBindingInvalid);

  // This folder has no marker file. The command must refuse it and, as the last check shows, leave
  // it empty, with neither a lock nor a lease file.
  test::TempDir plain;
  EXPECT_EQ(native_auth_token(fs::canonical(plain.path()), binding_record_text(folder.binding), true, folder.line,
                              kNoPlatformRoutines)
                .error(),
            msg::kNeedsDataFolder);
  EXPECT_TRUE(fs::is_empty(plain.path()));
}

TEST(NativeAuthCommand, AHeldFolderIsNeverUsedHere) {
  CommandFolder folder;
  test::write_text(folder.root / kSessionFileName,
                   session_text({std::string(kEndpointPrefix) + random_hex_secret(), random_hex_secret()}));
  const std::string vault_before = test::read_text(folder.root / "subscription-accounts.json");
  // Another process holds the folder, as a running instance would.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child keeps `lock` in scope while it sleeps, which keeps the folder held. It leaves
  // through _exit, so the destructors of the test's objects do not run in it and the temporary
  // folder stays for the parent.
  if (holder == 0) {
    auto lock = platform::FileLock::try_lock_existing(folder.root / "vorna.lock");
    char byte = lock ? 1 : 0;
    (void)::write(ready[1], &byte, 1);
    ::sleep(5);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried the lock, so the command cannot run ahead of it. A byte of 0
  // means that the child got no lock, and the test stops there.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);

  BridgeLimits quick;
  quick.instance_wait = 150ms;
  quick.connect_attempts = 2;
  quick.connect_retry = 1ms;
  const auto start = std::chrono::steady_clock::now();
  auto token = folder.command(binding_record_text(folder.binding), quick);
  // An immediate refusal would fail here: the command has to wait out `instance_wait` for the
  // holder before it gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), msg::kInstanceUnavailable);
  // The refusal must leave the folder as it was: no lease file, and a vault that is byte for byte
  // the one read before the fork.
  EXPECT_FALSE(fs::exists(folder.root / kLeaseFileName));
  EXPECT_EQ(test::read_text(folder.root / "subscription-accounts.json"), vault_before);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace qv::signin

// The token command of the real program over a data folder that a first
// line-mode run made its own, with no running instance.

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

#include "accounts/subscription_stores.hpp"
#include "accounts/vault.hpp"
#include "core/json.hpp"
#include "platform/file_lock.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_messages.hpp"
#include "signin/native_auth_token.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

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

struct TokenFolder {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "run";
  Binding binding;

  TokenFolder() {
    auto first = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                                   R"({"requestId":1,"method":"getState","args":[]})" "\n");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    accounts::Vault vault = accounts::new_vault();
    vault.accounts = {valid_account("acct-1")};
    test::write_text(root / "subscription-accounts.json", accounts::serialize_vault(vault));

    const core::CommandLine line({"qel-vask", "--vorna-root", root.string()});
    auto stores = accounts::load_subscription_stores(root, true, line);
    EXPECT_TRUE(stores) << stores.error();
    core::Provider provider;
    provider.id = "c1";
    provider.subscription_account_id = "acct-1";
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, build_native_auth_binding(**stores, provider), boost::asio::use_future);
    io.run();
    binding = future.get().value();

    json::value settings = core::parse_json(test::read_text(root / "settings.json")).value();
    settings.as_object()["connections"] = json::array{json::object{
        {"id", "c1"}, {"subscriptionAccountId", "acct-1"}, {"nativeAuthBinding", binding_to_json(binding)}}};
    test::write_text(root / "settings.json", core::write_json(settings, core::JsonStyle::pretty));
  }

  test::ProgramResult token_command(const std::string& binding_text, std::map<std::string, std::string> env = {}) {
    return test::run_program(QV_PROGRAM_PATH, {"--native-auth-token", binding_text, "--vorna-root", root.string()},
                             env);
  }

  void expect_folder_released() const {
    EXPECT_FALSE(fs::exists(root / kLeaseFileName));
    EXPECT_TRUE(platform::FileLock::try_lock_existing(root / "vorna.lock"));
  }
};

TEST(NativeAuthProgram, ComputesTheTokenItselfWithoutAnInstance) {
  TokenFolder folder;
  auto result = folder.token_command(binding_record_text(folder.binding));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "token-of-acct-1\n");
  EXPECT_EQ(result.err, "");
  folder.expect_folder_released();
}

TEST(NativeAuthProgram, FailuresWriteOnlyTheMessageAndReleaseTheFolder) {
  TokenFolder folder;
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
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(c.message) + "\n");
    folder.expect_folder_released();
  }

  test::TempDir not_ours;
  auto outside = test::run_program(QV_PROGRAM_PATH, {"--native-auth-token", binding_record_text(folder.binding),
                                                     "--vorna-root", fs::canonical(not_ours.path()).string()});
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_EQ(outside.err, std::string(msg::kNeedsDataFolder) + "\n");
  EXPECT_TRUE(fs::is_empty(not_ours.path()));
}

TEST(NativeAuthProgram, AHeldFolderWithAStaleSessionNeverComputesHere) {
  TokenFolder folder;
  const Session stale{std::string(kEndpointPrefix) + random_hex_secret(), random_hex_secret()};
  test::write_text(folder.root / kSessionFileName, session_text(stale));
  auto held = platform::FileLock::try_lock_existing(folder.root / "vorna.lock");
  ASSERT_TRUE(held);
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

}  // namespace
}  // namespace qv::signin

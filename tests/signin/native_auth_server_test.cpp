// The running instance's end of the local bridge over a real core and real
// sockets: the published session, activation in a process with a window, and
// the session file left to a newer instance at the end of a run.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/subscription_stores.hpp"
#include "core/vorna.hpp"
#include "signin/native_auth_server.hpp"
#include "signin/native_auth_token.hpp"
#include "support/temp_dir.hpp"

namespace qv::signin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct OpenCore {
  test::TempDir dir;
  fs::path root = fs::canonical(dir.path()) / "run";
  core::CommandLine line{std::vector<std::string>{"qel-vask", "--vorna-root", root.string()}};
  core::CoreHandle core;

  OpenCore() {
    core::OpenSteps steps;
    steps.load_subscription_stores = [this](core::Vorna& state) -> std::expected<void, std::string> {
      auto stores = accounts::load_subscription_stores(state.data_root, state.isolated, line);
      if (!stores) return std::unexpected(stores.error());
      state.subscription_stores = std::move(*stores);
      return {};
    };
    auto opened = core::open_vorna(root, line, steps);
    EXPECT_TRUE(opened) << opened.error();
    if (opened) core = std::move(*opened);
  }
};

TEST(NativeAuthServer, PublishesItsSessionPrivatelyAndCountsOnlyRevealingActivations) {
  OpenCore open;
  ASSERT_TRUE(open.core);
  // A session file of an earlier run, readable by others, is replaced and made private.
  test::write_text(open.root / kSessionFileName, "{}");
  fs::permissions(open.root / kSessionFileName, fs::perms(0644));

  auto server = start_native_auth_server(open.core, true);
  ASSERT_TRUE(server) << server.error();
  const Session published{(*server)->endpoint(), (*server)->secret()};
  EXPECT_TRUE(is_auth_endpoint(published.endpoint));
  EXPECT_EQ(test::read_text(open.root / kSessionFileName), session_text(published));
  EXPECT_EQ(test::mode_of(open.root / kSessionFileName) & 0777, 0600u);

  auto activation = (*server)->activation();
  ASSERT_TRUE(activation);
  EXPECT_TRUE(send_activate_request(open.root, false));
  EXPECT_EQ(activation->value(), 0u);
  EXPECT_TRUE(send_activate_request(open.root, true));
  EXPECT_EQ(activation->wait_for_change(0, 1s), 1u);
  EXPECT_TRUE(activate_running_instance(open.root));
  EXPECT_EQ(activation->value(), 2u);

  // A later instance's session is never removed by an earlier one's end.
  auto newer = start_native_auth_server(open.core, false);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_FALSE((*newer)->activation());
  (*server)->stop_and_remove_session();
  EXPECT_EQ(test::read_text(open.root / kSessionFileName), session_text({(*newer)->endpoint(), (*newer)->secret()}));
  // Without a window the newer instance refuses to come forward.
  BridgeLimits quick;
  quick.activation_retry_for = 300ms;
  EXPECT_FALSE(send_activate_request(open.root, true));
  EXPECT_FALSE(activate_running_instance(open.root, quick));
  (*newer)->stop_and_remove_session();
  EXPECT_FALSE(fs::exists(open.root / kSessionFileName));
  // Nothing answers once the instance stopped: the name is free and unanswered.
  EXPECT_FALSE(send_activate_request(open.root, true));
}

}  // namespace
}  // namespace qv::signin

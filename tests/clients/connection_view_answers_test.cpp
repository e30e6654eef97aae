/*
 * Checks which native sign-in flags each connection shows in the view. The test opens a core on a
 * temporary root, writes a Codex sign-in, fills the settings with five connections and passes the
 * combined account answers to codex_native_official_state. It then compares the two flags of each
 * connection, in order, with the expected JSON.
 */
#include "clients/connection_view_answers.hpp"

#include <gtest/gtest.h>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/vorna.hpp"
#include "signin/native_auth_binding.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

core::Provider account_connection(std::string id, std::string account) {
  core::Provider p;
  p.id = std::move(id);
  p.subscription_account_id = std::move(account);
  return p;
}

TEST(ConnectionViewAnswers, OfficialLoginsAndBindingsShowPerConnection) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  auto opened = core::open_vorna(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  ASSERT_TRUE(opened) << opened.error();
  (*opened)->with([&](core::Vorna& state) {
    test::write_text(root / "codex" / "auth.json", R"({"tokens":{"access_token":"at","account_id":"acc"}})");
    core::Provider bound = account_connection("bound", "grok-1");
    bound.kept["nativeAuthBinding"] = signin::binding_to_json(signin::Binding{"bound", "grok-1", "https://g/v1", {}});
    core::Provider crossed = account_connection("crossed", "grok-1");
    // The binding is stored on "crossed" but names the connection "bound". The account matches,
    // yet the flag must be false, because a binding counts only for the connection it names.
    crossed.kept["nativeAuthBinding"] = signin::binding_to_json(signin::Binding{"bound", "grok-1", "https://g/v1", {}});
    state.settings.connections = {account_connection("own", "official-chatgpt"),
                                  account_connection("imported", "official-chatgpt-2"), bound, crossed,
                                  account_connection("key", "")};
    core::AccountAnswers base;
    // The list is present but empty, so the view is built with a known answer of no imported
    // accounts.
    base.imported_accounts = std::vector<std::string>{};
    const json::object view = core::codex_native_official_state(state, connection_view_answers(state, base));

    const struct {
      std::string_view key;
      std::string_view expected;
    } cases[] = {
        {"own", R"({"codexNativeAuth":false,"codexNativeOfficial":true})"},
        {"imported", R"({"codexNativeAuth":false,"codexNativeOfficial":false})"},
        {"bound", R"({"codexNativeAuth":true})"},
        {"crossed", R"({"codexNativeAuth":false})"},
        {"key", R"({})"},
    };
    const json::array& connections = view.at("connections").as_array();
    // The loop below uses one index for both lists, so the sizes must match before it starts.
    ASSERT_EQ(connections.size(), std::size(cases));
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const json::object& entry = connections[i].as_object();
      EXPECT_EQ(entry.at("id").as_string(), cases[i].key);
      // Only flags that are present are copied, which keeps a missing flag apart from a false one:
      // "key" has no account and expects {}, while "crossed" expects an explicit false.
      json::object flags;
      for (std::string_view flag : {"codexNativeAuth", "codexNativeOfficial"}) {
        if (entry.contains(flag)) flags[flag] = entry.at(flag);
      }
      EXPECT_EQ(core::write_json(flags), cases[i].expected) << cases[i].key;
    }
    core::release_vorna_lock(state);
  });
}

}  // namespace
}  // namespace qv::clients

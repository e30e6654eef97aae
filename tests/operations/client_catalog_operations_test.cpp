#include "operations/client_catalog_operations.hpp"

#include <gtest/gtest.h>

#include "operations/window_dispatcher.hpp"
#include "operations_fixture.hpp"
#include "support/fake_shell.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::run_now;

TEST(ChatGptProgram, NamesOfTheDesktopProgramInAnyCase) {
  for (const char* name : {"codex", "Codex", "CHATGPT", "ChatGPT"}) EXPECT_TRUE(is_chatgpt_program_name(name)) << name;
  for (const char* name : {"codex.exe", "codex-cli", "chatgpt-helper", "xcodex", ""}) {
    EXPECT_FALSE(is_chatgpt_program_name(name)) << name;
  }
}

class ClientCatalogArms : public testing::OperationsTest {
 protected:
  ClientCatalogArms() { add_client_catalog_arms(registries, true); }
  test::FakeShell shell;
};

// The main window's detection is its own arm: it answers from the test home and
// leaves the tray alone, as no core-path operation would.
TEST_F(ClientCatalogArms, TheMainWindowDetectsWithoutTheCorePath) {
  const fs::path crush = root() / "installations/.local/bin/crush";
  fs::create_directories(crush.parent_path());
  test::write_text(crush, "");
  fs::permissions(crush, fs::perms::owner_all);
  auto answer = run_now(vorna_rpc(registries, shell, "main", core, above, "detectClientInstallations", {}));
  ASSERT_TRUE(answer) << answer.error();
  const json::array& rows = answer->at("clients").as_array();
  ASSERT_EQ(rows.size(), 36u);
  for (const json::value& row : rows) {
    EXPECT_EQ(row.at("installed"), json::value(row.at("id") == "crush")) << row.at("id").as_string();
  }
  EXPECT_TRUE(shell.tray.empty());
  // The core lock is free again once the answer is there.
  EXPECT_TRUE(core->with([](core::Vorna&) { return true; }));
}

}  // namespace
}  // namespace qv::operations

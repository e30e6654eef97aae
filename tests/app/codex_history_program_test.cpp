// The program's own core state carries the Codex session-history service, so the
// Codex enhancement settings reach the real routine over the isolated Codex home.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

TEST(CodexHistoryProgram, TheCoreStateCarriesTheSessionHistoryService) {
  test::TempDir dir;
  const fs::path root = dir / "run";
  auto app = App::open(root, core::CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
  ASSERT_TRUE(app) << app.error();
  const fs::path session = root / "codex" / "sessions" / "rollout.jsonl";
  fs::create_directories(session.parent_path());
  const std::string rest = "{\"type\":\"response_item\"}\n";
  test::write_text(session, "{\"payload\":{\"id\":\"a\"},\"type\":\"session_meta\"}\n" + rest);

  (*app)->core()->with([&](core::Vorna& state) {
    ASSERT_TRUE(state.codex_session_history);
    auto migrated = state.codex_session_history(state, core::HistoryMove::migrate);
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(core::as_count(core::member(*migrated, "migratedJsonlFiles")), 1u);
  });
  EXPECT_EQ(test::read_text(session),
            "{\"payload\":{\"id\":\"a\",\"model_provider\":\"qel_vask\"},\"type\":\"session_meta\"}\n" + rest);
  EXPECT_TRUE(fs::exists(root / "history-ledger.json"));

  (*app)->core()->with([&](core::Vorna& state) {
    auto restored = state.codex_session_history(state, core::HistoryMove::restore);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(core::as_count(core::member(*restored, "restoredJsonlFiles")), 1u);
  });
  EXPECT_EQ(test::read_text(session), "{\"payload\":{\"id\":\"a\"},\"type\":\"session_meta\"}\n" + rest);
  EXPECT_FALSE(fs::exists(root / "history-ledger.json"));
}

}  // namespace
}  // namespace qv::app

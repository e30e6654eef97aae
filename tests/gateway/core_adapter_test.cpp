// Re-pointing a running gateway keeps what its context already knew of each
// client's own upstream, and an emptied takeover leaves nothing for a stop to undo.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/vorna.hpp"
#include "gateway/core_adapter.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;

// The merge works in place on its first argument: a client missing there is added, an object
// already there wins over the new table, and a string, which marks a refusal, gives way to an
// object.
TEST(CoreAdapter, MergedUpstreamsKeepKnownEntriesAndFillOnlyTheRefused) {
  const json::object known_entry{{"base", "https://own.example"}, {"credential", "k1"}};
  const json::object fresh_entry{{"base", "https://new.example"}, {"credential", "k2"}};
  struct Case {
    const char* name;
    json::object kept;
    json::object fresh;
    json::object expected;
  };
  // The fourth row sets the limit of the refusal rule: "refused" is not replaced by "again",
  // because one refusal does not improve on another. The last row shows that the new table never
  // removes a client.
  const Case cases[] = {
      {"a new client is added", {}, {{"codex", fresh_entry}}, {{"codex", fresh_entry}}},
      {"a known entry stays", {{"codex", known_entry}}, {{"codex", fresh_entry}}, {{"codex", known_entry}}},
      {"a refusal takes the new upstream", {{"codex", "refused"}}, {{"codex", fresh_entry}}, {{"codex", fresh_entry}}},
      {"a refusal stays when the new table has none", {{"codex", "refused"}}, {{"codex", "again"}}, {{"codex", "refused"}}},
      {"clients the new table lacks stay", {{"claude", known_entry}}, {}, {{"claude", known_entry}}},
  };
  for (const Case& test_case : cases) {
    // The cases are const and the merge writes to its first argument, so each round works on its
    // own copy.
    json::object kept = test_case.kept;
    merge_original_upstreams(kept, test_case.fresh);
    EXPECT_EQ(kept, test_case.expected) << test_case.name << ": " << core::write_json(json::value(kept));
  }
}

TEST(CoreAdapter, AnEmptiedTakeoverNamesNoClient) {
  GatewayRuntime running;
  running.activity = std::make_shared<RequestActivity>();
  // This flag is stored apart from the record's own "codexManaged" key, so replacing the takeover
  // has to reset both. The status is then read from the same runtime.
  running.codex_managed = true;
  running.takeover = TakeoverRecord{json::object{{"codexManaged", true}, {"claude", json::array{"a", "b"}}}, true, false};
  replace_takeover(running, empty_takeover());
  EXPECT_FALSE(running.codex_managed);
  const GatewayStatus status = gateway_status(&running);
  EXPECT_FALSE(status.codex_taken_over);
  EXPECT_FALSE(status.claude_taken_over);
}

TEST(CoreAdapter, TheCoreStateShowsTheRunningGatewayAndTheProgramRepointsIt) {
  auto runtime = std::make_shared<GatewayRuntime>();
  runtime->activity = std::make_shared<RequestActivity>();
  runtime->port = 4321;
  // "managed" holds a text and "codexManaged" a flag, which come back below as codex_managed and
  // codex_managed_flag. Of the two strings under "claude", the second is the one read back as the
  // managed settings.
  runtime->takeover = TakeoverRecord{json::object{{"before", "b"},
                                                  {"managed", "m"},
                                                  {"codexManaged", true},
                                                  {"codexOfficial", false},
                                                  {"claude", json::array{"{}", "{\"env\":{}}"}},
                                                  {"claudeConfigPath", "/home/u/.claude/settings.json"}},
                                     true, false};
  int pointed = 0;
  GatewayRepointing repointing;
  // The callback captures local variables by reference. They are declared before the core that
  // ends up holding it, so they outlive it.
  repointing.point_at_settings = [&pointed, &runtime](const core::Vorna&, GatewayRuntime& running) -> Done {
    EXPECT_EQ(&running, runtime.get());
    ++pointed;
    return {};
  };
  core::Vorna core;
  core.running_gateway = std::make_shared<CoreGatewayRecord>(runtime, repointing);

  EXPECT_EQ(core::running_gateway_port(core), std::optional<std::uint16_t>(4321));
  EXPECT_EQ(running_runtime(core), runtime.get());
  auto taken = core::running_gateway_takeover(core);
  ASSERT_TRUE(taken && taken->claude);
  EXPECT_TRUE(taken->codex_managed_flag);
  EXPECT_EQ(taken->codex_managed, "m");
  EXPECT_EQ(taken->claude->settings_path, "/home/u/.claude/settings.json");
  EXPECT_EQ(taken->claude->managed, "{\"env\":{}}");

  EXPECT_TRUE(core.running_gateway->point_at_settings(core));
  EXPECT_EQ(pointed, 1);
  core.running_gateway->clear_takeover();
  taken = core::running_gateway_takeover(core);
  // Clearing still leaves a takeover record to read, but one without a Claude part and with the
  // Codex flag off.
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->claude);
  EXPECT_FALSE(taken->codex_managed_flag);
  EXPECT_FALSE(runtime->codex_managed);
}

}  // namespace
}  // namespace qv::gateway

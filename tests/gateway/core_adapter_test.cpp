// Re-pointing a running gateway keeps what its context already knew of each
// client's own upstream, and an emptied takeover leaves nothing for a stop to undo.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "gateway/core_adapter.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;

TEST(CoreAdapter, MergedUpstreamsKeepKnownEntriesAndFillOnlyTheRefused) {
  const json::object known_entry{{"base", "https://own.example"}, {"credential", "k1"}};
  const json::object fresh_entry{{"base", "https://new.example"}, {"credential", "k2"}};
  struct Case {
    const char* name;
    json::object kept;
    json::object fresh;
    json::object expected;
  };
  const Case cases[] = {
      {"a new client is added", {}, {{"codex", fresh_entry}}, {{"codex", fresh_entry}}},
      {"a known entry stays", {{"codex", known_entry}}, {{"codex", fresh_entry}}, {{"codex", known_entry}}},
      {"a refusal takes the new upstream", {{"codex", "refused"}}, {{"codex", fresh_entry}}, {{"codex", fresh_entry}}},
      {"a refusal stays when the new table has none", {{"codex", "refused"}}, {{"codex", "again"}}, {{"codex", "refused"}}},
      {"clients the new table lacks stay", {{"claude", known_entry}}, {}, {{"claude", known_entry}}},
  };
  for (const Case& test_case : cases) {
    json::object kept = test_case.kept;
    merge_original_upstreams(kept, test_case.fresh);
    EXPECT_EQ(kept, test_case.expected) << test_case.name << ": " << core::write_json(json::value(kept));
  }
}

TEST(CoreAdapter, AnEmptiedTakeoverNamesNoClient) {
  GatewayRuntime running;
  running.activity = std::make_shared<RequestActivity>();
  running.codex_managed = true;
  running.takeover = TakeoverRecord{json::object{{"codexManaged", true}, {"claude", json::array{"a", "b"}}}, true, false};
  replace_takeover(running, empty_takeover());
  EXPECT_FALSE(running.codex_managed);
  const GatewayStatus status = gateway_status(&running);
  EXPECT_FALSE(status.codex_taken_over);
  EXPECT_FALSE(status.claude_taken_over);
}

}  // namespace
}  // namespace qv::gateway

// The switching choices as pure rules, and the runtime file read, pruned and
// written in a real temporary folder.

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/messages.hpp"
#include "gateway/service_switching.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;

// Text that does not parse fails the test but still yields an empty object, so the caller can go
// on. EXPECT is used because ASSERT cannot return from a function with a result.
GatewayConnection connection(const std::string& text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  return GatewayConnection{parsed ? parsed->as_object() : json::object{}, false, false};
}

TEST(SwitchingEntry, ReadsObjectAndArrayFormsAndRefusesOtherShapes) {
  struct Case {
    const char* text;
    bool ok;
    bool enabled;
    std::vector<std::string> ids;
    const char* error;
  };
  // In the array form the first element is the switch and the second the ids. Missing parts mean
  // off and no ids in both forms. An unknown object field is ignored, while a third array element
  // is refused.
  const Case cases[] = {
      {R"({"enabled":true,"providerIds":["a","b"],"other":1})", true, true, {"a", "b"}, ""},
      {R"({})", true, false, {}, ""},
      {R"([true,["x"]])", true, true, {"x"}, ""},
      {R"([])", true, false, {}, ""},
      {R"([true,["x"],3])", false, false, {}, msg::kEntryShape},
      {R"({"enabled":"yes"})", false, false, {}, msg::kEntryEnabledType},
      {R"({"providerIds":["a",2]})", false, false, {}, msg::kEntryProviderIdsType},
      {R"("on")", false, false, {}, msg::kEntryShape},
  };
  for (const Case& c : cases) {
    auto entry = parse_switching_entry(*core::parse_json(c.text));
    // ASSERT rather than EXPECT, so that the entry is not read below when it is absent, nor the
    // error when there is none.
    ASSERT_EQ(entry.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(entry->enabled, c.enabled) << c.text;
      EXPECT_EQ(entry->provider_ids, c.ids) << c.text;
    } else {
      EXPECT_EQ(entry.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(read_service_switching(json::value("x")).error(), msg::kSwitchingSettingsInvalid);
  // Null counts as settings never made and becomes an empty object; another value that is no
  // object, such as the string above, is an error.
  EXPECT_EQ(read_service_switching(json::value(nullptr)).value(), json::value(json::object{}));
}

TEST(SwitchingChoices, RetryAfterIsClampedAndDefaultsToFiveMinutes) {
  // Whole numbers are clamped to between 1 second and 604,800, which is seven days: 10,000,000
  // comes down and 0 goes up to 1. A missing header or text that is no plain whole number gives
  // 300, so "-3" is not raised to 1.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 300}, {"10000000", 604'800}, {"0", 1}, {"12", 12}, {"1.5", 300}, {"-3", 300}, {"", 300}};
  for (const auto& [value, seconds] : cases) {
    HeaderList headers;
    if (value) headers.add("Retry-After", value);
    EXPECT_EQ(retry_after_seconds(headers), seconds) << (value ? value : "(none)");
  }
}

TEST(SwitchingChoices, FallbackModelFollowsTheClientsModelNames) {
  const GatewayConnection current = connection(R"({"id":"cur","codexModel":"gpt-a",
      "claudeModels":{"sonnet":"cur-sonnet","opus":""}})");
  const GatewayConnection candidate = connection(R"({"id":"alt","codexModel":"alt-codex",
      "claudeModels":{"sonnet":"alt-sonnet","haiku":"alt-haiku"}})");
  const GatewayConnection bare = connection(R"({"id":"bare"})");
  struct Case {
    const char* client;
    const char* requested;
    const GatewayConnection* to;
    std::optional<std::string> model;
  };
  // For codex the requested name plays no part. For claude the name is first turned into a role,
  // then the candidate's model for that role is taken: "cur-sonnet" is the current model of
  // sonnet, so the result is "alt-sonnet".
  const Case cases[] = {
      {"codex", "anything", &candidate, "alt-codex"},
      {"codex", "anything", &bare, std::nullopt},
      {"claude", "sonnet", &candidate, "alt-sonnet"},      // a role name
      {"claude", "cur-sonnet", &candidate, "alt-sonnet"},  // the current connection's model of the role
      {"claude", "opus", &candidate, std::nullopt},        // the candidate has none for the role
      {"claude", "some-model", &candidate, std::nullopt},  // no role matches
      {"claude", "", &candidate, std::nullopt},            // an empty current role value matches nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_model(c.client, c.requested, current, *c.to), c.model) << c.client << " " << c.requested;
  }
}

// Builds settings with connections a, b and c in that order, with b selected for codex unless the
// caller says otherwise. The switching text must be valid JSON, because the parse result is used
// unchecked.
SwitchingSettings settings_with(const std::string& switching, json::value selected = json::object{{"codex", "b"}}) {
  SwitchingSettings settings;
  settings.selected = std::move(selected);
  settings.service_switching = *core::parse_json(switching);
  for (const char* id : {"a", "b", "c"}) {
    settings.connections.push_back(connection(std::string(R"({"id":")") + id + R"(","codexModel":"m-)" + id + "\"}"));
  }
  return settings;
}

TEST(SwitchingChoices, FallbacksStartAfterTheActiveServiceWithoutWrapping) {
  qv::test::TempDir dir;
  SwitchingState state;
  state.runtime_file = dir / "service-switching-runtime.json";
  // "gone" is listed although no connection has that id, so it must not turn up among the
  // fallbacks.
  sync_service_switching_state(state, settings_with(R"({"codex":{"enabled":true,"providerIds":["a","b","c","gone"]}})"));
  auto ids = [&](std::string_view start, std::set<std::string> tried) {
    std::vector<std::string> out;
    // The time is fixed at 1000, so the block set further down is compared with a known moment.
    for (const auto& service : fallback_services(state, "codex", start, tried, 1000)) {
      out.push_back(core::json_str(json::value(service.fields), "id"));
    }
    return out;
  };
  // After b only c follows; a stands before it and is not reached by wrapping round. A start that
  // is not in the list begins at the top instead.
  EXPECT_EQ(ids("b", {"b"}), std::vector<std::string>{"c"});
  EXPECT_EQ(ids("unlisted", {}), (std::vector<std::string>{"a", "b", "c"}));
  {
    // The inner scope releases the lock before the calls below work on the same state.
    std::lock_guard lock(state.runtime_mutex);
    // Connection 2 is c, blocked until 1001. At 1000 it is skipped, which leaves nothing after b;
    // at 1001 it is free again, so the end time itself is no longer blocked.
    state.runtime.blocked[service_key(state.configuration.connections[2])] = 1001;
  }
  EXPECT_TRUE(ids("b", {"b"}).empty());
  EXPECT_TRUE(is_service_blocked(state, state.configuration.connections[2], 1000));
  EXPECT_FALSE(is_service_blocked(state, state.configuration.connections[2], 1001));
  EXPECT_TRUE(fallback_services(state, "claude", "", {}, 1000).empty());

  // An unreadable entry switches every client off.
  sync_service_switching_state(state, settings_with(R"({"codex":{"enabled":true},"claude":{"enabled":1}})"));
  // The codex entry is valid by itself, but the number 1 as claude's switch spoils the whole
  // setting.
  EXPECT_FALSE(switching_enabled(state, "codex"));
}

TEST(SwitchingRuntime, UnreadableFileIsEmptyAndIsReplacedInItsFieldOrder) {
  qv::test::TempDir dir;
  const auto file = dir / "service-switching-runtime.json";
  qv::test::write_text(file, "not json");
  SwitchingRuntime runtime = read_switching_runtime(file);
  EXPECT_TRUE(runtime.selected.is_null());
  EXPECT_TRUE(runtime.affinity.empty());

  runtime.selected = json::object{{"codex", "b"}};
  runtime.affinity["k-old"] = SwitchingAffinity{"a", 1000};       // 86,400 s old at 87,400: pruned
  runtime.affinity["k-young"] = SwitchingAffinity{"c", 1001};     // 86,399 s old: kept
  // Ends exactly at the time of saving, so it counts as over and is dropped.
  runtime.blocked["s-past"] = 87'400;
  runtime.blocked["s-live"] = 90'000;
  save_switching_runtime(file, runtime, 87'400);
  // The whole text is compared, so the order of the fields matters as well as their values.
  EXPECT_EQ(qv::test::read_text(file),
            R"({"selected":{"codex":"b"},"affinity":{"k-young":{"provider":"c","at":1001}},"blocked":{"s-live":90000}})");
  SwitchingRuntime again = read_switching_runtime(file);
  // Holds only because saving also prunes the runtime passed in: k-old and s-past have left the
  // object in memory, not just the file.
  EXPECT_EQ(again.affinity, runtime.affinity);
  EXPECT_EQ(again.blocked, runtime.blocked);
}

TEST(SwitchingRuntime, ChangedSelectionDropsTheAffinities) {
  qv::test::TempDir dir;
  SwitchingState state;
  state.runtime_file = dir / "service-switching-runtime.json";
  sync_service_switching_state(state, settings_with("{}"));
  {
    std::lock_guard lock(state.runtime_mutex);
    // Read as Unix seconds this time lies in 2096, so the age limit cannot remove the entry and
    // only a changed selection can.
    state.runtime.affinity["k"] = SwitchingAffinity{"a", 4'000'000'000};
  }
  // The selection is b again, so nothing changed and the affinity stays. The next call selects a,
  // which empties the affinities and writes the new selection to the file.
  sync_service_switching_state(state, settings_with("{}"));
  EXPECT_EQ(state.runtime.affinity.size(), 1u);
  sync_service_switching_state(state, settings_with("{}", json::object{{"codex", "a"}}));
  EXPECT_TRUE(state.runtime.affinity.empty());
  EXPECT_NE(qv::test::read_text(state.runtime_file).find(R"("selected":{"codex":"a"})"), std::string::npos);
}

TEST(SwitchingRuntime, PruningKeepsTheNewestAffinities) {
  SwitchingRuntime runtime;
  // Two entries too many, with rising times that start at the pruning time. None is too old, so
  // only the limit on their number applies, and k0 and k1, the two oldest, have to go.
  for (std::uint64_t i = 0; i < kMostAffinities + 2; ++i) {
    runtime.affinity["k" + std::to_string(i)] = SwitchingAffinity{"a", 10'000 + i};
  }
  prune_switching_runtime(runtime, 10'000);
  EXPECT_EQ(runtime.affinity.size(), kMostAffinities);
  EXPECT_FALSE(runtime.affinity.contains("k0"));
  EXPECT_FALSE(runtime.affinity.contains("k1"));
  EXPECT_TRUE(runtime.affinity.contains("k2"));
}

// Both functions answer true for what is to be kept. An id that is no string, such as 7, cannot
// match a removed id and is therefore spared.
TEST(SwitchingRemoval, KeepTestsSpareEverythingNotRemoved) {
  const std::vector<std::string> removed{"a"};
  EXPECT_FALSE(provider_id_not_removed(json::value("a"), removed));
  EXPECT_TRUE(provider_id_not_removed(json::value("b"), removed));
  EXPECT_TRUE(provider_id_not_removed(json::value(7), removed));
  EXPECT_FALSE(connection_not_removed(connection(R"({"id":"a"})"), removed));
  EXPECT_TRUE(connection_not_removed(connection(R"({"id":"b"})"), removed));
}

}  // namespace
}  // namespace qv::gateway

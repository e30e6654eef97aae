#include "core/state_snapshot.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/vorna.hpp"
#include "support/stand_in_gateway.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

class StateSnapshot : public ::testing::Test {
 protected:
  StateSnapshot() {
    core.data_root = dir.path();
    core.isolated = true;
    core.settings = default_settings();
    core.updates.state->state = json::object{{"status", "idle"}};
  }
  // A failed ASSERT leaves only this function, so after a refused document the test would go on
  // with the earlier settings.
  void load(std::string_view document) {
    auto settings = deserialize_settings(parse(document));
    ASSERT_TRUE(settings) << settings.error();
    core.settings = std::move(*settings);
  }
  // The takeover record marks codex by a flag but claude by kind: null means not taken over, an
  // array of two texts means taken over.
  void run_gateway(bool codex, bool claude) {
    json::object takeover{{"before", ""}, {"managed", ""}, {"codexManaged", codex}, {"codexOfficial", false},
                          {"claude", nullptr}, {"claudeConfigPath", (dir / "claude" / "settings.json").string()}};
    if (claude) takeover["claude"] = json::array{"{}", "{}"};
    auto gateway = std::make_shared<test::StandInGateway>(45233, json::value(std::move(takeover)));
    // The two counts differ, so swapping activeRequests and waitingTools in the snapshot would
    // show.
    gateway->active = 3;
    gateway->waiting = 1;
    core.running_gateway = std::move(gateway);
  }
  // Adds the fixture's inputs to the call. The qualified name is needed because inside the class
  // the plain one finds only this member.
  json::object build_state_snapshot(Vorna& state) { return qv::core::build_state_snapshot(state, inputs); }
  // The result refers into the snapshot, so the caller has to keep that in a variable. For an
  // unknown id the failure is recorded and the snapshot itself returned, just to have something to
  // refer to.
  const json::object& client(const json::object& snapshot, std::string_view id) {
    for (const auto& entry : snapshot.at("clients").as_array()) {
      if (entry.as_object().at("id") == json::value(id)) return entry.as_object();
    }
    ADD_FAILURE() << "no client " << id;
    return snapshot;
  }

  test::TempDir dir;
  Vorna core;
  SnapshotInputs inputs;
};

TEST(StorageText, UnitsAndDecimals) {
  // One decimal is shown while the unrounded value is below 10: 10239 / 1024 = 9.999 prints as
  // 10.0 KB, but 10240 / 1024 is exactly 10 and prints as 10 KB. Bytes have no decimal, and TB is
  // the largest unit, so 2^50 gives 1024 TB.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},        {1023, "1023 B"},   {1024, "1.0 KB"},          {1536, "1.5 KB"},        {10240, "10 KB"},
      {10188, "9.9 KB"}, {10239, "10.0 KB"}, {2147483648ull, "2.0 GB"}, {1ull << 50, "1024 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_text(c.bytes), c.text) << c.bytes;
}

TEST_F(StateSnapshot, StoppedGatewayShowsIdleClientsAndNoAddress) {
  load(R"({"connections": [{"id": "a"}], "clientRoutes": {"opencode": {"providerId": "a"},
           "qoder": {"providerId": "a", "enabled": false}}})");
  auto s = build_state_snapshot(core);
  EXPECT_EQ(s.at("waitingTools"), json::value(0));
  EXPECT_EQ(s.at("activeRequests"), json::value(0));
  EXPECT_TRUE(s.at("localBaseUrl").is_null());
  EXPECT_TRUE(s.at("backgroundGatewayAction").is_null());
  for (const auto& flag : s.at("readiness").as_object()) {
    // The one readiness entry that is not a flag.
    if (flag.key() == "startupPhase") continue;
    EXPECT_EQ(flag.value(), json::value(false)) << flag.key();
  }
  EXPECT_EQ(client(s, "opencode").at("status"), json::value("idle"));
  EXPECT_EQ(client(s, "opencode").at("detail"), json::value("客户端直连"));
  // A paused route shows as off even with the gateway stopped, where an enabled one is merely
  // idle.
  EXPECT_EQ(client(s, "qoder").at("status"), json::value("off"));
  EXPECT_EQ(client(s, "qoder").at("statusText"), json::value("已暂停"));
  EXPECT_FALSE(s.contains("connectionNotice"));
  EXPECT_EQ(s.at("startup").as_object().at("supported"), json::value(false));
}

TEST_F(StateSnapshot, RunningGatewayShowsEachRouteByItsWiring) {
  load(R"({"connections": [{"id": "a"}], "clientRoutes": {
    "opencode": {"providerId": "a"}, "cline": {"providerId": "a"}, "qoder": {"providerId": "a"},
    "vscode": {"providerId": "a", "enabled": false}, "bad id": {"providerId": "a"}}})");
  // A client-wiring file named after the client marks it as wired: cline has one and is taken,
  // opencode has none and is skipped. vscode has one too, but its disabled route outweighs the
  // file.
  test::write_text(dir / "client-wiring-cline.json", "{}");
  test::write_text(dir / "client-wiring-vscode.json", "{}");
  run_gateway(false, true);
  auto s = build_state_snapshot(core);
  EXPECT_EQ(s.at("localBaseUrl"), json::value("http://127.0.0.1:45233"));
  EXPECT_EQ(s.at("activeRequests"), json::value(3));
  EXPECT_EQ(s.at("waitingTools"), json::value(1));
  EXPECT_EQ(s.at("readiness").as_object().at("codexRouteReady"), json::value(false));
  EXPECT_EQ(s.at("readiness").as_object().at("claudeRouteReady"), json::value(true));

  // qoder has no wiring file and still counts as taken, with a text asking the user to enter the
  // address in the client. An id with a space in it gets no route and looks like an idle client.
  struct Expect {
    const char* id;
    const char* status;
    const char* status_text;
    const char* detail;
  } expected[] = {
      {"codex-cli", "idle", "待命", "客户端直连"},
      {"claude-cli", "taken", "追踪中", "客户端请求正在追踪"},
      {"opencode", "skipped", "未接管", "未检测到客户端，原配置保留"},
      {"cline", "taken", "追踪中", "客户端请求正在追踪"},
      {"qoder", "taken", "入口已就绪", "将接入地址填入客户端后开始捕获"},
      {"vscode", "off", "已暂停", "客户端直连"},  // disabled routes have no effective route
      {"bad id", "idle", "待命", "客户端直连"},
  };
  for (const auto& e : expected) {
    const auto& entry = client(s, e.id);
    EXPECT_EQ(entry.at("status"), json::value(e.status)) << e.id;
    EXPECT_EQ(entry.at("statusText"), json::value(e.status_text)) << e.id;
    EXPECT_EQ(entry.at("detail"), json::value(e.detail)) << e.id;
  }
}

TEST_F(StateSnapshot, RevisionChangesExactlyWhenTheStateDoes) {
  const auto first = build_state_snapshot(core).at("revision");
  // Counting starts at 1 and moves only when a build differs from the one before: 1, 1, then 2, 2
  // after the theme changes.
  EXPECT_EQ(first, json::value(1));
  EXPECT_EQ(build_state_snapshot(core).at("revision"), first);
  core.settings.theme = "night";
  EXPECT_EQ(build_state_snapshot(core).at("revision"), json::value(2));
  EXPECT_EQ(build_state_snapshot(core).at("revision"), json::value(2));
}

TEST_F(StateSnapshot, LastErrorTakesTheFirstPresentTextEvenWhenEmpty) {
  // An empty warning still counts as present, so lastError is "" here. Each error set below
  // outranks the earlier one, which is not cleared: recovery before preference before sync
  // warning.
  load(R"({"claudeDesktop": {"syncWarning": ""}})");
  EXPECT_EQ(build_state_snapshot(core).at("lastError"), json::value(""));
  core.preference_error = "pref";
  EXPECT_EQ(build_state_snapshot(core).at("lastError"), json::value("pref"));
  core.startup_recovery_error = "recovery";
  EXPECT_EQ(build_state_snapshot(core).at("lastError"), json::value("recovery"));
}

TEST_F(StateSnapshot, CustomImageIsEmbeddedOnlyForPlainNamesOfSmallRegularFiles) {
  fs::create_directories(dir / "appearance");
  test::write_text(dir / "appearance" / "empty", "");
  // The name has no extension, so the PNG type must come from the content. Six bytes make eight
  // base64 characters without padding; the empty file falls back to webp.
  test::write_text(dir / "appearance" / "pic", std::string("\x89PNG\r\n", 6));
  test::write_text(dir / "appearance" / "pic.png", "x");
  // Leads to pic, which is accepted under its own name, so the link itself is the reason for
  // leaving it out.
  fs::create_symlink(dir / "appearance" / "pic", dir / "appearance" / "linked");
  // One byte more than 8 MiB.
  test::write_text(dir / "appearance" / "huge", std::string(8 * 1024 * 1024 + 1, 'x'));
  struct Case {
    const char* name;
    std::optional<std::string> url;
  } cases[] = {
      {"empty", "data:image/webp;base64,"},
      {"pic", "data:image/png;base64,iVBORw0K"},
      {"pic.png", std::nullopt},
      {"linked", std::nullopt},
      {"huge", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const auto& c : cases) {
    // Works because the default trace_appearance is an object; settings may also hold null there.
    core.settings.trace_appearance.as_object()["customImageFile"] = c.name;
    const auto appearance = build_state_snapshot(core).at("traceAppearance").as_object();
    const json::value* url = appearance.if_contains("customImageUrl");
    if (c.url) {
      ASSERT_NE(url, nullptr) << c.name;
      EXPECT_EQ(*url, json::value(*c.url)) << c.name;
    } else {
      // An image that cannot be used leaves the key out altogether instead of setting it to null.
      EXPECT_EQ(url, nullptr) << c.name;
    }
  }
}

TEST_F(StateSnapshot, ConnectionNoticeNamesChatGptBeforeClaude) {
  // A selected connection counts only with an address.
  load(R"({"connections": [{"id": "a", "baseUrl": "https://a.example"}], "selected": {"codex": "a", "claude": "a"}})");
  // No gateway is running, so both routes lack what they need and share one notice, which offers
  // to start it. With these flags unset, as in the stopped-gateway test, there is no notice.
  inputs.codex_route_needs_gateway = true;
  inputs.claude_route_needs_gateway = true;
  auto s = build_state_snapshot(core);
  ASSERT_TRUE(s.contains("connectionNotice"));
  const auto& notice = s.at("connectionNotice").as_object();
  EXPECT_TRUE(std::string_view(notice.at("description").as_string()).starts_with("ChatGPT、Claude 的所选连接"));
  EXPECT_EQ(notice.at("action"), json::value("start-trace"));
  EXPECT_EQ(s.at("codexModelCatalogManaged"), json::value(true));
}

}  // namespace
}  // namespace qv::core

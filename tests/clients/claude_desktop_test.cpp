// Claude Desktop's synchronisation: the model names it is offered, the profile
// and official mode written through the desktop transaction, the exact undo from
// the ledger, the recovery of a transaction a killed run left, and the aliases the
// gateway maps back for every request.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "catalog/catalog_identity.hpp"
#include "clients/claude_desktop_files.hpp"
#include "clients/claude_desktop_models.hpp"
#include "clients/claude_desktop_profile.hpp"
#include "clients/claude_desktop_transaction.hpp"
#include "clients/messages.hpp"
#include "core/command_line.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_text;
using test::write_text;

// Both names are the aliases expected for catalog id "abc". They share the same 39-digit number,
// and only the first has a "v" in front of it.
constexpr const char* kAbcAlias = "claude-sonnet-4-6-v247859944228867399418143717509236138531";
constexpr const char* kAbcSecondAlias = "claude-sonnet-4-6-247859944228867399418143717509236138531";

// Creates the parent folders first, because the temporary root starts without the folders these
// tests write into.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

// A parse failure is recorded against the path and yields a null value, so the caller's later
// lookups fail as ordinary expectations instead of reading an empty result.
json::value parsed(const fs::path& path) {
  auto value = core::parse_json(read_text(path));
  EXPECT_TRUE(value) << path;
  return value ? *value : json::value();
}

// The address ends in /v1/messages so that tests can see the ending removed in a direct profile.
// The sonnet role supplies the one model that is offered even when no catalog is cached.
core::Provider messages_connection() {
  core::Provider provider;
  provider.id = "p1";
  provider.base_url = "https://models.example/v1/messages";
  provider.bearer_token = "sk-real";
  provider.adapter = "anthropic-messages";
  provider.claude_models = json::object{{"sonnet", "claude-sonnet-4-6"}};
  return provider;
}

// Runs each test against a real core opened on a temporary root, with the core's lock held from
// SetUp to TearDown. One connection is selected for "claude" and synchronisation is switched on,
// so a test that needs another state changes the settings through state().
class ClaudeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::open_vorna(root_, core::CommandLine({"qel-vask", "--vorna-root", root_.string(), "--rpc"}));
    ASSERT_TRUE(opened) << opened.error();
    core_ = std::move(*opened);
    // The hold must exist before the first call to state(), which dereferences it.
    hold_.emplace(core_->lock_blocking());
    state().settings.connections = {messages_connection()};
    state().settings.selected = json::object{{"claude", "p1"}};
    state().settings.claude_desktop = json::object{{"syncEnabled", true}};
    paths_ = claude_desktop_paths(state());
  }
  // Releases the lock while the core still exists. Resetting is also harmless if SetUp stopped
  // before taking it.
  void TearDown() override { hold_.reset(); }

  // The reference belongs to the held lock, so only the test's own thread may use it, and only
  // until TearDown.
  core::Vorna& state() { return core_->state_while_held(*hold_); }
  ::testing::AssertionResult applied(bool running, std::uint16_t port = 4100) {
    // Without a running gateway the port is passed as 0 whatever the argument says, so
    // applied(false) asks for a direct profile, or for official mode when no connection is
    // selected.
    auto done = apply_claude_desktop_profile(state(), running, running ? port : 0);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.error();
  }
  // The ledger appears with the first successful write and disappears with a successful undo, so
  // its presence tells which side of that cycle a test is on.
  fs::path ledger() const { return root_ / kDesktopLedgerFile; }
  // This file marks a transaction that has not finished. Tests check that it is gone after a
  // success, because a leftover one blocks later commits.
  fs::path record() const { return root_ / kDesktopRecoveryFile; }

  // The connection's cached catalog, stored for its current address and adapter.
  void cache_models(json::array entries) {
    // The address and adapter are taken from the connection as it is now. A test that changes
    // either afterwards makes this cache stale, so it has to call this again if it still wants the
    // models.
    const core::Provider& connection = state().settings.connections.front();
    put(catalog::model_cache_file_name(root_, connection.id),
        core::write_json(json::object{{"baseUrl", connection.base_url},
                                      {"adapter", connection.adapter},
                                      {"entries", std::move(entries)}}));
  }
  // Gives the names in the order they are offered. A failed build is recorded as a test failure
  // and gives an empty list, so the models are not read from an error result.
  std::vector<std::string> offered_names(bool gateway_running) {
    auto models = build_desktop_models(state(), state().settings.connections.front(), gateway_running);
    EXPECT_TRUE(models) << models.error();
    std::vector<std::string> names;
    if (!models) return names;
    for (const json::value& element : models->inference_models) names.push_back(core::json_str(element, "name"));
    return names;
  }

  // The order of these members matters: root_ is built from dir_, and destruction runs backwards,
  // so the hold goes before the core and the core before its folder is deleted.
  test::TempDir dir_;
  fs::path root_ = dir_ / "run";
  core::CoreHandle core_;
  std::optional<core::CoreLock::Hold> hold_;
  ClaudeDesktopPaths paths_;
};

TEST(ClaudeModelName, FollowsTheClaudeFormAndLetsOtherVendorsWin) {
  // Case and surrounding spaces do not count. A vendor prefix must be a whole dotted part, so
  // "xanthropic." fails. The family must follow "claude-" directly and end there, so
  // "claude-3-5-sonnet" and "claude-sonnets" fail. Another vendor's word wins only as a whole
  // segment: "-ling" refuses the name, "-lingo" does not. The last case gives its length, 13,
  // because a plain literal would end at the zero byte and read as the valid "claude-opus".
  const std::pair<std::string_view, bool> cases[] = {
      {"claude-sonnet-4-6", true},           {"Claude-Opus-4-6", true},
      {"anthropic.claude-haiku-4-6", true},  {"us.anthropic.claude-opus-4-5", true},
      {"  claude-fable  ", true},            {"claude-mythos@1", true},
      {"claude-sonnet-gpt", false},          {"claude-3-5-sonnet", false},
      {"claude-sonnets", false},             {"xanthropic.claude-opus-4", false},
      {"glm-5", false},                      {"claude-opus-4-6-ling", false},
      {"claude-opus-4-6-lingo", true},       {std::string_view("claude-opus\0x", 13), false},
  };
  for (auto [id, expected] : cases) EXPECT_EQ(is_claude_model_name(id), expected) << id;
}

TEST(DesktopAlias, NumberIsTheDigestsFirstHalfInDecimal) {
  // Half of the digest is 128 bits, too wide for a 64-bit integer, so the number is handled and
  // compared as decimal text.
  EXPECT_EQ(desktop_alias_number("abc"), "247859944228867399418143717509236138531");
}

TEST_F(ClaudeDesktop, NonClaudeModelsGetTwoAliasesWithNumberedClashes) {
  // A Claude-named catalog id already holds "abc"'s first alias; "abc" itself comes first by id.
  cache_models(json::array{json::object{{"id", "abc"}}, json::object{{"id", kAbcAlias}}});
  // The gateway flag is true because a model such as "abc" is offered only when the gateway can
  // map its alias back.
  auto models = build_desktop_models(state(), state().settings.connections.front(), true);
  ASSERT_TRUE(models) << models.error();
  // Only the first alias clashes, so it gets ":2" while the second stays plain. Both still lead to
  // "abc", and the Claude-named catalog id needs no alias of its own.
  EXPECT_EQ(core::write_json(models->aliases),
            core::write_json(json::object{{std::string(kAbcAlias) + ":2", "abc"}, {kAbcSecondAlias, "abc"}}));
  // The three entries are "abc" under one alias, the Claude-named catalog id, and the connection's
  // sonnet model, which the cache does not hold. The second alias can be resolved but is not
  // offered as a further entry.
  ASSERT_EQ(models->inference_models.size(), 3u);
  EXPECT_EQ(core::json_str(models->inference_models[0], "name"), std::string(kAbcAlias) + ":2");
  // The label keeps the real id, so the user sees "abc" and not the long number.
  EXPECT_EQ(core::json_str(models->inference_models[0], "labelOverride"), "abc");

  // Without the clash both aliases are the plain ones; a second id with equal
  // aliases cannot exist, so the second-alias numbering is checked by name.
  cache_models(json::array{json::object{{"id", "abc"}}, json::object{{"id", kAbcSecondAlias}}});
  models = build_desktop_models(state(), state().settings.connections.front(), true);
  ASSERT_TRUE(models) << models.error();
  // A clash on the second alias is numbered with "-2", not with the ":2" of the first.
  EXPECT_EQ(core::write_json(models->aliases),
            core::write_json(json::object{{kAbcAlias, "abc"}, {std::string(kAbcSecondAlias) + "-2", "abc"}}));
}

TEST_F(ClaudeDesktop, FiltersKeepChatModelsTheConnectionServes) {
  // Three Claude names drop out: one only produces images, one only speaks gemini, and one is
  // retired, written here with a capital letter. A model that produces text as well as images
  // stays. "gpt-5" depends on the gateway, and the embedding model is no chat model with or
  // without it.
  cache_models(json::array{
      json::object{{"id", "claude-opus-4-6"}, {"contextWindow", 1000000}},
      json::object{{"id", "claude-haiku-img"}, {"outputModalities", json::array{"image"}}},
      json::object{{"id", "claude-haiku-gem"}, {"protocols", json::array{"gemini"}}},
      json::object{{"id", "claude-haiku-4-5"}, {"outputModalities", json::array{"text", "image"}}},
      json::object{{"id", "gpt-5"}},
      json::object{{"id", "text-embedding-3"}},
      json::object{{"id", "claude-haiku-old"}, {"lifecycleStatus", "Retired"}},
  });
  // The family model missing from the cache is still offered.
  EXPECT_EQ(offered_names(false), (std::vector<std::string>{"claude-haiku-4-5", "claude-opus-4-6", "claude-sonnet-4-6"}));
  // The count rises from three to four because "gpt-5" joins under an alias, while the embedding
  // model stays out.
  const std::vector<std::string> with_gateway = offered_names(true);
  EXPECT_EQ(with_gateway.size(), 4u);

  auto models = build_desktop_models(state(), state().settings.connections.front(), false);
  ASSERT_TRUE(models);
  // Index 1 is the opus model, as the names come out sorted. Its window of 1000000 gives
  // supports1m, and it is no family default because the connection's roles name only sonnet.
  EXPECT_EQ(core::write_json(models->inference_models[1]),
            R"({"anthropicFamilyTier":"opus","isFamilyDefault":false,"labelOverride":"claude-opus-4-6","name":"claude-opus-4-6","supports1m":true})");
  // The role makes this the sonnet default. With no catalog entry there is no known window, and
  // supports1m is then left out rather than written as false.
  EXPECT_EQ(core::write_json(models->inference_models[2]),
            R"({"anthropicFamilyTier":"sonnet","isFamilyDefault":true,"labelOverride":"claude-sonnet-4-6","name":"claude-sonnet-4-6"})");

  // A cache stored for another address is not this connection's catalog.
  state().settings.connections.front().base_url = "https://other.example/v1";
  // The one remaining name comes from the connection's role settings and therefore needs no
  // catalog.
  EXPECT_EQ(offered_names(false), (std::vector<std::string>{"claude-sonnet-4-6"}));
}

TEST_F(ClaudeDesktop, GatewayProfileCreatesEveryFileAndRepeatsIdentically) {
  ASSERT_TRUE(applied(true));
  EXPECT_EQ(read_text(paths_.configs[0]), R"({"deploymentMode":"3p"})");
  EXPECT_EQ(read_text(paths_.configs[1]), R"({"deploymentMode":"3p"})");
  EXPECT_EQ(read_text(paths_.meta),
            R"({"appliedId":"00000000-0000-4000-8000-000000157220","entries":[{"id":"00000000-0000-4000-8000-000000157220","name":"Qel Vask"}]})");
  const json::value profile = parsed(paths_.profile);
  // With the gateway running the profile points at the given port on the loopback address, yet it
  // carries the connection's own token as its key.
  EXPECT_EQ(core::json_str(profile, "inferenceGatewayBaseUrl"), "http://127.0.0.1:4100/claude-desktop");
  EXPECT_EQ(core::json_str(profile, "inferenceGatewayApiKey"), "sk-real");
  // The profile holds the key in plain text, so only its owner may read or write it.
  EXPECT_EQ(fs::status(paths_.profile).permissions() & fs::perms::all, fs::perms(0600));
  const json::value recorded = parsed(ledger());
  // One flag for each config path, in the order of paths_.configs. False tells the undo to delete
  // the file instead of putting old content back.
  EXPECT_EQ(core::write_json(core::member_or_null(recorded, "configExisted")), "[false,false]");
  EXPECT_EQ(core::member_or_null(recorded, "metaExisted"), json::value(false));
  EXPECT_TRUE(core::member_or_null(recorded, "profile").is_null());
  // The ledger keeps the profile's whole text, so a change in how the profile is serialised
  // changes the ledger as well.
  EXPECT_EQ(core::json_str(recorded, "writtenProfile"), read_text(paths_.profile));
  EXPECT_FALSE(fs::exists(record()));

  const std::string ledger_before = read_text(ledger());
  const std::string profile_before = read_text(paths_.profile);
  // The second run must recognise the files of the first as its own. If it recorded them as the
  // user's, the ledger would say they had existed before, and the undo would leave them behind.
  ASSERT_TRUE(applied(true));
  EXPECT_EQ(read_text(ledger()), ledger_before);
  EXPECT_EQ(read_text(paths_.profile), profile_before);

  // Switched off, nothing is read or written, whatever the ledger says.
  state().settings.claude_desktop = json::object{{"syncEnabled", false}};
  // Text that is not JSON makes any attempt to parse this file fail, so success shows that the
  // switched-off run did not look at it.
  write_text(paths_.configs[0], "not json");
  EXPECT_TRUE(apply_claude_desktop_profile(state(), false, 0));
  EXPECT_EQ(read_text(paths_.configs[0]), "not json");
}

TEST_F(ClaudeDesktop, UndoGivesTheUsersFilesBackByteForByte) {
  // The line break and extra spaces are there to show what the undo keeps: the members and their
  // values, not the layout.
  const std::string user_config = "{\n  \"deploymentMode\": \"1p\", \"theme\": \"dark\"\n}";
  // The user's list already has an entry under the id the sync uses, named "Old". The write has to
  // rename that entry in place without adding a second one, and the undo has to bring the old name
  // back.
  const std::string user_meta = R"({"appliedId":"mine","entries":[{"id":"mine","name":"Mine"},{"id":"00000000-0000-4000-8000-000000157220","name":"Old"}]})";
  put(paths_.configs[0], user_config);
  put(paths_.meta, user_meta);
  ASSERT_TRUE(applied(false));
  EXPECT_EQ(read_text(paths_.configs[0]), R"({"deploymentMode":"3p","theme":"dark"})");
  EXPECT_EQ(read_text(paths_.meta),
            R"({"appliedId":"00000000-0000-4000-8000-000000157220","entries":[{"id":"mine","name":"Mine"},{"id":"00000000-0000-4000-8000-000000157220","name":"Qel Vask"}]})");
  // Without the gateway the profile addresses the service itself, with /v1/messages removed from
  // the connection's address.
  EXPECT_EQ(core::json_str(parsed(paths_.profile), "inferenceGatewayBaseUrl"), "https://models.example");

  // The check only reports whether an undo would be accepted. The ledger is still there
  // afterwards, and the restore below does the work.
  ASSERT_TRUE(check_claude_desktop_restore(state()));
  EXPECT_TRUE(fs::exists(ledger()));
  ASSERT_TRUE(restore_claude_desktop(state()));
  // The user's own file comes back in the compact form with its values; files the sync created go.
  EXPECT_EQ(read_text(paths_.configs[0]), R"({"deploymentMode":"1p","theme":"dark"})");
  EXPECT_FALSE(fs::exists(paths_.configs[1]));
  EXPECT_EQ(read_text(paths_.meta), user_meta);
  EXPECT_FALSE(fs::exists(paths_.profile));
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(ClaudeDesktop, HandChangesStopTheNextWriteAndTheUndo) {
  ASSERT_TRUE(applied(true));
  const std::string ledger_before = read_text(ledger());
  // "2p" is neither the "3p" that was written nor the earlier state, in which the file did not
  // exist. The next write and the undo therefore both treat it as the user's change and stop.
  write_text(paths_.configs[1], R"({"deploymentMode":"2p"})");
  EXPECT_EQ(apply_claude_desktop_profile(state(), true, 4100).error(), msg::kDesktopConfigChangedOutside);
  EXPECT_EQ(check_claude_desktop_restore(state()).error(), msg::kDesktopModeChangedOutside);
  EXPECT_EQ(restore_claude_desktop(state()).error(), msg::kDesktopModeChangedOutside);
  // A refused undo leaves the ledger as it was, so the undo can be tried again once the file is
  // put right.
  EXPECT_EQ(read_text(ledger()), ledger_before);

  // Back to the mode the user had before (none): the undo goes ahead.
  write_text(paths_.configs[1], "{}");
  write_text(paths_.meta, R"({"appliedId":"someone-else"})");
  EXPECT_EQ(apply_claude_desktop_profile(state(), true, 4100).error(), msg::kDesktopConfigChangedOutside);
  // The different error shows that the mode check now passes. The undo stops at the next obstacle,
  // because the meta file names another profile as the applied one.
  EXPECT_EQ(restore_claude_desktop(state()).error(), msg::kDesktopOtherProfileApplied);
}

TEST_F(ClaudeDesktop, NoConnectionMeansOfficialModeAfterACompleteUndo) {
  // The extra member "x" shows that a config's other content survives both the write and the
  // switch to official mode.
  put(paths_.configs[0], R"({"deploymentMode":"1p","x":1})");
  ASSERT_TRUE(applied(true));
  // Synchronisation stays on while no connection is selected. That combination is what asks for
  // official mode.
  state().settings.selected = json::object();
  ASSERT_TRUE(applied(false));
  const json::value recorded = parsed(ledger());
  EXPECT_EQ(core::json_str(recorded, "writtenMode"), "1p");
  // The ledger holds the contents from before the first write: the user's own document, and an
  // empty object for the file that did not exist. Without the undo in between, "3p" would be
  // recorded here as the user's mode.
  EXPECT_EQ(core::write_json(core::member_or_null(recorded, "configs")), R"([{"deploymentMode":"1p","x":1},{}])");
  EXPECT_FALSE(fs::exists(paths_.profile));
  EXPECT_EQ(read_text(paths_.configs[1]), R"({"deploymentMode":"1p"})");
  auto status = claude_desktop_status(state());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(core::write_json(*status), R"({"active":true,"detail":"","enabled":true,"modelCount":0,"official":true,"supported":true})");

  // In official mode "3p" is the foreign value, and it is reported with its own error instead of
  // being overwritten.
  write_text(paths_.configs[1], R"({"deploymentMode":"3p"})");
  EXPECT_EQ(apply_claude_desktop_profile(state(), false, 0).error(), msg::kDesktopOfficialChanged);
}

TEST_F(ClaudeDesktop, StatusFollowsTheLedgerAndTheFiles) {
  state().settings.claude_desktop = json::object{{"syncEnabled", false}};
  auto status = claude_desktop_status(state());
  ASSERT_TRUE(status);
  EXPECT_EQ(core::write_json(*status), R"({"active":false,"detail":"","enabled":false,"modelCount":0,"supported":true})");

  state().settings.claude_desktop = json::object{{"syncEnabled", true}};
  ASSERT_TRUE(applied(true));
  status = claude_desktop_status(state());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("active"), json::value(true));
  // No catalog is cached, so the sonnet model from the connection's role is the only one counted.
  EXPECT_EQ(status->at("modelCount"), json::value(1));
  EXPECT_EQ(core::json_str(*status, "configPath"), paths_.profile.string());

  // One missing file is enough to make the status inactive with a count of 0, although the ledger
  // is still present.
  fs::remove(paths_.profile);
  status = claude_desktop_status(state());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("active"), json::value(false));
  EXPECT_EQ(status->at("modelCount"), json::value(0));
  EXPECT_EQ(core::json_str(*status, "detail"), msg::kDesktopChangedOutside);

  // A warning kept in the settings takes precedence over the finding about the files: the profile
  // is still missing here, but "detail" now shows the warning.
  state().settings.claude_desktop.get_object()["syncWarning"] = "boom";
  status = claude_desktop_status(state());
  ASSERT_TRUE(status);
  EXPECT_EQ(core::json_str(*status, "detail"), "boom");
  EXPECT_EQ(core::json_str(*status, "warning"), "boom");
}

TEST_F(ClaudeDesktop, BrokenFilesStopBeforeAnyWrite) {
  // An empty file counts as damaged, not as absent, while valid JSON of the wrong kind has an
  // error of its own.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", msg::kDesktopConfigDamaged},
      {"[1]", msg::kDesktopConfigNotObject},
  };
  for (auto [content, expected] : cases) {
    // The broken file is the second config on purpose. If files were written while the others were
    // still being checked, the first config or the ledger would already exist when the error
    // comes.
    put(paths_.configs[1], content);
    EXPECT_EQ(apply_claude_desktop_profile(state(), true, 4100).error(), expected) << content;
    EXPECT_FALSE(fs::exists(ledger()));
    EXPECT_FALSE(fs::exists(paths_.configs[0]));
  }
}

TEST_F(ClaudeDesktop, CommitRefusesWhileARecordIsPendingAndOnChangedFiles) {
  // The record lists no changes and still blocks the commit: its presence is enough.
  put(record(), R"({"changes":[],"version":1})");
  // A change names a path, the content expected there now and the content to write. An empty
  // optional as the expected content means that the file must not exist.
  const std::vector<DesktopChange> create{{paths_.configs[0], std::nullopt, "{}"}};
  EXPECT_EQ(commit_claude_desktop_transaction(state(), create).error(), msg::kDesktopPendingRecovery);
  EXPECT_FALSE(fs::exists(paths_.configs[0]));
  fs::remove(record());

  // Only the files that belong to the synchronisation may be changed, so another path is refused
  // even inside the same root.
  EXPECT_EQ(commit_claude_desktop_transaction(state(), {{root_ / "elsewhere.json", std::nullopt, "{}"}}).error(),
            msg::kDesktopTransactionPath);
  // Two changes to one path are refused too, since the second would expect a state that the first
  // has already replaced.
  EXPECT_EQ(commit_claude_desktop_transaction(state(), {create[0], create[0]}).error(), msg::kDesktopTransactionPath);
  // The change expects no file here, so an existing one is a difference even though its content
  // equals what would be written.
  put(paths_.configs[0], "{}");
  EXPECT_EQ(commit_claude_desktop_transaction(state(), create).error(), msg::kDesktopChangedBeforeWrite);
  // A refused commit must leave no record behind, or the next commit would be refused as pending.
  EXPECT_FALSE(fs::exists(record()));
}

// Five changes of which the first two were written when the process ended.
struct Interrupted {
  std::vector<DesktopChange> changes;
  // Writes by hand the format that recovery reads. Null stands for "no file" on either side, which
  // keeps an absent file apart from an empty one.
  void write_record(const fs::path& record) const {
    json::array list;
    for (const DesktopChange& change : changes) {
      list.push_back(json::object{{"path", change.path.string()},
                                  {"before", change.before ? json::value(*change.before) : json::value(nullptr)},
                                  {"after", change.after ? json::value(*change.after) : json::value(nullptr)}});
    }
    put(record, core::write_json(json::object{{"version", 1}, {"changes", list}}));
  }
};

TEST_F(ClaudeDesktop, RecoveryRollsBackAnInterruptedCommitOrFinishesACompleteOne) {
  const Interrupted interrupted{{
      {ledger(), std::nullopt, "{\"writtenMode\":\"3p\"}"},
      {paths_.configs[0], "{\"a\":1}", "{\"a\":1,\"deploymentMode\":\"3p\"}"},
      {paths_.configs[1], std::nullopt, "{\"deploymentMode\":\"3p\"}"},
      {paths_.meta, "{}", "{\"appliedId\":\"x\"}"},
      {paths_.profile, std::nullopt, "{}"},
  }};
  interrupted.write_record(record());
  // The ledger and the first config have their new content, the meta file its old one, and the
  // other two do not exist. Each file is thus in one of its two recorded states, which is what
  // allows the rollback.
  put(ledger(), *interrupted.changes[0].after);
  put(paths_.configs[0], *interrupted.changes[1].after);
  put(paths_.meta, "{}");
  ASSERT_TRUE(recover_claude_desktop_transaction(state()));
  // No earlier content was recorded for the ledger, so rolling back means deleting it.
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_EQ(read_text(paths_.configs[0]), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(paths_.configs[1]));
  EXPECT_EQ(read_text(paths_.meta), "{}");
  EXPECT_FALSE(fs::exists(record()));

  // Every file at its new content: nothing is written and the record goes.
  interrupted.write_record(record());
  for (const DesktopChange& change : interrupted.changes) put(change.path, *change.after);
  ASSERT_TRUE(recover_claude_desktop_transaction(state()));
  for (const DesktopChange& change : interrupted.changes) EXPECT_EQ(read_text(change.path), *change.after);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ClaudeDesktop, AFileEditedMeanwhileKeepsTheRecordAndBlocksLaterCommits) {
  const Interrupted interrupted{{{paths_.configs[0], "{}", "{\"deploymentMode\":\"3p\"}"}}};
  interrupted.write_record(record());
  // This text matches neither the recorded old content nor the new one. Going either way would
  // destroy the user's edit, so recovery leaves the file and the record alone.
  put(paths_.configs[0], "{\"mine\":true}");
  EXPECT_EQ(recover_claude_desktop_transaction(state()).error(), msg::kDesktopEditedMeanwhile);
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(apply_claude_desktop_profile(state(), true, 4100).error(), msg::kDesktopPendingRecovery);
  EXPECT_EQ(read_text(paths_.configs[0]), "{\"mine\":true}");
}

TEST_F(ClaudeDesktop, RecoveryRefusesRecordsItCannotTrust) {
  json::array seventeen;
  // The repeated path is an allowed one, so it is not the path check that refuses this record.
  for (int i = 0; i < 17; ++i) seventeen.push_back(json::object{{"path", paths_.meta.string()}});
  // The cases go from the outside in: unreadable JSON, too large a list, another version, a
  // foreign path, and a content that is neither text nor null. The path case matters because
  // recovery writes to the paths a record names.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{", msg::kDesktopRecordDamaged},
      {core::write_json(json::object{{"version", 1}, {"changes", seventeen}}), msg::kDesktopRecordInvalid},
      {R"({"version":2,"changes":[]})", msg::kDesktopRecordVersion},
      {R"({"version":1,"changes":[{"path":"/etc/passwd"}]})", msg::kDesktopRecoveryPath},
      {core::write_json(json::object{{"version", 1}, {"changes", json::array{json::object{{"path", paths_.meta.string()}, {"after", 3}}}}}),
       msg::kDesktopRecoveryContent},
  };
  for (const auto& [content, expected] : cases) {
    put(record(), content);
    EXPECT_EQ(recover_claude_desktop_transaction(state()).error(), expected) << content;
    // A refused record stays unchanged, so the unfinished transaction is not silently forgotten.
    EXPECT_EQ(read_text(record()), content);
  }
}

TEST_F(ClaudeDesktop, AliasesResolveThroughTheLedgerAndFamiliesThroughTheRoles) {
  cache_models(json::array{json::object{{"id", "abc"}}});
  // The aliases are looked up in the ledger, so it has to be written before any of them can
  // resolve.
  ASSERT_TRUE(applied(true));
  const json::value roles = json::object{{"sonnet", "claude-sonnet-4-6"}, {"opus", ""}};
  // A "[1m]" ending is ignored in the lookup. With the flag set, "claude-sonnet-4-5" is kept as
  // asked for; without it, the name follows its family to the sonnet role. The opus role is empty
  // and therefore leaves its name unchanged, as does a name of no family.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {kAbcAlias, true, "abc"},
      {std::string(kAbcAlias) + "[1m]", true, "abc"},
      {kAbcSecondAlias, false, "abc"},
      {"claude-sonnet-4-5", true, "claude-sonnet-4-5"},
      {"sonnet", false, "claude-sonnet-4-6"},
      {"claude-sonnet-4-5", false, "claude-sonnet-4-6"},
      {"claude-opus-4-6", false, "claude-opus-4-6"},
      {"gpt-5", false, "gpt-5"},
  };
  for (const auto& [name, desktop, expected] : cases) {
    EXPECT_EQ(resolve_desktop_model_alias(root_, roles, name, desktop), expected) << name;
  }
}

TEST_F(ClaudeDesktop, AliasesKnownWithoutTheDiskFollowTheLedgerThisProcessWrites) {
  cache_models(json::array{json::object{{"id", "abc"}}});
  const json::value roles = json::object{{"sonnet", "claude-sonnet-4-6"}};
  // Starts from a state in which nothing about this root's ledger is remembered.
  forget_desktop_ledger(root_);
  // An empty result means "not known without reading the disk". It differs from getting the same
  // name back, which means the name is known to be no alias.
  EXPECT_EQ(known_desktop_model_alias(root_, roles, kAbcAlias, true), std::nullopt);
  // No ledger yet: read once, then known as "no aliases".
  EXPECT_EQ(resolve_desktop_model_alias(root_, roles, kAbcAlias, true), kAbcAlias);
  EXPECT_EQ(known_desktop_model_alias(root_, roles, kAbcAlias, true), std::optional<std::string>(kAbcAlias));

  // Writing the ledger forgets what was known: the next answer comes from the new file.
  ASSERT_TRUE(applied(true));
  EXPECT_EQ(known_desktop_model_alias(root_, roles, kAbcAlias, true), std::nullopt);
  EXPECT_EQ(resolve_desktop_model_alias(root_, roles, kAbcAlias, true), "abc");
  // The single read above is enough for all of these names, including those that are answered by
  // the roles.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {kAbcAlias, true, "abc"},
      {std::string(kAbcAlias) + "[1m]", true, "abc"},
      {kAbcSecondAlias, false, "abc"},
      {"sonnet", false, "claude-sonnet-4-6"},
      {"gpt-5", false, "gpt-5"},
  };
  for (const auto& [name, desktop, expected] : cases) {
    EXPECT_EQ(known_desktop_model_alias(root_, roles, name, desktop), std::optional<std::string>(expected)) << name;
  }

  // So does removing it.
  ASSERT_TRUE(restore_claude_desktop(state()));
  EXPECT_EQ(known_desktop_model_alias(root_, roles, kAbcAlias, true), std::nullopt);
  EXPECT_EQ(resolve_desktop_model_alias(root_, roles, kAbcAlias, true), kAbcAlias);
}

TEST_F(ClaudeDesktop, AliasesReadWhileTheLedgerIsReplacedNeverMeetAHalfWrittenFile) {
  cache_models(json::array{json::object{{"id", "abc"}}});
  ASSERT_TRUE(applied(true));
  // Both threads use these values, hence the atomics. The reader only counts its wrong answers,
  // and the test's own thread judges the count after the join.
  std::atomic<bool> stop = false;
  std::atomic<int> wrong = 0;
  // The reader works from root_ alone and does not touch state(), which belongs to the lock the
  // test's thread is holding.
  std::thread reader([&] {
    while (!stop) {
      // The roles are empty, so "abc" can only come from the ledger. A missing or partly read
      // ledger would give another answer.
      if (resolve_desktop_model_alias(root_, json::object(), kAbcAlias, true) != "abc") ++wrong;
    }
  });
  for (int round = 0; round < 40; ++round) {
    // The port alternates between 4100 and 4101, which changes the address in the profile and so
    // the ledger. With a constant port the runs would repeat identically and replace nothing.
    ASSERT_TRUE(applied(true, static_cast<std::uint16_t>(4100 + round % 2)));
  }
  // The flag has to be set before the join, since the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace qv::clients

// The connection operations on an isolated core: which ids a saved connection
// gets and which it may not pose as, what the form may hold, which records the
// list keeps after a failed save, and who still uses a connection before it goes.

#include "operations/connection_operations.hpp"

#include <gtest/gtest.h>

#include "core/guarded_file.hpp"
#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/sha256.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/messages.hpp"
#include "operations_fixture.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
using testing::run_now;

// Counts pieces, not bytes: 81 times "名" is 81 characters but 243 bytes in UTF-8, which lets the
// tests tell a limit on characters from one on bytes.
json::string repeated(std::string_view piece, int times) {
  json::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The id given to names that cannot serve as ids themselves: the prefix and the first 12 hex
// digits of the name's digest, 21 characters whatever the length of the name.
std::string hashed_id(std::string_view name) { return "provider-" + core::sha256_hex(name).substr(0, 12); }

// A form that is accepted as it stands and has no id, so saving it makes a new connection. The
// default address ends in a slash on purpose; the saved one must not.
json::object form(std::string name, std::string base = "http://127.0.0.1:9/v1/") {
  return json::object{{"displayName", std::move(name)},
                      {"baseUrl", std::move(base)},
                      {"bearerToken", "k"},
                      {"adapter", "responses"},
                      {"codexModel", "m"}};
}

// Tests send operations by name through run() and then look at the outcome in three places: the
// returned view, the list in memory (saved_ids) and the file (settings_text).
class ConnectionOperations : public testing::OperationsTest {
 protected:
  ConnectionOperations() { add_connection_arms(registries); }

  // Takes the same dispatcher path as a request by name, with the one argument wrapped in an
  // array, so the tests also cover the registration done in the constructor.
  OperationResult run(std::string_view name, json::value first) {
    return run_now(dispatch_core_locked(registries, core, above, std::string(name), json::array{std::move(first)}));
  }

  // Replaces the saved connections and selections as if the program had read them.
  void seed(json::array connections, json::object selected = {}, json::object kept = {}) {
    // The ASSERTs leave just this lambda, not the test: after a record that cannot be read, the
    // steps below are skipped and nothing is saved.
    core->with([&](core::Vorna& state) {
      state.settings.connections.clear();
      for (const auto& entry : connections) {
        auto connection = core::deserialize_provider(entry);
        ASSERT_TRUE(connection) << connection.error();
        state.settings.connections.push_back(std::move(*connection));
      }
      state.settings.selected = std::move(selected);
      // Unlike the connections and the selection, these members are merged into what is already
      // kept.
      for (auto& member : kept) state.settings.kept[member.key()] = member.value();
      // Writes the file too, so memory and disk agree before a test takes its "before" text.
      ASSERT_TRUE(core::save_settings(state));
    });
  }

  // Reads the list in memory, in its order, so it can differ from the file if a failed save leaves
  // the two apart.
  std::vector<std::string> saved_ids() {
    return core->with([](core::Vorna& state) {
      std::vector<std::string> ids;
      for (const auto& connection : state.settings.connections) ids.push_back(connection.id);
      return ids;
    });
  }

  // The reference leads into the view, which must hold an answer and outlive it. If the id is
  // missing the test fails and gets an empty object that is never destroyed early, so the checks
  // after it can still run.
  const json::object& saved(const OperationResult& view, std::string_view id) {
    static const json::object kNone;
    for (const auto& entry : view->at("connections").as_array()) {
      if (core::json_str(entry, "id") == id) return entry.as_object();
    }
    ADD_FAILURE() << "no connection " << id;
    return kNone;
  }

  std::string settings_text() { return test::read_text(root() / "settings.json"); }
};

TEST_F(ConnectionOperations, NewIdsComeFromTheNameAndNeverRepeat) {
  // The cases build on one another: every save adds to the same core, which is why the second and
  // third "Fake" get -2 and -3. "OpenAI" has plain letters just like "Fake" and still gets a
  // digest id, so the shape of a name does not decide alone.
  const struct {
    const char* name;
    std::string id;
  } cases[] = {
      {"Fake", "Fake"},
      {"Fake", "Fake-2"},
      {"Fake", "Fake-3"},
      {"OpenAI", hashed_id("OpenAI")},
      {"QEL_VASK", hashed_id("QEL_VASK")},
      {"my provider", hashed_id("my provider")},
      {"快速服务", hashed_id("快速服务")},
      // A name shaped like another owner's id gets a digest id instead.
      {"subscription-mine", hashed_id("subscription-mine")},
      {"a.b", hashed_id("a.b")},
  };
  for (const auto& c : cases) {
    auto view = run("saveProvider", form(c.name));
    ASSERT_TRUE(view) << c.name << ": " << view.error();
    // A new connection goes to the end of the list, so the last id belongs to the form just saved.
    EXPECT_EQ(saved_ids().back(), c.id) << c.name;
  }
  auto view = run("getProviders", nullptr);
  ASSERT_TRUE(view) << view.error();
  const json::object& first = saved(view, "Fake");
  EXPECT_EQ(core::json_str(first, "baseUrl"), "http://127.0.0.1:9/v1");
  EXPECT_EQ(core::json_str(first, "codexProviderId"), "Fake");
  EXPECT_EQ(core::json_str(first, "providerPreset"), "custom");
  EXPECT_EQ(core::json_str(first, "codexApiFormat"), "responses");
  // The form carries no claudeModels, so a new connection gets all four names with empty values.
  EXPECT_EQ(first.at("claudeModels"), (json::object{{"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}}));
  EXPECT_EQ(view->at("version"), json::value(1));
  EXPECT_TRUE(view->at("warning").is_null());
}

TEST_F(ConnectionOperations, RefusedFormsLeaveTheSettingsAsTheyWere) {
  seed(json::array{json::object{{"id", "kept"}, {"displayName", "Kept"}, {"baseUrl", "https://k"}}});
  const std::string before = settings_text();
  // Changes or adds one member of a form that is otherwise accepted, so a refusal can come from
  // that member alone.
  auto with = [](std::string_view key, json::value value) {
    json::object changed = form("Name");
    changed[key] = std::move(value);
    return changed;
  };
  // The white-space rows reach beyond ASCII (ideographic, em and narrow no-break spaces), and
  // U+0085 is a control character that takes two bytes in UTF-8, so names have to be judged by
  // code point. The id rows cover prefixes that belong to other owners as well as characters and
  // length.
  const struct {
    const char* what;
    json::object form;
    std::string error;
  } cases[] = {
      {"no name", with("displayName", ""), msg::kInvalidConnectionName},
      {"only white space", with("displayName", " \t　"), msg::kInvalidConnectionName},
      {"only wide spaces", with("displayName", "\u2003\u202F"), msg::kInvalidConnectionName},
      {"a name that is no text", with("displayName", 5), msg::kInvalidConnectionName},
      {"81 characters", with("displayName", repeated("名", 81)), msg::kInvalidConnectionName},
      {"a control character", with("displayName", "a\x01z"), msg::kInvalidConnectionName},
      {"a C1 control character", with("displayName", "a\u0085z"), msg::kInvalidConnectionName},
      {"a query", with("baseUrl", "https://api.example.com/v1?x=1"), msg::kInvalidApiAddress},
      {"a fragment", with("baseUrl", "https://api.example.com/v1#x"), msg::kInvalidApiAddress},
      {"a user", with("baseUrl", "https://me:pw@api.example.com/v1"), msg::kInvalidApiAddress},
      {"another scheme", with("baseUrl", "ftp://api.example.com/v1"), msg::kInvalidApiAddress},
      {"no host", with("baseUrl", "http://"), msg::kInvalidApiAddress},
      {"an unknown adapter", with("adapter", "gemini"), msg::kInvalidAdapter},
      {"a subscription id", with("id", "subscription-x"), msg::kInvalidConnectionId},
      {"an import id", with("id", "import-1"), msg::kInvalidConnectionId},
      {"a client route id", with("id", "client-codex"), msg::kInvalidConnectionId},
      {"a space", with("id", "a b"), msg::kInvalidConnectionId},
      {"a line break for a TOML key", with("id", "a\nmodel = \"x\""), msg::kInvalidConnectionId},
      {"65 characters", with("id", repeated("a", 65)), msg::kInvalidConnectionId},
  };
  for (const auto& c : cases) {
    auto refused = run("saveProvider", c.form);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
  }
  // Not a URL at all: the URL parser's own words.
  auto unparsable = run("saveProvider", with("baseUrl", "no address"));
  ASSERT_FALSE(unparsable);
  // The exact wording is the parser's and is not pinned here; it just has to be some text other
  // than the general address message.
  EXPECT_NE(unparsable.error(), msg::kInvalidApiAddress);
  EXPECT_FALSE(unparsable.error().empty());

  // Compared once after every refusal, which is enough because any write on the way would still
  // show in the text or in the list.
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"kept"});

  // The limits themselves are accepted: 80 characters, 64 id bytes.
  ASSERT_TRUE(run("saveProvider", with("displayName", repeated("名", 80))));
  // An id that no saved connection has is accepted from the form if it passes the rules.
  ASSERT_TRUE(run("saveProvider", with("id", repeated("a", 64))));
}

TEST_F(ConnectionOperations, AChangedConnectionKeepsWhatTheFormDoesNotCarry) {
  // The middle record is the one changed: it has neighbours on both sides to show the order, and
  // members the form lacks, such as userNote, to show what is kept.
  seed(json::array{
      json::object{{"id", "first"}, {"displayName", "First"}, {"baseUrl", "https://f"}},
      json::object{{"id", "odd id"},
                   {"codexProviderId", "odd-provider"},
                   {"displayName", "Odd"},
                   {"baseUrl", "https://old"},
                   {"adapter", "auto"},
                   {"codexApiFormat", "chat-completions"},
                   {"codexModel", "old-model"},
                   {"codexContextWindow", 64000},
                   {"claudeModels", json::object{{"opus", "o"}}},
                   {"userNote", "mine"}},
      json::object{{"id", "subscription-a"},
                   {"displayName", "Account"},
                   {"baseUrl", "https://chatgpt.com/backend-api"},
                   {"subscriptionAccountId", "chatgpt-a"}},
  });

  // A saved id stays valid whatever its shape; the list order stays.
  json::object changed = form("Odd renamed", "https://new/v1");
  // A new connection could not take this id because of its space, but here it matches a saved one
  // and so names the record to change.
  changed["id"] = "odd id";
  changed["adapter"] = "auto";
  // Without the model in the form, the old one has to come from the saved record.
  changed.erase("codexModel");
  auto view = run("saveProvider", changed);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"first", "odd id", "subscription-a"}));
  const json::object& odd = saved(view, "odd id");
  EXPECT_EQ(core::json_str(odd, "displayName"), "Odd renamed");
  EXPECT_EQ(core::json_str(odd, "codexProviderId"), "odd-provider");
  // The adapter is "auto" and the form names no format, so the format already saved stays.
  EXPECT_EQ(core::json_str(odd, "codexApiFormat"), "chat-completions");
  EXPECT_EQ(core::json_str(odd, "codexModel"), "old-model");
  EXPECT_EQ(odd.at("codexContextWindow"), json::value(64000));
  EXPECT_EQ(odd.at("claudeModels"), (json::object{{"opus", "o"}}));
  EXPECT_EQ(core::json_str(odd, "userNote"), "mine");

  // An explicit format wins over the adapter; a format it does not know does not.
  changed["codexApiFormat"] = "anthropic-messages";
  // Saves another format first, so that the chat-completions expected below must come from the
  // adapter and cannot be left over from the earlier record.
  ASSERT_TRUE(run("saveProvider", changed));
  changed["adapter"] = "chat-completions";
  changed["codexApiFormat"] = "gemini";
  auto fell_back = run("saveProvider", changed);
  ASSERT_TRUE(fell_back);
  EXPECT_EQ(core::json_str(saved(fell_back, "odd id"), "codexApiFormat"), "chat-completions");

  // The id exists, so this is not the invalid-id refusal a new subscription id gets: a saved
  // account is recognised and sent elsewhere to be managed.
  json::object account = form("Account");
  account["id"] = "subscription-a";
  auto refused = run("saveProvider", account);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kManageSubscriptionElsewhere);
}

TEST_F(ConnectionOperations, AFailedSaveLeavesTheSavedListInMemory) {
  seed(json::array{json::object{{"id", "kept"}, {"displayName", "Kept"}, {"baseUrl", "https://k"}}});
  const std::string before = settings_text();
  // A leftover of an interrupted write refuses the replacement after the
  // freshness check has passed.
  test::write_text(core::guarded_temp_path(root() / "settings.json"), "left over");

  auto saved_form = run("saveProvider", form("New"));
  ASSERT_FALSE(saved_form);
  // The message names the temporary path, which shows that the save got as far as writing and was
  // not turned down by an earlier check.
  EXPECT_EQ(saved_form.error(), core::temp_exists_message(core::guarded_temp_path(root() / "settings.json")));
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"kept"});

  // Deleting takes the same write and must also put the list back: "kept" is still in memory
  // although its removal was asked for.
  auto deleted = run("deleteProvider", "kept");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), core::temp_exists_message(core::guarded_temp_path(root() / "settings.json")));
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"kept"});
  EXPECT_EQ(settings_text(), before);

  // Once the leftover is gone the next save writes the list the core kept.
  std::filesystem::remove(core::guarded_temp_path(root() / "settings.json"));
  ASSERT_TRUE(run("saveProvider", form("New")));
  // The id is "New" and not "New-2", so the save that failed left no record behind to collide
  // with.
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"kept", "New"}));
}

TEST_F(ConnectionOperations, AKeyThatWouldCrossTheNetworkInTheClearIsSavedWithAWarning) {
  const struct {
    const char* address;
    bool in_clear;
  } cases[] = {
      {"https://api.example.com/v1", false}, {"http://127.0.0.1:9/v1", false}, {"http://127.8.9.10", false},
      {"http://localhost:8080", false},      {"http://LOCALHOST.", false},     {"http://gpu.localhost", false},
      {"http://10.1.2.3/v1", false},         {"http://172.20.0.1", false},     {"http://192.168.1.5", false},
      {"http://169.254.1.1", false},         {"http://[::1]:9", false},        {"http://[fd00::1]", false},
      {"http://[fe80::1]", false},           {"http://[::ffff:10.0.0.1]", false},
      {"http://api.example.com/v1", true},   {"http://8.8.8.8", true},         {"http://172.32.0.1", true},
      {"http://[2001:db8::1]", true},        {"http://[::ffff:8.8.8.8]", true}, {"HTTP://api.example.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sends_key_in_clear(c.address), c.in_clear) << c.address;

  // The warning does not stop the save: the connection is in the list and the text comes back
  // beside it in the view.
  auto view = run("saveProvider", form("Remote", "http://api.example.com/v1"));
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->at("warning"), json::value(msg::kClearTextAddress));
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"Remote"});
}

TEST_F(ConnectionOperations, AConnectionInUseIsNotRemoved) {
  // Codex has c1 selected, OpenCode is routed to c1, and Claude uses the account connection. c2
  // appears nowhere but in the switching list of codex, which is what makes it removable.
  seed(json::array{
           json::object{{"id", "c1"}, {"displayName", "One"}, {"baseUrl", "https://one"}},
           json::object{{"id", "c2"}, {"displayName", "Two"}, {"baseUrl", "https://two"}},
           json::object{{"id", "sub"},
                        {"displayName", "Account"},
                        {"baseUrl", "https://chatgpt.com/backend-api"},
                        {"subscriptionAccountId", "chatgpt-a"}},
       },
       json::object{{"codex", "c1"}, {"claude", "sub"}},
       json::object{{"clientRoutes", json::object{{"opencode", json::object{{"providerId", "c1"}, {"model", "m"}}}}},
                    {"serviceSwitching",
                     json::object{{"codex", json::object{{"enabled", true}, {"providerIds", json::array{"c1", "c2"}}}}}}});

  auto not_text = run("deleteProvider", 5);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), msg::kInvalidConnection);
  auto in_use = run("deleteProvider", "c1");
  ASSERT_FALSE(in_use);
  // Both kinds of use are found, the selection and the client route, and the client names follow
  // the message joined by "、".
  EXPECT_EQ(in_use.error(), std::string(msg::kSwitchClientsBeforeRemoval) + "ChatGPT / Codex、OpenCode");

  // Removing an id that is not there succeeds and changes nothing, as the list checked below
  // shows.
  ASSERT_TRUE(run("deleteProvider", "missing"));
  // A place in the switching list does not count as use. The removal goes through and takes c2 out
  // of that list as well, leaving c1.
  auto removed = run("deleteProvider", "c2");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"c1", "sub"}));
  auto settings = core::parse_json(settings_text());
  ASSERT_TRUE(settings);
  EXPECT_EQ(*core::at_path(*settings, {"serviceSwitching", "codex", "providerIds"}), (json::array{"c1"}));

  // providerIds must be present and an array of texts, even if empty; accountIds may be left out
  // but must be an array when given. Ids need not exist: c2 has been deleted by now and is still
  // accepted. Claude is named for chatgpt-b although its connection carries chatgpt-a, while
  // cursor-x touches no client.
  const struct {
    json::value request;
    json::value answer;  // a text: the refusal
  } impacts[] = {
      {json::object{{"providerIds", "c1"}}, json::value(msg::kRemovalProviderIdsType)},
      {json::object{{"providerIds", json::array{1}}}, json::value(msg::kRemovalProviderIdsType)},
      {json::object{}, json::value(msg::kRemovalProviderIdsType)},
      {json::object{{"providerIds", json::array{}}, {"accountIds", "chatgpt-b"}},
       json::value(msg::kRemovalAccountIdsType)},
      {json::object{{"providerIds", json::array{"c1"}}}, json::array{"ChatGPT / Codex", "OpenCode"}},
      {json::object{{"providerIds", json::array{"c2"}}, {"accountIds", json::array{"chatgpt-b"}}},
       json::array{"Claude"}},
      {json::object{{"providerIds", json::array{}}, {"accountIds", json::array{"cursor-x"}}}, json::array{}},
  };
  for (const auto& c : impacts) {
    auto answer = run("getConfigurationRemovalImpact", c.request);
    // The type of the expected answer picks the check: an operation that succeeds here gives an
    // array of client names, so a text can stand for a refusal.
    if (c.answer.is_string()) {
      ASSERT_FALSE(answer) << core::write_json(c.request);
      EXPECT_EQ(answer.error(), c.answer.get_string()) << core::write_json(c.request);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.answer) << core::write_json(c.request);
    }
  }
}

}  // namespace
}  // namespace qv::operations

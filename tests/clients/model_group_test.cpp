/*
 * Checks how catalogue records become one named group of model entries, and how that group is put
 * into, found in and taken out of a JSONC list shared with the user's own groups. The first tests
 * feed records to copilot_model_entries and compare the entries that come back. The later ones
 * work on text: build_model_group returns the new content with a record of what stood before, and
 * restore_model_group takes such a record to undo the change. Both halves rest on a fixed group
 * name, which is how the managed group is told from its neighbours.
 */
#include "clients/model_group.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/array.hpp>

#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;

// A text that does not parse is reported as a failed expectation and then stands in as JSON null,
// so the calling test goes on instead of being aborted here.
json::value parsed(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json::value());
}

constexpr std::string_view kBase = "http://127.0.0.1:4000/clients/vscode/v1";

// The input budget is the smaller of the two windows less the output: min(200000, 128000) - 64000
// = 64000. An output of 5000 is cut to the window of 1000, which leaves 1000 - 1000 = 0 even
// though the record states 300. With no usable window the stated 700 passes through.
TEST(CopilotModelEntries, RecordsBecomeEntriesByTheWindowReasoningAndBudgetRules) {
  struct Case {
    const char* name;
    std::string record;
    std::string entry;  // the one entry expected
  };
  // Spliced into the middle of an expected entry, so it carries no comma at either end. It holds
  // toolCalling true because records that say nothing about tools get that value; the case with
  // toolCalling false has to spell out both keys itself.
  const std::string head = R"("requestHeaders":{"Authorization":"Bearer mje-wnnz"},"toolCalling":true)";
  // A record declaring both protocols gets the messages interface. Of its levels, " High" and
  // "high" fold into one, while the empty text and the number 3 are dropped. The thinking budget
  // must stay below the output, so 32000 becomes 8000 - 1 = 7999. An empty level list is still
  // written as [], but the default level and the effort format are then left out.
  const Case cases[] = {
      {"recommended window lowers the input budget, not the stated window",
       R"({"id":"m","contextWindow":200000,"recommendedContextWindow":128000,"maxOutputTokens":64000})",
       R"({"id":"m","name":"m","url":"http://127.0.0.1:4000/clients/vscode/v1/chat/completions",
           "apiType":"chat-completions",)" + head +
           R"(,"contextWindow":200000,"maxOutputTokens":64000,"maxInputTokens":64000})"},
      {"output above the window is cut to it and leaves no input",
       R"({"id":"m","contextWindow":1000,"maxOutputTokens":5000,"maxInputTokens":300})",
       R"({"id":"m","name":"m","url":"http://127.0.0.1:4000/clients/vscode/v1/chat/completions",
           "apiType":"chat-completions",)" + head +
           R"(,"contextWindow":1000,"maxOutputTokens":1000,"maxInputTokens":0})"},
      {"zero and fractional counts count as missing",
       R"({"id":"m","contextWindow":0,"maxOutputTokens":1.5,"maxInputTokens":700})",
       R"({"id":"m","name":"m","url":"http://127.0.0.1:4000/clients/vscode/v1/chat/completions",
           "apiType":"chat-completions",)" + head + R"(,"maxInputTokens":700})"},
      {"messages interface: levels cleaned, budget bounded by the output",
       R"({"id":"c","protocols":["openai-responses","anthropic-messages"],"reasoning":true,
           "reasoningLevels":[" High","low","high","",3],"defaultReasoningLevel":"low","adaptiveThinking":false,
           "minThinkingBudget":1024,"maxThinkingBudget":32000,"maxOutputTokens":8000,"toolCalling":false,
           "streaming":true,"vision":true})",
       R"({"id":"c","name":"c","url":"http://127.0.0.1:4000/clients/vscode/v1/messages","apiType":"messages",
           "requestHeaders":{"Authorization":"Bearer mje-wnnz"},"toolCalling":false,"maxOutputTokens":8000,
           "thinking":true,"streaming":true,"supportsReasoningEffort":["high","low"],
           "reasoningEffortFormat":"messages","defaultReasoningEffort":"low","adaptiveThinking":false,
           "minThinkingBudget":1024,"maxThinkingBudget":7999,"vision":true})"},
      {"a minimum budget of 0 writes no budgets",
       R"({"id":"c","protocols":["anthropic-messages"],"reasoning":true,"minThinkingBudget":0,
           "maxThinkingBudget":1000})",
       R"({"id":"c","name":"c","url":"http://127.0.0.1:4000/clients/vscode/v1/messages","apiType":"messages",)" +
           head + R"(,"thinking":true})"},
      {"responses declared",
       R"({"id":"r","protocols":["openai-responses"],"reasoning":true,"reasoningLevels":[],
           "defaultReasoningLevel":"high"})",
       R"({"id":"r","name":"r","url":"http://127.0.0.1:4000/clients/vscode/v1/responses","apiType":"responses",)" +
           head + R"(,"thinking":true,"supportsReasoningEffort":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No model is selected here, so nothing is added to the single record. The fallback protocol
    // decides the interface of the first three records, which declare none.
    auto group = copilot_model_entries(json::array{parsed(c.record)}, "", kBase, "openai-completions");
    ASSERT_TRUE(group.has_value()) << group.error();
    // Objects compare equal whatever the order of their keys, so the expected text need not follow
    // the order in which the entry was built.
    EXPECT_EQ(json::value(*group), parsed(R"({"name":"Qel Vask","vendor":"customendpoint","models":[)" + c.entry +
                                          "]}"));
  }
}

// Six records yield one usable model: the first "a" wins over its repeat, so the window stays 10
// and not 20. The control character in an id, the retired flag, the embedding name and the absent
// id each drop a record.
TEST(CopilotModelEntries, OnlyUsableChatModelsListedOnce) {
  const json::value records = parsed(R"([
      {"id":"a","contextWindow":10},
      {"id":"a","contextWindow":20},
      {"id":"bad\u0001id"},
      {"id":"old","runtimeRetired":true},
      {"id":"text-embedding-3-small"},
      {"protocols":["openai-responses"]}])");
  auto group = copilot_model_entries(records, "picked", kBase, "anthropic-messages");
  ASSERT_TRUE(group.has_value()) << group.error();
  const json::array& models = group->at("models").as_array();
  // Must stop the test on failure, because the lines below index both elements.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].at("id"), "a");
  EXPECT_EQ(models[0].at("contextWindow"), 10);
  // The selected model missing from the catalog is still offered, over the fallback protocol.
  EXPECT_EQ(models[1].at("id"), "picked");
  EXPECT_EQ(models[1].at("apiType"), "messages");

  // Unlike "picked", these ids do stand in the catalogue but were ruled out there, so selecting
  // one is an error and not a reason to add it. The escape is decoded by the compiler here and by
  // the JSON parser above, and both give the same id.
  for (const char* selected : {"old", "text-embedding-3-small", "bad\u0001id"}) {
    auto refused = copilot_model_entries(records, selected, kBase, "openai-completions");
    ASSERT_FALSE(refused.has_value()) << selected;
    EXPECT_EQ(refused.error(), msg::kCopilotModelUnavailable);
  }
}

const json::object kGroup{{"models", json::array{}}, {"name", "Qel Vask"}, {"vendor", "customendpoint"}};
// The compact text of kGroup, keys in the same order. The two must change together, since the
// splice is compared character by character.
constexpr std::string_view kGroupText = R"({"models":[],"name":"Qel Vask","vendor":"customendpoint"})";

// With other groups present, the new one goes in front of the last element followed by a comma, so
// the end of the list and the user's comment stay as they were. A group with the managed name is
// replaced where it stands, and its settings are merged in key order, between name and vendor.
TEST(ModelGroupFile, GroupIsSplicedWithoutTouchingOtherGroups) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    // Just the first capital G is replaced, so no other may come before it. The second-run case
    // has none and spells out the merged group, because kGroupText lacks the settings.
    std::string content;              // expected, "G" standing for the group's compact text
    std::string before_group;         // JSON
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "[G]", "null"},
      {"empty list", "[]", "[G]", "null"},
      {"before the last of other groups", "[\n  {\"name\": \"A\"}, // mine\n  {\"name\": \"B\"}\n]\n",
       "[\n  {\"name\": \"A\"}, // mine\n  G,\n{\"name\": \"B\"}\n]\n", "null"},
      {"a name that is a number or nested is no match", "[{\"name\": 1}, {\"x\": {\"name\": \"Qel Vask\"}}]",
       "[{\"name\": 1}, G,\n{\"x\": {\"name\": \"Qel Vask\"}}]", "null"},
      {"second run in place, the user's settings carried over",
       "[\n  {\"name\": \"Qel Vask\", \"models\": [1], \"settings\": {\"k\": 1}},\n  {\"name\": \"B\"}\n]",
       "[\n  {\"models\":[],\"name\":\"Qel Vask\",\"settings\":{\"k\":1},\"vendor\":\"customendpoint\"},\n"
       "  {\"name\": \"B\"}\n]",
       R"({"name":"Qel Vask","models":[1],"settings":{"k":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir / "chatLanguageModels.json";
    if (c.file) test::write_text(path, *c.file);
    auto entry = build_model_group(path, kGroup);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    std::string expected = c.content;
    if (auto at = expected.find('G'); at != std::string::npos) {
      expected.replace(at, 1, kGroupText);
    }
    EXPECT_EQ(entry->at("content").as_string(), expected);
    // A missing file and an empty list both give "[]" as the earlier text; beforeExisted is what
    // tells them apart for an undo.
    EXPECT_EQ(entry->at("before").as_string(), c.file.value_or("[]"));
    EXPECT_EQ(entry->at("beforeExisted"), c.file.has_value());
    EXPECT_EQ(entry->at("jsonGroup"), true);
    EXPECT_EQ(entry->at("beforeGroup"), parsed(c.before_group));
    // Read back as JSONC, because the spliced content can still hold the user's comments.
    auto reread = parse_jsonc_value(entry->at("content").as_string());
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(std::filesystem::exists(path), c.file.has_value()) << "nothing is written";
  }
}

// Editing is refused when the target is ambiguous or the text has the wrong shape. Two groups with
// the managed name are such a case, since either could be the one to replace.
TEST(ModelGroupFile, RefusesWhatItCannotEditSafely) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"two managed groups", R"([{"name":"Qel Vask"},{"name":"Qel Vask"}])", msg::kModelGroupDuplicated},
      {"not a list", R"({"name":"Qel Vask"})", msg::kModelGroupsNotList},
      {"unreadable", "[", msg::kJsoncUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_model_groups(c.text, kGroup);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
  }
}

// The undo compares the group in the text with managedGroup, the one that was written. Added
// settings do not count as a change, but other models do, and then the undo is refused.
TEST(ModelGroupFile, UndoPutsBackTheOldGroupAndKeepsTheUsersSettings) {
  const std::string written = R"([{"name":"A"},{"models":[],"name":"Qel Vask","vendor":"customendpoint"}])";
  // A null beforeGroup means no managed group stood there before, so undoing removes the group
  // instead of replacing it.
  const json::object none_before{{"beforeGroup", nullptr}, {"managedGroup", kGroup}};
  const json::object old_before{{"beforeGroup", json::object{{"name", "Qel Vask"}, {"old", true}}},
                                {"managedGroup", kGroup}};
  struct Case {
    const char* name;
    std::string text;
    json::object entry;
    std::string expected;  // or the message
    bool fails = false;
  };
  // Settings the user added keep the whole group in place, as removing it would lose them. If the
  // group is already gone, the undo has nothing to do when none stood there before, but fails when
  // an old one would have to be put back.
  const Case cases[] = {
      {"no group before: removed with its comma", written, none_before, R"([{"name":"A"}])"},
      {"old group back", written, old_before, R"([{"name":"A"},{"name":"Qel Vask","old":true}])"},
      {"settings the user added survive",
       R"([{"models":[],"name":"Qel Vask","settings":{"s":2},"vendor":"customendpoint"}, {"name":"A"}])", none_before,
       R"([{"models":[],"name":"Qel Vask","settings":{"s":2},"vendor":"customendpoint"}, {"name":"A"}])"},
      {"group changed outside", R"([{"name":"Qel Vask","models":[9]}])", none_before,
       msg::kModelGroupChangedOutside, true},
      {"group removed by the user while one stood there before", R"([{"name":"A"}])", old_before,
       msg::kModelGroupChangedOutside, true},
      {"group removed by the user, none before", R"([{"name":"A"}])", none_before, R"([{"name":"A"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = restore_model_group(c.text, c.entry);
    if (c.fails) {
      ASSERT_FALSE(restored.has_value());
      EXPECT_EQ(restored.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(restored.has_value()) << restored.error();
    // Compared as values, so spacing is free, but a comma left behind by the removal would make
    // the text unparsable and fail here.
    EXPECT_EQ(parsed(*restored), parsed(c.expected)) << *restored;
  }
}

}  // namespace
}  // namespace qv::clients

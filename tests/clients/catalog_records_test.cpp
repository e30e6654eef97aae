/*
 * Checks how model lists from different sources are turned into one common record form. A reader
 * for each source takes a single list element and returns a record, or nothing if the model should
 * not be offered, and model_records applies such a reader to a whole list. The generic reader also
 * consults a table of known models and the connection's adapter. Most tests are tables that
 * compare one member of the resulting record as JSON text.
 */
#include "clients/catalog_records.hpp"

#include <gtest/gtest.h>

#include "catalog/model_filters.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"

namespace qv::clients {
namespace {

namespace json = boost::json;

// After a failed parse the test goes on with null, and the failure message names the text.
json::value parse(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::value();
}

// The record's member as compact JSON, "<absent>" without it, "<left out>" without a record.
std::string member_text(const std::optional<json::object>& record, std::string_view key) {
  // Neither marker is valid JSON, so a missing record or member cannot be mistaken for a real
  // value, not even for null.
  if (!record) return "<left out>";
  const json::value* value = record->if_contains(key);
  return value ? core::write_json(*value) : "<absent>";
}

TEST(CatalogRecords, CopilotElementsFollowTypePickerPolicyAndEndpoints) {
  const struct {
    std::string_view element;
    std::string_view protocols;
  } cases[] = {
      {R"({"id":"e","capabilities":{"type":"embeddings"}})", "<left out>"},
      {R"({"id":"c"})", R"(["chat-completions"])"},
      {R"({"id":"x","vendor":"Experimental"})", "<left out>"},
      {R"({"id":"p","model_picker_enabled":false})", "<left out>"},
      {R"({"id":"p","model_picker_enabled":false,"model_picker_category":""})", "<left out>"},
      {R"({"id":"p","model_picker_enabled":false,"model_picker_category":"powerful"})", R"(["chat-completions"])"},
      {R"({"id":"d","policy":{"state":"disabled"}})", "<left out>"},
      {R"({"id":"d","policy":{"state":"enabled"}})", R"(["chat-completions"])"},
      {R"({"id":7})", "<left out>"},
      {R"({"id":"r","supported_endpoints":["/responses","/v1/responses","/other",5]})",
       R"(["openai-responses","openai-responses"])"},
      {R"({"id":"m","supported_endpoints":["/v1/messages","/chat/completions"]})",
       R"(["anthropic-messages","chat-completions"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_text(copilot_model_entry(parse(c.element)), "protocols"), c.protocols) << c.element;
  }
  // The display name comes from the element's name and falls back to the id; the vendor is fixed
  // and does not depend on the element.
  auto named = copilot_model_entry(parse(R"({"id":"c","name":"Nice"})"));
  EXPECT_EQ(member_text(named, "displayName"), "\"Nice\"");
  EXPECT_EQ(member_text(named, "vendor"), "\"GitHub Copilot\"");
  EXPECT_EQ(member_text(copilot_model_entry(parse(R"({"id":"c"})")), "displayName"), "\"c\"");
}

TEST(CatalogRecords, CursorElementsHideWhatAnAgentCannotUse) {
  const struct {
    std::string_view element;
    std::string_view id;
    std::string_view display;
  } cases[] = {
      {R"({"name":"default"})", "\"auto\"", "\"default\""},
      {R"({"name":"default","clientDisplayName":"Auto"})", "\"auto\"", "\"Auto\""},
      {R"({"name":"m","supportsAgent":true})", "\"m\"", "\"m\""},
      {R"({"name":"m","isHidden":true})", "<left out>", "<left out>"},
      {R"({"name":"m","isChatOnly":true})", "<left out>", "<left out>"},
      {R"({"name":"m","onlySupportsCmdK":true})", "<left out>", "<left out>"},
      {R"({"name":"m","supportsAgent":false})", "<left out>", "<left out>"},
      {R"({"name":"m","isHidden":false,"supportsAgent":null})", "\"m\"", "\"m\""},
      {R"({"clientDisplayName":"no name"})", "<left out>", "<left out>"},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the same element goes to both the record reader and the catalog
    // filter.
    const json::value element = parse(c.element);
    auto entry = cursor_model_entry(element);
    EXPECT_EQ(member_text(entry, "id"), c.id) << c.element;
    EXPECT_EQ(member_text(entry, "displayName"), c.display) << c.element;
    // The filter lives in another module, so each row also checks that it agrees with whether a
    // record was made; a rule changed in one place alone fails here.
    EXPECT_EQ(catalog::cursor_model_offered(element), entry.has_value()) << c.element;
  }
}

TEST(CatalogRecords, GenericElementsTakeProtocolsVendorAndCapabilities) {
  // Ids are matched loosely: "known-model" finds "Known-Model" whatever the case, and
  // "models/deepseek-chat-20250101" finds "deepseek-chat" once the prefix and the date are gone.
  const json::value table = parse(R"([
    {"modelId":"Known-Model","vendor":"Maker","protocols":["anthropic-messages"],
     "capability":{"contextWindow":1000,"reasoning":true,"levels":["low","high"],"defaultLevel":"low"}},
    {"modelId":"deepseek-chat","vendor":"DeepSeek","protocols":["chat-completions"],"capability":{}}])");
  // With "auto" the protocols come from the element, then from the table, and failing both all
  // three are offered. The "responses" adapter overrides what the element declares.
  core::Provider automatic;
  automatic.adapter = "auto";
  core::Provider responses;
  responses.adapter = "responses";
  const struct {
    std::string_view element;
    // Points at one of the two providers above, which therefore have to be declared before the
    // table and outlive it.
    const core::Provider* connection;
    std::string_view key;
    std::string_view expected;
  } cases[] = {
      {R"({"id":"g","protocols":["chat","messages"]})", &automatic, "protocols",
       R"(["chat-completions","anthropic-messages"])"},
      {R"({"id":"g","protocols":["chat","messages"]})", &automatic, "protocolsDeclared", "true"},
      {R"({"id":"g","protocols":["chat","messages"]})", &responses, "protocols", R"(["openai-responses"])"},
      {R"({"id":"g","protocols":["nothing"],"supported_endpoint_types":["chat"]})", &automatic, "protocols",
       R"(["openai-responses","chat-completions","anthropic-messages"])"},
      {R"({"id":"g","supported_endpoint_types":["anthropic"]})", &automatic, "protocols",
       R"(["anthropic-messages"])"},
      {R"({"id":"unknown"})", &automatic, "protocols",
       R"(["openai-responses","chat-completions","anthropic-messages"])"},
      {R"({"id":"unknown"})", &automatic, "protocolsDeclared", "false"},
      {R"({"id":"unknown"})", &automatic, "vendor", "\"custom\""},
      {R"({"id":"known-model"})", &automatic, "protocols", R"(["anthropic-messages"])"},
      {R"({"id":"known-model"})", &automatic, "vendor", "\"Maker\""},
      {R"({"id":"known-model","owned_by":"host"})", &automatic, "vendor", "\"host\""},
      {R"({"id":"known-model"})", &automatic, "reasoningLevels", R"(["low","high"])"},
      {R"({"id":"known-model"})", &automatic, "defaultReasoningLevel", "\"low\""},
      {R"({"id":"models/deepseek-chat-20250101"})", &automatic, "vendor", "\"DeepSeek\""},
      {R"({"id":"g","reasoning":false,"reasoningLevels":["low"]})", &automatic, "reasoningLevels", "<absent>"},
      {R"({"id":"known-model","reasoning":false})", &automatic, "defaultReasoningLevel", "<absent>"},
      {R"({"id":"g","vision":null})", &automatic, "vision", "null"},
      {R"({"id":"g","context_length":128000,"contextWindow":64000})", &automatic, "contextWindow", "128000"},
      {R"({"id":"g","context_length":-1,"contextWindow":64000})", &automatic, "contextWindow", "64000"},
      {R"({"id":"g","max_output_tokens":4096})", &automatic, "maxOutputTokens", "4096"},
      {R"({"id":"known-model"})", &automatic, "clients", R"(["codex","claude"])"},
      {R"({"name":"no id"})", &automatic, "id", "<left out>"},
  };
  for (const auto& c : cases) {
    // The table is passed unchanged to each row, so the rows do not depend on their order.
    EXPECT_EQ(member_text(client_model_capabilities(parse(c.element), table, *c.connection), c.key), c.expected)
        << c.element << " " << c.key;
  }
}

TEST(CatalogRecords, SimpleListsGiveTheirFixedMembers) {
  const struct {
    // Holds the finished record, not the input, since the rows use different readers with
    // different arguments.
    std::optional<json::object> entry;
    std::string_view expected;  // the record without the members normalisation adds
  } cases[] = {
      {openai_api_model_entry(parse(R"({"id":"gpt-x"})")),
       R"({"clients":["codex"],"id":"gpt-x","protocols":["openai-responses"],"protocolsDeclared":false,"vendor":"OpenAI"})"},
      {openai_api_model_entry(parse(R"({"id":""})")), "<left out>"},
      {imported_model_entry(json::value("m"), "chat-completions"),
       R"({"clients":["codex","claude"],"id":"m","protocols":["chat-completions"],"protocolsDeclared":true,"vendor":"导入配置"})"},
      {imported_model_entry(json::value("m"), "responses"),
       R"({"clients":["codex","claude"],"id":"m","protocols":["openai-responses"],"protocolsDeclared":true,"vendor":"导入配置"})"},
      {imported_model_entry(json::value(5), "responses"), "<left out>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry ? core::write_json(*c.entry) : "<left out>", c.expected);
  }
  EXPECT_EQ(member_text(chatgpt_model_entry(parse(R"({"slug":"s","visibility":"hide"})")), "id"), "<left out>");
  // A missing display_name is written as null for this source, whereas the xAI reader below falls
  // back to the id.
  EXPECT_EQ(member_text(chatgpt_model_entry(parse(R"({"slug":"s","visibility":"list"})")), "displayName"), "null");
  EXPECT_EQ(member_text(chatgpt_model_entry(parse(R"({"slug":"s","visibility":"list","display_name":"S"})")),
                        "displayName"),
            "\"S\"");
  EXPECT_EQ(member_text(xai_model_entry(parse(R"({"id":"grok"})")), "displayName"), "\"grok\"");
  EXPECT_EQ(member_text(anthropic_model_entry(parse(R"({"id":"c","display_name":"Claude"})")), "displayName"),
            "\"Claude\"");
  EXPECT_EQ(member_text(anthropic_model_entry(parse(R"({"id":"c"})")), "protocols"), R"(["anthropic-messages"])");
}

TEST(CatalogRecords, ListReadersKeepOnlyWhatTheyName) {
  // Ends each name with a comma, so an empty list gives "" and a list holding one empty name would
  // give ",".
  const auto joined = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += name + ",";
    return out;
  };
  // Several spellings lead to the same protocol and repeats are kept. Matching respects case, so
  // "Chat" is dropped along with the number 1.
  EXPECT_EQ(joined(client_protocol_names(
                parse(R"(["responses","openai-responses","chat","chat_completion","anthropic","messages","Chat",1])")
                    .get_array())),
            "openai-responses,openai-responses,chat-completions,chat-completions,anthropic-messages,"
            "anthropic-messages,");
  // A level may be a plain string or an object with a string effort; the other three elements fit
  // neither form and are skipped.
  const json::value levels = parse(R"(["low",{"effort":"high"},{"effort":3},7,{"other":"x"}])");
  EXPECT_EQ(joined(reasoning_effort_names(&levels)), "low,high,");
  // A null pointer stands for a missing list and gives no names.
  EXPECT_EQ(joined(reasoning_effort_names(nullptr)), "");
  // Values are taken in member order, and only non-empty strings count, so "b", "c" and "d" add
  // nothing. An array gives an empty result, as the next check shows.
  EXPECT_EQ(joined(nonempty_text_values(parse(R"({"a":"x","b":"","c":null,"d":5,"e":"y"})"))), "x,y,");
  EXPECT_EQ(joined(nonempty_text_values(parse(R"(["x"])"))), "");
}

TEST(CatalogRecords, RecordsOfAListKeepListOrder) {
  // The middle element has an empty id and yields no record, so "a" moves from index 2 to index 1.
  // The text must be an array, because get_array does not check the kind.
  const json::value list = parse(R"([{"id":"b"},{"id":""},{"id":"a"}])");
  EXPECT_EQ(core::write_json(model_records(list.get_array(), openai_api_model_entry)[1].at("id")), "\"a\"");
  EXPECT_EQ(model_records(list.get_array(), openai_api_model_entry).size(), 2u);
}

}  // namespace
}  // namespace qv::clients

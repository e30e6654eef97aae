/*
 * Checks the tool conversion in both directions with tables of JSON. adapt_grok_tools() rewrites a
 * request in place into flat function tools and may yield a mapping; restore_grok_tool_calls()
 * uses that mapping to give the calls in an answer their original names and types. The tables hold
 * JSON text, and both sides of a comparison are usually parsed and written by the same code, so
 * spacing in a table does not matter.
 */
#include "gateway/grok_tools.hpp"

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/messages.hpp"
#include "protocol/messages.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;

// Bad JSON is noted as a test failure and gives a null value, so the fault shows up with the text
// that caused it.
json::value parse(std::string_view text) {
  auto parsed = core::parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

// Custom tools carry their whole definition in the description; the tables
// compare everything else.
json::value without_descriptions(json::value body) {
  // Works on its own copy, so the caller's body keeps its descriptions. Only the entries of the
  // top-level "tools" array lose theirs; a body without such an array comes back as it was.
  if (json::value* tools = body.is_object() ? body.get_object().if_contains("tools") : nullptr) {
    if (tools->is_array()) {
      for (json::value& tool : tools->get_array()) {
        if (tool.is_object()) tool.get_object().erase("description");
      }
    }
  }
  return body;
}

constexpr const char* kExec = R"({"type":"function","name":"exec","description":"run","parameters":{"type":"object"}})";
constexpr const char* kFlatExec = R"({"type":"function","name":"exec","parameters":{"type":"object"}})";
// One namespace with both kinds of tool. Each flat name joins namespace and tool with two
// underscores, so "fs" and "read" give "fs__read".
constexpr const char* kPatchNamespace =
    R"({"type":"namespace","name":"fs","tools":[{"type":"custom","name":"apply_patch","description":"edit"},)"
    R"({"type":"function","name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}]})";
// A custom tool takes free text, so as a function it gets one required string parameter, "input",
// to carry that text.
constexpr const char* kFlatPatch =
    R"({"type":"function","name":"fs__apply_patch","parameters":{"type":"object",)"
    R"("properties":{"input":{"type":"string"}},"required":["input"]}})";
// A function tool keeps its parameters; only the name changes.
constexpr const char* kFlatRead =
    R"({"type":"function","name":"fs__read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}})";

TEST(GrokTools, RequestsTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;  // the body afterwards, descriptions left out
    // Compared in order with the names in the mapping; empty when no mapping is expected.
    std::vector<std::string> flat_names;
  };
  // Copies as std::string, because two C string literals held by pointer cannot be joined with +.
  const std::string exec(kExec);
  const std::string patch(kPatchNamespace);
  // In the history case, the choice of custom "apply_patch" in "fs" becomes function
  // "fs__apply_patch", and its past call's input "*** Begin" becomes the arguments {"input":"***
  // Begin"}. The call to "gone" in "old" matches no offered tool, so it keeps its name and loses
  // only the namespace. A reasoning item drops a null "content" but keeps an empty array. The last
  // case has an empty tool list, so even its custom choice and call stay as they are.
  const Case table[] = {
      {"built-ins stay in their order and need no map",
       R"({"tools":[{"type":"x_search"},{"type":"web_search","filters":{"a":1}}],"input":"hi"})",
       R"({"tools":[{"type":"x_search"},{"type":"web_search","filters":{"a":1}}],"input":"hi"})",
       {}},
      {"converted tools come first, then the built-ins in order",
       R"({"tools":[{"type":"web_search"},)" + exec + "," + patch + R"(,{"type":"shell"}]})",
       std::string(R"({"tools":[)") + kFlatExec + "," + kFlatPatch + "," + kFlatRead +
           R"(,{"type":"web_search"},{"type":"shell"}]})",
       {"exec", "fs__apply_patch", "fs__read"}},
      {"a single tool object counts as one tool", R"({"tools":)" + exec + R"(,"input":[)" +
                                                     R"({"type":"additional_tools","tools":[]}]})",
       std::string(R"({"tools":[)") + kFlatExec + R"(],"input":[]})", {"exec"}},
      {"tools of an additional_tools item become flat and the item goes",
       R"({"input":[{"role":"user","content":"hi"},{"type":"additional_tools","tools":[)" + exec + "]}]}",
       std::string(R"({"input":[{"role":"user","content":"hi"}],"tools":[)") + kFlatExec + "]}", {"exec"}},
      {"the history and the tool choice use the flat names",
       R"({"tools":[)" + patch + R"(],"tool_choice":{"type":"custom","name":"apply_patch","namespace":"fs"},"input":[)"
       R"({"type":"custom_tool_call","call_id":"c1","name":"apply_patch","namespace":"fs","input":"*** Begin"},)"
       R"({"type":"custom_tool_call_output","call_id":"c1","output":"ok"},)"
       R"({"type":"function_call","call_id":"c2","name":"read","namespace":"fs","arguments":"{}"},)"
       R"({"type":"function_call","call_id":"c3","name":"gone","namespace":"old","arguments":"{}"},)"
       R"({"type":"reasoning","summary":[],"content":null},{"type":"reasoning","summary":[],"content":[]}]})",
       std::string(R"({"tools":[)") + kFlatPatch + "," + kFlatRead +
           R"(],"tool_choice":{"type":"function","name":"fs__apply_patch"},"input":[)"
           R"({"type":"function_call","call_id":"c1","name":"fs__apply_patch","arguments":"{\"input\":\"*** Begin\"}"},)"
           R"({"type":"function_call_output","call_id":"c1","output":"ok"},)"
           R"({"type":"function_call","call_id":"c2","name":"fs__read","arguments":"{}"},)"
           R"({"type":"function_call","call_id":"c3","name":"gone","arguments":"{}"},)"
           R"({"type":"reasoning","summary":[]},{"type":"reasoning","summary":[],"content":[]}]})",
       {"fs__apply_patch", "fs__read"}},
      {"a function choice of a tool offered plainly keeps its name",
       R"({"tools":[)" + exec + R"(],"tool_choice":{"type":"function","name":"exec"}})",
       std::string(R"({"tools":[)") + kFlatExec + R"(],"tool_choice":{"type":"function","name":"exec"}})", {"exec"}},
      {"no tools offered: nothing changes",
       R"({"tools":[],"tool_choice":{"type":"custom","name":"apply_patch"},)"
       R"("input":[{"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"x"}]})",
       R"({"tools":[],"tool_choice":{"type":"custom","name":"apply_patch"},)"
       R"("input":[{"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"x"}]})",
       {}},
  };
  for (const Case& c : table) {
    json::value body = parse(c.body);
    auto adapted = adapt_grok_tools(body.as_object());
    // Stops the whole table at the first refusal, since the lines below read the adapted value.
    ASSERT_TRUE(adapted.has_value()) << c.name << ": " << adapted.error();
    EXPECT_EQ(core::write_json(without_descriptions(body)), core::write_json(parse(c.expected))) << c.name;
    std::vector<std::string> names;
    // Success has two forms: with a mapping, or without one when no tool was turned into a
    // function. The second leaves `names` empty.
    if (*adapted) {
      for (const auto& [flat, tool] : (*adapted)->names) names.push_back(flat);
    }
    EXPECT_EQ(names, c.flat_names) << c.name;
  }
}

// A refusal must leave no half-converted request behind, so each case checks both the exact error
// text and the body.
TEST(GrokTools, ToolsItCannotSendAreRefusedAndTheBodyStays) {
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The first case puts a convertible tool before the refused one, so a conversion written back
  // too early would show in the body. A tool that is a bare string has no type to report, so its
  // error is the message prefix alone.
  const Case table[] = {
      {R"({"tools":[)" + std::string(kExec) + R"(,{"type":"computer_use_preview","display_width":1}]})",
       std::string(msg::kGrokToolTypeUnsupported) + "computer_use_preview"},
      {R"({"tools":["web_search"]})", msg::kGrokToolTypeUnsupported},
      {R"({"tools":[{"type":"function","parameters":{}}]})", protocol::msg::kToolWithoutName},
      // An additional_tools item offers only tools that become functions.
      {R"({"input":[{"type":"additional_tools","tools":[{"type":"web_search"}]}]})",
       std::string(protocol::msg::kBuiltinToolPrefix) + "web_search" + protocol::msg::kBuiltinToolSuffix},
  };
  for (const Case& c : table) {
    json::value body = parse(c.body);
    auto adapted = adapt_grok_tools(body.as_object());
    ASSERT_FALSE(adapted.has_value()) << c.body;
    EXPECT_EQ(adapted.error(), c.refusal) << c.body;
    // `body` was handed over for rewriting, so the original is parsed again from the table's text.
    EXPECT_EQ(core::write_json(body), core::write_json(parse(c.body)));
  }
}

TEST(GrokTools, AnswersGetTheClientsToolsBack) {
  // The mapping comes from adapting a real request, so the names restored below are the ones the
  // forward direction produces: "exec", "fs__apply_patch" and "fs__read".
  json::value request = parse(R"({"tools":[)" + std::string(kExec) + "," + kPatchNamespace + "]}");
  auto adapted = adapt_grok_tools(request.as_object());
  // Checks both layers, success and a mapping being present, before the double dereference below.
  ASSERT_TRUE(adapted && *adapted);
  // Refers into `adapted`, which must stay alive and unchanged for the rest of the test.
  const protocol::ToolMapping& mapping = **adapted;

  struct Case {
    const char* item;
    const char* expected;
  };
  // For "fs__apply_patch" the arguments {"input":"*** Begin Patch"} are unwrapped to the bare
  // text. Arguments that are not JSON, or have no "input", are passed on whole, so the model's
  // text is not lost. "fs__read" was a function before, so it gets back its name and namespace and
  // keeps its arguments. Plain "apply_patch" is not one of the flat names and stays unchanged, as
  // does an item that is not a function call.
  const Case table[] = {
      {R"({"type":"function_call","id":"fc1","call_id":"c1","name":"fs__apply_patch",)"
       R"("arguments":"{\"input\":\"*** Begin Patch\"}","status":"completed"})",
       R"({"type":"custom_tool_call","id":"fc1","call_id":"c1","name":"apply_patch","namespace":"fs",)"
       R"("input":"*** Begin Patch","status":"completed"})"},
      {R"({"type":"function_call","call_id":"c2","name":"fs__apply_patch","arguments":"not json"})",
       R"({"type":"custom_tool_call","call_id":"c2","name":"apply_patch","namespace":"fs","input":"not json"})"},
      {R"({"type":"function_call","call_id":"c3","name":"fs__apply_patch","arguments":"{\"patch\":1}"})",
       R"({"type":"custom_tool_call","call_id":"c3","name":"apply_patch","namespace":"fs","input":"{\"patch\":1}"})"},
      {R"({"type":"function_call","call_id":"c4","name":"fs__read","arguments":"{\"path\":\"a\"}"})",
       R"({"type":"function_call","call_id":"c4","name":"read","namespace":"fs","arguments":"{\"path\":\"a\"}"})"},
      {R"({"type":"function_call","call_id":"c5","name":"exec","arguments":"{}"})",
       R"({"type":"function_call","call_id":"c5","name":"exec","arguments":"{}"})"},
      {R"({"type":"function_call","call_id":"c6","name":"apply_patch","arguments":"{}"})",
       R"({"type":"function_call","call_id":"c6","name":"apply_patch","arguments":"{}"})"},
      {R"({"type":"web_search_call","id":"ws1","status":"completed"})",
       R"({"type":"web_search_call","id":"ws1","status":"completed"})"},
  };
  for (const Case& c : table) {
    // Each item is wrapped in a small answer, because the restore works on the "output" array of a
    // whole response.
    json::value answer = json::object{{"id", "resp_1"}, {"status", "completed"}, {"output", json::array{parse(c.item)}}};
    restore_grok_tool_calls(answer, mapping);
    EXPECT_EQ(core::write_json(answer.at("output").at(0)), core::write_json(parse(c.expected))) << c.item;
  }
  // An answer may carry null where the array belongs; the restore must neither fail on it nor
  // replace it.
  json::value no_output = parse(R"({"id":"resp_2","output":null})");
  restore_grok_tool_calls(no_output, mapping);
  EXPECT_EQ(core::write_json(no_output), R"({"id":"resp_2","output":null})");
}

}  // namespace
}  // namespace qv::gateway

/*
 * Checks the two predicates that decide whether a catalog entry is retired and whether it is
 * something other than a chat model. Each test walks a table of JSON entries with the expected
 * answer, parses the text with js and passes the value to the predicate. The rows share no state,
 * so they can be added or reordered freely.
 */
#include "catalog/model_filters.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace qv::catalog {
namespace {

namespace json = boost::json;

// value() throws on malformed JSON, so a typing error in a table fails the test and is not taken
// for an entry.
json::value js(std::string_view text) { return core::parse_json(text).value(); }

struct FilterCase {
  const char* entry;
  bool expected;
};

// Only the boolean true counts as a runtime mark. The lifecycle word is matched without regard to
// case but is not trimmed, so "Retired" matches and " retired" does not; "deprecated" is still in
// service.
TEST(ModelFilters, RetiredByRuntimeMarkOrLifecycle) {
  const FilterCase cases[] = {
      {R"({"id":"m","runtimeRetired":true})", true},
      {R"({"id":"m","runtimeRetired":"true"})", false},
      {R"({"id":"m","runtimeRetired":false,"lifecycleStatus":"active"})", false},
      {R"({"id":"m","lifecycleStatus":"Retired"})", true},
      {R"({"id":"m","lifecycleStatus":"SHUTDOWN"})", true},
      {R"({"id":"m","lifecycleStatus":"discontinued"})", true},
      {R"({"id":"m","lifecycleStatus":"offline"})", true},
      {R"({"id":"m","lifecycleStatus":" retired"})", false},
      {R"({"id":"m","lifecycleStatus":"deprecated"})", false},
      {R"({"id":"m","lifecycleStatus":1})", false},
      {R"("not an entry")", false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(is_retired_model(js(c.entry)), c.expected);
  }
}

// Names match by whole parts: "tts-1-hd" is caught, "ttsx" is not. Usable task types outrank the
// name, so "text-embedding-3" with a text-generation task is kept, while [7,"",""] holds none and
// the name decides. Outputs without text exclude even a text-generation model. An entry's own
// outputModalities array, even an empty one, hides the list in providerCapabilities; a plain
// string does not.
TEST(ModelFilters, NonChatByNameKindTasksAndOutputs) {
  const FilterCase cases[] = {
      // Name.
      {R"({"id":"vendor/Text-Embedding-3-Large"})", true},
      {R"({"id":"tts-1-hd"})", true},
      {R"({"id":"ttsx"})", false},
      {R"({"id":"  Doubao-Seed-Translation-250915 "})", true},
      {R"({"id":"doubao-seed-translation"})", true},
      {R"({"id":"doubao-seed-translationx"})", false},
      {R"({"id":"qwen-vl-ocr"})", true},
      {R"({"id":"qwen-vl-ocr-latest"})", false},
      {R"({"id":"qwen2.5-embedding"})", true},
      {R"({"id":"gpt-4o"})", false},
      {R"({"name":"no id"})", false},
      // Kind.
      {R"({"id":"m","modelKind":"Embeddings"})", true},
      {R"({"id":"m","modelKind":"3D"})", true},
      {R"({"id":"m","modelKind":"chat"})", false},
      // Task types.
      {R"({"id":"m","taskTypes":["Text Embedding"]})", true},
      {R"({"id":"m","taskTypes":["text-to-speech",7,"Speech_To_Text"]})", true},
      {R"({"id":"text-embedding-3","taskTypes":["text-generation","text-embedding"]})", false},
      {R"({"id":"m","taskTypes":["text-generation"],"outputModalities":["image"]})", true},
      {R"({"id":"tts-1","taskTypes":[7,"",""]})", true},
      // Output kinds.
      {R"({"id":"m","outputModalities":["image"]})", true},
      {R"({"id":"m","outputModalities":["IMAGE","Text"]})", false},
      {R"({"id":"m","outputModalities":[],"providerCapabilities":{"outputModalities":["image"]}})", false},
      {R"({"id":"m","providerCapabilities":{"outputModalities":["audio"]}})", true},
      {R"({"id":"m","outputModalities":"image","providerCapabilities":{"outputModalities":["audio"]}})", true},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(is_non_chat_model(js(c.entry)), c.expected);
  }
}

}  // namespace
}  // namespace qv::catalog

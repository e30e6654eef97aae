// Prepares an isolated data folder for the browser test: a first line-mode run of
// the program, one API-key connection to the test's fake upstream, and a trace
// folder with three conversations written as the trace store writes them. Prints
// {"sessions": {conversation: session id}} for the test.
// Usage: qel-dashboard-seed <qel-vask> <data folder> <fake upstream base URL>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "support/run_program.hpp"
#include "traces/digests.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_store.hpp"
#include "traces/trace_writer.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace qv;

// Holds no text of its own. The strings are literals, and copying a Conversation wouldn't copy the
// array behind its prompts, so the entries are used in place from main's table.
struct Conversation {
  const char* key;
  const char* model;
  std::initializer_list<const char*> prompts;
};

// A prompt that would run script if the page ever parsed trace text as markup.
constexpr const char* kHostilePrompt = R"(<img src=x onerror="window.__qelInjected=1">)";

// Builds one finished exchange. For turn 2 of alpha the id is "alpha-2" and the answer "alpha
// answer 2". The start is in milliseconds, and the 900 added for the completion time has to match
// durationMs.
json::object record_for(const Conversation& conversation, std::size_t turn, const std::string& prompt,
                        std::uint64_t started) {
  const std::string answer = std::string(conversation.key) + " answer " + std::to_string(turn);
  // The conversation key is put together just as in main, "codex-cli:alpha" for alpha, so the
  // record agrees with the key handed to the writer.
  json::object record{{"id", std::string(conversation.key) + "-" + std::to_string(turn)},
                      {"startedAtMs", started},
                      {"startedAt", traces::format_ms_rfc3339(started)},
                      {"completedAt", traces::format_ms_rfc3339(started + 900)},
                      {"durationMs", 900},
                      {"source", "codex-cli"},
                      {"protocol", "openai-responses"},
                      {"clientConversationKey", std::string("codex-cli:") + conversation.key}};
  json::array input;
  // The input holds this turn's prompt alone; earlier turns aren't repeated.
  input.push_back(json::object{{"type", "message"}, {"role", "user"},
                               {"content", json::array{json::object{{"type", "input_text"}, {"text", prompt}}}}});
  record["request"] = json::object{{"method", "POST"}, {"path", "/v1/responses"}, {"model", conversation.model},
                                   {"apiType", "responses"},
                                   {"body", json::object{{"model", conversation.model}, {"input", std::move(input)}}}};
  json::object output_text{{"type", "output_text"}, {"text", answer}};
  json::object message{{"type", "message"}, {"role", "assistant"}, {"content", json::array{output_text}}};
  // The response id uses only the turn, so every conversation's first response is "resp-1"; the
  // record id tells them apart.
  record["response"] = json::object{
      {"statusCode", 200},
      {"body", json::object{{"id", "resp-" + std::to_string(turn)}, {"object", "response"}, {"status", "completed"},
                            {"output", json::array{message}}}}};
  // The counts add up: 800 uncached and 200 cached tokens make 1000 input, and 200 output bring
  // the total to 1200. Change one and the others must follow.
  record["usage"] = json::object{{"inputTokens", 1000},          {"inputUncachedTokens", 800},
                                 {"inputTotalTokens", 1000},     {"outputTokens", 200},
                                 {"cacheReadTokens", 200},       {"cacheCreationTokens", 0},
                                 {"totalTokens", 1200},          {"inputIncludesCache", true},
                                 {"incompleteFields", json::array{}}};
  return record;
}

}  // namespace

// Returns 2 for a wrong argument count and 1 for a failed step. Errors go to the error stream, so
// this function's own standard output is only the JSON.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qel-dashboard-seed <qel-vask> <data folder> <fake upstream base URL>\n";
    return 2;
  }
  const fs::path program = argv[1];
  const fs::path root = argv[2];
  // The returned text is an error message; empty means success.
  if (auto prepared = test::prepare_data_folder(program, root, argv[3], "sk-dashboard-0123456789"); !prepared.empty()) {
    std::cerr << prepared << '\n';
    return 1;
  }
  auto store = traces::open_trace_store(root / "traces", 1ULL << 40, false, root, "zh-CN");
  if (!store) {
    std::cerr << store.error() << '\n';
    return 1;
  }
  const Conversation conversations[] = {
      {"alpha", "gpt-4.1", {"alpha prompt 1", "alpha prompt 2", "alpha prompt 3"}},
      {"hostile", "gpt-4.1-mini", {kHostilePrompt, "hostile prompt 2"}},
      {"gamma", "gpt-4.1", {"gamma prompt 1"}},
  };
  // A fixed base keeps the times the same in each run. It grows by a minute before each prompt,
  // across conversations too, so alpha's first record starts at 1'700'000'060'000 and gamma's is
  // the latest.
  std::uint64_t started = 1'700'000'000'000;
  json::object sessions;
  for (const auto& conversation : conversations) {
    const std::string key = std::string("codex-cli:") + conversation.key;
    std::size_t turn = 0;
    for (const char* prompt : conversation.prompts) {
      started += 60'000;
      auto written = traces::write_trace_record(*store, record_for(conversation, ++turn, prompt, started), key);
      if (!written) {
        std::cerr << written.error() << '\n';
        return 1;
      }
    }
    // The session id is computed from the key alone, so it needn't be asked from the store.
    sessions[conversation.key] = traces::session_name_for_key(key);
  }
  // Flushed before anything is printed, so the session ids are announced only after the writer has
  // reported success.
  if (auto flushed = traces::flush_trace_writer(*store); !flushed) {
    std::cerr << flushed.error() << '\n';
    return 1;
  }
  std::cout << core::write_json(json::value(json::object{{"sessions", sessions}})) << '\n';
  return 0;
}

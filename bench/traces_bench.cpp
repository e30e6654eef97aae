// What tracing adds to a request: capturing a streamed answer and storing its
// record (session line, content store, index rewrite), against the same request
// untraced, and the bytes the trace folder gains per 1,000 records.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "traces/content_store.hpp"
#include "traces/digests.hpp"
#include "traces/response_capture.hpp"
#include "traces/retention.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_writer.hpp"
#include "traces/writer_lease.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace qv::traces;

class BenchFolder {
 public:
  BenchFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("qv-bench-traces-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string streamed_answer(std::uint64_t n) {
  std::string text(1200, 'w');
  std::string stream = "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n";
  for (int i = 0; i < 20; ++i) {
    stream += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"" +
              text.substr(0, 60) + "\"}\n\n";
  }
  stream += "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r" +
            std::to_string(n) +
            "\",\"object\":\"response\",\"status\":\"completed\",\"model\":\"gpt-4.1\",\"output\":[{\"type\":\"message\","
            "\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\",\"text\":\"" +
            text +
            "\"}]}],\"usage\":{\"input_tokens\":900,\"output_tokens\":300,\"total_tokens\":1200,"
            "\"input_tokens_details\":{\"cached_tokens\":400},\"output_tokens_details\":{\"reasoning_tokens\":0}}}}\n\n";
  return stream;
}

json::object request_side(std::uint64_t n, std::string_view key, const std::string& prompt) {
  const std::uint64_t started = 1'700'000'000'000 + n * 1000;
  json::object record{{"id", "trace-" + std::to_string(started) + "-" + std::to_string(n)},
                      {"startedAtMs", started},
                      {"startedAt", format_ms_rfc3339(started)},
                      {"completedAt", format_ms_rfc3339(started)},
                      {"source", "codex-cli"},
                      {"clientConversationKey", key},
                      {"protocol", "openai-responses"},
                      {"captureMode", "reverse-proxy"},
                      {"timings", json::object{}},
                      {"referencePriceVersion", 1}};
  record["request"] = json::object{{"method", "POST"},
                                   {"path", "/v1/responses"},
                                   {"model", "gpt-4.1"},
                                   {"headers", json::object{{"content-type", "application/json"}}},
                                   {"body", json::object{{"model", "gpt-4.1"}, {"input", prompt}}}};
  record["upstream"] = json::object{{"url", "http://127.0.0.1:9/v1/responses"}, {"statusCode", 200}, {"model", "gpt-4.1"}};
  record["response"] = json::object{{"statusCode", 200}, {"headers", json::object{}}};
  return record;
}

// The chunks as the upstream sends them.
void feed(ResponseCapture& capture, const std::string& stream) {
  for (std::size_t at = 0; at < stream.size(); at += 512) capture.append_chunk(std::string_view(stream).substr(at, 512));
}

// One request per iteration; conversations of 20 turns, as a coding client makes them.
void BM_TracedRequest(benchmark::State& state) {
  BenchFolder folder;
  auto store = open_trace_store(folder.path(), 1ULL << 40, false, folder.path(), "en");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  {
    std::lock_guard lock((*store)->mutex);
    (*store)->background_statistics = false;
  }
  const std::string prompt(3000, 'p');
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string key = "codex-cli:conv-" + std::to_string(n / 20);
    const std::string stream = streamed_answer(n);
    ResponseCapture capture(qv::protocol::Protocol::responses, key, open_trace_session(*store, key), request_side(n, key, prompt), *store,
                            nullptr);
    feed(capture, stream);
    auto delivered = capture.finish();
    if (!delivered) state.SkipWithError(delivered.error().c_str());
    ++n;
  }
  const double bytes = static_cast<double>(trace_root_size(folder.path()));
  const double index = static_cast<double>(fs::file_size(folder.path() / kIndexFileName));
  const double per_thousand = 1000.0 / static_cast<double>(n);
  state.counters["trace_bytes_per_1000"] = bytes * per_thousand;
  state.counters["index_bytes"] = index;
  state.counters["session_and_content_bytes_per_1000"] = (bytes - index) * per_thousand;
}
// The index keeps every record's cost snapshot and is rewritten by every append,
// so the cost per request grows with the history: two sizes show the trend.
BENCHMARK(BM_TracedRequest)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TracedRequest)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A store as the running gateway holds it: its own lease, index writes deferred.
// None (the benchmark skipped) when it cannot be opened.
std::optional<TraceStoreHandle> open_under_gateway_lease(const fs::path& folder, benchmark::State& state) {
  auto store = open_trace_store(folder, 1ULL << 40, true, folder, "en");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return std::nullopt;
  }
  std::lock_guard lock((*store)->mutex);
  auto lease = acquire_trace_writer_lease(folder);
  if (!lease) {
    state.SkipWithError(lease.error().c_str());
    return std::nullopt;
  }
  (*store)->writer_lease.emplace(std::move(*lease));
  (*store)->gateway_running = true;
  return *store;
}

// The cost of storing record N while the gateway holds the writer lease, for a
// short and a long history: the index follows at most once a second and the
// folder size is a running total, so the per-record time must not grow with N.
// The record passes through the synchronous store, which writes it as a batch.
void BM_AppendUnderGatewayLease(benchmark::State& state) {
  BenchFolder folder;
  auto store = open_under_gateway_lease(folder.path(), state);
  if (!store) return;
  const std::string prompt(3000, 'p');
  const auto warm = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t n = 0;
  auto append = [&](std::uint64_t at) {
    const std::string key = "codex-cli:conv-" + std::to_string(at / 20);
    json::object record = request_side(at, key, prompt);
    record["usage"] = json::object{{"totalTokens", 30}};
    std::lock_guard lock((*store)->mutex);
    return store_trace_record(**store, std::move(record), key);
  };
  // The history that record N finds.
  for (; n < warm; ++n) (void)append(n);
  for (auto _ : state) {
    if (auto stored = append(n); !stored) state.SkipWithError(stored.error().c_str());
    ++n;
  }
  state.counters["history"] = static_cast<double>(warm);
  std::lock_guard lock((*store)->mutex);
  release_trace_writer_lease(**store);
}
BENCHMARK(BM_AppendUnderGatewayLease)->Arg(100)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendUnderGatewayLease)->Arg(10000)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The cost of storing a record once the folder is at its size limit, where every
// record makes room by removing the oldest session: it must not grow with the
// number of sessions the folder holds.
void BM_AppendAtSizeLimit(benchmark::State& state) {
  BenchFolder folder;
  auto store = open_under_gateway_lease(folder.path(), state);
  if (!store) return;
  const std::string prompt(3000, 'p');
  const auto sessions = static_cast<std::uint64_t>(state.range(0));
  auto append = [&](std::uint64_t at) {
    const std::string key = "codex-cli:conv-" + std::to_string(at);
    json::object record = request_side(at, key, prompt);
    record["usage"] = json::object{{"totalTokens", 30}};
    std::lock_guard lock((*store)->mutex);
    return store_trace_record(**store, std::move(record), key);
  };
  std::uint64_t n = 0;
  for (; n < sessions; ++n) (void)append(n);
  {
    std::lock_guard lock((*store)->mutex);
    (*store)->folder_bytes.reset();
    (*store)->detail_limit_bytes = trace_root_size(folder.path());
  }
  for (auto _ : state) {
    if (auto stored = append(n); !stored) state.SkipWithError(stored.error().c_str());
    ++n;
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  std::lock_guard lock((*store)->mutex);
  release_trace_writer_lease(**store);
}
BENCHMARK(BM_AppendAtSizeLimit)->Arg(1000)->Arg(4000)->Arg(8000)->Iterations(300)->Unit(benchmark::kMicrosecond);

// What the store keeps in memory for each session it lists, once its records are
// stored: sessions of one request each (every request of a client that sends no
// session key is one), counted as the allocator's bytes in use before and after.
void BM_HeldPerSession(benchmark::State& state) {
  BenchFolder folder;
  auto store = open_under_gateway_lease(folder.path(), state);
  if (!store) return;
  {
    std::lock_guard lock((*store)->mutex);
    (*store)->background_statistics = false;
  }
  std::uint64_t n = 0;
  auto append = [&](std::uint64_t at) {
    const std::string key = "api-client:request-" + std::to_string(at);
    // A different prompt each: the summary keeps its first 2,000 characters.
    json::object record = request_side(at, key, std::to_string(at) + std::string(3000, 'p'));
    record["usage"] = json::object{{"totalTokens", 30}, {"inputTokens", 25}, {"outputTokens", 5}};
    std::lock_guard lock((*store)->mutex);
    return store_trace_record(**store, std::move(record), key);
  };
  // The first ones warm the caches that do not grow with the sessions.
  for (; n < 50; ++n) (void)append(n);
  // Counted with index.json written: the writer's text of it is not held.
  auto held = [&] {
    std::lock_guard lock((*store)->mutex);
    (void)drain_trace_queue(**store, true);
    return ::mallinfo2().uordblks;
  };
  const std::size_t before = held();
  const auto sessions = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < sessions; ++at, ++n) {
      if (auto stored = append(n); !stored) state.SkipWithError(stored.error().c_str());
    }
  }
  const std::size_t after = held();
  state.counters["heap_bytes_per_session"] =
      (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(sessions);
  std::lock_guard lock((*store)->mutex);
  release_trace_writer_lease(**store);
}
// Two counts: what does not grow with the sessions (caches bounded in size) is
// told apart from what each session adds by the difference of the two.
BENCHMARK(BM_HeldPerSession)->Arg(1000)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

// An index of `sessions` summaries like those of clients that send no session key,
// held as the writer holds it; null (the benchmark skipped) when the first record
// cannot be stored.
TraceStoreHandle index_of_sessions(const fs::path& folder, std::uint64_t sessions, benchmark::State& state) {
  auto store = open_under_gateway_lease(folder, state);
  if (!store) return nullptr;
  std::lock_guard lock((*store)->mutex);
  json::object record = request_side(0, "api-client:request-0", std::string(3000, 'p'));
  record["usage"] = json::object{{"totalTokens", 30}, {"inputTokens", 25}, {"outputTokens", 5}};
  if (auto stored = store_trace_record(**store, std::move(record), "api-client:request-0"); !stored) {
    state.SkipWithError(stored.error().c_str());
    return nullptr;
  }
  json::value whole = (*store)->index.copy();
  const json::value first = whole.at("sessions").at(0);
  json::array& list = whole.at("sessions").as_array();
  for (std::uint64_t n = 1; n < sessions; ++n) {
    json::value summary = first;
    summary.as_object()["id"] = "session-" + std::to_string(n);
    summary.as_object()["firstPrompt"] = std::to_string(n) + std::string(2000, 'p');
    list.push_back(std::move(summary));
  }
  (*store)->index = std::move(whole);
  (*store)->index.hold();
  release_trace_writer_lease(**store);
  return *store;
}

// What the writer holds the store for when it starts a deferred index.json write
// (`copied`): a copy of the held summaries, whose text is written out apart; and
// the whole text, which a forced write still writes out under the store.
template <bool copied>
void BM_IndexTextForWriting(benchmark::State& state) {
  BenchFolder folder;
  TraceStoreHandle store = index_of_sessions(folder.path(), static_cast<std::uint64_t>(state.range(0)), state);
  if (!store) return;
  std::lock_guard lock(store->mutex);
  for (auto _ : state) {
    if constexpr (copied) {
      IndexTextCopy copy(*store);
      benchmark::DoNotOptimize(copy);
    } else {
      std::string text = index_text_to_write(*store);
      benchmark::DoNotOptimize(text);
    }
  }
  state.counters["sessions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_IndexTextForWriting<true>)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexTextForWriting<false>)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);

// One batch holding one record of each of 16 conversations, as the writer takes
// it under load: each session's content store and log are synced, and the
// sessions are written side by side, so the batch costs about one session's
// syncs rather than sixteen.
void BM_BatchOfSixteenSessions(benchmark::State& state) {
  BenchFolder folder;
  auto store = open_under_gateway_lease(folder.path(), state);
  if (!store) return;
  std::mutex mutex;
  std::condition_variable stored;
  int left = 0;
  std::optional<std::string> failure;
  std::uint64_t n = 0;
  for (auto _ : state) {
    {
      // Queued at once and left to the writer thread, which writes index.json
      // at most once a second as it does while the gateway runs.
      std::lock_guard lock((*store)->mutex);
      left = 16;
      for (int session = 0; session < 16; ++session, ++n) {
        const std::string key = "codex-cli:conv-" + std::to_string(session);
        json::object record = request_side(n, key, std::string(3000, static_cast<char>('a' + n % 26)));
        record["usage"] = json::object{{"totalTokens", 30}};
        enqueue_locked(**store, PendingRecord{std::move(record), key, 4096, [&](const TraceOutcome& outcome) {
                                                std::lock_guard guard(mutex);
                                                if (!outcome && !failure) failure = outcome.error();
                                                if (--left == 0) stored.notify_all();
                                              }});
      }
      (*store)->writer->wake.notify_one();
    }
    std::unique_lock guard(mutex);
    stored.wait(guard, [&] { return left == 0; });
  }
  if (failure) state.SkipWithError(failure->c_str());
  std::lock_guard lock((*store)->mutex);
  release_trace_writer_lease(**store);
}
BENCHMARK(BM_BatchOfSixteenSessions)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session's first record in a store of its own, as every request of a client
// that sends no session key makes one: the store is created with its blocks,
// synced and named, and its folder synced.
void BM_NewSessionContentStore(benchmark::State& state) {
  BenchFolder folder;
  std::uint64_t n = 0;
  // Blocks are JSON texts: here strings, one the same in every store.
  auto text_of = [](std::string value) { return "\"" + value + "\""; };
  const std::string shared = text_of(std::string(20 * 1024, 's'));
  for (auto _ : state) {
    ContentBlocks blocks;
    for (const std::string& text : {text_of(std::to_string(n) + std::string(100 * 1024, 'b')), shared,
                                    text_of(std::to_string(n) + std::string(3000, 'e'))}) {
      blocks.emplace(qv::core::sha256_hex(text), text);
    }
    const fs::path session = folder.path() / ("session-" + std::to_string(1'000'000'000'000'000'000ull + n++) + ".jsonl");
    if (auto stored = store_content_blocks(session, blocks); !stored) {
      state.SkipWithError(stored.error().c_str());
      return;
    }
  }
}
BENCHMARK(BM_NewSessionContentStore)->Iterations(300)->Unit(benchmark::kMicrosecond);

// Prose of `size` bytes opened by `tag`, so that no two messages are the same text.
std::string prose(std::size_t size, const std::string& tag) {
  static constexpr std::string_view kWords =
      "The gateway reads the request, converts it and records the exchange with its usage and cost.\n";
  std::string out = tag;
  while (out.size() < size) out += kWords;
  out.resize(size);
  return out;
}

// A Chat request of 91 messages (about 100 KB) as a long coding session sends it:
// a system message, then 30 turns of a question, a tool call and the file it read.
json::object conversation_body(std::uint64_t conversation, std::uint64_t n) {
  json::array messages;
  const std::string name = "conversation " + std::to_string(conversation) + " ";
  messages.push_back(json::object{{"role", "system"}, {"content", prose(1480, name + "system: ")}});
  for (int turn = 0; turn < 30; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    const std::string tag = name + "turn " + std::to_string(turn);
    messages.push_back(json::object{{"role", "user"}, {"content", prose(1480, tag + " question: ")}});
    messages.push_back(json::object{
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", json::array{json::object{
                           {"id", id},
                           {"type", "function"},
                           {"function", json::object{{"name", "read_file"},
                                                     {"arguments", "{\"path\":\"src/module_" + std::to_string(turn) +
                                                                       ".cpp\"}"}}}}}}});
    messages.push_back(json::object{{"role", "tool"}, {"tool_call_id", id}, {"content", prose(1480, tag + " file: ")}});
  }
  messages.back().as_object()["content"] = prose(1480, "request " + std::to_string(n) + ": ");
  return json::object{{"model", "gpt-4.1"}, {"stream", false}, {"messages", std::move(messages)}};
}

// Staging one record of such a request on the writer's helper thread: redaction,
// classification and the record line with its content blocks, as the Chat road
// records it (the body as sent and as sent upstream). Sixteen conversations take
// turns, as sixteen clients do; each one's history repeats from record to record,
// so the texts' digests are mostly remembered ones, among many remembered texts.
void stage_conversation_records(benchmark::State& state, const std::vector<std::string>& credentials,
                                bool normalized = false) {
  std::uint64_t n = 0;
  std::size_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string key = "chat:conv-" + std::to_string(n % 16);
    json::object record = request_side(n, key, "");
    json::object body = conversation_body(n % 16, n);
    record["protocol"] = "openai-chat";
    record["request"].as_object()["path"] = "/v1/chat/completions";
    record["request"].as_object()["body"] = body;
    if (normalized) record["normalizedRequest"] = body;
    record["upstream"].as_object()["requestBody"] = std::move(body);
    record["response"].as_object()["body"] = json::object{
        {"id", "chatcmpl-" + std::to_string(n)},
        {"object", "chat.completion"},
        {"choices", json::array{json::object{{"index", 0},
                                             {"finish_reason", "stop"},
                                             {"message", json::object{{"role", "assistant"}, {"content", "Done."}}}}}},
        {"usage", json::object{{"prompt_tokens", 25000}, {"completion_tokens", 3}, {"total_tokens", 25003}}}};
    if (!credentials.empty()) record["_knownCredentials"] = json::array(credentials.begin(), credentials.end());
    PendingRecord pending{std::move(record), key, 0, {}};
    state.ResumeTiming();
    stage_trace_record(pending);
    state.PauseTiming();
    if (pending.staged->failure) state.SkipWithError(pending.staged->failure->c_str());
    blocks = pending.staged->blocks.size();
    ++n;
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}
void BM_StageConversationRecord(benchmark::State& state) { stage_conversation_records(state, {}); }
BENCHMARK(BM_StageConversationRecord)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same with the credentials the gateway's records carry to be redacted: the
// client's bearer header, its key, and the connection's key, none of them in the texts.
void BM_StageCredentialedRecord(benchmark::State& state) {
  stage_conversation_records(state, {"Bearer sk-local-client", "sk-bench-upstream", "sk-local-client"});
}
BENCHMARK(BM_StageCredentialedRecord)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// What the gateway's Chat road records for a Chat client: the body as received, as
// normalised (needing no conversion, the same) and as sent upstream, with the
// credentials it carries (the working connection's key also as a saved one's).
void BM_StageChatRoadRecord(benchmark::State& state) {
  stage_conversation_records(
      state, {"sk-bench-upstream", "sk-bench-upstream", "Bearer sk-local-client", "sk-local-client"}, true);
}
BENCHMARK(BM_StageChatRoadRecord)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same request untraced: the answer chunks pass with nothing recorded.
void BM_UntracedRequest(benchmark::State& state) {
  const std::string prompt(3000, 'p');
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string stream = streamed_answer(n);
    std::size_t forwarded = 0;
    for (std::size_t at = 0; at < stream.size(); at += 512) forwarded += std::string_view(stream).substr(at, 512).size();
    benchmark::DoNotOptimize(forwarded);
    benchmark::DoNotOptimize(request_side(n, "k", prompt));
    ++n;
  }
}
BENCHMARK(BM_UntracedRequest)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

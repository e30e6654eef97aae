/*
 * Runs a gateway for tests, talks to it over loopback sockets and collects what it did. The
 * harness gathers its start input first; start() adds the seams and a trace store and launches the
 * gateway, and trace_records() later reads the stored lines back from disk. Recorded requests are
 * shared between the seams and the test under a mutex. The streaming helpers read an answer in a
 * coroutine on a private io_context while a second thread opens a gate or stops the gateway.
 */
#include "gateway_harness.hpp"

#include <zstd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "gateway/body_decoding.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/error_response.hpp"
#include "gateway/http_message.hpp"
#include "gateway/upstream_road.hpp"
#include "net/http_client.hpp"
#include "platform/text.hpp"
#include "traces/trace_store.hpp"
#include "traces/trace_writer.hpp"

namespace qv::gateway::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Names match without regard to ASCII case and the first match wins. A missing header gives an
// empty string, the same as a header with an empty value.
std::string Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::iequals_ascii(key, name)) return value;
  }
  return {};
}

// Blocks until the whole answer is read. Connect and read errors throw; only a write error is
// passed over.
Reply send(std::uint16_t port, std::string_view method, std::string_view target, std::string body,
           std::vector<std::pair<std::string, std::string>> headers, std::string host) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> request{http::string_to_verb(method), std::string(target), 11};
  request.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  // set() replaces, so a name given twice goes out once with its last value, and a Host entry here
  // overrides the line above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  // Derives the length header from the body, so it must follow the move of the body into the
  // request.
  request.prepare_payload();
  // A refused body may be cut off by the server; its answer is still read.
  boost::system::error_code write_error;
  http::write(socket, request, write_error);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast stops a response at 8 MiB by default, and the read would throw; this raises the limit to
  // 67108864 bytes.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  Reply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) reply.headers.emplace_back(field.name_string(), field.value());
  reply.body = parser.get().body();
  return reply;
}

// run() returns when the coroutine has no work left, so get() finds the result ready, or rethrows
// what the coroutine threw. `make` stays alive until then, which a coroutine lambda needs because
// its captures live in the lambda object.
template <typename T>
T run_await(std::function<net::Awaitable<T>()> make) {
  asio::io_context io;
  auto future = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return future.get();
}

// The template body is visible only in this file, so each result type a test uses needs its own
// instantiation here, or the test does not link.
template GatewayAnswer run_await<GatewayAnswer>(std::function<net::Awaitable<GatewayAnswer>()>);
template std::expected<GatewayRequest, BodyRefusal> run_await<std::expected<GatewayRequest, BodyRefusal>>(
    std::function<net::Awaitable<std::expected<GatewayRequest, BodyRefusal>>()>);
template std::expected<std::string, std::string> run_await<std::expected<std::string, std::string>>(
    std::function<net::Awaitable<std::expected<std::string, std::string>>()>);
template BodyRead run_await<BodyRead>(std::function<net::Awaitable<BodyRead>()>);

std::string zstd(std::string_view plain) {
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  // The buffer already has the worst-case size for this input, so one call is enough; resize()
  // then trims it to the bytes written.
  std::size_t size = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  out.resize(size);
  return out;
}

// Takes the text from the gateway's own error builder, with status 400, so a test can compare
// bodies without spelling out each protocol's format. The coroutine refers to `answer`, which
// outlives run_await().
std::string error_body(std::string_view protocol, std::string_view message) {
  auto answer = gateway_error_response(400, protocol, message);
  auto bytes = run_await<std::expected<std::string, std::string>>(
      [&answer]() { return read_answer_body(answer, 1 << 20); });
  return *bytes;
}

GatewayHarness::GatewayHarness() : seams_(std::make_shared<GatewaySeams>()) {
  input_.data_folder = dir_.path();
  input_.codex_home = dir_.path() / "codex";
  input_.logs_folder = dir_.path() / "logs";
  input_.trace_folder = dir_.path() / "traces";
  input_.isolated = true;
}

// Stops the gateway before any member is destroyed: recorder seams hold `this` and lock mutex_,
// and the gateway's folders lie under dir_.
GatewayHarness::~GatewayHarness() { (void)stop_gateway_forced(runtime_); }

Done GatewayHarness::start() {
  input_.seams = seams_;
  // A store the test supplied is kept, and so is the one from an earlier start(). If opening
  // fails, the error is returned and no gateway is started.
  if (!input_.trace_store) {
    std::filesystem::create_directories(input_.trace_folder);
    auto store = traces::open_trace_store(input_.trace_folder, traces::detail_limit_from_gib(1.0), false, dir_.path(),
                                          "en");
    if (!store) return std::unexpected(store.error());
    input_.trace_store = *store;
  }
  return start_gateway(runtime_, input_);
}

// Polls until at least `expected` records are on disk or 30 seconds have passed. On timeout it
// returns what it has, so the caller must check the size; with 0 it reads once and returns.
std::vector<boost::json::object> GatewayHarness::trace_records(std::size_t expected) {
  std::vector<boost::json::object> records;
  // Records reach their files through the trace writer after the client has its
  // answer; a large one under a loaded sanitizer build can take several seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Each round reads all files afresh, so records from the round before must go or they would
    // appear twice.
    records.clear();
    if (input_.trace_store) (void)traces::flush_trace_writer(input_.trace_store);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(input_.trace_folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(input_.trace_folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("session-") && name.ends_with(".jsonl")) files.push_back(entry.path());
      }
    }
    // Directory order is unspecified; sorting the paths gives the stable sort below a fixed
    // starting order for equal keys.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        // A line that does not parse as an object, such as one still being written, is skipped and
        // gets another chance in the next round.
        if (auto parsed = core::parse_json(line); parsed && parsed->is_object()) records.push_back(parsed->as_object());
      }
    }
    // Attempt order across session files: by start time, then by trace id.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
      // A JSON integer may be held as signed or unsigned, so both are read; a missing or other
      // value counts as 0 and sorts first. For example (5,"b"), (3,"z"), (5,"a") come out as
      // (3,"z"), (5,"a"), (5,"b").
      auto key = [](const boost::json::object& record) {
        const boost::json::value* ms = record.if_contains("startedAtMs");
        std::uint64_t started = ms && ms->is_uint64() ? ms->get_uint64()
                                : ms && ms->is_int64() ? static_cast<std::uint64_t>(ms->get_int64())
                                                       : 0;
        const boost::json::value* id = record.if_contains("id");
        return std::make_pair(started, id && id->is_string() ? std::string(id->get_string()) : std::string());
      };
      return key(a) < key(b);
    });
    if (records.size() >= expected || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return records;
}

Done GatewayHarness::stop(bool force) { return stop_gateway(runtime_, force); }

// Replaces two seams with recorders that note the request and answer 200 with the seam's label,
// such as {"ok":"switch"}. Call it before start(), which hands over both seams_ and input_.
void GatewayHarness::record_request_seams() {
  auto recorder = [this](std::string seam) {
    // The coroutine still uses `this` and `seam` after it has been suspended, so the lambda object
    // must live until the answer is returned.
    return [this, seam](GatewayRequest request, ContextSnapshot) -> net::Awaitable<GatewayAnswer> {
      SeenRequest seen{seam, request.method, request.target, request.origin.has_value(), {}, {}, {}};
      if (request.origin) seen.origin = *request.origin;
      for (const auto& [name, value] : request.headers) seen.headers.emplace_back(name, value);
      if (request.body) {
        // If reading fails, for instance past the cap, the request is still recorded, with an
        // empty body.
        auto bytes = co_await request.body->read_all(kRequestBodyCap);
        if (bytes) seen.body = *bytes;
      }
      {
        // Locked only after the body has been read, so the mutex is never held across a co_await.
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      co_return text_answer(200, "application/json", R"({"ok":")" + seam + R"("})");
    };
  };
  seams_->switch_service_request = recorder("switch");
  input_.forward_for_test = recorder("forward");
}

// Returns a copy made under the lock, so the test can go through it while requests still arrive.
std::vector<SeenRequest> GatewayHarness::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

GatewayConnection api_key_connection(const std::string& id, const std::string& base_url, const std::string& key,
                                     const std::string& format) {
  boost::json::object fields{{"id", id}, {"displayName", id}, {"baseUrl", base_url}, {"bearerToken", key}};
  // Without a format the field is absent rather than an empty string.
  if (!format.empty()) fields["codexApiFormat"] = format;
  return GatewayConnection{std::move(fields), false, false};
}

void RoadTest::start_road(std::optional<GatewayConnection> codex, std::optional<GatewayConnection> claude,
                          std::vector<std::string> bearer_tokens) {
  harness.input().client_targets = ClientTargets{std::move(codex), std::move(claude)};
  harness.input().connection_bearer_tokens = std::move(bearer_tokens);
  // ASSERT_TRUE leaves only this function; after a failed start the calling test body goes on
  // unless it checks for a fatal failure.
  ASSERT_TRUE(harness.start());
}

void RoadTest::switch_codex_connection(GatewayConnection connection) {
  // Needs a started gateway, as the runtime is dereferenced. The lambda moves `connection` out, so
  // it can serve one call only.
  harness.runtime()->context->update([&](GatewayContext& live) { live.codex_connection = std::move(connection); });
}

std::string RoadTest::gateway_url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(harness.port()) + std::string(target);
}

net::HttpRequest json_post(std::string url, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Shows whether the gateway passes data on while the upstream is still held at its gate. `opened`
// is shared by the reader and the fallback thread, and whichever sets it first opens the gate.
Streamed stream_through(std::uint16_t port, qv::test::FakeUpstream& fake, const std::string& target,
                        const std::string& body, const std::string& marker, const std::string& gate) {
  Streamed out;
  std::atomic<bool> opened = false;
  std::atomic<bool> finished = false;
  std::thread fallback([&] {
    // Waits up to 100 * 50 ms = 5 s. Without this thread, a marker that never arrives would leave
    // the reader waiting on a closed gate for good.
    for (int i = 0; i < 100 && !opened && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!opened.exchange(true)) fake.open_gate(gate);
  });
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> net::Awaitable<void> {
        net::HttpClient client(co_await asio::this_coro::executor, {});
        auto response = co_await client.send(json_post("http://127.0.0.1:" + std::to_string(port) + target, body));
        if (!response) co_return;
        out.status = response->status();
        // Searches all the text so far, not just the new chunk, so a marker split over two chunks
        // is found.
        while (out.whole.find(marker) == std::string::npos && !opened) {
          auto chunk = co_await response->read_chunk();
          if (!chunk || chunk->empty()) co_return;
          out.whole += *chunk;
        }
        // If the fallback was first, this is skipped: `early` stays empty and marker_before_gate
        // false, even if the marker comes later.
        if (!opened.exchange(true)) {
          out.marker_before_gate = out.whole.find(marker) != std::string::npos;
          out.early = out.whole;
          fake.open_gate(gate);
        }
        while (true) {
          auto chunk = co_await response->read_chunk();
          if (!chunk || chunk->empty()) break;
          out.whole += *chunk;
        }
      },
      asio::use_future);
  io.run();
  // Ends the fallback's wait early, so the join does not take the full five seconds.
  finished = true;
  fallback.join();
  // Comes after the join because get() may rethrow, and destroying a thread that is still joinable
  // ends the process.
  done.get();
  return out;
}

StoppedStream stream_then_stop(GatewayHarness& harness, const std::string& target, const std::string& body,
                               const std::function<bool(const std::string&)>& ready) {
  StoppedStream out;
  std::thread stopper;
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [&]() -> net::Awaitable<void> {
        net::HttpClient client(co_await asio::this_coro::executor, {});
        auto response =
            co_await client.send(json_post("http://127.0.0.1:" + std::to_string(harness.port()) + target, body));
        if (!response) co_return;
        // `ready` is first asked about an empty string, so it can start the stop before any body
        // is read. If the body ends first, no stop takes place.
        while (!ready(out.received)) {
          auto chunk = co_await response->read_chunk();
          if (!chunk || chunk->empty()) co_return;
          out.received += *chunk;
        }
        // stop() blocks its caller, so it gets its own thread and this coroutine can go on reading
        // while the gateway shuts down.
        stopper = std::thread([&harness] { EXPECT_TRUE(harness.stop(true)); });
        while (true) {
          auto chunk = co_await response->read_chunk();
          if (!chunk) break;
          // An empty chunk is the regular end of the body, while a missing one is a transport
          // error and leaves clean_end false.
          if (chunk->empty()) {
            out.clean_end = true;
            break;
          }
          out.received += *chunk;
        }
      },
      asio::use_future);
  io.run();
  done.get();
  // The thread exists only if `ready` held; joining an unstarted one would throw.
  if (stopper.joinable()) stopper.join();
  return out;
}

}  // namespace qv::gateway::test

// Cost of the outgoing HTTP client against the fake upstream on 127.0.0.1:
// a 1 MiB POST (with a plain blocking Beast client as the baseline) and the
// time until the first event of a streamed answer reaches the reader.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>

#include "net/http_client.hpp"
#include "support/fake_upstream.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Runs one client coroutine at a time to its end on the calling thread, against an upstream that
// lives as long as the client. The client takes its executor from io, so io must stay declared
// before it: members are built in this order and destroyed in reverse.
struct Bench {
  qv::test::FakeUpstream upstream;
  asio::io_context io;
  qv::net::HttpClient client{io.get_executor(), {}};

  template <class Body>
  void run(Body body) {
    bool ok = false;
    // A lambda coroutine reads its captures through the closure object, so body must outlive the
    // coroutine; as a parameter of run it lasts until io.run() returns. An exception and a false
    // result both leave ok false.
    asio::co_spawn(io, body(), [&](std::exception_ptr error, bool result) { ok = !error && result; });
    // When run() runs out of work it leaves the context stopped. Without the restart, the second
    // iteration's run() would return at once and the request would count as failed.
    io.restart();
    io.run();
    if (!ok) throw std::runtime_error("request failed");
  }
};

const std::string& one_mebibyte() {
  static const std::string body(1024 * 1024, 'x');
  return body;
}

void BM_Post1MiB(benchmark::State& state) {
  Bench bench;
  bench.upstream.answer("POST", "/upload", qv::test::FakeAnswer::json(200, R"({"ok":true})"));
  const auto request = qv::net::HttpRequest{"POST", bench.upstream.url("/upload"),
                                            {{"Content-Type", "application/octet-stream"}}, one_mebibyte()};
  for (auto _ : state) {
    bench.run([&]() -> asio::awaitable<bool> {
      auto response = co_await bench.client.send(request);
      if (!response) co_return false;
      auto body = co_await qv::net::read_whole_body(*response, 1024);
      co_return body.has_value();
    });
  }
  // Counts request bodies only: 10 iterations give 10,485,760 bytes, without headers or answers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(one_mebibyte().size()));
}
BENCHMARK(BM_Post1MiB)->Unit(benchmark::kMicrosecond);

// The same exchange on one kept-alive connection with a blocking Beast client.
void BM_Post1MiBBeastBaseline(benchmark::State& state) {
  qv::test::FakeUpstream upstream;
  upstream.answer("POST", "/upload", qv::test::FakeAnswer::json(200, R"({"ok":true})"));
  asio::io_context io;
  beast::tcp_stream stream(io);
  // Connecting before the loop keeps the handshake out of the measured time.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream.port()));
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  // Kept across iterations because a read may take in bytes past the end of one message, which the
  // next read on this stream needs.
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::request<http::string_body> request{http::verb::post, "/upload", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/octet-stream");
    request.body() = one_mebibyte();
    // Derives Content-Length from the body, here 1048576, so it must follow the body's assignment.
    request.prepare_payload();
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    benchmark::DoNotOptimize(response.body());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(one_mebibyte().size()));
}
BENCHMARK(BM_Post1MiBBeastBaseline)->Unit(benchmark::kMicrosecond);

void BM_TimeToFirstEvent(benchmark::State& state) {
  Bench bench;
  bench.upstream.answer("POST", "/stream",
                        qv::test::FakeAnswer::sse({"data: {\"type\":\"response.created\"}\n\n", "data: [DONE]\n\n"}));
  const auto request = qv::net::HttpRequest{"POST", bench.upstream.url("/stream"),
                                            {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}},
                                            R"({"model":"m","stream":true})"};
  for (auto _ : state) {
    std::chrono::steady_clock::duration first{};
    bench.run([&]() -> asio::awaitable<bool> {
      const auto start = std::chrono::steady_clock::now();
      auto response = co_await bench.client.send(request);
      if (!response) co_return false;
      auto chunk = co_await response->read_chunk();
      // The clock stops before the chunk is checked and the rest is drained, so neither adds to
      // the result.
      first = std::chrono::steady_clock::now() - start;
      if (!chunk || chunk->empty()) co_return false;
      auto rest = co_await qv::net::read_whole_body(*response, 1024);
      co_return rest.has_value();
    });
    // Manual time is given in seconds: 250 microseconds is passed as 0.00025.
    state.SetIterationTime(std::chrono::duration<double>(first).count());
  }
}
BENCHMARK(BM_TimeToFirstEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

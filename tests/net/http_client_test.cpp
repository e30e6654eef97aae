/*
 * Checks the HTTP client from end to end against a fake server in the same process: what is sent,
 * how answers and failures are reported, streaming in both directions, time limits, cancelling,
 * connection reuse and proxies. A test scripts the fake's answers, makes a client with the options
 * it needs, and hands run() a coroutine that sends requests on the fixture's loop. What the fake
 * recorded is then compared with what was meant to be sent. run() leaves the loop stopped, so a
 * test that runs several bodies must restart it in between.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using qv::net::HttpClient;
using qv::net::HttpClientOptions;
using qv::net::HttpErrorKind;
using qv::net::HttpRequest;
using qv::net::HttpResponse;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;

namespace {

// Suspends the coroutine rather than blocking the thread, so transfers on the same loop go on
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

HttpRequest req(std::string method, std::string url, qv::net::HttpHeaders headers = {}, std::string body = {}) {
  return HttpRequest{std::move(method), std::move(url), std::move(headers), std::move(body)};
}

// Polls a condition on the loop, for at most five seconds.
asio::awaitable<bool> eventually(const std::function<bool()>& condition) {
  // 500 tries, 10 ms apart, make the five seconds, with one last look after the final sleep. The
  // condition is held by reference, so the call must be awaited in the expression that creates it.
  for (int i = 0; i < 500; ++i) {
    if (condition()) co_return true;
    co_await sleep_for(10ms);
  }
  co_return condition();
}

class HttpClientTest : public ::testing::Test {
 protected:
  ~HttpClientTest() override {
    // The client goes first, while its loop still exists. The loop is then restarted, since run()
    // stopped it, and given up to a second to finish what the client left behind.
    client_.reset();
    io_.restart();
    io_.run_for(1s);
  }

  HttpClient& client(HttpClientOptions options = {}) {
    // A second call replaces the client and destroys the earlier one, so a reference from an
    // earlier call must not be used afterwards.
    client_ = std::make_unique<HttpClient>(io_.get_executor(), options);
    return *client_;
  }

  // Runs one test body on the loop; a hung body fails instead of hanging.
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr error) {
      done = true;
      // Ends run_for() as soon as the body is done, even if other work is still waiting on the
      // loop. It also ends the loop for any other thread that runs it.
      io_.stop();
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          ADD_FAILURE() << "exception: " << e.what();
        }
      }
    });
    io_.run_for(20s);
    EXPECT_TRUE(done) << "the test body did not finish in time";
  }

  qv::test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  FakeUpstream upstream_;
  asio::io_context io_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenAndReadsAWholeAnswer) {
  upstream_.answer("POST", "/v1/responses",
                   FakeAnswer::json(200, R"({"ok":true})").header("X-Request-Id", "req-1"));
  auto& http = client();
  const HttpRequest request{"POST", upstream_.url("/v1/responses?beta=1"),
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}, {"X-Empty", ""}},
                            R"({"model":"m"})"};
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(request);
    if (!response) {
      // ASSERT macros contain a plain return, which a coroutine may not have, so a failure inside
      // a body is added by hand and followed by co_return.
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    EXPECT_EQ(response->status(), 200);
    // Looked up in other cases than the server wrote them, here and on the next line: header names
    // match whatever their case.
    EXPECT_EQ(response->head().header("x-request-id").value_or(""), "req-1");
    EXPECT_EQ(response->head().header("CONTENT-TYPE").value_or(""), "application/json");
    auto body = co_await qv::net::read_whole_body(*response, 1024);
    EXPECT_EQ(body.value_or("<error>"), R"({"ok":true})");
  });
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/responses?beta=1");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // curl takes a header with nothing after its colon as an order to leave that header out, so an
  // empty value arrives only if the client passes it in curl's special form.
  EXPECT_TRUE(requests[0].has_header("x-empty"));
  // Nothing of curl's own defaults is added on the caller's behalf.
  EXPECT_FALSE(requests[0].has_header("accept"));
  EXPECT_FALSE(requests[0].has_header("expect"));
  EXPECT_FALSE(requests[0].has_header("accept-encoding"));
  EXPECT_FALSE(requests[0].has_header("user-agent"));
}

TEST_F(HttpClientTest, ErrorAnswersAndRedirectsAreAnswersNotFailures) {
  upstream_.answer("POST", "/limited",
                   FakeAnswer::json(429, R"({"error":{"type":"rate_limit"}})").header("Retry-After", "7"));
  upstream_.answer("GET", "/moved", FakeAnswer::text(302, "text/plain", "see elsewhere").header("Location", "/target"));
  upstream_.answer("GET", "/target", FakeAnswer::text(200, "text/plain", "followed"));
  auto& http = client();
  run([&]() -> asio::awaitable<void> {
    auto limited = co_await http.send(req("POST", upstream_.url("/limited"), {}, "{}"));
    if (!limited) {
      ADD_FAILURE() << limited.error().detail;
      co_return;
    }
    EXPECT_EQ(limited->status(), 429);
    EXPECT_EQ(limited->head().header("retry-after").value_or(""), "7");
    EXPECT_EQ((co_await qv::net::read_whole_body(*limited, 1024)).value_or(""), R"({"error":{"type":"rate_limit"}})");

    auto moved = co_await http.send(req("GET", upstream_.url("/moved"), {}, ""));
    if (!moved) {
      ADD_FAILURE() << moved.error().detail;
      co_return;
    }
    EXPECT_EQ(moved->status(), 302);
    EXPECT_EQ(moved->head().header("location").value_or(""), "/target");
    EXPECT_EQ((co_await qv::net::read_whole_body(*moved, 1024)).value_or(""), "see elsewhere");
  });
  const auto requests = upstream_.requests();
  // Two requests and no third: the redirect was handed back to the caller and /target was not
  // fetched.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/moved");
}

TEST_F(HttpClientTest, FollowsRedirectsOnlyWhenAsked) {
  upstream_.answer("GET", "/moved", FakeAnswer::text(302, "text/plain", "").header("Location", "/target"));
  upstream_.answer("GET", "/target", FakeAnswer::text(200, "text/plain", "followed"));
  HttpClientOptions options;
  options.follow_redirects = true;
  auto& http = client(options);
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(req("GET", upstream_.url("/moved"), {}, ""));
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    // The head must be that of the last answer; the 302 on the way to it must not show.
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ((co_await qv::net::read_whole_body(*response, 1024)).value_or(""), "followed");
  });
}

// The client lets go of a body given whole once it is sent and answered: every
// byte still reaches the server, on a reused connection and when a redirect
// makes curl send the body again, whether it fits one of curl's upload buffers
// or takes several.
TEST_F(HttpClientTest, ALargeBodyGivenWholeArrivesWholeEveryTime) {
  auto body_of = [](std::size_t size) {
    std::string body(size, '\0');
    // The letters step by 7 through the alphabet (a, h, o, v, c and so on) and repeat only every
    // 26 bytes, so most lost, doubled or shifted pieces change the text.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
    return body;
  };
  // 307 obliges the client to repeat the same method and body at the new address, which a 302
  // would not ensure for a POST.
  upstream_.answer("POST", "/moved", FakeAnswer::text(307, "text/plain", "").header("Location", "/target"));
  upstream_.answer("POST", "/target", FakeAnswer::text(200, "text/plain", "taken"));
  struct Case {
    std::string name;
    std::string path;
    bool follow_redirects;
    std::size_t arrivals;  // requests the server sees, each with the whole body
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"twice on one connection", "/target", false, 2, 3 * 1024 * 1024 + 11},
      {"sent again after a redirect", "/moved", true, 2, 3 * 1024 * 1024 + 11},
      {"a long conversation, twice", "/target", false, 2, 200 * 1024 + 3},
      {"a long conversation after a redirect", "/moved", true, 2, 200 * 1024 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = body_of(c.size);
    // The fake serves all the cases and keeps its record between them, so each case looks only at
    // the requests added after this count.
    const std::size_t seen = upstream_.requests().size();
    HttpClientOptions options;
    options.follow_redirects = c.follow_redirects;
    auto& http = client(options);
    // Either way the body arrives twice: two sends to /target, or one send that reaches /moved and
    // then /target.
    const int sends = c.follow_redirects ? 1 : 2;
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < sends; ++i) {
        auto response = co_await http.send(req("POST", upstream_.url(c.path), {}, body));
        if (!response) {
          ADD_FAILURE() << response.error().detail;
          co_return;
        }
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ((co_await qv::net::read_whole_body(*response, 1024)).value_or(""), "taken");
      }
    });
    // As the fixture does at its end, so the next case starts on a fresh client.
    client_.reset();
    io_.restart();
    io_.run_for(1s);
    // Running out of work also leaves a loop stopped, so it is restarted once more for the next
    // case's run().
    io_.restart();
    const auto requests = upstream_.requests();
    ASSERT_EQ(requests.size(), seen + c.arrivals);
    for (std::size_t i = seen; i < requests.size(); ++i) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the target and size instead of
      // megabytes of text.
      EXPECT_TRUE(requests[i].body == body) << requests[i].target << ": " << requests[i].body.size() << " bytes";
    }
  }
}

TEST_F(HttpClientTest, StreamedEventsArriveWhileTheServerIsStillSending) {
  upstream_.answer("POST", "/stream",
                   FakeAnswer::sse({"data: one\n\n"}).wait_for("rest").chunk("data: two\n\n").chunk("data: [DONE]\n\n"));
  auto& http = client();
  const auto stream_request = req("POST", upstream_.url("/stream"), {{"Accept", "text/event-stream"}}, "{}");
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(stream_request);
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    EXPECT_EQ(response->head().header("content-type").value_or(""), "text/event-stream");
    // The server holds the rest back until this first event has been read.
    auto first = co_await response->read_chunk();
    // Were the client to hold events back until the answer ended, this read would never return,
    // because the gate opens only after it; run() would then fail the test after 20 seconds.
    EXPECT_EQ(first.value_or("<error>"), "data: one\n\n");
    upstream_.open_gate("rest");
    auto rest = co_await qv::net::read_whole_body(*response, 1024);
    EXPECT_EQ(rest.value_or("<error>"), "data: two\n\ndata: [DONE]\n\n");
  });
}

TEST_F(HttpClientTest, SlowReaderGetsEveryByteInOrderAndIsNotTimedOutWhilePaused) {
  // 4 MiB in 64 KiB chunks, every byte position-dependent, against a 16 KiB buffer.
  std::string expected;
  auto answer = FakeAnswer::chunked(200, "application/octet-stream");
  for (int chunk = 0; chunk < 64; ++chunk) {
    std::string bytes(64 * 1024, '\0');
    // 251 is prime, so no two chunks begin with the same value: chunk 0 starts at 0, chunk 1 at
    // 131, chunk 2 at 262 - 251 = 11. Chunks swapped or repeated would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((chunk * 131 + i * 7) % 251);
    expected += bytes;
    answer.chunk(std::move(bytes));
  }
  upstream_.answer("GET", "/big", answer);
  HttpClientOptions options;
  // A quarter of one server chunk, so the client has to pause and resume the transfer many times
  // over.
  options.buffer_limit = 16 * 1024;
  // Long enough that a loaded machine still answers in time, short against the stall below.
  options.read_timeout = 1s;
  auto& http = client(options);
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(req("GET", upstream_.url("/big"), {}, ""));
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    std::string received;
    for (int reads = 0;; ++reads) {
      // A reader that stalls longer than the read time-out: the transfer is
      // paused then, which is not the server's silence.
      if (reads == 3) co_await sleep_for(2500ms);
      if (reads % 16 == 0) co_await sleep_for(2ms);
      auto chunk = co_await response->read_chunk();
      if (!chunk) {
        ADD_FAILURE() << qv::net::http_error_kind_name(chunk.error().kind) << ": " << chunk.error().detail;
        co_return;
      }
      // An empty chunk is the normal end of a body; a failure comes as an error instead.
      if (chunk->empty()) break;
      EXPECT_LE(chunk->size(), 64u * 1024u);
      received += *chunk;
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes differ";
  });
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  std::uint16_t closed_port = 0;
  {
    // Takes a port from a fake that is gone at the end of the block, leaving a number on which no
    // listener is expected.
    FakeUpstream gone;
    closed_port = gone.port();
  }
  upstream_.answer("GET", "/silent", FakeAnswer::chunked(200, "text/event-stream").chunk("data: a\n\n").wait_for("never"));
  upstream_.answer("GET", "/no-head", FakeAnswer::json(200, "{}").hold_head_until("never"));
  // The connection closes without the last chunk that ends a chunked body, which is how the client
  // can tell this from a complete answer.
  upstream_.answer("GET", "/dropped", FakeAnswer::chunked(200, "text/plain").chunk("partial").close());
  HttpClientOptions options;
  options.read_timeout = 1s;  // generous: a loaded machine must not look silent
  options.connect_timeout = 2s;
  auto& http = client(options);
  struct Case {
    const char* name;
    HttpRequest request;
    HttpErrorKind expected;
  };
  // These fail before there is any answer head, so send() itself returns the error. The requests
  // are built in advance, and the line break and the space in the two header cases must be refused
  // rather than sent on.
  const std::vector<Case> head_failures = {
      {"refused", {"GET", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, ""}, HttpErrorKind::connect_failed},
      {"malformed url", {"GET", "http://[::1/", {}, ""}, HttpErrorKind::bad_request},
      {"unsupported scheme", {"GET", "file:///etc/passwd", {}, ""}, HttpErrorKind::bad_request},
      {"header injection", {"GET", upstream_.url("/"), {{"X-A", "b\r\nX-Injected: 1"}}, ""}, HttpErrorKind::bad_request},
      {"bad header name", {"GET", upstream_.url("/"), {{"X A", "b"}}, ""}, HttpErrorKind::bad_request},
      {"no answer head in time", {"GET", upstream_.url("/no-head"), {}, ""}, HttpErrorKind::timed_out},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : head_failures) {
      auto response = co_await http.send(c.request);
      EXPECT_FALSE(response.has_value()) << c.name;
      if (!response) {
        EXPECT_EQ(response.error().kind, c.expected) << c.name << ": " << response.error().detail;
        EXPECT_FALSE(response.error().detail.empty()) << c.name;
      }
    }

    // The server goes quiet after the first event: the read time-out ends it.
    auto silent = co_await http.send(req("GET", upstream_.url("/silent"), {}, ""));
    if (!silent) {
      ADD_FAILURE() << silent.error().detail;
      co_return;
    }
    EXPECT_EQ((co_await silent->read_chunk()).value_or("<error>"), "data: a\n\n");
    // Nothing follows the first event, so this read waits until the 1 second read time-out ends
    // it.
    auto idle = co_await silent->read_chunk();
    EXPECT_FALSE(idle.has_value());
    if (!idle) {
      EXPECT_EQ(idle.error().kind, HttpErrorKind::timed_out);
    }

    // The server drops the connection mid-body: the bytes that came are
    // delivered, then the failure.
    auto dropped = co_await http.send(req("GET", upstream_.url("/dropped"), {}, ""));
    if (!dropped) {
      ADD_FAILURE() << dropped.error().detail;
      co_return;
    }
    std::string got;
    std::optional<qv::net::HttpError> failure;
    // Gathers whatever pieces come, since the split is not fixed, and stops at an error or at the
    // empty chunk of a normal end. The checks below accept only the error.
    for (;;) {
      auto chunk = co_await dropped->read_chunk();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (chunk->empty()) break;
      got += *chunk;
    }
    EXPECT_EQ(got, "partial");
    EXPECT_TRUE(failure.has_value());
    if (failure) {
      EXPECT_EQ(failure->kind, HttpErrorKind::other) << failure->detail;
    }
  });
}

TEST_F(HttpClientTest, TheServerSeesTheConnectionClosedWhenTheCallerGivesUp) {
  upstream_.answer("GET", "/stream", FakeAnswer::sse({"data: one\n\n"}).wait_client_close());
  upstream_.answer("GET", "/slow-head", FakeAnswer::json(200, "{}").hold_head_until("head"));
  const auto slow_head = req("GET", upstream_.url("/slow-head"));
  auto& http = client();
  run([&]() -> asio::awaitable<void> {
    // Dropping the response mid-stream.
    {
      auto response = co_await http.send(req("GET", upstream_.url("/stream"), {}, ""));
      if (!response) {
        ADD_FAILURE() << response.error().detail;
        co_return;
      }
      EXPECT_EQ((co_await response->read_chunk()).value_or("<error>"), "data: one\n\n");
    }
    // The response went out of scope just above, and that alone must close the connection.
    EXPECT_TRUE(co_await eventually([&] { return upstream_.client_closes() == 1; }));

    // Cancelling a waiting read, as a race against a shutdown signal does.
    auto response = co_await http.send(req("GET", upstream_.url("/stream"), {}, ""));
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    EXPECT_EQ((co_await response->read_chunk()).value_or("<error>"), "data: one\n\n");
    // The operator runs both and cancels the one that loses. The server sends nothing more, so the
    // timer wins, which is index 1, and the waiting read is cancelled.
    auto raced = co_await (response->read_chunk() || sleep_for(50ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(co_await eventually([&] { return upstream_.client_closes() == 2; }));
    // A cancelled response stays ended: reading it again must report the cancelling, not wait for
    // data.
    auto after = co_await response->read_chunk();
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_EQ(after.error().kind, HttpErrorKind::cancelled);
    }

    // Cancelling while the answer head is awaited.
    auto head_race = co_await (http.send(slow_head) || sleep_for(50ms));
    EXPECT_EQ(head_race.index(), 1u);
    // The two streams and this one make three: the request had gone out although its caller
    // stopped waiting for the head.
    EXPECT_TRUE(co_await eventually([&] { return upstream_.requests().size() == 3; }));
  });
}

TEST_F(HttpClientTest, HonoursTheProxyVariables) {
  // The fake plays the proxy; the named host is never resolved or reached.
  upstream_.answer("GET", "http://upstream.invalid/v1/models", FakeAnswer::json(200, R"({"data":[]})"));
  qv::test::ScopedEnv proxy("http_proxy", upstream_.url("").c_str());
  auto& http = client();
  const auto request = req("GET", "http://upstream.invalid/v1/models");
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(request);
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    EXPECT_EQ(response->status(), 200);
  });
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "http://upstream.invalid/v1/models");
}

TEST_F(HttpClientTest, CompressedAnswersPassThroughUnlessDecodingIsAsked) {
  // Not valid gzip: any attempt to decode it would fail the transfer.
  const std::string raw("\x1f\x8b\x08\x00opaque", 10);
  upstream_.answer("GET", "/packed", FakeAnswer::text(200, "application/json", raw).header("Content-Encoding", "gzip"));
  auto& http = client();
  const auto request = req("GET", upstream_.url("/packed"), {{"Accept-Encoding", "gzip, br"}});
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(request);
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    // The header stays with the packed bytes, so the caller can still tell how to decode them.
    EXPECT_EQ(response->head().header("content-encoding").value_or(""), "gzip");
    auto body = co_await qv::net::read_whole_body(*response, 1024);
    EXPECT_TRUE(body.has_value() && *body == raw);
  });
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].header("accept-encoding"), "gzip, br");
}

TEST_F(HttpClientTest, StreamsARequestBodyFromASource) {
  upstream_.answer("PUT", "/upload", FakeAnswer::json(201, "{}"));
  auto& http = client();
  // Pieces come one at a time, the second after a pause; the last call fails
  // when `fail` is set.
  auto source_of = [](bool fail) {
    // The count is shared by all copies of the source, so a copy goes on where another left off.
    auto calls = std::make_shared<int>(0);
    return [calls, fail]() -> asio::awaitable<std::expected<std::string, std::string>> {
      // Calls 0, 1 and 2 give "first-", "second-" and "third"; call 3 gives the empty string that
      // ends the body, or the error.
      const int call = (*calls)++;
      if (call == 1) co_await sleep_for(20ms);
      if (call < 3) co_return std::string(call == 0 ? "first-" : call == 1 ? "second-" : "third");
      if (fail) co_return std::unexpected(std::string("the client went away"));
      co_return std::string();
    };
  };
  auto chunked = req("PUT", upstream_.url("/upload"), {{"Content-Type", "application/octet-stream"}});
  chunked.body_source = source_of(false);
  auto sized = chunked;
  // A source of its own: the one copied from `chunked` shares its count and would be at its end
  // once that request had been sent.
  sized.body_source = source_of(false);
  // 6 + 7 + 5 bytes for the three pieces. A known length is sent as Content-Length; without one
  // the body goes out chunked.
  sized.body_length = 18;
  auto failing = chunked;
  failing.body_source = source_of(true);
  run([&]() -> asio::awaitable<void> {
    for (const auto* request : {&chunked, &sized}) {
      auto response = co_await http.send(*request);
      EXPECT_TRUE(response.has_value() && response->status() == 201);
    }
    auto failed = co_await http.send(failing);
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error().kind, HttpErrorKind::other);
      // The source's own words reach the caller unchanged.
      EXPECT_EQ(failed.error().detail, "the client went away");
    }
  });
  const auto requests = upstream_.requests();
  // The upload that failed midway is not among the recorded requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "first-second-third");
  EXPECT_EQ(requests[0].header("transfer-encoding"), "chunked");
  EXPECT_EQ(requests[1].body, "first-second-third");
  EXPECT_EQ(requests[1].header("content-length"), "18");
}

// A connection kept between requests stays watched by the loop; one the server
// closes gives its socket number back, and the next connection, which usually
// gets the same number, must be watched as a new socket.
TEST_F(HttpClientTest, RequestsInTurnReuseAKeptConnectionAndOpenANewOneAfterAClose) {
  upstream_.answer("POST", "/turn", FakeAnswer::json(200, R"({"ok":true})"));
  // Whether each request asks the server to close the connection after its answer.
  const std::vector<bool> closes{false, false, true, false, true, true, false, false, true, false};
  auto& http = client();
  int answered = 0;
  run([&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < closes.size(); ++i) {
      qv::net::HttpHeaders headers;
      if (closes[i]) headers.emplace_back("Connection", "close");
      auto response = co_await http.send(req("POST", upstream_.url("/turn"), headers, std::string(20000, 'x')));
      if (!response) {
        ADD_FAILURE() << "request " << i << ": " << response.error().detail;
        co_return;
      }
      // The body is read to its end before the next request, which leaves the connection free to
      // be used again.
      auto body = co_await qv::net::read_whole_body(*response, 1024);
      EXPECT_EQ(body.value_or("<error>"), R"({"ok":true})") << "request " << i;
      ++answered;
    }
  });
  EXPECT_EQ(answered, static_cast<int>(closes.size()));
  // One connection, and a new one after each close but the last.
  EXPECT_EQ(upstream_.accepted_connections(), 1 + static_cast<int>(std::count(closes.begin(), closes.end() - 1, true)));
}

TEST_F(HttpClientTest, ManyRequestsRunAtOnceOnOneLoop) {
  upstream_.answer("POST", "/echo", FakeAnswer::sse({"data: a\n\n", "data: b\n\n"}, 5ms));
  auto& http = client();
  // Atomic because the coroutines may finish on either of the two threads that run the loop.
  std::atomic<int> finished = 0;
  for (int i = 0; i < 20; ++i) {
    // The lambda is passed uncalled, so co_spawn keeps it alive for as long as its coroutine runs;
    // called here, the temporary would be gone at the end of the statement.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto response = co_await http.send(req("POST", upstream_.url("/echo"), {}, std::string(100000, 'x')));
      if (!response) co_return;
      auto body = co_await qv::net::read_whole_body(*response, 1024);
      if (body && *body == "data: a\n\ndata: b\n\n") ++finished;
    }, asio::detached);
  }
  // A second thread runs the same loop, as the gateway's loop does.
  std::thread helper([&] { io_.run_for(10s); });
  run([&]() -> asio::awaitable<void> { co_await eventually([&] { return finished == 20; }); });
  // The helper does not need its full 10 seconds: run() stops the loop for both threads when its
  // body ends.
  helper.join();
  EXPECT_EQ(finished, 20);
  EXPECT_EQ(upstream_.requests().size(), 20u);
}

}  // namespace

namespace {

TEST_F(HttpClientTest, TotalTimeLimitEndsAnAnswerThatKeepsDripping) {
  auto answer = FakeAnswer::chunked(200, "text/plain");
  // 40 pieces, 100 ms apart, take about 4 seconds, well past the total limit of 1.5 seconds, while
  // no single gap comes near the read time-out.
  for (int chunk = 0; chunk < 40; ++chunk) answer.chunk("x").pause(100ms);
  upstream_.answer("GET", "/drip", answer);
  HttpClientOptions options;
  options.read_timeout = 5s;  // every piece comes well within it
  options.total_timeout = 1500ms;
  auto& http = client(options);
  run([&]() -> asio::awaitable<void> {
    auto response = co_await http.send(req("GET", upstream_.url("/drip")));
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    // The head comes in time, so it is while the body is read that the limit strikes.
    auto body = co_await qv::net::read_whole_body(*response, 1024);
    if (body) {
      ADD_FAILURE() << "the whole answer arrived within the time limit";
      co_return;
    }
    EXPECT_EQ(body.error().kind, HttpErrorKind::timed_out) << body.error().detail;
  });
}

TEST_F(HttpClientTest, BypassingProxiesIgnoresTheProxyVariables) {
  std::uint16_t closed_port = 0;
  {
    FakeUpstream gone;
    closed_port = gone.port();
  }
  // Nothing should answer at this address, so a request that goes through the proxy fails to
  // connect.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port);
  qv::test::ScopedEnv http_proxy("http_proxy", proxy.c_str());
  qv::test::ScopedEnv no_proxy("no_proxy", nullptr);
  qv::test::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  upstream_.answer("GET", "/direct", FakeAnswer::json(200, "{}"));
  // The round without the bypass must fail: it proves that the variables are in force, without
  // which the success of the second round would show nothing.
  for (bool bypass : {false, true}) {
    HttpClientOptions options;
    options.connect_timeout = 2s;
    options.bypass_proxies = bypass;
    // The round before left the loop stopped; without the restart the second body would never
    // start.
    io_.restart();
    auto& http = client(options);
    run([&]() -> asio::awaitable<void> {
      auto response = co_await http.send(req("GET", upstream_.url("/direct")));
      EXPECT_EQ(response.has_value(), bypass) << "bypass " << bypass;
      if (response) {
        EXPECT_EQ(response->status(), 200);
      }
    });
  }
}

}  // namespace

/*
 * Checks an HTTP/2 client against a Node server process: answers that end before their upload
 * does, error bodies of many sizes, answers cut short, and addresses that must be refused. Each
 * test has its own server process, event loop and client, and its body is a coroutine that run()
 * drives on that loop. Uploads are kept open by a request body whose second piece waits on a timer
 * that does not expire by itself; cancelling the timer lets the upload end.
 */
#include "net/http2_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/messages.hpp"
#include "support/run_program.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::net::Http2Client;
using qv::net::Http2Options;
using qv::net::HttpErrorKind;
using qv::net::HttpRequest;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// The Node fake of h2c_fake.mjs, one per test.
class H2cFake {
 public:
  // The fake prints one line, a word and then its port. Without that line the check fails but
  // construction goes on, with port_ left at 0.
  H2cFake() : process_("/usr/bin/env", {"node", std::string(QV_NET_TEST_DIR) + "/h2c_fake.mjs"}) {
    auto line = process_.read_output_line(30s);
    EXPECT_TRUE(line) << "the h2c fake did not start";
    std::string word;
    std::istringstream(line.value_or("")) >> word >> port_;
  }
  ~H2cFake() { process_.wait(); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  qv::test::RunningProgram process_;
  std::uint16_t port_ = 0;
};

// The timer's expiry is the largest time point, so a wait on it ends only by cancel(). A cancel
// wakes the waits already pending and is not remembered for a later one.
struct Gate {
  explicit Gate(asio::any_io_executor executor) : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  int pieces = 0;
};

asio::awaitable<std::expected<std::string, std::string>> next_piece(std::shared_ptr<Gate> gate, std::string first,
                                                                    std::string rest) {
  // Call 0 gives `first`, call 1 waits at the gate and gives `rest`, and later calls give the
  // empty string that ends the body. With an empty `rest`, call 1 is already the end. The
  // cancelled wait reports an error code, which as_tuple returns instead of throwing.
  const int piece = gate->pieces++;
  if (piece == 0) co_return first;
  if (piece > 1) co_return std::string();
  co_await gate->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return rest;
}

// A request body that gives `first`, then keeps the upload open until the gate
// is opened, and then gives `rest` and ends.
qv::net::HttpBodySource held_body(const std::shared_ptr<Gate>& gate, std::string first, std::string rest) {
  return [gate, first, rest] { return next_piece(gate, first, rest); };
}

class Http2ClientTest : public ::testing::Test {
 protected:
  ~Http2ClientTest() override {
    // run() leaves the loop stopped, and a stopped loop returns from run_for() at once. The
    // restart lets uploads still under way finish before the members are destroyed.
    io_.restart();
    io_.run_for(1s);
  }

  // Runs one test body on the loop; a hung body fails instead of hanging.
  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr error) {
      done = true;
      // Open uploads would otherwise keep the loop busy until the full 20 seconds had passed.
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

  // Members are destroyed in reverse order: the client first, then the loop, and only then the
  // fake, whose destructor waits for the process.
  H2cFake fake_;
  asio::io_context io_;
  Http2Client client_{io_.get_executor(), Http2Options{60s}};
};

TEST_F(Http2ClientTest, TheAnswerEndsWithItsStreamWhileTheUploadGoesOn) {
  run([&]() -> asio::awaitable<void> {
    auto gate = std::make_shared<Gate>(co_await asio::this_coro::executor);
    HttpRequest request{"POST", fake_.url("/ends-early"), {{"content-type", "application/octet-stream"}}, {}};
    request.body_source = held_body(gate, "hello ", "more");
    auto response = co_await client_.send(request);
    if (!response) {
      ADD_FAILURE() << response.error().detail;
      co_return;
    }
    EXPECT_EQ(response->status(), 200);
    // The gate is still shut: the end is the answer's own, not the transfer's.
    auto body = co_await qv::net::read_whole_body(*response, 1024);
    // A failed read becomes its detail in angle brackets, so it cannot match the expected text and
    // the reason is printed.
    EXPECT_EQ(body ? *body : "<" + body.error().detail + ">", "first");

    // The upload still flows after the answer's end, up to its own end.
    gate->timer.cancel();
    const HttpRequest probe{"GET", fake_.url("/received"), {}, {}};
    std::string kept;
    // Up to 250 tries, 20 ms apart, give the rest of the upload at least five seconds to reach the
    // server.
    for (int attempt = 0; attempt < 250 && kept != R"({"ends-early":"hello more"})"; ++attempt) {
      co_await sleep_for(20ms);
      auto received = co_await client_.send(probe);
      if (received) kept = (co_await qv::net::read_whole_body(*received, 1024)).value_or("");
    }
    EXPECT_EQ(kept, R"({"ends-early":"hello more"})");
  });
}

// Sizes around one and two HTTP/2 frames of 16,384 bytes, and past the
// receive window, so that the window must open as the reader takes bytes.
TEST_F(Http2ClientTest, AnErrorBodyArrivesWholeWhileTheUploadIsOpen) {
  const std::vector<std::size_t> sizes = {0, 1, 16370, 16383, 16384, 16385, 17000, 32768, 300000};
  run([&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Gate>> gates;
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      gates.push_back(std::make_shared<Gate>(co_await asio::this_coro::executor));
      HttpRequest request{"POST", fake_.url("/error/" + std::to_string(size)), {}, {}};
      // Each gate stays shut until the loop is over, so the uploads of earlier sizes are still
      // open while later ones are answered.
      request.body_source = held_body(gates.back(), "{}", "");
      auto response = co_await client_.send(request);
      if (!response) {
        ADD_FAILURE() << response.error().detail;
        continue;
      }
      EXPECT_EQ(response->status(), 400);
      auto body = co_await qv::net::read_whole_body(*response, 1'048'576);
      EXPECT_EQ(body ? *body : "<" + body.error().detail + ">", std::string(size, 'x'));
    }
    for (const auto& gate : gates) gate->timer.cancel();
  });
}

TEST_F(Http2ClientTest, AnAnswerCutShortIsAFailureNotAnEnd) {
  struct Case {
    std::string path;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"/reset", qv::net::msg::kStreamResetPrefix},
      {"/drop", qv::net::msg::kConnectionClosedEarly},
  };
  run([&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Gate>> gates;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      gates.push_back(std::make_shared<Gate>(co_await asio::this_coro::executor));
      HttpRequest request{"POST", fake_.url(c.path), {}, {}};
      request.body_source = held_body(gates.back(), "{}", "");
      auto response = co_await client_.send(request);
      if (!response) {
        ADD_FAILURE() << response.error().detail;
        continue;
      }
      auto body = co_await qv::net::read_whole_body(*response, 1024);
      // The head has arrived by now, so the failure must come from reading the body; a short body
      // taken as complete is the mistake looked for here.
      if (body) {
        ADD_FAILURE() << "an answer cut short read as whole: " << *body;
        continue;
      }
      EXPECT_EQ(body.error().kind, HttpErrorKind::other);
      EXPECT_TRUE(body.error().detail.starts_with(c.detail_start)) << body.error().detail;
    }
    for (const auto& gate : gates) gate->timer.cancel();
  });
}

TEST_F(Http2ClientTest, AddressesItCannotReachAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    HttpErrorKind kind;
  };
  // The first three are refused for the address itself: a scheme other than HTTP, a user name, and
  // a port that is not a number. The last is well formed and fails only when connecting.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/", HttpErrorKind::bad_request},
      {"http://user@127.0.0.1/", HttpErrorKind::bad_request},
      {"http://127.0.0.1:notaport/", HttpErrorKind::bad_request},
      {"http://127.0.0.1:9/", HttpErrorKind::connect_failed},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      const HttpRequest request{"GET", c.url, {}, {}};
      auto response = co_await client_.send(request);
      EXPECT_FALSE(response.has_value());
      if (!response) {
        EXPECT_EQ(response.error().kind, c.kind) << response.error().detail;
      }
    }
  });
}

}  // namespace

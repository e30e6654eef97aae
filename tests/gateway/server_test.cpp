/*
 * Runs a gateway server inside the test process on a loopback port and checks what comes back over
 * real sockets: framing errors, body delivery, socket options and limits on connections and
 * descriptors. The in-process tests build a Server, whose handler answers with the size, SHA-256
 * and piece count of the body it read, so a reply proves which bytes arrived and how. Raw clients
 * write requests by hand where framing or the life of a connection matters. The last test instead
 * starts the program under a small descriptor limit, turns its gateway on through standard input
 * and fills it with connections.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "foreign_connections.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/server.hpp"
#include "gateway_harness.hpp"
#include "raw_client.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// The caller passes complete header lines, each with its own CRLF. The CRLF added at the end is
// the blank line that closes the head, so body bytes can be appended directly.
std::string post_head(std::string_view extra) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// Answers with the size and digest of the body it read, whole or piece by piece,
// and refuses a failed read as the gateway's handlers do.
GatewayHandler body_handler(std::shared_ptr<std::atomic<int>> calls) {
  // The request is taken by value so that it lives in the coroutine's frame and its body stays
  // reachable after each co_await.
  return [calls](GatewayRequest request) -> net::Awaitable<GatewayAnswer> {
    // Counted before the body is read, so a request whose body then fails counts as well.
    ++*calls;
    std::string bytes;
    std::size_t pieces = 0;
    if (request.target == "/pieces") {
      for (;;) {
        auto piece = co_await request.body->read_some();
        if (!piece) {
          BodyReadRefusal refusal = body_read_refusal(piece.error());
          co_return gateway_error_response(refusal.status, "responses", refusal.message);
        }
        // An empty piece marks the end of the body, not an error, and is not counted.
        if (piece->empty()) break;
        ++pieces;
        bytes += *piece;
      }
    } else {
      auto whole = co_await request.body->read_all(kRequestBodyCap);
      if (!whole) {
        BodyReadRefusal refusal = body_read_refusal(whole.error());
        co_return gateway_error_response(refusal.status, "responses", refusal.message);
      }
      bytes = std::move(*whole);
      if (request.target == "/twice") {
        // The body was handed over whole: a later reader is refused, never given nothing.
        auto again = co_await request.body->read_all(kRequestBodyCap);
        auto piece = co_await request.body->read_some();
        // Both later reads must fail. If either yields a value, even an empty one, the answer
        // becomes a 500 and the calling test sees the wrong status.
        if (again || piece) co_return text_answer(500, "text/plain", "read again");
      }
    }
    // The reply is "size digest pieces". The last number stays 0 on the paths that read the body
    // whole, which tells the two ways of reading apart.
    co_return text_answer(200, "text/plain",
                          std::to_string(bytes.size()) + " " + core::sha256_hex(bytes) + " " +
                              std::to_string(pieces));
  };
}

struct Server {
  explicit Server(ServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so tests do not collide over a fixed one; port()
    // tells which it became.
    auto listening = GatewayServer::listen(0, 2, std::move(options));
    EXPECT_TRUE(listening.has_value());
    server = std::move(*listening);
    server->run(body_handler(calls));
  }
  // The order matters: shutdown is requested first, the server then gets up to five seconds to
  // finish, and abort comes last whether or not the wait succeeded.
  ~Server() {
    server->signal_shutdown();
    server->wait_finished(5s);
    server->abort();
  }
  std::uint16_t port() const { return server->port(); }

  // Declared before the server, so it is already set when the constructor hands it to the handler.
  // The handler shares ownership, so the counter lives as long as either side needs it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<GatewayServer> server;
};

TEST(GatewayServer, RefusesBrokenFramingWithAnErrorBody) {
  Server server;
  // One byte over the cap. That case sends the head alone, so the 413 has to come from the
  // declared length, before any body byte arrives.
  const std::string too_large = std::to_string(kRequestBodyCap + 1);
  struct Case {
    std::string name;
    std::string bytes;
    // Half-closes the client's side after writing. The cut-off bodies need it: without the end of
    // the stream the server could only wait for the missing bytes. The other cases can be refused
    // from what was already sent.
    bool finish_sending;
    unsigned status;
    std::string message;
  };
  // Chunk sizes are hexadecimal: "10" promises 16 bytes and only 3 follow, while "1000001" is
  // 16,777,217 and matches the run of x beside it, so that chunk is well formed and refused for
  // its size alone.
  const std::vector<Case> cases = {
      {"bad chunk size", post_head("Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n", false, 400,
       msg::kRequestBodyMalformed},
      {"body shorter than its length", post_head("Content-Length: 100\r\n") + "only ten..", true, 400,
       msg::kRequestBodyMalformed},
      {"chunked body cut off", post_head("Transfer-Encoding: chunked\r\n") + "10\r\nabc", true, 400,
       msg::kRequestBodyMalformed},
      {"declared length over the cap", post_head("Content-Length: " + too_large + "\r\n"), false, 413,
       msg::kRequestTooLarge},
      {"chunked body over the cap", post_head("Transfer-Encoding: chunked\r\n") + "1000001\r\n" +
                                        std::string(0x1000001, 'x') + "\r\n0\r\n\r\n",
       false, 413, msg::kRequestTooLarge},
      {"request line that is no HTTP", "GARBAGE\r\n\r\n", false, 400, msg::kMalformedRequestHead},
      {"bad content-length", post_head("Content-Length: 12x\r\n"), false, 400, msg::kMalformedRequestHead},
      {"head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kRequestHeaderLimit, 'a') +
                                  "\r\n\r\n",
       false, 431, msg::kRequestHeadTooLarge},
  };
  // Each case opens its own connection, because after broken framing nobody can tell where a next
  // request would begin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.write(c.bytes);
    if (c.finish_sending) client.finish_sending();
    auto reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    // The error body has the "responses" form even for the garbage line, which has no target to
    // choose a form by.
    EXPECT_EQ(reply->body, error_body("responses", c.message));
    EXPECT_EQ(reply->header("content-type"), "application/json");
  }
}

TEST(GatewayServer, BodiesArriveWholeOrPieceByPiece) {
  Server server;
  // The length, 3,145,735 bytes, is deliberately not a round size. The pattern repeats every 251
  // bytes, a prime, so blocks of a power-of-two size that get swapped change the digest.
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  const std::string digest = core::sha256_hex(body);

  RawClient client(server.port());
  // Keep-alive: the same connection carries a whole read, a piecewise read and a chunked body.
  client.write("POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  auto whole = client.read();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, std::to_string(body.size()) + " " + digest + " 0");

  client.write("POST /pieces HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
  auto pieces = client.read();
  ASSERT_TRUE(pieces.has_value());
  EXPECT_TRUE(pieces->body.starts_with(std::to_string(body.size()) + " " + digest + " "));
  // Reads the number after the last space. How the body is split depends on the network, so the
  // test asks only for more than one piece.
  EXPECT_GT(std::stoul(pieces->body.substr(pieces->body.rfind(' ') + 1)), 1u);

  client.write("POST /pieces HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n");
  auto chunked = client.read();
  ASSERT_TRUE(chunked.has_value());
  // Two chunks of 5 and 1 bytes must come out as the 6 bytes "hello!" with the chunk framing
  // removed; the piece count is left open.
  EXPECT_TRUE(chunked->body.starts_with("6 " + core::sha256_hex("hello!") + " "));
}

TEST(GatewayServer, ABodyReadWholeIsHandedOverOnce) {
  Server server;
  const std::string body(2 * 1024 * 1024 + 3, 'q');
  // Both framings use this one connection, so the second round also shows that refused repeat
  // reads leave it fit for another request.
  RawClient client(server.port());
  for (const std::string& framing : {"Content-Length: " + std::to_string(body.size()), std::string("Transfer-Encoding: chunked")}) {
    SCOPED_TRACE(framing);
    const bool chunked = framing.starts_with("Transfer");
    // The chunked form is a single chunk: 2,097,155 bytes give the size line "200003", followed by
    // the closing zero chunk.
    std::string sent = chunked ? fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body) : body;
    client.write("POST /twice HTTP/1.1\r\nHost: x\r\n" + framing + "\r\n\r\n" + sent);
    auto reply = client.read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, std::to_string(body.size()) + " " + core::sha256_hex(body) + " 0");
  }
}

TEST(GatewayServer, AcceptedSocketsSendWithoutDelay) {
  // Starts at -1 so that a probe that never ran, or could not read the option, differs from 0, an
  // option that is off. It is atomic because the server may call the probe on another thread.
  auto nodelay = std::make_shared<std::atomic<int>>(-1);
  ServerOptions options;
  options.accepted_socket_probe_for_test = [nodelay](int fd) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0) *nodelay = value;
  };
  Server server(std::move(options));
  // The answered request guarantees that a socket was accepted before the value is checked.
  Reply reply = send(server.port(), "POST", "/whole", "abc");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(*nodelay, 1);
}

TEST(GatewayServer, ConnectionsOverTheCapWaitUntilOneCloses) {
  ServerOptions options;
  options.max_connections = 2;
  Server server(std::move(options));
  const std::string request = "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";

  RawClient first(server.port());
  RawClient second(server.port());
  first.write(request);
  second.write(request);
  // Reading both answers proves that the two connections hold their slots; with HTTP/1.1
  // keep-alive they stay open afterwards.
  ASSERT_TRUE(first.read().has_value());
  ASSERT_TRUE(second.read().has_value());

  RawClient third(server.port());
  third.write(request);
  // Connecting and writing succeed even over the cap, because the kernel completes the handshake
  // and buffers the bytes. Only the missing answer shows that the server has not taken the
  // connection.
  EXPECT_FALSE(third.read(300ms).has_value()) << "a third connection was served over the cap";
  first.close();
  // The request is not sent again: the bytes written while waiting must be served once a slot is
  // free.
  auto served = third.read();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200u);
}

TEST(GatewayServer, KeepsAnsweringAfterDescriptorsRanOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe to check memory it cannot vouch for, so
  // with every descriptor taken it reports false errors in this very process.
  GTEST_SKIP() << "running out of descriptors in-process needs a build without sanitizers";
#endif
  Server server;
  const std::string request = "POST /whole HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the client's socket is opened before the descriptors run out: its
  // connect needs none, but the server's accept does.
  asio::io_context io;
  asio::ip::tcp::socket late(io);
  late.open(asio::ip::tcp::v4());
  rlimit lowered = saved;
  // Only the soft limit is lowered, so it can be raised again later, and the loop below needs few
  // files to reach it.
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (;;) {
    // Opens files until the system refuses, which leaves no free descriptor in the process that
    // client and server share.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  late.connect({asio::ip::make_address_v4("127.0.0.1"), server.port()});
  boost::system::error_code ignored;
  asio::write(late, asio::buffer(request), ignored);
  // The server cannot take the connection now; give its accept loop time to fail a few times.
  pollfd ready{late.native_handle(), POLLIN, 0};
  int early = ::poll(&ready, 1, 300);
  // Descriptors and limit are restored before the early result is checked, so a failed check does
  // not leave later tests starved.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(early, 0) << "answered although no descriptor was free";

  ready.revents = 0;
  // The same connection must now be answered without a new connect, which shows that the accept
  // loop outlived its failures.
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "no answer once descriptors were free again";
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(late, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(send(server.port(), "POST", "/whole", "ok").status, 200u);
}

// Another account on this machine reaches the same loopback port. Its
// connections are closed as soon as they are accepted, so that thousands of them
// held idle take no connection slot: the owner's request is answered while they
// are all still open on the other side.
TEST(GatewayServer, ClosesConnectionsOfAnotherUserAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening connections as another user needs root";
  constexpr int kForeign = 2000;
  Server server;
  const std::uint16_t port = server.port();
  const std::string request = "POST /whole HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nok";
  // A foreign request sent on the first connection is never answered.
  ForeignConnections foreign({port}, kForeign, request);
  ASSERT_TRUE(foreign.started());
  ASSERT_TRUE(foreign.wait_connected()) << "the other user's connections were not all made";

  // Connects only after the foreign connections were made, so any slots they held would already be
  // taken.
  RawClient owner(port);
  owner.write(request);
  auto answer = owner.read();
  ASSERT_TRUE(answer.has_value()) << "the owner's request went unanswered behind the other user's connections";
  EXPECT_EQ(answer->status, 200u);

  EXPECT_EQ(foreign.closed_count(), kForeign) << "connections of another user were kept open";
  EXPECT_TRUE(foreign.finish());
  // Exactly one call, the owner's: the foreign request written on the first connection must not
  // have been counted.
  EXPECT_EQ(*server.calls, 1) << "a request of another user reached the handler";
}

// The running program derives its connection cap from its descriptor limit:
// started with 200 descriptors it serves (200 - 64) / 2 = 68 connections at
// once, so its own connections never exhaust its descriptors; the next waits
// until one closes.
TEST(GatewayServerProgram, ServesNoMoreConnectionsThanItsDescriptorsAllow) {
  // For a million descriptors the same sum would give 499,968, so the second check shows the upper
  // bound of 1024.
  EXPECT_EQ(connection_cap_for(200), 68u);
  EXPECT_EQ(connection_cap_for(1'000'000), 1024u);
  qv::test::TempDir dir;
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), "http://127.0.0.1:9/v1", "sk-x"), "");
  // The shell lowers its own limit and then exec replaces it with the program, which inherits the
  // limit. The program path arrives as $0 and the remaining arguments as "$@".
  qv::test::RunningProgram program(
      "/bin/sh", {"-c", "ulimit -n 200 && exec \"$0\" \"$@\"", QV_PROGRAM_PATH, "--vorna-root", dir.path().string(),
                  "--rpc"});
  // The reply to this call carries localBaseUrl, the only source here for the port.
  program.write_input("{\"requestId\":1,\"method\":\"toggleTracing\",\"args\":[true]}\n");
  auto line = program.read_output_line(20s);
  ASSERT_TRUE(line.has_value());
  auto answer = core::parse_json(*line);
  ASSERT_TRUE(answer) << *line;
  std::string base = core::json_str(answer->at("result"), "localBaseUrl");
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << *line;
  // stoi stops at the first character that is no digit, so a path after the port does no harm.
  auto port = static_cast<std::uint16_t>(std::stoi(base.substr(std::string("http://127.0.0.1:").size())));
  const std::string request = "GET /v1/files HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n";

  std::vector<std::unique_ptr<RawClient>> idle;
  // These connections send nothing: an open connection takes a slot even without a request.
  for (int i = 0; i < 68; ++i) idle.push_back(std::make_unique<RawClient>(port));
  RawClient over(port);
  over.write(request);
  EXPECT_FALSE(over.read(500ms).has_value()) << "served beyond the cap";
  idle.front()->close();
  auto served = over.read();
  ASSERT_TRUE(served.has_value());
  // The request names another host and is expected to be refused; any answer is enough to prove
  // that the connection was served.
  EXPECT_EQ(served->status, 403u);
  idle.clear();
  EXPECT_EQ(send(port, "GET", "/v1/files", {}, {}, "elsewhere.example").status, 403u);

  // Has to come before the wait: with its input closed the program is expected to end by itself
  // with code 0.
  program.close_input();
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

}  // namespace
}  // namespace qv::gateway::test

#include "gateway/server.hpp"

#include <array>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/http_headers.hpp"
#include "gateway/messages.hpp"
#include "net/upgraded_connection.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(60);  // also the keep-alive idle time
constexpr auto kBodyTimeout = std::chrono::seconds(120);
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 32 * 1024 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for a request head; touched only on the session's strand

  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

// Counts the server task's live parts (the accept loop and every session) so the
// stop can wait for them; outlives the io_context so frames destroyed with it
// can still report.
struct Tracker {
  std::mutex mutex;
  std::condition_variable changed;
  // guarded by mutex
  std::size_t live = 0;
  bool shutting_down = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Session>> sessions;

  bool stopping() {
    std::lock_guard lock(mutex);
    return shutting_down;
  }
};

class LiveGuard {
 public:
  LiveGuard(std::shared_ptr<Tracker> tracker, std::optional<std::uint64_t> session)
      : tracker_(std::move(tracker)), session_(session) {}
  ~LiveGuard() {
    std::lock_guard lock(tracker_->mutex);
    if (session_) tracker_->sessions.erase(*session_);
    --tracker_->live;
    tracker_->changed.notify_all();
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  std::shared_ptr<Tracker> tracker_;
  std::optional<std::uint64_t> session_;
};

using Parser = http::request_parser<http::string_body>;

// The request body as the handler sees it: read from the connection on demand.
class SessionBody final : public RequestBody {
 public:
  SessionBody(std::shared_ptr<Session> session, beast::flat_buffer& buffer, Parser& parser, bool expects_continue)
      : session_(std::move(session)), buffer_(&buffer), parser_(&parser), expects_continue_(expects_continue) {}

  net::Awaitable<std::expected<std::string, std::string>> read_all(std::size_t limit) override {
    if (bytes_) {
      if (bytes_->size() > limit) co_return std::unexpected(std::string(msg::kBodyOverLimit));
      co_return *bytes_;
    }
    if (detached_ || failed_) co_return std::unexpected(std::string(msg::kBodyUnreadable));
    auto done = co_await receive(limit);
    if (!done) co_return std::unexpected(done.error());
    co_return *bytes_;
  }

  // After the answer: whether the connection can carry another request.
  net::Awaitable<bool> drain() {
    detached_ = true;
    if (bytes_) co_return true;
    if (failed_) co_return false;
    if (parser_->is_done()) co_return true;
    if (expects_continue_) co_return false;  // the client has not sent the body; do not invite it now
    auto done = co_await receive(kRequestBodyCap);
    co_return done.has_value();
  }

 private:
  net::Awaitable<std::expected<void, std::string>> receive(std::size_t limit) {
    // The parser checks a declared length only when the head arrives, so it is checked here.
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      failed_ = true;
      co_return std::unexpected(std::string(msg::kBodyOverLimit));
    }
    if (expects_continue_ && !parser_->is_done()) {
      expects_continue_ = false;
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      session_->stream.expires_after(kWriteTimeout);
      auto [error, written] = co_await http::async_write(session_->stream, go_on, use_tuple);
      if (error) {
        failed_ = true;
        co_return std::unexpected(error.message());
      }
    }
    parser_->body_limit(limit);
    // The parser takes body bytes out of the buffer as they come, so the buffer never
    // grows by itself and each read would fetch only its first 512 bytes.
    buffer_->reserve(kBodyReadSize);
    session_->stream.expires_after(kBodyTimeout);
    auto [error, read] = co_await http::async_read(session_->stream, *buffer_, *parser_, use_tuple);
    session_->stream.expires_never();
    if (error) {
      failed_ = true;
      co_return std::unexpected(error.message());
    }
    bytes_ = std::move(parser_->get().body());
    co_return std::expected<void, std::string>();
  }

  std::shared_ptr<Session> session_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
  bool expects_continue_;
  bool detached_ = false;
  bool failed_ = false;
  std::optional<std::string> bytes_;
};

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The connection's own headers, and the framing, which the writer sets itself.
bool hop_by_hop(std::string_view name) {
  return core::is_hop_by_hop_header(name) || platform::iequals_ascii(name, "content-length");
}

// Writes the answer; false when the connection cannot be used any more.
net::Awaitable<bool> write_answer(Session& session, GatewayAnswer& answer, bool keep_alive) {
  http::response<http::buffer_body> head;
  head.version(11);
  head.result(answer.status);
  for (const auto& [name, value] : answer.headers.entries()) {
    if (!hop_by_hop(name)) head.insert(name, value);
  }
  head.keep_alive(keep_alive);
  bool without_body = status_has_no_body(answer.status);
  if (without_body) {
    head.body().data = nullptr;
    head.body().more = false;
  } else if (auto length = content_length_of(answer.headers)) {
    head.content_length(*length);
  } else {
    head.chunked(true);
  }
  head.body().data = nullptr;
  head.body().more = !without_body;
  http::response_serializer<http::buffer_body> serializer{head};
  session.stream.expires_after(kWriteTimeout);
  auto [head_error, head_written] = co_await http::async_write_header(session.stream, serializer, use_tuple);
  if (head_error) co_return false;
  if (without_body) co_return true;

  while (answer.body) {
    session.stream.expires_never();  // the next chunk may take as long as the upstream needs
    BodyChunk chunk = co_await answer.body->next();
    if (!chunk) co_return false;  // a failed body ends the connection so the client sees it unfinished
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    head.body().data = (*chunk)->data();
    head.body().size = (*chunk)->size();
    head.body().more = true;
    session.stream.expires_after(kWriteTimeout);
    auto [error, written] = co_await http::async_write(session.stream, serializer, use_tuple);
    if (error == http::error::need_buffer) error = {};
    if (error) co_return false;
  }
  head.body().data = nullptr;
  head.body().size = 0;
  head.body().more = false;
  session.stream.expires_after(kWriteTimeout);
  auto [error, written] = co_await http::async_write(session.stream, serializer, use_tuple);
  session.stream.expires_never();
  co_return !error;
}

// After refusing a body that was not read to its end, keep reading (and dropping)
// for a short while, so that closing with unread data does not reset the
// connection before the client has read the answer.
net::Awaitable<void> linger(Session& session) {
  beast::error_code ignored;
  session.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> sink;
  std::size_t dropped = 0;
  session.stream.expires_after(kLingerTime);
  while (dropped < kLingerBytes) {
    auto [error, read] = co_await session.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    dropped += read;
  }
  session.stream.expires_never();
}

net::Awaitable<void> run_session(std::shared_ptr<Session> session, std::shared_ptr<Tracker> tracker,
                                 std::uint64_t id, GatewayHandler handler) {
  LiveGuard guard(tracker, id);
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kRequestHeaderLimit);
    // The body's limit is set when a handler reads it, so that an over-size body
    // is refused by that handler in its client's protocol rather than here.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    session->idle = true;
    if (tracker->stopping()) break;
    session->stream.expires_after(kHeaderTimeout);
    auto [error, read] = co_await http::async_read_header(session->stream, buffer, parser, use_tuple);
    if (error) break;
    session->idle = false;
    session->stream.expires_never();

    auto& message = parser.get();
    bool keep_alive = message.keep_alive();
    GatewayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    bool expects_continue = platform::iequals_ascii(header_text(request.headers, "expect"), "100-continue");
    auto body = std::make_shared<SessionBody>(session, buffer, parser, expects_continue);
    request.body = body;

    GatewayAnswer answer = co_await handler(std::move(request));
    if (answer.take_over) {
      // The handler completes the upgrade itself; the connection is never an HTTP one again.
      auto upgraded = std::make_shared<net::UpgradedConnection>(beast::tcp_stream(std::move(session->stream.socket())));
      upgraded->buffer = std::move(buffer);
      upgraded->request = http::request<http::empty_body>(std::move(parser.get().base()));
      auto take_over = std::move(answer.take_over);
      answer.body.reset();
      co_await take_over(std::move(upgraded));
      break;
    }
    bool reusable = co_await body->drain();
    bool again = keep_alive && reusable && !tracker->stopping();
    bool written = co_await write_answer(*session, answer, again);
    answer.body.reset();
    if (!written || !again) {
      if (written && !reusable) co_await linger(*session);
      break;
    }
  }
  session->close();
}

}  // namespace

struct GatewayServer::Impl {
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{asio::make_strand(io)};
  std::vector<std::thread> threads;
  unsigned thread_count = 2;
  std::uint16_t port = 0;

  net::Awaitable<void> accept_loop(GatewayHandler handler) {
    LiveGuard guard(tracker, std::nullopt);
    for (;;) {
      asio::any_io_executor session_strand = asio::make_strand(io);
      auto [error, socket] = co_await acceptor.async_accept(session_strand, use_tuple);
      if (error) {
        if (tracker->stopping() || !acceptor.is_open()) break;
        continue;
      }
      auto session = std::make_shared<Session>(std::move(socket));
      std::uint64_t id = 0;
      {
        std::lock_guard lock(tracker->mutex);
        if (tracker->shutting_down) break;
        id = tracker->next_id++;
        tracker->sessions[id] = session;
        ++tracker->live;
      }
      auto executor = session->stream.get_executor();
      asio::co_spawn(executor, run_session(session, tracker, id, handler), asio::detached);
    }
  }

  // Runs `action` on each live session's strand.
  void for_each_session(std::function<void(Session&)> action) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(tracker->mutex);
      for (auto& [id, weak] : tracker->sessions) {
        if (auto session = weak.lock()) live.push_back(std::move(session));
      }
    }
    for (auto& session : live) {
      asio::post(session->stream.get_executor(), [session, action] { action(*session); });
    }
  }

  void close_acceptor() {
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
  }

  void join() {
    work.reset();
    io.stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    // Work posted while stopping (an HTTP client handing its transfers back) still
    // runs once, so nothing it owns is left behind in a reference cycle.
    io.restart();
    for (int round = 0; round < 16 && io.poll() > 0; ++round) {
    }
  }
};

GatewayServer::GatewayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayServer::~GatewayServer() { abort(); }

std::expected<std::unique_ptr<GatewayServer>, ListenFailure> GatewayServer::listen(std::uint16_t port,
                                                                                   unsigned threads) {
  auto impl = std::make_unique<Impl>();
  impl->thread_count = threads == 0 ? 1 : threads;
  beast::error_code error;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), error);
  if (!error) impl->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) impl->acceptor.bind(endpoint, error);
  if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(ListenFailure{false, error.message()});
  tcp::endpoint bound = impl->acceptor.local_endpoint(error);
  if (error) return std::unexpected(ListenFailure{true, error.message()});
  impl->port = bound.port();
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(impl)));
}

std::uint16_t GatewayServer::port() const { return impl_->port; }

void GatewayServer::run(GatewayHandler handler) {
  {
    std::lock_guard lock(impl_->tracker->mutex);
    ++impl_->tracker->live;
  }
  impl_->work.emplace(impl_->io.get_executor());
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(std::move(handler)), asio::detached);
  for (unsigned i = 0; i < impl_->thread_count; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

void GatewayServer::signal_shutdown() {
  {
    std::lock_guard lock(impl_->tracker->mutex);
    if (impl_->tracker->shutting_down) return;
    impl_->tracker->shutting_down = true;
  }
  impl_->close_acceptor();
  impl_->for_each_session([](Session& session) {
    if (session.idle) session.close();
  });
}

bool GatewayServer::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->tracker->mutex);
  return impl_->tracker->changed.wait_for(lock, timeout, [&] { return impl_->tracker->live == 0; });
}

void GatewayServer::abort() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->tracker->mutex);
    impl_->tracker->shutting_down = true;
  }
  if (!impl_->threads.empty()) {
    impl_->close_acceptor();
    impl_->for_each_session([](Session& session) { session.close(); });
  }
  impl_->join();
}

std::shared_ptr<net::HttpClient> GatewayServer::make_http_client(const net::HttpClientOptions& options) {
  return std::make_shared<net::HttpClient>(impl_->io.get_executor(), options);
}

}  // namespace qv::gateway

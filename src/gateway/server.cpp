#include "gateway/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/http_headers.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "net/upgraded_connection.hpp"
#include "platform/allocator.hpp"
#include "platform/fs.hpp"
#include "platform/peer_owner.hpp"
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
// Refusals the listener writes itself use the form every client family reads.
constexpr std::string_view kRefusalForm = "responses";
// Failed accepts (out of descriptors or memory) pause for a while before the next
// try, growing up to a second, so that exhaustion does not turn into a busy loop.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMost = std::chrono::milliseconds(1000);
// While the server is full, the accept loop looks again at least this often.
constexpr auto kSlotRecheck = std::chrono::seconds(1);
constexpr std::size_t kConnectionCapFixed = 1024;
// Descriptors kept back for files, the trace store and outgoing connections that
// are not tied to one client connection.
constexpr std::size_t kDescriptorReserve = 64;
// While the client has sent bytes the session has not read yet (the rest of a
// body, its next request), whether it is still there is asked again this often.
constexpr auto kDepartureRecheck = std::chrono::milliseconds(250);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Bytes read past the current message stay here for the next one.
  beast::flat_buffer buffer;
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
  std::function<void()> session_ended;  // wakes an accept loop waiting for a free slot

  bool stopping() {
    std::lock_guard lock(mutex);
    return shutting_down;
  }
  std::size_t open_sessions() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
};

class LiveGuard {
 public:
  LiveGuard(std::shared_ptr<Tracker> tracker, std::optional<std::uint64_t> session)
      : tracker_(std::move(tracker)), session_(session) {}
  ~LiveGuard() {
    std::lock_guard lock(tracker_->mutex);
    if (session_) {
      tracker_->sessions.erase(*session_);
      if (tracker_->session_ended) tracker_->session_ended();
    }
    --tracker_->live;
    tracker_->changed.notify_all();
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  std::shared_ptr<Tracker> tracker_;
  std::optional<std::uint64_t> session_;
};

// The body is parsed into buffers the reader hands over, so that a body is
// never held whole unless a handler asks for it whole.
using Parser = http::request_parser<http::buffer_body>;

// The request body as the handler sees it: read from the connection on demand.
// It shares the parser with the session, so a read that a handler left running
// stays safe after the session has moved on.
class SessionBody final : public RequestBody, public std::enable_shared_from_this<SessionBody> {
 public:
  SessionBody(std::shared_ptr<Session> session, std::shared_ptr<Parser> parser, bool expects_continue)
      : session_(std::move(session)), parser_(std::move(parser)), expects_continue_(expects_continue) {}

  net::Awaitable<BodyRead> read_all(std::size_t limit) override {
    // The bytes are handed over, not kept: a big body is held once, by its reader.
    if (handed_whole_ || streamed_ || detached_ || failed_) co_return unreadable();
    // The parser knows a declared length before any byte of the body arrives.
    const auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      failed_ = true;
      co_return over_limit();
    }
    std::string bytes;
    // Room for the declared length at once: growing by doubling would hold the
    // body twice while it is copied, and keep up to twice its size afterwards.
    if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
    for (;;) {
      auto piece = co_await next_piece();
      if (!piece) co_return std::unexpected(piece.error());
      if (piece->empty()) break;
      if (bytes.size() + piece->size() > limit) {
        failed_ = true;
        co_return over_limit();
      }
      bytes += *piece;
    }
    handed_whole_ = true;
    co_return std::move(bytes);
  }

  net::Awaitable<BodyRead> read_some() override {
    // The connection belongs to the session's strand, whichever task pulls the body.
    // Built outside the await: a temporary holding a reference inside an awaited
    // expression is not reliably destroyed once by this compiler.
    auto read = [self = shared_from_this()]() { return self->read_some_here(); };
    auto reading = asio::co_spawn(session_->stream.get_executor(), std::move(read), asio::use_awaitable);
    co_return co_await std::move(reading);
  }

  // A handler took part of the body piece by piece and then answered: whoever
  // takes the rest may still be taking it while the answer goes out.
  bool streaming_unfinished() const { return streamed_ && !ended_ && !failed_; }

  // No more reads for the handler; a read still waiting is called off.
  void stop() {
    detached_ = true;
    if (reading_) session_->stream.cancel();
  }

  // After the answer: whether the connection can carry another request.
  net::Awaitable<bool> drain() {
    detached_ = true;
    if (handed_whole_ || ended_) co_return true;
    if (failed_ || reading_) co_return false;
    if (parser_->is_done()) co_return true;
    if (expects_continue_) co_return false;  // the client has not sent the body; do not invite it now
    std::size_t dropped = 0;
    for (;;) {
      auto piece = co_await next_piece();
      if (!piece) co_return false;
      if (piece->empty()) co_return true;
      dropped += piece->size();
      if (dropped > kRequestBodyCap) co_return false;
    }
  }

 private:
  static std::unexpected<BodyError> over_limit() {
    return std::unexpected(BodyError{BodyFault::over_limit, msg::kBodyOverLimit});
  }
  static std::unexpected<BodyError> unreadable() {
    return std::unexpected(BodyError{BodyFault::malformed, msg::kBodyUnreadable});
  }

  net::Awaitable<BodyRead> read_some_here() {
    if (handed_whole_ || detached_ || failed_ || reading_) co_return unreadable();
    streamed_ = true;
    co_return co_await next_piece();
  }

  // The next body bytes from the connection, the empty text at the end.
  net::Awaitable<BodyRead> next_piece() {
    if (ended_ || parser_->is_done()) {
      ended_ = true;
      co_return std::string();
    }
    reading_ = true;
    auto piece = co_await receive_piece();
    reading_ = false;
    if (!piece) failed_ = true;
    co_return piece;
  }

  net::Awaitable<BodyRead> receive_piece() {
    if (expects_continue_) {
      expects_continue_ = false;
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      session_->stream.expires_after(kWriteTimeout);
      auto [error, written] = co_await http::async_write(session_->stream, go_on, use_tuple);
      if (error) co_return std::unexpected(BodyError{BodyFault::malformed, error.message()});
    }
    // No bigger than what the declared length still owes: a small body costs no 64 KiB buffer.
    std::size_t piece_size = kBodyReadSize;
    if (auto remaining = parser_->content_length_remaining(); remaining && *remaining > 0) {
      piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, *remaining));
    }
    std::string piece(piece_size, '\0');
    std::size_t filled = 0;
    while (filled == 0 && !parser_->is_done()) {
      if (detached_) co_return unreadable();
      parser_->get().body().data = piece.data();
      parser_->get().body().size = piece.size();
      // The parser takes body bytes out of the buffer as they come, so the buffer
      // never grows by itself and each read would fetch only its first 512 bytes.
      session_->buffer.reserve(kBodyReadSize);
      session_->stream.expires_after(kBodyTimeout);
      auto [error, read] = co_await http::async_read_some(session_->stream, session_->buffer, *parser_, use_tuple);
      session_->stream.expires_never();
      if (error == http::error::need_buffer) error = {};
      if (error) co_return std::unexpected(BodyError{BodyFault::malformed, error.message()});
      filled = piece.size() - parser_->get().body().size;
    }
    piece.resize(filled);
    // A reader that knows the length stops after the last byte and never asks for
    // the end: the connection is free for its next request as soon as that byte is read.
    if (filled == 0 || parser_->is_done()) ended_ = true;
    co_return piece;
  }

  std::shared_ptr<Session> session_;
  std::shared_ptr<Parser> parser_;
  bool expects_continue_;
  bool detached_ = false;
  bool failed_ = false;
  bool reading_ = false;
  bool streamed_ = false;
  bool ended_ = false;
  bool handed_whole_ = false;  // read_all gave the whole body away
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
  std::optional<std::uint64_t> length;
  if (!without_body) length = content_length_of(answer.headers);
  if (without_body) {
  } else if (length) {
    head.content_length(*length);
  } else {
    head.chunked(true);
  }
  head.body().data = nullptr;
  head.body().more = !without_body;
  http::response_serializer<http::buffer_body> serializer{head};

  // A known-length answer goes out with its first bytes in the same write as its
  // head: a head alone would wait on the client's delayed acknowledgement. A
  // streamed answer sends its head at once, so the client sees it begin.
  std::optional<BodyChunk> first;
  if (length && *length > 0 && answer.body) {
    session.stream.expires_never();
    first = co_await answer.body->next();
    if (!*first) co_return false;
  } else {
    session.stream.expires_after(kWriteTimeout);
    auto [head_error, head_written] = co_await http::async_write_header(session.stream, serializer, use_tuple);
    if (head_error) co_return false;
  }
  if (without_body) co_return true;

  while (answer.body) {
    BodyChunk chunk;
    if (first) {
      chunk = std::move(*first);
      first.reset();
    } else {
      session.stream.expires_never();  // the next chunk may take as long as the upstream needs
      chunk = co_await answer.body->next();
    }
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

// Completes only when the client has gone: it closed its connection after sending
// the whole request, or the connection failed. Nothing is read here; bytes the
// client still sends belong to the session, and a close before the request's
// end is for the body's reader to report. Run beside a request, it calls off the
// request's upstream call as soon as no one is left to read the answer.
net::Awaitable<void> client_departure(Session& session, std::shared_ptr<Parser> parser) {
  auto& socket = session.stream.socket();
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    auto [error] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (error == asio::error::operation_aborted) {
      // The session cancels its own socket work at times; only our own call-off ends the watch.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    if (error) co_return;
    char probe = 0;
    const ssize_t peeked = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (peeked < 0) co_return;
    if (peeked == 0 && parser->is_done()) co_return;
    pause.expires_after(kDepartureRecheck);
    auto [paused] = co_await pause.async_wait(use_tuple);
    if (paused == asio::error::operation_aborted) co_return;
  }
}

// The handler's answer, or nothing when the client left before it was ready.
net::Awaitable<std::optional<GatewayAnswer>> handle_while_present(Session& session, std::shared_ptr<Parser> parser,
                                                                  const GatewayHandler& handler,
                                                                  GatewayRequest request) {
  auto handled = co_await (handler(std::move(request)) || client_departure(session, std::move(parser)));
  if (handled.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(handled));
}

// write_answer, called off when the client leaves: a body waiting on a silent
// upstream then ends its upstream call at once. A body already in memory waits on
// no upstream, and a client that leaves only makes its write fail: it goes without
// the watch, whose wait, peek and timer cost every such answer.
net::Awaitable<bool> write_while_present(Session& session, std::shared_ptr<Parser> parser, GatewayAnswer& answer,
                                         bool keep_alive) {
  if (!answer.body || answer.body->in_memory()) co_return co_await write_answer(session, answer, keep_alive);
  auto written = co_await (write_answer(session, answer, keep_alive) || client_departure(session, std::move(parser)));
  co_return written.index() == 0 && std::get<0>(written);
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

// Answers with the listener's own refusal and ends the connection.
net::Awaitable<void> refuse_and_close(Session& session, unsigned status, std::string_view message) {
  GatewayAnswer answer = gateway_error_response(status, kRefusalForm, message);
  if (co_await write_answer(session, answer, false)) co_await linger(session);
}

// A head the parser could not read as HTTP gets an answer; a connection that
// merely ended or went quiet does not.
std::optional<std::pair<unsigned, std::string_view>> head_refusal(const beast::error_code& error) {
  if (error == http::error::header_limit) return std::pair{431u, std::string_view(msg::kRequestHeadTooLarge)};
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error.category() == beast::error_code(http::error::bad_method).category()) {
    return std::pair{400u, std::string_view(msg::kMalformedRequestHead)};
  }
  return std::nullopt;
}

net::Awaitable<void> run_session(std::shared_ptr<Session> session, std::shared_ptr<Tracker> tracker,
                                 std::uint64_t id, net::PeerOwner owner, GatewayHandler handler) {
  LiveGuard guard(tracker, id);
  for (;;) {
    auto parser = std::make_shared<Parser>();
    parser->header_limit(kRequestHeaderLimit);
    // The body's limit is set by whoever reads it, so that an over-size body is
    // refused by that handler in its client's protocol rather than here.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    session->idle = true;
    if (tracker->stopping()) break;
    session->stream.expires_after(kHeaderTimeout);
    auto [error, read] = co_await http::async_read_header(session->stream, session->buffer, *parser, use_tuple);
    session->stream.expires_never();
    if (error) {
      if (auto refusal = head_refusal(error)) co_await refuse_and_close(*session, refusal->first, refusal->second);
      break;
    }
    session->idle = false;
    // Another user's connections never get this far (they are closed at accept);
    // when the owner could not be looked up, nothing is served on a guess.
    if (owner != net::PeerOwner::this_user) {
      co_await refuse_and_close(*session, 503, msg::kConnectionOwnerUnknown);
      break;
    }

    auto& message = parser->get();
    bool keep_alive = message.keep_alive();
    GatewayRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.add(field.name_string(), field.value());
    bool expects_continue = platform::iequals_ascii(header_text(request.headers, "expect"), "100-continue");
    auto body = std::make_shared<SessionBody>(session, parser, expects_continue);
    request.body = body;

    std::optional<GatewayAnswer> handled = co_await handle_while_present(*session, parser, handler, std::move(request));
    if (!handled) {
      body->stop();
      break;
    }
    GatewayAnswer answer = std::move(*handled);
    if (answer.take_over) {
      // The handler completes the upgrade itself; the connection is never an HTTP one again.
      body->stop();
      auto upgraded = std::make_shared<net::UpgradedConnection>(beast::tcp_stream(std::move(session->stream.socket())));
      upgraded->buffer = std::move(session->buffer);
      upgraded->request = http::request<http::empty_body>(std::move(parser->get().base()));
      auto take_over = std::move(answer.take_over);
      answer.body.reset();
      co_await take_over(std::move(upgraded));
      break;
    }
    if (body->streaming_unfinished()) {
      // The upstream may still be taking the body while its answer comes back;
      // the rest of the body is not this connection's to reuse.
      bool written = co_await write_while_present(*session, parser, answer, false);
      answer.body.reset();
      body->stop();
      if (written) co_await linger(*session);
      break;
    }
    bool reusable = co_await body->drain();
    bool again = keep_alive && reusable && !tracker->stopping();
    bool written = co_await write_while_present(*session, parser, answer, again);
    answer.body.reset();
    if (!written || !again) {
      body->stop();
      if (written && !reusable) co_await linger(*session);
      break;
    }
  }
  session->close();
}

}  // namespace

std::size_t connection_cap_for(std::size_t descriptor_limit) {
  if (descriptor_limit <= kDescriptorReserve + 2) return 1;
  // Each client connection may hold one outgoing connection as well.
  return std::min(kConnectionCapFixed, (descriptor_limit - kDescriptorReserve) / 2);
}

namespace {

// The lane of the network thread this runs on; none on other threads.
thread_local std::optional<std::size_t> t_lane;

}  // namespace

std::shared_ptr<net::HttpClient> LaneClients::here() const {
  if (clients_.empty()) return nullptr;
  return clients_[t_lane && *t_lane < clients_.size() ? *t_lane : 0];
}

struct GatewayServer::Impl {
  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  // One event loop per thread: a connection stays on the thread that accepted it
  // for, and hand-overs between threads cost more than the work they spread.
  std::vector<std::unique_ptr<asio::io_context>> lanes = make_lanes(1);
  asio::io_context& io = *lanes.front();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t next_lane = 0;
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer slot_freed{acceptor.get_executor()};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  ServerOptions options;
  // The lanes' executors while the threads run, for thread_cache_giver(), which may
  // be called from another thread as the server stops.
  struct RunningLanes {
    std::mutex mutex;
    std::vector<asio::io_context::executor_type> executors;  // guarded by mutex
  };
  std::shared_ptr<RunningLanes> running = std::make_shared<RunningLanes>();

  // Waits until fewer than the cap of connections are open (or the server stops).
  net::Awaitable<void> wait_for_slot() {
    while (!tracker->stopping() && tracker->open_sessions() >= options.max_connections) {
      slot_freed.expires_after(kSlotRecheck);
      co_await slot_freed.async_wait(use_tuple);
    }
  }

  net::Awaitable<void> accept_loop(GatewayHandler handler) {
    LiveGuard guard(tracker, std::nullopt);
    auto backoff = kAcceptBackoffFirst;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
      // Over the cap the next connection waits in the listen queue instead of
      // being accepted and dropped.
      co_await wait_for_slot();
      asio::any_io_executor session_strand = asio::make_strand(*lanes[next_lane++ % lanes.size()]);
      auto [error, socket] = co_await acceptor.async_accept(session_strand, use_tuple);
      if (error) {
        if (tracker->stopping() || !acceptor.is_open()) break;
        pause.expires_after(backoff);
        co_await pause.async_wait(use_tuple);
        backoff = std::min(backoff * 2, kAcceptBackoffMost);
        continue;
      }
      backoff = kAcceptBackoffFirst;
      beast::error_code ignored;
      // Another account on this machine reaches the same loopback port. Its
      // connection is closed here, before it takes a slot, a timer or the time of
      // a request head: idle connections of another user cannot crowd the owner out.
      const net::PeerOwner owner = net::peer_owner(socket);
      if (owner == net::PeerOwner::other_user) {
        socket.close(ignored);
        continue;
      }
      // Answers are written whole; waiting to fill a segment would only delay them.
      socket.set_option(tcp::no_delay(true), ignored);
      if (options.accepted_socket_probe_for_test) options.accepted_socket_probe_for_test(socket.native_handle());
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
      asio::co_spawn(executor, run_session(session, tracker, id, owner, handler), asio::detached);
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
      slot_freed.cancel();
    });
  }

  void join() {
    {
      std::lock_guard lock(tracker->mutex);
      tracker->session_ended = nullptr;
    }
    {
      std::lock_guard lock(running->mutex);
      running->executors.clear();
    }
    work.clear();
    for (auto& lane : lanes) lane->stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
    // Work posted while stopping (an HTTP client handing its transfers back) still
    // runs once, so nothing it owns is left behind in a reference cycle.
    for (auto& lane : lanes) lane->restart();
    for (int round = 0; round < 16; ++round) {
      std::size_t ran = 0;
      for (auto& lane : lanes) ran += lane->poll();
      if (ran == 0) break;
    }
  }

  static std::vector<std::unique_ptr<asio::io_context>> make_lanes(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> made;
    for (unsigned i = 0; i < count; ++i) made.push_back(std::make_unique<asio::io_context>(1));
    return made;
  }
};

GatewayServer::GatewayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GatewayServer::~GatewayServer() { abort(); }

std::expected<std::unique_ptr<GatewayServer>, ListenFailure> GatewayServer::listen(std::uint16_t port,
                                                                                   unsigned threads,
                                                                                   ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  // Lanes after the first; the first holds the acceptor.
  for (unsigned i = 1; i < threads; ++i) impl->lanes.push_back(std::make_unique<asio::io_context>(1));
  if (options.max_connections == 0) options.max_connections = connection_cap_for(platform::descriptor_soft_limit());
  impl->options = std::move(options);
  {
    std::lock_guard lock(impl->tracker->mutex);
    impl->tracker->session_ended = [raw = impl.get()] {
      asio::post(raw->acceptor.get_executor(), [raw] { raw->slot_freed.cancel(); });
    };
  }
  auto bound = net::bind_loopback(impl->acceptor, port);
  if (!bound) return std::unexpected(bound.error());
  impl->port = *bound;
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(impl)));
}

std::uint16_t GatewayServer::port() const { return impl_->port; }

void GatewayServer::run(GatewayHandler handler) {
  {
    std::lock_guard lock(impl_->tracker->mutex);
    ++impl_->tracker->live;
  }
  for (auto& lane : impl_->lanes) impl_->work.push_back(asio::make_work_guard(*lane));
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(std::move(handler)), asio::detached);
  for (std::size_t at = 0; at < impl_->lanes.size(); ++at) {
    impl_->threads.emplace_back([at, lane = impl_->lanes[at].get()] {
      t_lane = at;
      lane->run();
    });
  }
  std::lock_guard lock(impl_->running->mutex);
  for (auto& lane : impl_->lanes) impl_->running->executors.push_back(lane->get_executor());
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

std::function<void()> GatewayServer::thread_cache_giver() {
  return [running = impl_->running] {
    std::lock_guard lock(running->mutex);
    for (const auto& executor : running->executors) asio::post(executor, [] { platform::give_back_thread_cache(); });
  };
}

LaneClients GatewayServer::make_http_clients(const net::HttpClientOptions& options) {
  std::vector<std::shared_ptr<net::HttpClient>> clients;
  for (auto& lane : impl_->lanes) clients.push_back(std::make_shared<net::HttpClient>(lane->get_executor(), options));
  return LaneClients(std::move(clients));
}

}  // namespace qv::gateway

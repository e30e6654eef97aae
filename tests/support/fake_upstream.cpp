/*
 * Runs a scripted HTTP and WebSocket server on the loopback address, with one thread of its own
 * driving every connection as a coroutine. Each request is read in full, matched to an answer,
 * recorded, and then answered either in one piece, step by step as chunks, or as a WebSocket
 * session. The test thread sets answers, opens gates and reads the records through the shared
 * state, whose mutex guards all that both threads touch. One condition variable announces new
 * records, and the wait functions recheck their own count on each wake-up.
 */
#include "support/fake_upstream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/text.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace qv::test {

namespace {

// Upper limit for a closed gate and for a client that does not hang up, so that a failing test
// ends instead of hanging.
constexpr auto kLongestWait = std::chrono::seconds(10);

}  // namespace

// Gives the first match, ignoring ASCII case. A missing header and an empty one both give an empty
// string; has_header() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::iequals_ascii(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& entry) { return platform::iequals_ascii(entry.first, name); });
}

FakeAnswer FakeAnswer::json(int status, std::string body) {
  return text(status, "application/json", std::move(body));
}

// Setting `whole_body` selects the one-piece response with a Content-Length. Steps added to such
// an answer are not sent.
FakeAnswer FakeAnswer::text(int status, std::string content_type, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", std::move(content_type));
  answer.whole_body = std::move(body);
  return answer;
}

// Leaves `whole_body` unset, which makes respond() send the head at once and then play the steps
// in order.
FakeAnswer FakeAnswer::chunked(int status, std::string content_type) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", std::move(content_type));
  return answer;
}

FakeAnswer FakeAnswer::sse(std::vector<std::string> events, std::chrono::milliseconds delay) {
  FakeAnswer answer = chunked(200, "text/event-stream");
  answer.headers.emplace_back("Cache-Control", "no-cache");
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Pauses fall between events, not before the first or after the last: three events with 50 ms
    // give event, pause, event, pause, event. The event texts go out as given, so they must bring
    // their own "data:" lines and blank line.
    if (i > 0 && delay.count() > 0) answer.pause(delay);
    answer.chunk(std::move(events[i]));
  }
  return answer;
}

FakeAnswer FakeAnswer::websocket_session(std::vector<std::string> greeting, bool echo) {
  FakeAnswer answer;
  answer.status = 101;
  answer.websocket = true;
  answer.greeting = std::move(greeting);
  answer.echo = echo;
  return answer;
}

// One call scripts the frames sent for one client message: the first call answers the first
// message, the second call the second. An empty list answers its message with silence, even when
// echo is on.
FakeAnswer& FakeAnswer::reply_with(std::vector<std::string> frames) {
  replies.push_back(std::move(frames));
  return *this;
}

// Adds without replacing, so the same name can go out twice in an HTTP response. Like the other
// builder calls it returns this object; on a temporary, copy the result within the same
// expression.
FakeAnswer& FakeAnswer::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Holds back the status line and headers as well, so the client sees no response at all until the
// gate opens.
FakeAnswer& FakeAnswer::hold_head_until(std::string gate) {
  head_gate = std::move(gate);
  return *this;
}

FakeAnswer& FakeAnswer::chunk(std::string bytes) {
  steps.push_back({FakeStep::Kind::data, std::move(bytes), {}});
  return *this;
}

FakeAnswer& FakeAnswer::pause(std::chrono::milliseconds delay) {
  steps.push_back({FakeStep::Kind::pause, {}, delay});
  return *this;
}

FakeAnswer& FakeAnswer::wait_for(std::string gate) {
  steps.push_back({FakeStep::Kind::wait_gate, std::move(gate), {}});
  return *this;
}

// Ends the connection without the final chunk, so the client sees a body that was cut short. Steps
// after it are not reached.
FakeAnswer& FakeAnswer::close() {
  steps.push_back({FakeStep::Kind::close, {}, {}});
  return *this;
}

FakeAnswer& FakeAnswer::wait_client_close() {
  steps.push_back({FakeStep::Kind::wait_client_close, {}, {}});
  return *this;
}

// Everything the server thread and the test thread share. Coroutines on the server thread hold a
// plain `this`, so the state must not go away before that thread has been joined.
struct FakeUpstream::State : std::enable_shared_from_this<FakeUpstream::State> {
  // Declared first and so destroyed last: the acceptor and the timers held in `gates` belong to
  // this context and must go before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, FakeAnswer> answers;
  FakeAnswer fallback = FakeAnswer::json(404, R"({"error":"no scripted answer"})");
  std::vector<RecordedRequest> requests;
  std::vector<std::string> ws_messages;
  std::vector<int> ws_close_codes;
  std::vector<std::string> ws_pings;
  int client_closes = 0;
  int accepted = 0;
  // Once open, a gate stays open. The waiters are the timers of coroutines that arrived before
  // that.
  struct Gate {
    bool open = false;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  };
  std::map<std::string, Gate> gates;
  std::thread runner;

  struct HeaderAnswer {
    std::string method, path, header, value;
    FakeAnswer answer;
  };
  std::vector<HeaderAnswer> header_answers;
  std::map<std::pair<std::string, std::string>, std::vector<FakeAnswer>> sequences;

  // Chooses in a fixed order: a sequence for the method and path, then the first header answer
  // that fits, then the plain answer, then the fallback. It returns a copy, so the test may change
  // the script while this answer is still being sent.
  FakeAnswer pick(const RecordedRequest& request) {
    const std::string& method = request.method;
    // The query plays no part in the match: "/v1/items?page=2" is looked up as "/v1/items".
    // Without a "?" the whole target is used.
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::lock_guard lock(mutex);
    if (auto sequence = sequences.find({method, path}); sequence != sequences.end() && !sequence->second.empty()) {
      FakeAnswer next = sequence->second.front();
      // The last answer is kept and repeats: with A and B scripted, the requests get A, B, B and
      // so on.
      if (sequence->second.size() > 1) sequence->second.erase(sequence->second.begin());
      return next;
    }
    for (const HeaderAnswer& candidate : header_answers) {
      // A missing header reads as empty, so a candidate with an empty value also fits requests
      // that lack the header.
      if (candidate.method == method && candidate.path == path && request.header(candidate.header) == candidate.value) {
        return candidate.answer;
      }
    }
    auto found = answers.find({method, path});
    return found != answers.end() ? found->second : fallback;
  }

  void record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error ends the loop: no further connections are taken, while those already
      // running go on.
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++accepted;
      }
      // Answers go out in small pieces (head, then chunk by chunk); without
      // this, Nagle's algorithm holds each one back for a delayed ACK.
      socket.set_option(tcp::no_delay(true), ec);
      // Each connection gets its own coroutine, so one held at a gate does not keep others from
      // being accepted or answered.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Returns false when the gate never opened.
  asio::awaitable<bool> wait_gate(const std::string& name) {
    // The timer serves as a signal: cancelling it means the gate opened, running out means it did
    // not. It is shared because open_gate() may still hold it after this coroutine has moved on.
    auto timer = std::make_shared<asio::steady_timer>(io);
    {
      std::lock_guard lock(mutex);
      auto& gate = gates[name];
      // The check and the registration below happen under one lock; otherwise a gate opened
      // between them would leave this coroutine waiting for the full limit.
      if (gate.open) co_return true;
      gate.waiters.push_back(timer);
    }
    timer->expires_after(kLongestWait);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Cancelling completes the wait with operation_aborted; a timer that ran out completes it
    // without an error.
    co_return ec == asio::error::operation_aborted;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next round must find here.
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);  // large bodies are read in large pieces, not 512 bytes at a time
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default limit of 1 MB for requests, so that larger bodies are recorded
      // instead of failing the read.
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto request = parser.release();
      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = request.body();
      // Chosen before the request is recorded. A test that has waited for this request and then
      // changes the script therefore affects only later requests.
      FakeAnswer answer = pick(recorded);
      record(std::move(recorded));

      if (answer.websocket && beast::websocket::is_upgrade(request)) {
        co_await websocket(std::move(stream), std::move(request), answer);
        co_return;
      }
      // Keeps the connection for another request only if the client asked for that and the answer
      // was sent to its end.
      const bool keep = co_await respond(stream, answer, request.keep_alive());
      if (!keep) co_return;
    }
  }

  asio::awaitable<bool> respond(beast::tcp_stream& stream, const FakeAnswer& answer, bool keep_alive) {
    boost::system::error_code ec;
    // A gate that stays shut closes the socket without a single byte of response.
    if (answer.head_gate && !co_await wait_gate(*answer.head_gate)) {
      stream.socket().close(ec);
      co_return false;
    }
    if (answer.whole_body) {
      http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) response.insert(name, value);
      response.body() = *answer.whole_body;
      response.keep_alive(keep_alive);
      // Sets Content-Length from the body, so it must come after the body is in place.
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec && keep_alive;
    }
    http::response<http::empty_body> response{static_cast<http::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    response.keep_alive(keep_alive);
    // Must be set before the head is written: it announces the chunked framing that the steps
    // below use, and no length is known yet.
    response.chunked(true);
    http::response_serializer<http::empty_body> serializer{response};
    co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    for (const auto& step : answer.steps) {
      switch (step.kind) {
        case FakeStep::Kind::data:
          // One step is one chunk on the wire, so a test controls where the body is divided.
          co_await asio::async_write(stream, http::make_chunk(asio::buffer(step.text)),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return false;
          break;
        case FakeStep::Kind::pause: {
          // Suspends this connection only; the thread goes on serving the others.
          asio::steady_timer timer(io, step.delay);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
        case FakeStep::Kind::wait_gate:
          if (!co_await wait_gate(step.text)) {
            stream.socket().close(ec);
            co_return false;
          }
          break;
        case FakeStep::Kind::close:
          stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          stream.socket().close(ec);
          co_return false;
        case FakeStep::Kind::wait_client_close: {
          std::array<char, 4096> sink{};
          // Bounds the whole series of reads below, not each one, so a client that keeps sending
          // cannot extend it.
          stream.expires_after(kLongestWait);
          for (;;) {
            co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
          }
          // Any end of reading other than the timeout counts as the client leaving, whether it
          // closed in order or reset the connection.
          if (ec != beast::error::timeout) {
            std::lock_guard lock(mutex);
            ++client_closes;
            changed.notify_all();
          }
          co_return false;
        }
      }
    }
    // The empty last chunk completes the body; without it the client would go on waiting and the
    // connection could not be reused.
    co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && keep_alive;
  }

  // Takes the stream, the request and the answer by value, so the session owns them for as long as
  // it runs.
  asio::awaitable<void> websocket(beast::tcp_stream stream, http::request<http::string_body> request,
                                  FakeAnswer answer) {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(stream));
    boost::system::error_code ec;
    if (!answer.headers.empty()) {
      // Has to be set before the handshake is accepted, as it edits that response. Here set()
      // replaces a header of the same name, where the plain responses add a second one.
      ws.set_option(beast::websocket::stream_base::decorator([headers = answer.headers](
                                                                 beast::websocket::response_type& response) {
        for (const auto& [name, value] : headers) response.set(name, value);
      }));
    }
    // Beast calls this while a read is in progress and answers the ping itself, so pings are
    // recorded only while the session is reading, not during the greeting.
    ws.control_callback([this](beast::websocket::frame_type kind, beast::string_view payload) {
      if (kind != beast::websocket::frame_type::ping) return;
      std::lock_guard lock(mutex);
      ws_pings.emplace_back(payload.data(), payload.size());
      changed.notify_all();
    });
    co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    for (const auto& frame : answer.greeting) {
      co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    for (std::size_t received = 0;; ++received) {
      beast::flat_buffer message;
      co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      // Only a proper closing handshake leaves a code to record; a dropped connection ends the
      // session without one.
      if (ec == beast::websocket::error::closed) {
        std::lock_guard lock(mutex);
        ws_close_codes.push_back(static_cast<int>(ws.reason().code));
        changed.notify_all();
      }
      if (ec) co_return;
      std::string text = beast::buffers_to_string(message.data());
      {
        std::lock_guard lock(mutex);
        ws_messages.push_back(text);
        changed.notify_all();
      }
      // The message's position selects its reply. With two replies scripted, messages 0 and 1 get
      // those, and from message 2 on the echo setting decides.
      if (received < answer.replies.size()) {
        ws.text(true);
        for (const auto& frame : answer.replies[received]) {
          co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        continue;
      }
      if (!answer.echo) continue;
      // Echoes in the kind the message came in, so binary stays binary.
      ws.text(ws.got_text());
      co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

// Port 0 lets the system choose a free one, which is read back after binding. The socket is
// already listening when the constructor returns, so a client may connect at once. A port that
// cannot be bound throws before the thread is started.
FakeUpstream::FakeUpstream(std::uint16_t port) : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: without pending work, run() would return immediately and
  // nothing would be served.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->runner = std::thread([state = state_.get()] { state->io.run(); });
}

FakeUpstream::~FakeUpstream() {
  // Stopping drops answers in progress, so pauses and shut gates are not waited out. The join must
  // follow before the state is released, since the thread uses it through a plain pointer.
  state_->io.stop();
  if (state_->runner.joinable()) state_->runner.join();
}

std::uint16_t FakeUpstream::port() const { return state_->port; }

std::string FakeUpstream::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

// Replaces an earlier answer for the same method and path. Give the path without a query, as
// pick() cuts that off before comparing.
void FakeUpstream::answer(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[{std::move(method), std::move(path)}] = std::move(answer);
}

// Goes ahead of any other answer for this method and path, and stays there because its last entry
// is not used up. An empty list lets the others apply again.
void FakeUpstream::answer_sequence(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  state_->sequences[{std::move(method), std::move(path)}] = std::move(answers);
}

// Answers added earlier win when several fit, and adding the same condition again does not replace
// the first.
void FakeUpstream::answer_when(std::string method, std::string path, std::string header, std::string value,
                               FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->header_answers.push_back(
      State::HeaderAnswer{std::move(method), std::move(path), std::move(header), std::move(value), std::move(answer)});
}

void FakeUpstream::answer_all(FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(answer);
}

void FakeUpstream::open_gate(const std::string& gate) {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    auto& entry = state_->gates[gate];
    entry.open = true;
    waiters = std::move(entry.waiters);
    entry.waiters.clear();
  }
  // The timers belong to the server thread, so the cancel is posted there. That also orders it
  // after the wait: a coroutine that has just registered its timer reaches async_wait() before the
  // thread takes up this handler, so the cancel is not lost.
  for (auto& timer : waiters) asio::post(state_->io, [timer] { timer->cancel(); });
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// True as soon as the total since the start reaches the count, also when it was reached before the
// call; false on timeout. The total is not reset by waiting, so a second wait must ask for a
// higher number.
bool FakeUpstream::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

// Counts connections, not requests: three requests over one kept-alive connection give 1.
int FakeUpstream::accepted_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

// Grows only through answers with a wait_client_close() step; clients that leave at other moments
// are not counted.
int FakeUpstream::client_closes() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_closes;
}

bool FakeUpstream::wait_for_client_closes(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->client_closes >= count; });
}

std::vector<std::string> FakeUpstream::websocket_messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->ws_messages;
}

bool FakeUpstream::wait_for_websocket_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ws_messages.size() >= count; });
}

std::vector<std::string> FakeUpstream::websocket_pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->ws_pings;
}

bool FakeUpstream::wait_for_websocket_pings(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ws_pings.size() >= count; });
}

// In the order the sessions closed, across all connections.
std::vector<int> FakeUpstream::websocket_close_codes() const {
  std::lock_guard lock(state_->mutex);
  return state_->ws_close_codes;
}

bool FakeUpstream::wait_for_websocket_closes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ws_close_codes.size() >= count; });
}

}  // namespace qv::test

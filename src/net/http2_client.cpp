/*
 * Sends one HTTP request over its own HTTP/2 connection and streams the answer back. start
 * connects, agrees on h2 where TLS is used, queues the request in an nghttp2 session and returns
 * once the answer's head is there. From then on a read loop feeds socket bytes to nghttp2, whose
 * callbacks fill the shared state, and a write loop sends whatever nghttp2 has queued. The loops,
 * the body reader and the upload meet through that state and one timer used as a signal, so a
 * change to the state has to be followed by notify.
 */
#include "net/http2_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "net/body_upload.hpp"
#include "net/messages.hpp"
#include "platform/text.hpp"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace qv::net {

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so the loops
// can tell an orderly close from a failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The answer bytes the server may send ahead of the reader, per stream and for
// the connection; the window opens again as the reader takes them.
constexpr std::int32_t kReceiveWindow = 256 * 1024;
// Bytes framed by nghttp2 and written to the socket in one go.
constexpr std::size_t kWriteBatch = 64 * 1024;

struct Address {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;
  std::string path;  // origin form, with the query
};

std::optional<Address> parse_address(std::string_view url) {
  Address address;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = platform::lower_ascii(url.substr(0, scheme_end));
  if (scheme == "https") {
    address.secure = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment goes first, since it may itself contain a slash or question mark that would be
  // taken for the start of the path.
  if (const std::size_t fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string path(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end));
  if (path.empty() || path.front() == '?') path.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  address.host = std::string(host);
  // An absent port and an empty one, as in "host:", both fall back to the scheme's default.
  address.port = port.empty() ? std::string(address.secure ? "443" : "80") : std::string(port);
  address.authority = std::string(authority);
  address.path = std::move(path);
  return address;
}

// Hop-by-hop fields have no place in HTTP/2, and the authority travels as a pseudo-header.
bool forbidden_in_http2(std::string_view lower_name) {
  return lower_name == "host" || lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" || lower_name == "upgrade";
}

// The pair merely points into the two strings, which must stay alive and unmoved until the request
// is submitted; without the no-copy flags nghttp2 then makes its own copies. The casts are there
// because its struct takes non-const pointers.
nghttp2_nv header_pair(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

namespace detail {

using ChunkResult = std::expected<std::string, HttpError>;
using Strand = asio::strand<asio::any_io_executor>;

// One request on a connection of its own. Every member is touched only on the
// strand; the reader and writer loops and every waiter run there.
class Http2Exchange : public std::enable_shared_from_this<Http2Exchange> {
 public:
  Http2Exchange(asio::any_io_executor executor, Http2Options options, HttpRequest request)
      : strand_(asio::make_strand(std::move(executor))),
        options_(options),
        request_(std::move(request)),
        wake_(strand_),
        deadline_(strand_) {
    // The timer serves as a condition variable: with an expiry that never comes, a wait ends when
    // notify cancels it. A timer left at its default expiry would complete at once and turn the
    // waiting loops into busy ones.
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~Http2Exchange() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Http2Exchange(const Http2Exchange&) = delete;
  Http2Exchange& operator=(const Http2Exchange&) = delete;

  Strand& strand() { return strand_; }
  const HttpHead& head() const { return head_; }

  asio::awaitable<std::optional<HttpError>> start();
  asio::awaitable<ChunkResult> read();
  void abort(HttpError error);

 private:
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self);
  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t length, void* self);
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                             void* self);
  static ssize_t on_upload(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source, void* self);

  std::optional<HttpError> connect_session(const Address& address);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch_deadline();
  // A notify with nobody waiting is not remembered, so a caller checks its condition first and
  // then waits with no suspension in between; the strand keeps the state from changing in that
  // gap.
  asio::awaitable<void> wait() { co_await wake_.async_wait(use_tuple); }
  void notify() { wake_.cancel(); }
  void pull_body_piece();
  void close_connection();

  Strand strand_;
  Http2Options options_;
  HttpRequest request_;
  asio::steady_timer wake_;  // cancelled whenever something changed; every waiter looks again
  asio::steady_timer deadline_;

  // Carries the connection for http, and for https just until the TLS stream takes the socket
  // over. The loops therefore test tls_ first.
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<ssl::context> tls_context_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  nghttp2_session* session_ = nullptr;
  std::int32_t stream_id_ = -1;
  bool closed_ = false;  // aborted or the connection is gone: nothing more is sent or read

  BodyUpload upload_;

  // Collects the fields of a header block still being received; on_frame_recv moves them to head_
  // or discards them with an interim answer.
  int pending_status_ = 0;
  HttpHeaders pending_headers_;
  HttpHead head_;
  bool head_done_ = false;
  // Body bytes that read has not handed out yet. They are not reported as consumed while they lie
  // here, so the receive window bounds their number.
  std::string buffered_;
  bool ended_ = false;  // the server ended its side of the stream
  std::optional<HttpError> error_;
};

// Returns nothing once the head has arrived, or the error that prevented it. The request is
// checked before any network work, so a malformed one never opens a connection.
asio::awaitable<std::optional<HttpError>> Http2Exchange::start() {
  auto self = shared_from_this();
  const std::optional<Address> address = parse_address(request_.url);
  if (!address) co_return HttpError{HttpErrorKind::bad_request, msg::kInvalidAddress};
  if (request_.method.empty() || !valid_header_name(request_.method)) {
    co_return HttpError{HttpErrorKind::bad_request, msg::kInvalidRequestMethod};
  }
  for (const auto& [name, value] : request_.headers) {
    if (!valid_header_name(name)) co_return HttpError{HttpErrorKind::bad_request, msg::kInvalidHeaderNamePrefix + name};
    if (!valid_header_value(value)) co_return HttpError{HttpErrorKind::bad_request, msg::kInvalidHeaderValuePrefix + name};
  }
  // Started before the name lookup, so the limit covers connecting and the answer's body as well.
  // Zero or less means no limit.
  if (options_.total_timeout.count() > 0) asio::co_spawn(strand_, self->watch_deadline(), asio::detached);

  tcp::resolver resolver(strand_);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address->host, address->port, use_tuple);
  // An abort can run during any suspension here. During the lookup there is no socket to close
  // yet, so closed_ is the one sign that connecting must not go on; the later checks after a wait
  // serve the same purpose.
  if (closed_) co_return error_;
  if (resolve_error) co_return HttpError{HttpErrorKind::connect_failed, resolve_error.message()};
  plain_ = std::make_unique<tcp::socket>(strand_);
  auto [connect_error, endpoint] = co_await asio::async_connect(*plain_, endpoints, use_tuple);
  (void)endpoint;
  if (closed_) co_return error_;
  if (connect_error) {
    abort({HttpErrorKind::connect_failed, connect_error.message()});
    co_return error_;
  }
  boost::system::error_code ignored;
  // Small frames such as window updates should not be held back to be merged with later data.
  // Failing to set this costs speed at most, hence the ignored error.
  plain_->set_option(tcp::no_delay(true), ignored);

  if (address->secure) {
    tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls_context_->set_default_verify_paths();
    tls_context_->set_verify_mode(ssl::verify_peer);
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(*plain_), *tls_context_);
    plain_.reset();
    static constexpr unsigned char kAlpnH2[] = {2, 'h', '2'};
    // The protocol list is a length byte followed by the name. The two calls report success in
    // opposite ways: the first returns nonzero, the second zero.
    if (!SSL_set_tlsext_host_name(tls_->native_handle(), address->host.c_str()) ||
        SSL_set_alpn_protos(tls_->native_handle(), kAlpnH2, sizeof(kAlpnH2)) != 0) {
      abort({HttpErrorKind::tls, "TLS set-up failed"});
      co_return error_;
    }
    // verify_peer checks the certificate chain; this adds the check that the certificate belongs
    // to the host. It has to be in place before the handshake.
    tls_->set_verify_callback(ssl::host_name_verification(address->host));
    auto [handshake_error] = co_await tls_->async_handshake(ssl::stream_base::client, use_tuple);
    if (closed_) co_return error_;
    if (handshake_error) {
      abort({HttpErrorKind::tls, handshake_error.message()});
      co_return error_;
    }
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &protocol, &protocol_length);
    // A server may finish the handshake without choosing a protocol, and HTTP/2 frames would then
    // mean nothing to it. Plain http has no such negotiation, so there the session simply starts
    // with HTTP/2.
    if (protocol_length != 2 || std::memcmp(protocol, "h2", 2) != 0) {
      abort({HttpErrorKind::other, msg::kNoHttp2});
      co_return error_;
    }
  }

  if (auto failure = connect_session(*address)) {
    abort(*failure);
    co_return error_;
  }
  asio::co_spawn(strand_, self->read_loop(), asio::detached);
  asio::co_spawn(strand_, self->write_loop(), asio::detached);
  while (!head_done_ && !error_) co_await wait();
  // A head that arrived counts as success even if the stream failed right after it; read then
  // delivers that error.
  if (!head_done_) co_return error_;
  co_return std::nullopt;
}

// Creates the nghttp2 session and queues the settings and the request in it. Nothing reaches the
// socket here: write_loop fetches the queued frames later.
std::optional<HttpError> Http2Exchange::connect_session(const Address& address) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return HttpError{HttpErrorKind::other, msg::kTransferNotCreated};
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Exchange::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Exchange::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Exchange::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Exchange::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The window opens as the reader takes bytes, not as they arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // The session keeps its own copy of the callbacks and options, so both are freed whatever the
  // result. It hands this back to the callbacks as a raw pointer, which holds because the
  // destructor deletes the session.
  const int created = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return HttpError{HttpErrorKind::other, msg::kTransferNotCreated};
  }
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kReceiveWindow}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The initial window size setting applies to streams; the connection's window, addressed as
  // stream 0, has to be set separately or it would stay at the protocol's default.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kReceiveWindow);

  const std::string method = request_.method;
  const std::string scheme = address.secure ? "https" : "http";
  // Pseudo-headers must come before ordinary fields, and HTTP/2 requires lowercase field names, so
  // the caller's names are lowered below.
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", method}, {":scheme", scheme}, {":authority", address.authority}, {":path", address.path}};
  for (const auto& [name, value] : request_.headers) {
    std::string lower = platform::lower_ascii(name);
    if (forbidden_in_http2(lower)) continue;
    fields.emplace_back(std::move(lower), value);
  }
  std::vector<nghttp2_nv> pairs;
  pairs.reserve(fields.size());
  // Done in a second pass, after fields has stopped growing: a reallocation would move short
  // strings and leave the pairs pointing at freed memory.
  for (const auto& [name, value] : fields) pairs.push_back(header_pair(name, value));

  nghttp2_data_provider provider{};
  provider.read_callback = &Http2Exchange::on_upload;
  const bool has_body = static_cast<bool>(request_.body_source) || !request_.body.empty();
  // A fixed body is treated as a single piece with the end already known, so on_upload needs no
  // separate case for it. A body source takes precedence over a fixed body.
  if (!request_.body_source) {
    upload_.piece = std::move(request_.body);
    upload_.ended = true;
  }
  // Without a provider the header frame itself ends the request. The result is the stream's id, or
  // a negative error code.
  stream_id_ = nghttp2_submit_request(session_, nullptr, pairs.data(), pairs.size(), has_body ? &provider : nullptr,
                                      nullptr);
  if (stream_id_ < 0) return HttpError{HttpErrorKind::bad_request, nghttp2_strerror(stream_id_)};
  return std::nullopt;
}

asio::awaitable<void> Http2Exchange::read_loop() {
  auto self = shared_from_this();
  std::array<char, 16 * 1024> buffer{};
  while (!closed_) {
    boost::system::error_code error;
    std::size_t length = 0;
    if (tls_) {
      std::tie(error, length) = co_await tls_->async_read_some(asio::buffer(buffer), use_tuple);
    } else {
      std::tie(error, length) = co_await plain_->async_read_some(asio::buffer(buffer), use_tuple);
    }
    // Closing the socket makes the pending read fail, so this check comes before the error is
    // looked at; otherwise a deliberate close would be handled as a network failure.
    if (closed_) co_return;
    if (error) {
      // Once the answer is complete, a lost connection is no failure. close_connection leaves
      // buffered_ alone, so the reader still gets the rest, whereas abort would discard it.
      if (ended_) {
        close_connection();
      } else {
        abort({HttpErrorKind::other, error == asio::error::eof ? std::string(msg::kConnectionClosedEarly)
                                                                : error.message()});
      }
      co_return;
    }
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), length);
    if (used < 0) {
      abort({HttpErrorKind::other, nghttp2_strerror(static_cast<int>(used))});
      co_return;
    }
    // Received bytes may have made nghttp2 queue replies, such as a settings acknowledgement, so
    // the writer has to look again.
    notify();
  }
}

asio::awaitable<void> Http2Exchange::write_loop() {
  auto self = shared_from_this();
  std::string out;
  while (!closed_) {
    out.clear();
    // The limit is tested before a frame is added, so a batch may exceed it by the last one. The
    // frame is copied because nghttp2's pointer is valid just until the next call.
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t length = nghttp2_session_mem_send(session_, &data);
      if (length < 0) {
        abort({HttpErrorKind::other, nghttp2_strerror(static_cast<int>(length))});
        co_return;
      }
      if (length == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    }
    if (closed_) co_return;
    if (out.empty()) {
      co_await wait();
      continue;
    }
    boost::system::error_code error;
    std::size_t written = 0;
    if (tls_) {
      std::tie(error, written) = co_await asio::async_write(*tls_, asio::buffer(out), use_tuple);
    } else {
      std::tie(error, written) = co_await asio::async_write(*plain_, asio::buffer(out), use_tuple);
    }
    if (closed_) co_return;
    if (error) {
      if (ended_) {
        close_connection();
      } else {
        abort({HttpErrorKind::other, error.message()});
      }
      co_return;
    }
  }
}

asio::awaitable<void> Http2Exchange::watch_deadline() {
  auto self = shared_from_this();
  deadline_.expires_after(options_.total_timeout);
  auto [error] = co_await deadline_.async_wait(use_tuple);
  // An error means the timer was cancelled by close_connection. An answer received in full is left
  // alone too, so a slow reader can still collect it after the deadline.
  if (error || closed_ || ended_) co_return;
  abort({HttpErrorKind::timed_out, msg::kTotalTimeExceeded});
}

// Gives the next bytes of the body, an empty string at its end, or the error. Buffered bytes are
// handed out first, so the end is not reported while data is waiting.
asio::awaitable<ChunkResult> Http2Exchange::read() {
  auto self = shared_from_this();
  for (;;) {
    if (!buffered_.empty()) {
      std::string chunk = std::exchange(buffered_, {});
      if (!closed_ && session_ != nullptr) {
        // Reports the bytes as taken, which lets nghttp2 open the window again; the notify makes
        // write_loop send that update. Without it the server would stall once the window is full.
        nghttp2_session_consume(session_, stream_id_, chunk.size());
        notify();
      }
      co_return chunk;
    }
    if (error_) co_return std::unexpected(*error_);
    if (ended_) co_return std::string();
    co_await wait();
    auto state = co_await asio::this_coro::cancellation_state;
    // The loop then goes round once more and returns the stored error, which is an earlier one if
    // there was any.
    if (state.cancelled() != asio::cancellation_type::none) abort({HttpErrorKind::cancelled, msg::kRequestCancelled});
  }
}

// The first error passed here wins: a cancellation after a timeout still leaves the reader with
// the timeout. Unread bytes are dropped so that the next read reports the error at once.
void Http2Exchange::abort(HttpError error) {
  if (!error_) error_ = std::move(error);
  buffered_.clear();
  close_connection();
}

// Runs its steps once. Closing the socket makes pending reads and writes complete, and the loops
// then see closed_, return and release their references. The session stays until the destructor,
// as a loop may still be about to check its state.
void Http2Exchange::close_connection() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  if (tls_) tls_->next_layer().close(ignored);
  if (plain_) plain_->close(ignored);
  deadline_.cancel();
  // Whoever still produces the request body learns that nobody takes it.
  request_.body_source = nullptr;
  notify();
}

void Http2Exchange::pull_body_piece() {
  if (upload_.pulling || !request_.body_source) return;
  // Set before the coroutine is spawned, so a second request for data cannot start an overlapping
  // pull and mix up the order of pieces.
  upload_.pulling = true;
  auto self = shared_from_this();
  // The source is looked up when the pull runs: a closed connection has dropped it.
  auto pull = [self] { return self->request_.body_source(); };
  auto done = [self](std::exception_ptr failure, std::expected<std::string, std::string> piece) {
    self->upload_.pulling = false;
    if (self->closed_) return;
    if (auto error = self->upload_.keep(failure, std::move(piece))) {
      self->abort(std::move(*error));
      return;
    }
    // The stream was put on hold by on_upload and nghttp2 will not ask again by itself. This
    // applies to the final empty pull too, since on_upload still has to signal the end.
    nghttp2_session_resume_data(self->session_, self->stream_id_);
    self->notify();
  };
  asio::co_spawn(strand_, std::move(pull), std::move(done));
}

int Http2Exchange::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                             std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                             std::uint8_t, void* user) {
  auto* self = static_cast<Http2Exchange*>(user);
  // Fields that arrive after the head are trailers, and they are ignored.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->stream_id_ || self->head_done_) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":status") {
    int status = 0;
    // Anything but a digit gives 1000, and that value sticks: "204" goes 2, 20, 204, while "2x4"
    // goes 2, 1000, 1000.
    for (char c : text) status = c >= '0' && c <= '9' && status < 1000 ? status * 10 + (c - '0') : 1000;
    self->pending_status_ = status;
  } else if (!key.starts_with(':')) {
    self->pending_headers_.emplace_back(std::string(key), std::string(text));
  }
  return 0;
}

int Http2Exchange::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Exchange*>(user);
  if (frame->hd.stream_id != self->stream_id_) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !self->head_done_) {
    if (self->pending_status_ >= 100 && self->pending_status_ < 200) {
      // An interim answer; the real one follows.
      self->pending_headers_.clear();
      self->pending_status_ = 0;
      return 0;
    }
    self->head_.status = self->pending_status_;
    self->head_.headers = std::move(self->pending_headers_);
    self->head_done_ = true;
  }
  const bool carries_end = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
  // An answer without a body carries the end flag on its header frame, so head and end are set in
  // the same call and the first read returns an empty string.
  if (carries_end && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && self->head_done_) self->ended_ = true;
  self->notify();
  return 0;
}

int Http2Exchange::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                      std::size_t length, void* user) {
  auto* self = static_cast<Http2Exchange*>(user);
  if (stream_id != self->stream_id_ || self->error_) return 0;
  self->buffered_.append(reinterpret_cast<const char*>(data), length);
  self->notify();
  return 0;
}

int Http2Exchange::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
  auto* self = static_cast<Http2Exchange*>(user);
  if (stream_id != self->stream_id_) return 0;
  // The end flag is handled by on_frame_recv before the close is reported. A close without it
  // means the answer was cut off, while a reset after a complete answer is not an error.
  if (!self->ended_ || !self->head_done_) {
    self->error_ = HttpError{HttpErrorKind::other,
                             msg::kStreamResetPrefix + std::string(nghttp2_http2_strerror(error_code))};
    self->buffered_.clear();
  }
  // The stream is over in both directions: the connection has nothing more to carry.
  self->request_.body_source = nullptr;
  self->upload_.ended = true;
  self->notify();
  return 0;
}

// Called by nghttp2 from within write_loop when it wants request bytes. The end is considered only
// after the piece is used up, so the last bytes are not lost; otherwise the stream is deferred
// until the pull finishes.
ssize_t Http2Exchange::on_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source*, void* user) {
  auto* self = static_cast<Http2Exchange*>(user);
  if (const std::size_t count = self->upload_.take(buffer, length); count > 0) return static_cast<ssize_t>(count);
  if (self->upload_.ended) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  self->pull_body_piece();
  return NGHTTP2_ERR_DEFERRED;
}

const HttpHead& http2_head(const Http2Exchange& exchange) { return exchange.head(); }

// Runs the read on the exchange's strand, whatever executor the caller is on, and resumes the
// caller on its own.
asio::awaitable<std::expected<std::string, HttpError>> http2_read(std::shared_ptr<Http2Exchange> exchange) {
  auto reading = asio::co_spawn(exchange->strand(), exchange->read(), asio::use_awaitable);
  auto chunk = co_await std::move(reading);
  co_return chunk;
}

void http2_cancel(const std::shared_ptr<Http2Exchange>& exchange) {
  // Posted rather than called, so it may come from any thread; the captured pointer keeps the
  // exchange alive until then.
  asio::post(exchange->strand(), [exchange] { exchange->abort({HttpErrorKind::cancelled, msg::kRequestCancelled}); });
}

}  // namespace detail

Http2Client::Http2Client(asio::any_io_executor executor, Http2Options options)
    : executor_(std::move(executor)), options_(options) {}

// Builds a new exchange, and with it a new connection, for the request. The response takes the
// exchange over, and its body is still to be read.
asio::awaitable<std::expected<HttpResponse, HttpError>> Http2Client::send(HttpRequest request) {
  auto exchange = std::make_shared<detail::Http2Exchange>(executor_, options_, std::move(request));
  auto starting = asio::co_spawn(exchange->strand(), exchange->start(), asio::use_awaitable);
  auto failure = co_await std::move(starting);
  if (failure) {
    // Some failures, such as a failed lookup, return without closing anything. The abort cancels
    // the deadline timer, whose watcher would otherwise keep the exchange alive until it expired.
    detail::http2_cancel(exchange);
    co_return std::unexpected(std::move(*failure));
  }
  co_return HttpResponse(std::move(exchange));
}

}  // namespace qv::net

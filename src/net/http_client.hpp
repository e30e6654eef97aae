#pragma once

// Outgoing HTTP on libcurl's multi interface, driven by an Asio io_context:
// curl's sockets and its timer are waited on by the io_context itself, so a
// request costs no thread and no polling. Every request and answer body byte
// passes through here, which is why answers are read chunk by chunk with
// back-pressure instead of being collected.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::net {

enum class HttpErrorKind {
  bad_request,     // the request could not be built (malformed URL, unsupported scheme, bad header)
  connect_failed,  // name resolution or TCP connection failed
  timed_out,       // connect time-out, or no data for longer than the read time-out
  tls,             // TLS handshake or certificate verification failed
  cancelled,       // the caller cancelled or dropped the request
  too_large,       // the answer body was larger than the reader's cap
  other,           // anything else: the peer closed mid-answer, protocol errors, ...
};

std::string_view http_error_kind_name(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string detail;  // curl's own text, for diagnostics only
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to ASCII case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// Supplies a request body piece by piece: each call gives the next bytes, an
// empty string at the end, or a text that aborts the request. The next call
// comes only once curl has taken the previous piece, so a slow server slows
// the source down.
using HttpBodySource = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent exactly as given. Nothing is added on the caller's behalf except Host,
  // Content-Length and what the options below ask for; curl's own defaults
  // (Accept, a form Content-Type, Expect: 100-continue) are suppressed.
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from here instead, with Content-Length when
  // `body_length` is known and chunked otherwise.
  HttpBodySource body_source{};
  std::optional<std::uint64_t> body_length{};
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
  // Longest wait for the next bytes of the answer (head or body) while the
  // reader is ready to take them; 0: no limit.
  std::chrono::milliseconds read_timeout{0};
  // Longest time for a whole request, from the start to the body's end; 0: no limit.
  std::chrono::milliseconds total_timeout{0};
  bool follow_redirects = false;
  // Connect directly even when the system or the environment names a proxy:
  // a verification run talks to its local test service only.
  bool bypass_proxies = false;
  bool http1_only = false;
  // Speak HTTP/2 from the first byte over plain HTTP, without an upgrade or TLS
  // negotiation: for a local h2c service that knows no HTTP/1.1. A streamed
  // request body then flows while the answer streams back.
  bool http2_prior_knowledge = false;
  // Ask for compressed answers and decode them. Off by default: the caller's
  // own Accept-Encoding goes out unchanged and the body comes back as sent.
  bool decompress = false;
  // Answer bytes held for a slow reader before the transfer is paused.
  std::size_t buffer_limit = 256 * 1024;
};

struct HttpHead {
  int status = 0;
  HttpHeaders headers;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

namespace detail {
class Transfer;
class Multi;
struct MemoryAnswer;
class Http2Exchange;

// Whether a request header's name is a token and its value has no line break or NUL.
bool valid_header_name(std::string_view name);
bool valid_header_value(std::string_view value);
}  // namespace detail

// An answer whose head has arrived. The body is read with read_chunk().
// Destroying the response before the body ended aborts the transfer and
// closes its connection.
class HttpResponse {
 public:
  HttpResponse() = default;
  explicit HttpResponse(std::shared_ptr<detail::Transfer> transfer);
  explicit HttpResponse(std::shared_ptr<detail::Http2Exchange> exchange);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  // An answer that some other exchange produced whole: it reads like one that
  // came over the wire, its body in one chunk, so that the answer road is the same.
  static HttpResponse from_memory(HttpHead head, std::string body);

  const HttpHead& head() const;
  int status() const { return head().status; }

  // The body bytes that arrived since the last call, waiting when none did.
  // An empty string means the body ended. Cancelling the wait (an Asio
  // cancellation slot, e.g. through awaitable operators) aborts the transfer.
  boost::asio::awaitable<std::expected<std::string, HttpError>> read_chunk();

  // Aborts the transfer now; later reads report `cancelled`.
  void cancel();

 private:
  std::shared_ptr<detail::Transfer> transfer_;
  std::shared_ptr<detail::MemoryAnswer> memory_;
  std::shared_ptr<detail::Http2Exchange> exchange_;
};

// Destroy the client (and its responses) while the io_context still runs, so
// that its transfers end and give their sockets back before the loop goes.
class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and completes as soon as the answer head has arrived.
  // Any status is a response; only transport failures are errors. Cancelling
  // the wait aborts the request.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request);

 private:
  HttpClientOptions options_;
  std::shared_ptr<detail::Multi> multi_;
};

// Reads the rest of a body, refusing to hold more than `cap` bytes.
boost::asio::awaitable<std::expected<std::string, HttpError>> read_whole_body(HttpResponse& response,
                                                                              std::size_t cap);

}  // namespace qv::net

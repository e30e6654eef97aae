#include "net/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "net/body_upload.hpp"
#include "net/http2_client.hpp"
#include "net/messages.hpp"
#include "platform/socket_ready.hpp"
#include "platform/text.hpp"

namespace asio = boost::asio;

namespace qv::net {

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::bad_request: return "bad_request";
    case HttpErrorKind::connect_failed: return "connect_failed";
    case HttpErrorKind::timed_out: return "timed_out";
    case HttpErrorKind::tls: return "tls";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::too_large: return "too_large";
    case HttpErrorKind::other: return "other";
  }
  return "other";
}

namespace {

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

namespace detail {

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace detail

namespace {

// A body given whole is read by curl a buffer at a time, and a buffer may wait for
// a turn of the event loop before it goes out: with curl's 64 KB, a request of a
// long conversation took three sends, the last after such a turn. The buffer is
// made as large as the body, up to a quarter of a megabyte, so that most bodies go
// in one send; a bigger body takes a few sends more rather than a buffer that adds
// to its size in memory.
constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;
constexpr std::size_t kLargestUploadBuffer = 256 * 1024;

long upload_buffer_for(std::size_t body_bytes) {
  return static_cast<long>(std::clamp(body_bytes, kDefaultUploadBuffer, kLargestUploadBuffer));
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return HttpErrorKind::bad_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::tls;
    default:
      return HttpErrorKind::other;
  }
}

// curl is initialised once per process, before the first handle.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (platform::iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

namespace detail {

using HeadResult = std::expected<HttpResponse, HttpError>;
using ChunkResult = std::expected<std::string, HttpError>;
// Results travel in the transfer, not through the completion: g++ 12 destroys
// a class-type completion argument twice on its way into a coroutine.
using HeadHandler = asio::any_completion_handler<void()>;
using ChunkHandler = asio::any_completion_handler<void()>;
using Strand = asio::strand<asio::any_io_executor>;

struct SocketWatch {
  explicit SocketWatch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool released = false;  // curl closed the socket
  // Counts the spells in which curl watched the socket: a wait armed in an
  // earlier spell finds a later one and does nothing.
  std::uint64_t spell = 0;
};

// One curl multi handle. Every curl call on it, and every field of the
// transfers it drives, is touched only on its strand.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(asio::any_io_executor executor);
  ~Multi();

  Strand& strand() { return strand_; }
  // Set on every easy handle: curl closes its sockets through it.
  void let_close_sockets(CURL* easy);
  void start(const std::shared_ptr<Transfer>& transfer);
  void stop(Transfer& transfer);  // takes the easy handle out of the multi and frees it
  void abort_all();

 private:
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static int on_close(void* self, curl_socket_t socket);

  void watch(curl_socket_t socket, int what);
  void arm(const std::shared_ptr<SocketWatch>& watch, curl_socket_t socket);
  void act(curl_socket_t socket, int events);
  void collect_finished();

  Strand strand_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::uint64_t timer_calls_ = 0;  // a time-out replaced by a later call does nothing
  std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Multi> multi, const HttpClientOptions& options, HttpRequest request)
      : multi_(std::move(multi)), options_(options), request_(std::move(request)), idle_timer_(multi_->strand()) {}
  ~Transfer() { release_handle(); }

  Strand& strand() { return multi_->strand(); }
  const HttpHead& head() const { return head_; }

  // All of the following run on the strand.
  std::optional<HttpError> build();
  void begin(HeadHandler handler);
  void read(ChunkHandler handler);
  void finished(CURLcode code);
  void abort(HttpError error);
  CURL* easy() const { return easy_; }
  void release_handle();

  bool head_waiting() const { return head_waiter_.has_value(); }
  // Read by the waiter once its wait completed.
  std::optional<HttpError> take_head_error() { return std::exchange(head_error_, std::nullopt); }
  ChunkResult take_read_result() { return std::exchange(read_result_, std::string()); }
  bool read_waiting() const { return read_waiter_.has_value(); }

  // Safe from any thread.
  void cancel_soon() {
    asio::post(strand(), [self = shared_from_this()] { self->abort(cancelled_error()); });
  }
  static HttpError cancelled_error() { return {HttpErrorKind::cancelled, msg::kRequestCancelled}; }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static size_t on_upload(char* data, size_t size, size_t count, void* self);
  void pull_body_piece();
  void let_go_of_sent_body();
  void unpause();

  void header_line(std::string_view line);
  void touch() { last_activity_ = std::chrono::steady_clock::now(); }
  void arm_idle_timer();
  void resume();
  void complete_head(std::optional<HttpError> error);
  void complete_read(ChunkResult result);
  HttpError error_from(CURLcode code) const;

  std::shared_ptr<Multi> multi_;
  HttpClientOptions options_;
  HttpRequest request_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  std::size_t upload_offset_ = 0;  // into a body given whole
  BodyUpload upload_;              // a streamed body
  bool upload_paused_ = false;

  HttpHead pending_head_;
  HttpHead head_;
  bool head_done_ = false;
  std::string buffered_;
  bool paused_ = false;
  bool ended_ = false;  // the body ended (error_ tells how)
  std::optional<HttpError> error_;

  asio::steady_timer idle_timer_;
  bool idle_armed_ = false;
  std::chrono::steady_clock::time_point last_activity_{};

  std::optional<HeadHandler> head_waiter_;
  std::optional<HttpError> head_error_;
  ChunkResult read_result_;
  std::optional<ChunkHandler> read_waiter_;
};

// ---- Multi ----

Multi::Multi(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))), timer_(strand_) {
  ensure_curl_initialised();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  // Nothing refers to this object any more, so no handler of it can run now.
  for (auto& [easy, transfer] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->release_handle();
  }
  transfers_.clear();
  // The descriptors give their sockets back before curl closes them.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  for (auto& [socket, watch] : sockets_) {
    boost::system::error_code ignored;
    watch->released = true;
    watch->descriptor.release();
  }
  sockets_.clear();
  curl_multi_cleanup(multi_);
}

int Multi::on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<Multi*>(self)->watch(socket, what);
  return 0;
}

int Multi::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* multi = static_cast<Multi*>(self);
  const std::uint64_t call = ++multi->timer_calls_;
  auto expire = [weak = multi->weak_from_this(), call] {
    auto self = weak.lock();
    if (self && self->timer_calls_ == call) self->act(CURL_SOCKET_TIMEOUT, 0);
  };
  if (timeout_ms < 0) {
    multi->timer_.cancel();
    return 0;
  }
  if (timeout_ms == 0) {
    // Not re-entered from inside its own callback, curl is driven a loop turn
    // later; the clock is left alone, which saves setting it twice and the wake-up
    // in between (curl asks for this on every request).
    asio::post(multi->strand_, std::move(expire));
    return 0;
  }
  multi->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  multi->timer_.async_wait([expire = std::move(expire)](boost::system::error_code ec) {
    if (!ec) expire();
  });
  return 0;
}

int Multi::on_close(void* self, curl_socket_t socket) {
  auto* multi = static_cast<Multi*>(self);
  if (auto found = multi->sockets_.find(socket); found != multi->sockets_.end()) {
    SocketWatch& watch = *found->second;
    watch.released = true;
    ++watch.spell;
    watch.descriptor.release();
    multi->sockets_.erase(found);
  }
  return ::close(socket) == 0 ? 0 : 1;
}

void Multi::let_close_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void Multi::watch(curl_socket_t socket, int what) {
  auto found = sockets_.find(socket);
  if (what == CURL_POLL_REMOVE) {
    if (found != sockets_.end()) {
      // curl keeps the connection for the next request: the socket stays
      // registered with the loop until curl closes it (on_close), so a reused
      // connection costs no registration. Only its waits end.
      SocketWatch& idle = *found->second;
      idle.wanted = 0;
      idle.reading = false;
      idle.writing = false;
      ++idle.spell;
      boost::system::error_code ignored;
      idle.descriptor.cancel(ignored);
    }
    return;
  }
  std::shared_ptr<SocketWatch> entry;
  if (found == sockets_.end()) {
    entry = std::make_shared<SocketWatch>(strand_);
    boost::system::error_code ec;
    entry->descriptor.assign(socket, ec);
    if (ec) return;  // the transfer then ends by its time-outs
    sockets_.emplace(socket, entry);
  } else {
    entry = found->second;
  }
  entry->wanted = what;
  arm(entry, socket);
}

void clear_flags(SocketWatch& entry, int events) {
  if ((events & CURL_CSELECT_IN) != 0) entry.reading = false;
  if ((events & CURL_CSELECT_OUT) != 0) entry.writing = false;
}

void Multi::arm(const std::shared_ptr<SocketWatch>& entry, curl_socket_t socket) {
  if (entry->released) return;
  const bool want_read = (entry->wanted & CURL_POLL_IN) != 0 && !entry->reading;
  const bool want_write = (entry->wanted & CURL_POLL_OUT) != 0 && !entry->writing;
  if (!want_read && !want_write) return;
  auto on_ready = [weak = weak_from_this(), entry, socket, spell = entry->spell](int events) {
    if (entry->released || entry->spell != spell) return;
    clear_flags(*entry, events);
    if (auto self = weak.lock()) {
      self->act(socket, events);
      self->arm(entry, socket);
    }
  };
  // Asio waits for edges, and curl may have left bytes unread or room to write
  // unused: a socket that is ready already is driven again at once instead.
  const auto ready = platform::socket_ready_now(socket, want_read, want_write);
  if (ready.readable || ready.writable) {
    const int events = (ready.readable ? CURL_CSELECT_IN : 0) | (ready.writable ? CURL_CSELECT_OUT : 0);
    if (ready.readable) entry->reading = true;
    if (ready.writable) entry->writing = true;
    asio::post(strand_, [on_ready, events] { on_ready(events); });
  }
  if (want_read && !ready.readable) {
    entry->reading = true;
    entry->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [on_ready](boost::system::error_code ec) {
                                   if (ec) return;
                                   on_ready(CURL_CSELECT_IN);
                                 });
  }
  if (want_write && !ready.writable) {
    entry->writing = true;
    entry->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                 [on_ready](boost::system::error_code ec) {
                                   if (ec) return;
                                   on_ready(CURL_CSELECT_OUT);
                                 });
  }
}

void Multi::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  collect_finished();
}

void Multi::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = transfers_.find(message->easy_handle);
    if (found == transfers_.end()) continue;
    auto transfer = found->second;
    const CURLcode code = message->data.result;
    stop(*transfer);
    transfer->finished(code);
  }
}

void Multi::start(const std::shared_ptr<Transfer>& transfer) {
  transfers_.emplace(transfer->easy(), transfer);
  const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy());
  if (code != CURLM_OK) {
    transfers_.erase(transfer->easy());
    transfer->abort({HttpErrorKind::other, curl_multi_strerror(code)});
    return;
  }
  // Adding the handle only asks for a zero time-out, which the timer would run
  // a loop turn later; this is not inside a curl callback, so the request is
  // driven now and its first bytes leave at once.
  act(CURL_SOCKET_TIMEOUT, 0);
}

void Multi::stop(Transfer& transfer) {
  CURL* easy = transfer.easy();
  if (easy == nullptr) return;
  auto found = transfers_.find(easy);
  if (found == transfers_.end()) return;
  auto keep = std::move(found->second);
  transfers_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  keep->release_handle();
}


void Multi::abort_all() {
  std::vector<std::shared_ptr<Transfer>> all;
  for (auto& [easy, transfer] : transfers_) all.push_back(transfer);
  for (auto& transfer : all) transfer->abort(Transfer::cancelled_error());
}

// ---- Transfer ----

namespace {

// Completes a waiting operation on the waiter's own executor, never inline:
// the strand may be inside a curl callback.
template <class Handler>
void deliver(Handler handler, const Strand& fallback) {
  // A cancellation that arrives after this point finds no waiter and is ignored.
  asio::post(fallback, std::move(handler));
}

bool method_allows_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::optional<HttpError> Transfer::build() {
  if (request_.method.empty() || !valid_header_name(request_.method)) {
    return HttpError{HttpErrorKind::bad_request, msg::kInvalidRequestMethod};
  }
  bool has_accept = false;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request_.headers) {
    if (!valid_header_name(name)) return HttpError{HttpErrorKind::bad_request, msg::kInvalidHeaderNamePrefix + name};
    if (!valid_header_value(value)) return HttpError{HttpErrorKind::bad_request, msg::kInvalidHeaderValuePrefix + name};
    has_accept = has_accept || platform::iequals_ascii(name, "accept");
    has_content_type = has_content_type || platform::iequals_ascii(name, "content-type");
    has_expect = has_expect || platform::iequals_ascii(name, "expect");
    // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  if (!has_accept) header_list_ = curl_slist_append(header_list_, "Accept:");
  if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");

  easy_ = curl_easy_init();
  if (easy_ == nullptr) return HttpError{HttpErrorKind::other, msg::kTransferNotCreated};
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_.data());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  multi_->let_close_sockets(easy_);
  if (const CURLcode code = curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str()); code != CURLE_OK) {
    return error_from(code);
  }
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.total_timeout.count() > 0) {
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  }
  // An empty proxy turns off the proxy variables as well as any proxy set before.
  if (options_.bypass_proxies) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  if (options_.http1_only) curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options_.http2_prior_knowledge) {
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  }
  if (options_.decompress) {
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  }

  const std::string& method = request_.method;
  if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (request_.body_source) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     request_.body_length ? static_cast<curl_off_t>(*request_.body_length) : curl_off_t{-1});
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_upload);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!request_.body.empty() || method_allows_body(method)) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_for(request_.body.size()));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_upload);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, +[](void* self, curl_off_t offset, int origin) -> int {
      auto* transfer = static_cast<Transfer*>(self);
      if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer->request_.body.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
      }
      transfer->upload_offset_ = static_cast<std::size_t>(offset);
      return CURL_SEEKFUNC_OK;
    });
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  return std::nullopt;
}

void Transfer::begin(HeadHandler handler) {
  head_waiter_ = std::move(handler);
  if (auto failure = build()) {
    ended_ = true;
    error_ = *failure;
    release_handle();
    complete_head(std::move(*failure));
    return;
  }
  touch();
  arm_idle_timer();
  multi_->start(shared_from_this());
}

void Transfer::release_handle() {
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  if (header_list_ != nullptr) {
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
}

HttpError Transfer::error_from(CURLcode code) const {
  std::string text = error_text_[0] != '\0' ? std::string(error_text_.data()) : std::string(curl_easy_strerror(code));
  return {kind_of(code), std::move(text)};
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  transfer->touch();
  transfer->header_line(std::string_view(data, size * count));
  return size * count;
}

void Transfer::header_line(std::string_view line) {
  if (head_done_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    pending_head_ = {};
    return;
  }
  const std::string_view text = platform::trim_blanks(platform::trim_line_ends(line));
  if (text.empty()) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200 && status != 101) {
      pending_head_ = {};  // an interim answer; the real one follows
      return;
    }
    // curl follows these itself when asked to; the answer after them is the one.
    if (options_.follow_redirects && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        find_header(pending_head_.headers, "location")) {
      pending_head_ = {};
      return;
    }
    head_ = std::move(pending_head_);
    head_.status = static_cast<int>(status);
    head_done_ = true;
    let_go_of_sent_body();
    complete_head(std::nullopt);
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!pending_head_.headers.empty()) {
      auto& value = pending_head_.headers.back().second;
      value += ' ';
      value += text;
    }
    return;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return;
  pending_head_.headers.emplace_back(std::string(platform::trim_blanks(text.substr(0, colon))),
                                     std::string(platform::trim_blanks(text.substr(colon + 1))));
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const size_t length = size * count;
  transfer->touch();
  if (transfer->read_waiter_) {
    transfer->buffered_.append(data, length);
    transfer->complete_read(std::exchange(transfer->buffered_, {}));
    return length;
  }
  if (transfer->buffered_.size() >= transfer->options_.buffer_limit) {
    // The reader is behind: curl keeps these bytes and stops reading the
    // socket, so the server's own flow control takes over.
    transfer->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->buffered_.append(data, length);
  return length;
}

size_t Transfer::on_upload(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  transfer->touch();
  if (transfer->request_.body_source) {
    if (const size_t length = transfer->upload_.take(data, size * count); length > 0) return length;
    if (transfer->upload_.ended) return 0;
    transfer->upload_paused_ = true;
    transfer->pull_body_piece();
    return CURL_READFUNC_PAUSE;
  }
  const std::string& body = transfer->request_.body;
  const size_t length = std::min(size * count, body.size() - transfer->upload_offset_);
  std::copy_n(body.data() + transfer->upload_offset_, length, data);
  transfer->upload_offset_ += length;
  transfer->let_go_of_sent_body();
  return length;
}

// Once the final answer's head has come and the last body byte has gone, curl
// will not send the body again (redirects are followed before that head): a
// large body is not held for as long as the answer takes.
void Transfer::let_go_of_sent_body() {
  if (!head_done_ || request_.body_source || request_.body.empty() || upload_offset_ < request_.body.size()) return;
  std::string().swap(request_.body);
  upload_offset_ = 0;
}

void Transfer::arm_idle_timer() {
  if (options_.read_timeout.count() <= 0 || idle_armed_ || ended_) return;
  idle_armed_ = true;
  idle_timer_.expires_at(last_activity_ + options_.read_timeout);
  idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->idle_armed_ = false;
    // Time spent waiting for our own reader or body source is not the server's.
    if (ec || self->ended_ || self->paused_ || self->upload_paused_) return;
    if (std::chrono::steady_clock::now() - self->last_activity_ >= self->options_.read_timeout) {
      self->abort({HttpErrorKind::timed_out, msg::kNoDataWithinPrefix +
                                                 std::to_string(self->options_.read_timeout.count()) +
                                                 msg::kNoDataWithinSuffix});
    } else {
      self->arm_idle_timer();
    }
  });
}

void Transfer::resume() {
  if (!paused_ || easy_ == nullptr) return;
  paused_ = false;
  unpause();
}

// Unpauses whichever direction no longer waits; curl's pause call sets both.
void Transfer::unpause() {
  touch();
  curl_easy_pause(easy_, (paused_ ? CURLPAUSE_RECV : 0) | (upload_paused_ ? CURLPAUSE_SEND : 0));
  arm_idle_timer();
}

void Transfer::pull_body_piece() {
  if (upload_.pulling) return;
  upload_.pulling = true;
  auto self = shared_from_this();
  auto pull = [self] { return self->request_.body_source(); };
  auto done = [self](std::exception_ptr failure, std::expected<std::string, std::string> piece) {
    self->upload_.pulling = false;
    if (self->ended_) return;
    if (auto error = self->upload_.keep(failure, std::move(piece))) {
      self->abort(std::move(*error));
      return;
    }
    if (self->upload_paused_ && self->easy_ != nullptr) {
      self->upload_paused_ = false;
      self->unpause();
    }
  };
  asio::co_spawn(strand(), std::move(pull), std::move(done));
}

void Transfer::read(ChunkHandler handler) {
  if (read_waiter_) {
    // Only one read may wait; the second is refused without disturbing the first.
    asio::post(strand(), [self = shared_from_this(), handler = std::move(handler)]() mutable {
      self->abort({HttpErrorKind::other, msg::kReadAlreadyWaiting});
      std::move(handler)();
    });
    return;
  }
  read_waiter_ = std::move(handler);
  if (!buffered_.empty()) {
    complete_read(std::exchange(buffered_, {}));
  } else if (error_) {
    complete_read(std::unexpected(*error_));
    return;
  } else if (ended_) {
    complete_read(std::string());
    return;
  }
  resume();
}

void Transfer::finished(CURLcode code) {
  ended_ = true;
  idle_timer_.cancel();
  if (code != CURLE_OK) {
    error_ = error_from(code);
    // Nothing will take the rest of a streamed body: its producer learns so
    // when the source is let go.
    request_.body_source = nullptr;
  }
  if (!head_done_) {
    complete_head(error_ ? *error_ : HttpError{HttpErrorKind::other, msg::kNoAnswerHead});
    return;
  }
  if (read_waiter_ && buffered_.empty()) {
    if (error_) {
      complete_read(std::unexpected(*error_));
    } else {
      complete_read(std::string());
    }
  }
}

void Transfer::abort(HttpError error) {
  multi_->stop(*this);
  release_handle();
  request_.body_source = nullptr;
  if (!error_) error_ = error;
  ended_ = true;
  paused_ = false;
  idle_timer_.cancel();
  buffered_.clear();
  if (head_waiter_) complete_head(error);
  if (read_waiter_) complete_read(std::unexpected(error_ ? *error_ : error));
}

void Transfer::complete_head(std::optional<HttpError> error) {
  if (!head_waiter_) return;
  auto handler = std::move(*head_waiter_);
  head_waiter_.reset();
  head_error_ = std::move(error);
  deliver(std::move(handler), strand());
}

void Transfer::complete_read(ChunkResult result) {
  if (!read_waiter_) return;
  auto handler = std::move(*read_waiter_);
  read_waiter_.reset();
  read_result_ = std::move(result);
  deliver(std::move(handler), strand());
}

}  // namespace detail

// ---- public face ----

namespace detail {

struct MemoryAnswer {
  HttpHead head;
  std::string body;
  bool given = false;
};

}  // namespace detail

HttpResponse::HttpResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(std::shared_ptr<detail::Http2Exchange> exchange) : exchange_(std::move(exchange)) {}

HttpResponse HttpResponse::from_memory(HttpHead head, std::string body) {
  HttpResponse response;
  response.memory_ = std::make_shared<detail::MemoryAnswer>(detail::MemoryAnswer{std::move(head), std::move(body)});
  return response;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->cancel_soon();
    if (exchange_) detail::http2_cancel(exchange_);
    transfer_ = std::move(other.transfer_);
    memory_ = std::move(other.memory_);
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (transfer_) transfer_->cancel_soon();
  if (exchange_) detail::http2_cancel(exchange_);
}

const HttpHead& HttpResponse::head() const {
  static const HttpHead empty;
  if (memory_) return memory_->head;
  if (exchange_) return detail::http2_head(*exchange_);
  return transfer_ ? transfer_->head() : empty;
}

namespace detail {

// One wait on a transfer that the caller may cancel: a cancellation aborts the
// transfer while this wait is still open (`open`), and `step` hands the waiter to
// the transfer on its strand.
asio::awaitable<void> wait_on(std::shared_ptr<Transfer> transfer, bool (Transfer::*open)() const,
                              void (Transfer::*step)(asio::any_completion_handler<void()>)) {
  // A named initiation: g++ 12 destroys a capturing lambda temporary inside a
  // co_await expression twice.
  auto initiation = [transfer, open, step](auto handler) {
    // The type-erased handler puts its own cancellation state between the
    // caller's slot and this operation.
    asio::any_completion_handler<void()> waiter(std::move(handler));
    auto slot = waiter.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(transfer), open](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          asio::post(self->strand(), [self, open] {
            if (((*self).*open)()) self->abort(Transfer::cancelled_error());
          });
        }
      });
    }
    asio::post(transfer->strand(),
               [transfer, step, waiter = std::move(waiter)]() mutable { ((*transfer).*step)(std::move(waiter)); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace detail

void HttpResponse::cancel() {
  if (transfer_) transfer_->cancel_soon();
  if (exchange_) detail::http2_cancel(exchange_);
}

asio::awaitable<std::expected<std::string, HttpError>> HttpResponse::read_chunk() {
  if (memory_) {
    // An empty body ends at once, as an empty chunk means the end.
    if (memory_->given) co_return std::string();
    memory_->given = true;
    co_return std::move(memory_->body);
  }
  if (exchange_) {
    // Named first: g++ 12 destroys non-trivial temporaries of a co_await expression twice.
    auto reading = detail::http2_read(exchange_);
    auto chunk = co_await std::move(reading);
    co_return chunk;
  }
  if (!transfer_) co_return std::unexpected(HttpError{HttpErrorKind::other, msg::kNoTransfer});
  auto transfer = transfer_;
  co_await detail::wait_on(transfer, &detail::Transfer::read_waiting, &detail::Transfer::read);
  co_return transfer->take_read_result();
}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : options_(options), multi_(std::make_shared<detail::Multi>(std::move(executor))) {}

HttpClient::~HttpClient() {
  asio::post(multi_->strand(), [multi = multi_] { multi->abort_all(); });
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto transfer = std::make_shared<detail::Transfer>(multi_, options_, std::move(request));
  co_await detail::wait_on(transfer, &detail::Transfer::head_waiting, &detail::Transfer::begin);
  if (auto failure = transfer->take_head_error()) co_return std::unexpected(std::move(*failure));
  co_return HttpResponse(std::move(transfer));
}

asio::awaitable<std::expected<std::string, HttpError>> read_whole_body(HttpResponse& response, std::size_t cap) {
  std::string body;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (chunk->empty()) co_return body;
    if (body.size() + chunk->size() > cap) {
      response.cancel();
      co_return std::unexpected(
          HttpError{HttpErrorKind::too_large, msg::kAnswerLargerPrefix + std::to_string(cap) + msg::kAnswerLargerSuffix});
    }
    body += *chunk;
  }
}

}  // namespace qv::net

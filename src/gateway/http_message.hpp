#pragma once

// The gateway's own view of one HTTP request and its answer, independent of the
// server library: handlers read the request body only when they need it, and an
// answer body is pulled chunk by chunk, so streamed answers are never collected.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "gateway/routed_request.hpp"
#include "net/awaitable.hpp"

namespace qv::net {
struct UpgradedConnection;
}

namespace qv::traces {
struct ClientEvidence;
}

namespace qv::gateway {

inline constexpr std::size_t kRequestBodyCap = 16 * 1024 * 1024;

struct HeaderField {
  std::string name;
  std::string value;  // raw bytes as received or as they will be sent
  bool operator==(const HeaderField&) const = default;
};

// The gateway's one header list, for client requests, answers and upstream
// requests alike. Names compare without regard to ASCII case; order and repeats
// are kept. It reads like a vector of fields, so the upstream rules can build one
// field by field.
class HeaderList {
 public:
  using Entry = HeaderField;
  using value_type = HeaderField;
  using const_iterator = std::vector<HeaderField>::const_iterator;
  using iterator = std::vector<HeaderField>::iterator;

  HeaderList() = default;
  HeaderList(std::initializer_list<HeaderField> fields) : entries_(fields) {}

  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every entry of that name by one.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }

  void push_back(HeaderField field) { entries_.push_back(std::move(field)); }
  void reserve(std::size_t count) { entries_.reserve(count); }
  template <typename It>
  iterator insert(const_iterator at, It first, It last) {
    return entries_.insert(at, first, last);
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const HeaderField& operator[](std::size_t index) const { return entries_[index]; }
  HeaderField& operator[](std::size_t index) { return entries_[index]; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  bool operator==(const HeaderList&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Visible ASCII (0x20 to 0x7E) and tab only: the values the gateway treats as text.
bool is_header_text(std::string_view value);

// The header's value when it is header text; "" when absent or holding other bytes.
std::string header_text(const HeaderList& headers, std::string_view name);

// Whether a comma-separated header list names `token` (ASCII case-insensitive, blanks trimmed).
bool has_header_token(std::string_view list, std::string_view token);
// The items of a comma-separated header list, blanks trimmed, empty items left out.
std::vector<std::string> split_header_list(std::string_view list);

// Why a request body could not be read. A body over the reader's limit is
// refused as too large; one that broke off before its end or whose framing
// (content-length, chunk sizes) is wrong is a bad request.
enum class BodyFault { over_limit, malformed };

struct BodyError {
  BodyFault fault = BodyFault::malformed;
  std::string detail;  // for the log
};

using BodyRead = std::expected<std::string, BodyError>;

// The status and the client-facing text a handler answers a failed body read with.
struct BodyReadRefusal {
  unsigned status = 400;
  const char* message = nullptr;
};
BodyReadRefusal body_read_refusal(const BodyError& error);

// The body of a request, read on demand: either whole (`read_all`) or piece by
// piece as it arrives (`read_some`), never both. The pieces come only as fast
// as the reader asks for them, so a slow reader slows the client down.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body, handed over to its one reader: the body keeps no copy, and
  // any later read fails. Fails when it exceeds `limit` or does not arrive whole.
  virtual net::Awaitable<BodyRead> read_all(std::size_t limit) = 0;
  // The next bytes of the body, or the empty text at its end.
  virtual net::Awaitable<BodyRead> read_some() = 0;
  // The JSON value the body was written from, when it was and no one has taken
  // it yet: parsing the body gives the same value.
  virtual std::optional<boost::json::value> take_value() { return std::nullopt; }
};

// A body already in memory (a decoded or rebuilt request, or a test's request).
class BufferedRequestBody final : public RequestBody {
 public:
  explicit BufferedRequestBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // A body written from `value` (whose parse gives `value` back exactly), which
  // its first reader may take instead of parsing the bytes again.
  BufferedRequestBody(std::string bytes, boost::json::value value)
      : bytes_(std::move(bytes)), value_(std::move(value)) {}
  net::Awaitable<BodyRead> read_all(std::size_t limit) override;
  net::Awaitable<BodyRead> read_some() override;
  // The value the bytes were written from, once; later readers parse the bytes.
  std::optional<boost::json::value> take_value() override { return std::exchange(value_, std::nullopt); }

 private:
  std::string bytes_;
  std::optional<boost::json::value> value_;
  std::size_t handed_out_ = 0;
  bool handed_whole_ = false;
};

class Lease;

// Where a locally served request came from, as the client sent it.
struct Origin {
  std::string client_id;
  std::string original_path;
  std::string client_protocol;
  boost::json::value original_body;  // before any conversion; null for an empty body
  // The body came as the road parses it from the request's text, which is the
  // client's own: `original_body` is left null rather than a second copy of it, and
  // the road reads its parsed body in its place.
  bool body_is_parsed = false;
};

struct GatewayRequest {
  std::string method;
  std::string target;  // path and query as received (or as rewritten)
  HeaderList headers;
  std::shared_ptr<RequestBody> body;

  // Per-request records that ride with the request.
  std::shared_ptr<Lease> lease;
  std::shared_ptr<traces::ClientEvidence> evidence;
  std::optional<Origin> origin;
  RoutedRequest route;  // decided once when the request arrives

  std::string_view path() const;
  std::string_view query() const;  // without "?"; empty when none
};

// One step of an answer body: a chunk, the end (nullopt), or a failure.
using BodyChunk = std::expected<std::optional<std::string>, std::string>;

class AnswerBody {
 public:
  virtual ~AnswerBody() = default;
  virtual net::Awaitable<BodyChunk> next() = 0;
  // Every byte is already in memory: giving them out never waits on anything.
  virtual bool in_memory() const { return false; }
};

class StringAnswerBody final : public AnswerBody {
 public:
  explicit StringAnswerBody(std::string bytes) : bytes_(std::move(bytes)) {}
  net::Awaitable<BodyChunk> next() override;
  bool in_memory() const override { return true; }

 private:
  std::string bytes_;
  bool sent_ = false;
};

struct GatewayAnswer {
  unsigned status = 200;
  HeaderList headers;
  std::unique_ptr<AnswerBody> body;  // null: no body
  // Set by a handler that takes the connection over: the server then writes no
  // answer of its own and hands the client's connection to this task.
  std::function<net::Awaitable<void>(std::shared_ptr<net::UpgradedConnection>)> take_over;
};

// A complete answer with content-type and content-length set.
GatewayAnswer text_answer(unsigned status, std::string_view content_type, std::string body);

// Reads a whole answer body of at most `cap` bytes.
net::Awaitable<std::expected<std::string, std::string>> read_answer_body(GatewayAnswer& answer, std::size_t cap);

// A valid unsigned content-length of visible ASCII, else nullopt.
std::optional<std::uint64_t> content_length_of(const HeaderList& headers);

}  // namespace qv::gateway

/*
 * Looks up and parses header values, serves request bodies held in memory, and builds and drains
 * answer bodies. Each body kind remembers what it has given out: a request body handed over whole
 * fails on the next read, and a string answer gives its bytes once and then the end. An answer
 * goes from text_answer through StringAnswerBody::next to whoever pulls it, such as
 * read_answer_body. Header values are read from the first entry of a name; repeats are not joined.
 */
#include "gateway/http_message.hpp"

#include <algorithm>
#include <charconv>

#include "gateway/messages.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

const std::string* HeaderList::find(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (platform::iequals_ascii(key, name)) return &value;
  }
  return nullptr;
}

// The erase comes first, so a replaced header moves to the end of the list, and `name` and `value`
// must not point into an entry that goes.
void HeaderList::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void HeaderList::add(std::string_view name, std::string_view value) {
  entries_.push_back({std::string(name), std::string(value)});
}

void HeaderList::erase(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& entry) { return platform::iequals_ascii(entry.name, name); });
}

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// Absent, empty and non-text values all give ""; a caller that must tell them apart needs
// HeaderList::find.
std::string header_text(const HeaderList& headers, std::string_view name) {
  const std::string* value = headers.find(name);
  return value != nullptr && is_header_text(*value) ? *value : std::string();
}

// Without a further comma substr takes the whole rest, so the last item is compared before the
// loop ends. For "keep-alive, Upgrade" and "upgrade" the second round matches.
bool has_header_token(std::string_view list, std::string_view token) {
  while (true) {
    std::size_t comma = list.find(',');
    if (platform::iequals_ascii(platform::trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<std::string> split_header_list(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = platform::trim_blanks(list.substr(0, comma));
    // "a, ,b" gives "a" and "b".
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

BodyReadRefusal body_read_refusal(const BodyError& error) {
  if (error.fault == BodyFault::over_limit) return {413, msg::kRequestTooLarge};
  return {400, msg::kRequestBodyMalformed};
}

net::Awaitable<BodyRead> BufferedRequestBody::read_all(std::size_t limit) {
  if (handed_whole_) co_return std::unexpected(BodyError{BodyFault::malformed, msg::kBodyUnreadable});
  // Refused before the flag is set, so the bytes stay for another read.
  if (bytes_.size() > limit) co_return std::unexpected(BodyError{BodyFault::over_limit, msg::kBodyOverLimit});
  // Handed over rather than copied: a rebuilt body as large as the request is held once.
  handed_whole_ = true;
  // The flag, not the emptied string, makes a later read fail instead of passing for an empty
  // body.
  co_return std::exchange(bytes_, std::string());
}

net::Awaitable<BodyRead> BufferedRequestBody::read_some() {
  if (handed_whole_) co_return std::unexpected(BodyError{BodyFault::malformed, msg::kBodyUnreadable});
  // Large pieces keep a rebuilt body from being handed over in one copy of its whole size.
  constexpr std::size_t kPiece = 1024 * 1024;
  // At the end the length is 0 and the empty piece marks it: 2.5 MiB comes as 1, 1 and 0.5 MiB,
  // then "".
  std::size_t length = std::min(kPiece, bytes_.size() - handed_out_);
  std::string piece = bytes_.substr(handed_out_, length);
  handed_out_ += length;
  co_return piece;
}

std::string_view GatewayRequest::path() const {
  std::string_view view(target);
  return view.substr(0, view.find('?'));
}

std::string_view GatewayRequest::query() const {
  std::string_view view(target);
  std::size_t mark = view.find('?');
  return mark == std::string_view::npos ? std::string_view() : view.substr(mark + 1);
}

net::Awaitable<BodyChunk> StringAnswerBody::next() {
  if (sent_) co_return std::optional<std::string>();
  sent_ = true;
  // An empty body goes straight to its end, without a chunk of no bytes.
  if (bytes_.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(bytes_));
}

GatewayAnswer text_answer(unsigned status, std::string_view content_type, std::string body) {
  GatewayAnswer answer;
  answer.status = status;
  answer.headers.set("content-type", content_type);
  // The size must be taken before the body is moved away below.
  answer.headers.set("content-length", std::to_string(body.size()));
  answer.body = std::make_unique<StringAnswerBody>(std::move(body));
  return answer;
}

net::Awaitable<std::expected<std::string, std::string>> read_answer_body(GatewayAnswer& answer, std::size_t cap) {
  std::string out;
  if (!answer.body) co_return out;
  for (;;) {
    BodyChunk chunk = co_await answer.body->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    // Tested before appending, so `out` never grows past `cap`; exactly `cap` bytes still pass.
    if (out.size() + (*chunk)->size() > cap) co_return std::unexpected(std::string(msg::kAnswerOverLimit));
    out += **chunk;
  }
  co_return out;
}

std::optional<std::uint64_t> content_length_of(const HeaderList& headers) {
  std::string text = header_text(headers, "content-length");
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12, 12" stops at the comma and is refused, as are a
  // sign, a leading blank and a value beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qv::gateway

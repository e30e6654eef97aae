/*
 * Stores an upstream answer as raw bytes for the final answer and, for event streams, also feeds
 * them to a parser that yields events live.
 */
#include "protocol/upstream_body.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::protocol {

bool UpstreamBody::append(std::string_view chunk) {
  // The size is tested before either copy is touched, so the raw body and the parser see the same
  // chunks.
  if (raw_.size() + chunk.size() > kMaxConvertedBody) return false;
  raw_.append(chunk);
  if (event_stream_) parser_.feed(chunk);
  return true;
}

std::optional<std::string> UpstreamBody::next_event() {
  if (!event_stream_) return std::nullopt;
  return parser_.next_event();
}

std::expected<boost::json::value, std::string> UpstreamBody::answer(Protocol protocol,
                                                                   std::string_view model) const {
  if (!event_stream_) return core::parse_json(raw_);
  if (!core::is_valid_utf8(raw_)) return std::unexpected(std::string(msg::kBodyNotUtf8));
  return assemble_upstream_stream(raw_, protocol, model);
}

void UpstreamBody::release() {
  raw_.clear();
  // clear() alone would keep the capacity allocated.
  raw_.shrink_to_fit();
}

}  // namespace qv::protocol

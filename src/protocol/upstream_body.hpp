#pragma once

// The upstream answer as both live converters keep it while it arrives: the raw
// body, capped, and for an event stream its events, cut by the same reader as the
// final re-assembly so that the live events and the final answer agree whatever
// the stream's line ends. When the upstream ends, the same body gives the whole
// answer in the upstream's own protocol.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "protocol/protocol.hpp"
#include "protocol/sse.hpp"

namespace qv::protocol {

// The most of one upstream answer that is kept (32 MiB); a body of exactly this
// size is accepted.
inline constexpr std::size_t kMaxConvertedBody = 33'554'432;

class UpstreamBody {
 public:
  // `event_stream`: the upstream content type names "text/event-stream"; otherwise
  // the body is read whole and parsed at its end.
  explicit UpstreamBody(bool event_stream) : event_stream_(event_stream) {}

  // Keeps a chunk; false, with nothing kept, when the body would grow past
  // kMaxConvertedBody.
  bool append(std::string_view chunk);
  // The joined data of the next complete event; none while no event is complete,
  // and always none for a body that is not an event stream.
  std::optional<std::string> next_event();
  // The whole answer: the event stream re-assembled by `protocol`'s rules, or the
  // body parsed as JSON; else why it cannot be read.
  std::expected<boost::json::value, std::string> answer(Protocol protocol, std::string_view model) const;
  // Lets the kept bytes go once the exchange has ended unfinished.
  void release();

 private:
  bool event_stream_;
  std::string raw_;
  SseParser parser_;
};

}  // namespace qv::protocol

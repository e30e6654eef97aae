#pragma once

// The first part of an upstream answer, looked at for what it tells about the
// account or service that gave it (a used-up quota, the ids of its responses)
// while its bytes pass on to the client unchanged. Past the cap nothing more is
// looked at, so a large answer costs no more than its first quarter megabyte.

#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/http_message.hpp"
#include "protocol/sse.hpp"

namespace qv::gateway {

inline constexpr std::size_t kWatchedWindowCap = 262'144;

// Whether the answer's content type is an event stream.
bool is_event_stream_answer(const HeaderList& headers);

class AnswerWatch {
 public:
  explicit AnswerWatch(bool event_stream) : event_stream_(event_stream) {}

  // Takes the answer's next bytes and calls `look` with what there is to look
  // at now: a plain answer's whole body so far (it becomes readable only once
  // complete), or the data of each event these bytes finished.
  template <typename Look>
  void take(std::string_view bytes, Look&& look) {
    if (over_) return;
    if (!event_stream_) {
      if (body_.size() + bytes.size() > kWatchedWindowCap) return stop();
      body_.append(bytes);
      look(std::string_view(body_));
      return;
    }
    parser_.feed(bytes);
    while (auto event = parser_.next_event()) look(std::string_view(*event));
    if (parser_.buffered_bytes() > kWatchedWindowCap) stop();
  }

 private:
  void stop();

  bool event_stream_;
  bool over_ = false;
  std::string body_;
  protocol::SseParser parser_;
};

}  // namespace qv::gateway

/*
 * Reads server-sent events, either from a complete body or from chunks as they arrive. For a
 * complete body, next_sse_data gives each data line by itself, while for_each_sse_event joins the
 * data lines of one event. SseParser does that joining across chunks: feed() queues finished
 * events, next_event() takes them out, and end() closes what the stream left open. Lines that are
 * not data are ignored throughout.
 */
#include "protocol/sse.hpp"

#include "protocol/input_items.hpp"

namespace qv::protocol {

std::optional<std::string_view> sse_data_payload(std::string_view line) {
  constexpr std::string_view kPrefix = "data:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  // SseParser::finish_gathered_line measures the payload's offset in the line, so this must remain
  // a view into it.
  return trim_start_unicode_space(line.substr(kPrefix.size()));
}

// What follows the last newline is a line too, even when empty: "a\n" gives "a", then "", then
// nothing.
std::optional<std::string_view> SseLines::next() {
  if (done_) return std::nullopt;
  std::string_view line;
  std::size_t end = rest_.find('\n');
  if (end == std::string_view::npos) {
    line = rest_;
    done_ = true;
  } else {
    line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string_view> next_sse_data(SseLines& lines) {
  while (auto line = lines.next()) {
    if (auto payload = sse_data_payload(*line)) return payload;
  }
  return std::nullopt;
}

// on_event returns false to stop. The text it gets may lie in a buffer that is cleared after the
// call, so it must copy what it keeps. An event with one data line is passed without copying, and
// the last event needs no blank line after it.
void for_each_sse_event(std::string_view body, const std::function<bool(std::string_view)>& on_event) {
  std::string_view single;
  std::string joined;
  bool has_data = false;
  bool is_joined = false;
  auto finish_event = [&] {
    if (!has_data) return true;
    const bool go_on = on_event(is_joined ? std::string_view(joined) : single);
    joined.clear();
    is_joined = false;
    has_data = false;
    return go_on;
  };
  while (!body.empty()) {
    const std::size_t end = body.find_first_of("\r\n");
    const std::string_view line = body.substr(0, end);
    if (end == std::string_view::npos) {
      body = {};
    } else {
      // CR LF is one line end; taken as two, it would make an empty line and close the event
      // early.
      const bool crlf = body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n';
      body.remove_prefix(end + (crlf ? 2 : 1));
    }
    if (line.empty()) {
      if (!finish_event()) return;
      continue;
    }
    auto payload = sse_data_payload(line);
    if (!payload) continue;
    if (!has_data) {
      single = *payload;
      has_data = true;
    } else {
      if (!is_joined) joined.assign(single);
      is_joined = true;
      joined += '\n';
      joined.append(*payload);
    }
  }
  (void)finish_event();
}

void SseParser::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // The LF of a CR LF may arrive in the next chunk; it belongs to the line already finished.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    after_cr_ = bytes[end] == '\r';
    // A line that arrived whole is read where it lies; only a line cut by the
    // network is gathered first.
    if (line_.empty()) {
      finish_line(bytes.substr(0, end));
    } else {
      line_.append(bytes.substr(0, end));
      finish_gathered_line();
    }
    bytes.remove_prefix(end + 1);
  }
}

// Delivers a last line without a line end and an event without its closing blank line.
void SseParser::end() {
  if (!line_.empty()) finish_gathered_line();
  finish_event();
  after_cr_ = false;
}

std::optional<std::string> SseParser::next_event() {
  if (events_.empty()) return std::nullopt;
  std::string event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void SseParser::release(std::string& buffer) {
  // A buffer that held one large line gives its memory back rather than keep it for the next.
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  if (buffer.capacity() > kKeptCapacity) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

void SseParser::finish_line(std::string_view line) {
  if (line.empty()) {
    finish_event();
    return;
  }
  if (auto payload = sse_data_payload(line)) {
    // The flag is tested, not data_, so an empty first data line still counts: "" and "x" give a
    // newline and then "x".
    if (has_data_) data_ += '\n';
    data_.append(*payload);
    has_data_ = true;
  }
}

void SseParser::finish_gathered_line() {
  // The first data line of an event becomes the event's data where it was
  // gathered: a line of many megabytes is not held a second time as its payload.
  if (!has_data_) {
    if (auto payload = sse_data_payload(line_)) {
      // Measured before the move, after which the payload view can no longer be relied on.
      const auto prefix = static_cast<std::size_t>(payload->data() - line_.data());
      data_ = std::move(line_);
      line_ = std::string();
      data_.erase(0, prefix);
      has_data_ = true;
      return;
    }
  }
  finish_line(line_);
  release(line_);
}

void SseParser::finish_event() {
  // An event with an empty data line is queued as an empty string; one without data lines is not
  // queued.
  if (has_data_) events_.push_back(std::move(data_));
  data_ = std::string();
  has_data_ = false;
}

}  // namespace qv::protocol

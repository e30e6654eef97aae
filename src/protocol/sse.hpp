#pragma once

// Server-sent event streams as upstreams send them. The network may cut the bytes
// anywhere, so the parser is a push state machine that keeps partial lines.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::protocol {

// The payload of a "data:" line (prefix in lower case at the very start of the
// line) with all leading white space removed; nothing for any other line.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// The lines of one event's text: split at "\n", each losing one trailing "\r".
class SseLines {
 public:
  explicit SseLines(std::string_view event) : rest_(event) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The payload of the next "data:" line of an event; nothing when none is left.
std::optional<std::string_view> next_sse_data(SseLines& lines);

// The events of a stream held whole, as SseParser gives them, to `on_event` in
// order until it returns false. An event of one data line is read where it lies.
void for_each_sse_event(std::string_view body, const std::function<bool(std::string_view)>& on_event);

// Splits a byte stream into events. Lines end with CRLF, LF or CR; a blank line
// ends an event. Each event's "data:" payloads are joined with "\n"; events
// without a data line produce nothing.
class SseParser {
 public:
  void feed(std::string_view bytes);
  // The stream is over: a last line or event without its terminator still counts.
  void end();
  // The next finished event's joined data, in stream order.
  std::optional<std::string> next_event();
  // Bytes held for the event not yet finished, for callers that cap their input.
  std::size_t buffered_bytes() const { return line_.size() + data_.size(); }

 private:
  void finish_line(std::string_view line);
  void finish_gathered_line();
  void finish_event();
  static void release(std::string& buffer);

  std::string line_;
  bool after_cr_ = false;  // a "\n" right after a "\r" belongs to the same line end
  std::string data_;
  bool has_data_ = false;
  std::deque<std::string> events_;
};

}  // namespace qv::protocol

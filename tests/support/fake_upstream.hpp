#pragma once

// A scripted HTTP and WebSocket server on 127.0.0.1 for tests: every answer is
// written out step by step (chunks, pauses, waits for the test, dropped
// connections), and every request it received is kept for assertions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::test {

using namespace std::chrono_literals;

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, any case; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeStep {
  enum class Kind { data, pause, wait_gate, close, wait_client_close };
  Kind kind = Kind::data;
  std::string text;  // data: the bytes; wait_gate: the gate's name
  std::chrono::milliseconds delay{0};
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with Content-Length when set; otherwise `steps` are sent chunked.
  std::optional<std::string> whole_body;
  std::vector<FakeStep> steps;
  // When set, nothing at all is sent until the test opens this gate.
  std::optional<std::string> head_gate;
  // Accept a WebSocket upgrade, send `greeting` frames, then echo what comes.
  bool websocket = false;
  std::vector<std::string> greeting;
  bool echo = true;
  // WebSocket only: the text frames sent after the n-th received message, instead
  // of its echo (messages past the list are echoed when `echo` is set). `headers`
  // are set on the 101 answer, after the library's own (so they may replace them).
  std::vector<std::vector<std::string>> replies;

  static FakeAnswer json(int status, std::string body);
  static FakeAnswer text(int status, std::string content_type, std::string body);
  // Each event is sent as its own chunk, `delay` apart.
  static FakeAnswer sse(std::vector<std::string> events, std::chrono::milliseconds delay = 0ms);
  static FakeAnswer chunked(int status, std::string content_type);
  static FakeAnswer websocket_session(std::vector<std::string> greeting = {}, bool echo = true);
  // WebSocket only: what answers the next received message.
  FakeAnswer& reply_with(std::vector<std::string> frames);

  FakeAnswer& header(std::string name, std::string value);
  FakeAnswer& hold_head_until(std::string gate);
  FakeAnswer& chunk(std::string bytes);
  FakeAnswer& pause(std::chrono::milliseconds delay);
  // Holds the answer until the test opens the gate (at most 10 s, then the
  // connection is dropped).
  FakeAnswer& wait_for(std::string gate);
  // Drops the connection here, mid-answer.
  FakeAnswer& close();
  // Waits (at most 10 s) for the client to close the connection and counts it.
  FakeAnswer& wait_client_close();
};

class FakeUpstream {
 public:
  // Port 0 picks a free port.
  explicit FakeUpstream(std::uint16_t port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by the target.
  std::string url(std::string_view target = "/") const;

  // The answer for one method and path (the target without its query).
  void answer(std::string method, std::string path, FakeAnswer answer);
  // The answer for a request that carries `header` with exactly `value`; it goes
  // before the plain answer of that method and path.
  void answer_when(std::string method, std::string path, std::string header, std::string value, FakeAnswer answer);
  // Answers in turn for one method and path: each request takes the next, and the
  // last one answers every request after it. Goes before the other answers.
  void answer_sequence(std::string method, std::string path, std::vector<FakeAnswer> answers);
  // The answer for everything without its own (default: 404 JSON).
  void answer_all(FakeAnswer answer);

  void open_gate(const std::string& gate);

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  int client_closes() const;
  // TCP connections accepted so far.
  int accepted_connections() const;
  bool wait_for_client_closes(int count, std::chrono::milliseconds timeout = 5s) const;
  std::vector<std::string> websocket_messages() const;
  bool wait_for_websocket_messages(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  // Pings the WebSocket sessions received: their payloads.
  std::vector<std::string> websocket_pings() const;
  bool wait_for_websocket_pings(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  // Close frames the WebSocket sessions received: their code (0 when none).
  std::vector<int> websocket_close_codes() const;
  bool wait_for_websocket_closes(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::test

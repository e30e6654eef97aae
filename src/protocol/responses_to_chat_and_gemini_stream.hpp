#pragma once

// Responses event streams as the live streams Chat Completions and Gemini
// clients read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/sse.hpp"
#include "protocol/protocol.hpp"

namespace qv::protocol {

// "data: " + compact JSON + two line feeds.
std::string sse_data_frame(const boost::json::value& value);

// One output of the client stream: a frame to send as it is, or a transport
// error that ends the client's body abnormally.
using ClientStreamItem = std::expected<std::string, std::string>;

// Live conversion of a Responses event stream to Chat chunks (any protocol name
// but "gemini") or Gemini frames. A push state machine without I/O: the caller
// feeds the upstream body as it arrives, then calls end() or fail(), and sends
// every returned item at once. After ended() nothing more is produced.
class ClientStreamState {
 public:
  explicit ClientStreamState(Protocol client_protocol);
  ClientStreamState(Protocol client_protocol, std::uint64_t created_secs);

  std::vector<ClientStreamItem> feed(std::string_view bytes);
  // The upstream body is complete.
  std::vector<ClientStreamItem> end();
  // Reading the upstream failed with this message.
  std::vector<ClientStreamItem> fail(std::string_view message);

  bool ended() const { return ended_; }
  // The message of the error frame with which the stream refused the upstream's
  // final answer because it does not continue what the client was already shown;
  // empty otherwise.
  const std::string& refusal() const { return refusal_; }

 private:
  struct ToolCall {
    std::size_t index = 0;
    std::string call_id;
    std::string arguments;  // as streamed to a Chat client so far
  };

  void drain(std::vector<ClientStreamItem>& out);
  void handle(const boost::json::value& event, std::vector<ClientStreamItem>& out);
  void handle_chat(std::string_view type, const boost::json::value& event, std::vector<ClientStreamItem>& out);
  void handle_gemini(std::string_view type, const boost::json::value& event, std::vector<ClientStreamItem>& out);
  void finish(const boost::json::value& response, std::vector<ClientStreamItem>& out);
  bool reconcile(std::string_view field, std::string& streamed, const std::string& reference,
                 std::vector<ClientStreamItem>& out);
  void send_final_tool_calls(const boost::json::value& message, std::vector<ClientStreamItem>& out);
  std::string chat_chunk(boost::json::object delta);
  void error_frame(boost::json::value error, std::vector<ClientStreamItem>& out);

  bool gemini_;
  std::uint64_t created_;
  SseParser parser_;
  std::string stream_id_ = "qel-stream";
  boost::json::value model_;
  std::string streamed_text_, streamed_reasoning_;
  // Output item id of each announced Chat tool call.
  std::map<std::string, ToolCall, std::less<>> tool_calls_;
  // Indexes are handed out once each, also to calls first seen in the final answer.
  std::size_t next_tool_index_ = 0;
  std::set<std::string, std::less<>> emitted_calls_;
  std::string refusal_;
  bool role_sent_ = false;
  bool finished_ = false;
  bool ended_ = false;
};

}  // namespace qv::protocol

#pragma once

// One turn of a Chat Completions request served by Cursor's agent service: a
// single Run, a Connect bidirectional stream of protobuf messages over HTTP/2,
// whose answer becomes one non-streaming chat.completion object.
//
// Every call stands alone: the whole conversation goes again under a fresh
// conversation id, as digests that the service fetches as blobs, and nothing
// outlives the call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "net/awaitable.hpp"
#include "protocol/cursor_answer.hpp"

namespace qv::protocol {

inline constexpr const char* kCursorRunPath = "/agent.v1.AgentService/Run";
inline constexpr std::uint64_t kCursorRunSeconds = 240;
inline constexpr std::size_t kCursorErrorBodyCap = 1'048'576;
inline constexpr std::size_t kCursorUploadRoom = 32;

struct CursorModelParameter {
  std::string id;
  std::string value;
};

struct CursorModelChoice {
  std::string model_id;
  bool max_mode = false;
  std::vector<CursorModelParameter> parameters;
};

// The model sent for the request's "model" ("auto" is "default"), read from the
// account's AvailableModels answer when there is one.
CursorModelChoice cursor_model_choice(const boost::json::value& body, const boost::json::value* catalogue);

// Everything written before the answer starts.
struct CursorRunRequest {
  // The first client message: CursorClientMessage with the RunRequest.
  std::string first_message;
  // {"conversationId", "maxMode", "model", "tools"}: what the trace keeps of the run.
  boost::json::value summary;
  CursorBlobStore blobs;
  std::vector<boost::json::value> tools;
};

std::expected<CursorRunRequest, std::string> build_cursor_run_request(const boost::json::value& body,
                                                                      const boost::json::value* catalogue);

struct CursorRunInput {
  std::string token;
  std::string agent_base;  // an absolute URL
  std::optional<boost::json::value> catalogue;
  boost::json::value body;  // the Chat Completions request
  // A verification run talks plain HTTP/2 to its local test service and never
  // through a proxy.
  bool isolated = false;
};

// The answer document and the run's summary, or one failure text. The document
// may carry "_cursor_status": the HTTP status the client is to get.
using CursorRunResult = std::expected<std::pair<boost::json::value, boost::json::value>, std::string>;

net::Awaitable<CursorRunResult> cursor_chat_completion(CursorRunInput input);

}  // namespace qv::protocol

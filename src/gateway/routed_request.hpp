#pragma once

// Which client sent a request, which protocol it speaks, what the gateway does
// with it and which connection serves it: decided once, from the path, when the
// request arrives, and carried with it through every later stage.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/gateway_connection.hpp"
#include "protocol/protocol.hpp"

namespace qv::gateway {

using protocol::Protocol;

// What a locally served request asks for.
enum class Endpoint {
  model_request,      // a model call (or model list) for the per-request handler
  token_count,        // an Anthropic or Gemini token count
  gemini_model_list,  // the Gemini form of the model list
};

// How the answer reaches the client, once the upstream protocol is known.
enum class AnswerMode {
  relay,           // the upstream's bytes unchanged, captured on the way
  live_conversion, // converted event by event while it streams
  whole,           // read whole, checked, converted and re-emitted
  pass_through,    // model lists and usage: unchanged and not captured
};

struct RoutedRequest {
  // False: the request is not a model API of the gateway and goes to the client's own service.
  bool local = false;

  // The client entry: a "/_qel/claude/" or "/clients/<id>/" prefix, or a Chat
  // Completions, Gemini or token-count path without one (the "api-client").
  // Entry requests are brought to the Responses form and carry an Origin.
  bool client_entry = false;
  std::string entry_id;       // "claude" or the id of the prefix; empty without a prefix
  std::string entry_refusal;  // a malformed "/clients/" prefix: the 404 text
  std::string client_id;      // the client as traces name it

  std::string local_path;  // the path after the prefix ("/claude-desktop/" stays)
  std::string road_path;   // the path the per-request handler serves
  Endpoint endpoint = Endpoint::model_request;
  Protocol client_protocol = Protocol::responses;
  // The protocol of the request on the per-request road: Anthropic Messages for a
  // Messages path or a Claude Desktop entry, otherwise Responses (Chat Completions
  // and Gemini requests arrive there converted).
  Protocol road_protocol = Protocol::responses;
  bool desktop_entry = false;  // the path begins with "/claude-desktop/"
  bool stream = false;         // the client wants a stream (Gemini: from the path)
  std::string gemini_model;    // the model named by a Gemini path

  // Decided by the later stages.
  std::optional<GatewayConnection> connection;  // the connection that serves the request
  Protocol upstream_protocol = Protocol::responses;
  AnswerMode answer_mode = AnswerMode::relay;
  std::optional<std::string> session_key;

  bool claude_route() const { return road_protocol == Protocol::anthropic_messages; }
};

// "/_qel/claude/" and "/claude-desktop/" belong to claude, "/clients/<id>/" to
// that id, anything else to codex; `rest` is the path after the prefix, without
// its leading "/".
struct ClientRoute {
  std::string client_id;
  std::string rest;
};
ClientRoute split_client_route(std::string_view path);

// Whether the gateway answers the request itself instead of passing it through.
bool is_local_route(std::string_view method, std::string_view local_path, bool has_upgrade);

// The route of a request as received.
RoutedRequest route_request(std::string_view method, std::string_view path, bool has_upgrade);

}  // namespace qv::gateway

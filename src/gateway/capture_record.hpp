#pragma once

// The gateway's share of an exchange's trace record: everything it knows about
// the request and its routing when the upstream answer head arrives. The trace
// store adds the answer side later. No credential reaches the record: credential
// headers are left out, any other header whose value is a known credential is
// redacted, and so are key-carrying query parameters and user information of the
// addresses it holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/upstream_request_types.hpp"

namespace qv::gateway {

// The client's own view of a request that the client-facing layer brought to
// Responses form (client id, entry path, client protocol, body as the client sent it).
struct CaptureOrigin {
  std::string client_id;
  std::string entry_path;
  std::string client_protocol;
  boost::json::value client_body;
  // The client's body is the parsed one (`CaptureRecordInput::parsed_body`), which
  // came as the client sent it: `client_body` is left null.
  bool client_body_is_parsed = false;
};

// An answer of the Cursor agent service, which is reached by its own calls.
struct CursorUpstream {
  std::string base_url;
  std::string run_url;
  boost::json::value transport_request;
};

struct CaptureRecordInput {
  std::uint64_t start_ms = 0;
  std::uint64_t trace_number = 0;
  std::uint64_t completed_ms = 0;
  std::string client_id;
  std::string conversation_key;
  const CaptureOrigin* origin = nullptr;
  bool claude_route = false;
  const UpstreamConnection* connection = nullptr;  // the working connection
  const RequestHead* head = nullptr;
  const boost::json::value* parsed_body = nullptr;  // nullptr when the body is not JSON
  const boost::json::value* sent_body = nullptr;    // the working body as sent; nullptr when not JSON
  std::optional<std::string> model;
  bool local_compaction = false;
  std::string client_protocol_label;
  std::string upstream_protocol;
  std::string upstream_url;
  unsigned status = 0;
  std::optional<std::string> service_switch_model;
  std::optional<boost::json::value> provider_price;
  boost::json::value reference_price;
  const CursorUpstream* cursor = nullptr;
  // Bearer tokens of the saved connections; the working connection's key and the
  // client's credential header values are added by the builder.
  std::vector<std::string> known_credentials;
  // A turn of a Responses WebSocket: no headers of its own, and its first prompt
  // is read from what was sent (the restored conversation).
  bool websocket_turn = false;
  // The same values as `origin->client_body`, `parsed_body` and `sent_body`, given
  // up by a caller that reads them no more: the record takes them over instead of
  // copying them (each is as large as the request). Null: the record copies.
  boost::json::value* given_client_body = nullptr;
  boost::json::value* given_parsed_body = nullptr;
  boost::json::value* given_sent_body = nullptr;
  // The body sent is the client's own, passed through: instead of a copy of it,
  // "upstream"."requestBody" is left null and the record says so under
  // traces::kRecordSentAsClientKey. `sent_body` still points at a body of the same
  // value for what the record reads from it.
  bool sent_as_client_body = false;
};

// What other parts of the gateway and the catalog compute for the record.
struct CaptureRecordHelpers {
  std::function<std::string(std::string_view client_id)> client_display_name;
  std::function<std::string(const boost::json::value& body)> first_user_prompt;
  std::function<std::string(const UpstreamConnection& connection)> catalog_identity;
  // The local-compaction detection, which may add its own keys.
  std::function<void(boost::json::object& record)> detect_local_compaction;
};

// The credentials a record of this exchange must never show: the known keys, the
// connection's own and those the client sent, longest first.
std::vector<std::string> capture_credentials(const CaptureRecordInput& input);

// "contextChanges"."transformed" is left for the trace store to settle when it stages
// the record (traces::settle_transformed), from the two bodies the record carries.
boost::json::object build_capture_record(const CaptureRecordInput& input, const CaptureRecordHelpers& helpers = {});

// `url` with every known secret, the user information and the values of
// key-carrying query parameters (key, token, secret, password, auth, signature, ...)
// replaced by "[redacted]". Works on the raw text, so any target or address form is kept.
std::string redact_url_credentials(std::string_view url, const std::vector<std::string>& secrets);

// The "request"."headers" object: client headers sorted by name, the last value per
// name, credential headers left out, non-text values "", known credentials redacted.
boost::json::object recordable_request_headers(const UpstreamHeaderList& headers, const std::vector<std::string>& secrets);

}  // namespace qv::gateway

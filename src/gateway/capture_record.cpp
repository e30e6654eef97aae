/*
 * Builds the request side of a trace record as one JSON object and keeps credentials out of it.
 * build_capture_record first gathers the secrets through capture_credentials, then passes them to
 * the header and address redaction as it fills in the request, upstream and context sections. The
 * bodies go in near the end, because the caller may have given them up to be moved, and everything
 * that reads them must run before that. The local-compaction helper then sees the record with its
 * bodies in place.
 */
#include "gateway/capture_record.hpp"

#include <algorithm>
#include <string_view>
#include <map>

#include <fmt/format.h>

#include "core/http_headers.hpp"
#include "core/json_access.hpp"
#include "gateway/messages.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "gateway/upstream_messages.hpp"
#include "platform/text.hpp"
#include "protocol/protocol.hpp"
#include "traces/session_files.hpp"
#include "traces/trace_record.hpp"
#include "traces/transformed_flag.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

// Compares whole values, not parts: for the secret "abc", both "abc" and "Bearer abc" match, but
// "xabc" does not. Empty secrets are passed over, or each empty header value would count as a
// credential.
bool equals_secret(std::string_view value, const std::vector<std::string>& secrets) {
  std::string_view bare = value.starts_with("Bearer ") ? value.substr(7) : value;
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
    return !secret.empty() && (value == secret || bare == secret);
  });
}

}  // namespace

// Replaces secrets in the order given, so callers should pass the longest first. With "abc" ahead
// of "abcdef", the text "abcdef" would become "[redacted]def" and keep the tail of the longer
// secret.
std::string redact_url_credentials(std::string_view url, const std::vector<std::string>& secrets) {
  std::string text(url);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes behind the inserted marker; a secret that occurs within the marker's own
    // text would otherwise be found again without end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::string_view(msg::kRedacted).size())) {
      text.replace(at, secret.size(), msg::kRedacted);
    }
  }
  return traces::redact_query_credentials(text);
}

// The map does the sorting and the merging: names are lowered before they become keys, so "X-Tag:
// 1" followed by "x-tag: 2" leaves a single "x-tag" with "2".
json::object recordable_request_headers(const UpstreamHeaderList& headers, const std::vector<std::string>& secrets) {
  std::map<std::string, std::string> by_name;
  for (const auto& field : headers) {
    if (core::is_credential_header(field.name)) continue;
    // Stays empty for a value that is not text, so the header's name is still recorded.
    std::string value;
    if (is_header_text(field.value)) value = equals_secret(field.value, secrets) ? msg::kRedacted : field.value;
    by_name[platform::lower_ascii(field.name)] = std::move(value);
  }
  json::object out;
  for (auto& [name, value] : by_name) out[name] = value;
  return out;
}

// Collects the secrets to hide from the caller's known keys, the connection's token and the
// client's own headers. Duplicates may remain; they only cost another search.
std::vector<std::string> capture_credentials(const CaptureRecordInput& input) {
  // Empty defaults spare the code below a null check at each use, and being static they outlive
  // the references bound to them.
  static const UpstreamConnection kNoConnection;
  static const RequestHead kNoHead;
  const auto& connection = input.connection ? *input.connection : kNoConnection;
  const auto& head = input.head ? *input.head : kNoHead;
  std::vector<std::string> secrets = input.known_credentials;
  secrets.push_back(connection.bearer_token());
  auto collect_secret = [&](std::string_view name) {
    if (auto value = header_text_value(head.headers, name)) {
      // "Bearer abc" adds both "abc" and the full value, so the token is also found where it
      // appears without its scheme.
      if (value->starts_with("Bearer ")) secrets.push_back(value->substr(7));
      secrets.push_back(*value);
    }
  };
  for (std::string_view name : core::kCredentialHeaders) collect_secret(name);
  // The account id counts as a secret here too, so its value is redacted from recorded addresses
  // and headers.
  collect_secret(core::kAccountIdHeader);
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  // Longest first, as redact_url_credentials needs when one secret is contained in another.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

// Reads all its input through pointers that may be null, with empty defaults in their place. Any
// body passed as given is moved from on return, so the caller must not read it afterwards.
json::object build_capture_record(const CaptureRecordInput& input, const CaptureRecordHelpers& helpers) {
  static const UpstreamConnection kNoConnection;
  static const RequestHead kNoHead;
  const auto& connection = input.connection ? *input.connection : kNoConnection;
  const auto& head = input.head ? *input.head : kNoHead;
  const CaptureOrigin* origin = input.origin;

  const std::vector<std::string> secrets = capture_credentials(input);

  const json::value null_value;
  const json::value& parsed = input.parsed_body ? *input.parsed_body : null_value;
  const json::value& sent = input.sent_body ? *input.sent_body : null_value;
  const bool client_is_parsed = origin && origin->client_body_is_parsed;
  // Without an origin, or when the origin says its body is the parsed one, the parsed body stands
  // for the client's; origin->client_body is read only in the remaining case.
  const json::value& client = origin && !client_is_parsed ? origin->client_body : parsed;
  auto connection_id = connection.id();
  auto display_name = connection.text("displayName");
  auto path = std::string(head.path());

  json::object record;
  // Start time and trace number together form the id: 1000 and 7 give "trace-1000-7", so exchanges
  // begun in the same millisecond differ by their number.
  record["id"] = fmt::format("trace-{}-{}", input.start_ms, input.trace_number);
  record["startedAt"] = format_ms_rfc3339(input.start_ms);
  record["startedAtMs"] = input.start_ms;
  record["completedAt"] = format_ms_rfc3339(input.completed_ms);
  record["source"] = input.client_id;
  if (origin) {
    record["sourceLabel"] =
        helpers.client_display_name ? helpers.client_display_name(origin->client_id) : origin->client_id;
  }
  record["clientConversationKey"] = input.conversation_key;
  record["protocol"] = origin ? origin->client_protocol
                              : std::string(input.claude_route ? "anthropic-messages" : "openai-responses");
  record["captureMode"] = "reverse-proxy";
  record["provider"] = {{"id", connection_id}, {"name", display_name}, {"connectionId", connection_id}};

  json::object request;
  request["method"] = input.websocket_turn ? "WS" : "POST";
  request["path"] = origin ? redact_url_credentials(origin->entry_path, secrets) : path;
  request["url"] = redact_url_credentials(origin ? origin->entry_path : head.target, secrets);
  request["headers"] = input.websocket_turn ? json::object{} : recordable_request_headers(head.headers, secrets);
  request["body"] = nullptr;  // filled in once everything that reads the bodies has read them
  request["model"] = input.model ? json::value(*input.model) : json::value(nullptr);
  request["apiType"] = origin ? origin->client_protocol : std::string(input.claude_route ? "messages" : "responses");
  const auto* client_model = core::member(&parsed, "model");
  // Taken from the parsed body, while "model" above comes from input.model, so the record can show
  // both names when they differ.
  request["clientModel"] = client_model && client_model->is_string() ? *client_model : json::value(nullptr);
  record["request"] = std::move(request);
  // At the top level, where the trace store moves large values out of the line.
  if (origin) record["normalizedRequest"] = nullptr;

  bool compact = input.local_compaction || path.ends_with("/responses/compact");
  if (compact) record["compact"] = true;

  json::object upstream;
  upstream["baseUrl"] = redact_url_credentials(input.cursor ? input.cursor->base_url : connection.base_url(), secrets);
  upstream["url"] = redact_url_credentials(input.cursor ? input.cursor->run_url : input.upstream_url, secrets);
  upstream["connectionId"] = connection_id;
  if (input.cursor) {
    upstream["transport"] = "cursor-connect-protobuf";
    upstream["transportRequest"] = input.cursor->transport_request;
  }
  upstream["requestBody"] = nullptr;
  upstream["model"] = input.model ? json::value(*input.model) : json::value(nullptr);
  // The trace store tells the catalog the upstream's status from here.
  if (input.status != 0) upstream["statusCode"] = input.status;
  record["upstream"] = std::move(upstream);

  record["response"] = {{"statusCode", input.status}, {"headers", json::object{}}};
  record["timings"] = json::object{};
  if (helpers.first_user_prompt) {
    record["clientFirstPrompt"] =
        helpers.first_user_prompt(input.websocket_turn ? sent : client);
  } else {
    record["clientFirstPrompt"] = "";
  }

  json::object changes;
  changes["clientProtocol"] = origin ? origin->client_protocol : input.client_protocol_label;
  changes["upstreamProtocol"] = input.upstream_protocol;
  // True when the parsed body refers to an earlier response and the sent body no longer does.
  changes["historyRestored"] = core::member(&parsed, "previous_response_id") != nullptr &&
                               core::member(&sent, "previous_response_id") == nullptr;
  // Settled while the record is staged, off this thread, from the bodies placed below.
  changes["transformed"] = traces::kUnsettledTransformed;
  // Compares the two bodies' own model members, not input.model: "a" parsed and "b" sent gives
  // true.
  changes["modelRemapped"] = core::member_or_null(sent, "model") != core::member_or_null(parsed, "model");
  // Only the presence of service_switch_model matters here; the model written is input.model.
  if (input.service_switch_model) {
    changes["serviceSwitch"] = {{"providerId", connection_id},
                                {"providerName", display_name},
                                {"model", input.model ? json::value(*input.model) : json::value(nullptr)}};
  }
  bool sent_version = std::any_of(head.headers.begin(), head.headers.end(), [&](const HeaderField& field) {
    return platform::iequals_ascii(field.name, "version");
  });
  if (sent_version && is_chatgpt_version_header(connection, "version")) {
    changes["omittedUpstreamHeaders"] = json::array{"version"};
  }
  if (compact) changes["compactionMode"] = input.local_compaction ? "gateway-summary" : "upstream";
  if (origin && origin->client_protocol == protocol::kGeminiName) {
    // The array is written for each Gemini client, even when neither setting is present and it
    // stays empty.
    json::array notes;
    const auto* config = core::member(&client, "generationConfig");
    if (core::member(config, "topK") != nullptr) notes.emplace_back(msg::kGeminiTopKNote);
    if (core::member(core::member(config, "thinkingConfig"), "includeThoughts") != nullptr) {
      notes.emplace_back(msg::kGeminiThoughtsNote);
    }
    changes["conversionNotes"] = std::move(notes);
  }
  record["contextChanges"] = std::move(changes);

  // Nothing above reads the bodies any more: each goes to its place, taken over
  // where the caller gave it up. Their places were set above, so the record's
  // member order is the same either way.
  auto place = [](json::value& slot, const json::value& value, json::value* given) {
    if (given) {
      slot = std::move(*given);
    } else {
      slot = value;
    }
  };
  if (client_is_parsed) {
    // The parsed body is the client's own: the trace store writes it as the
    // normalised request too, instead of a copy of it being placed there.
    place(record["request"].get_object()["body"], parsed, input.given_parsed_body);
    record[traces::kRecordNormalizedAsClientKey] = true;
  } else {
    // Without an origin, client is the parsed body, so the parsed one is handed over here and the
    // next line skips it. With an origin they are two separate values, each with its own pointer.
    place(record["request"].get_object()["body"], client, origin ? input.given_client_body : input.given_parsed_body);
    if (origin) place(record["normalizedRequest"], parsed, input.given_parsed_body);
  }
  if (input.sent_as_client_body) {
    record[traces::kRecordSentAsClientKey] = true;
  } else {
    place(record["upstream"].get_object()["requestBody"], sent, input.given_sent_body);
  }
  // Runs after the bodies are placed, since the record is all this helper receives and earlier it
  // would find null bodies.
  if (helpers.detect_local_compaction) helpers.detect_local_compaction(record);

  record["catalogIdentity"] = helpers.catalog_identity ? helpers.catalog_identity(connection) : "";
  if (input.provider_price) record["providerPrice"] = *input.provider_price;
  record["referencePriceVersion"] = traces::kReferencePriceVersion;
  record["referencePrice"] = input.reference_price;
  return record;
}

}  // namespace qv::gateway

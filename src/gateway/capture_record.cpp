#include "gateway/capture_record.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <map>

#include <fmt/format.h>

#include "gateway/messages.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "gateway/upstream_messages.hpp"
#include "protocol/protocol.hpp"
#include "traces/trace_record.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

bool is_credential_header(std::string_view name) {
  for (std::string_view excluded :
       {"authorization", "x-api-key", "x-goog-api-key", "cookie", "proxy-authorization", "set-cookie"}) {
    if (iequals(name, excluded)) return true;
  }
  return false;
}

bool equals_secret(std::string_view value, const std::vector<std::string>& secrets) {
  std::string_view bare = value.starts_with("Bearer ") ? value.substr(7) : value;
  return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
    return !secret.empty() && (value == secret || bare == secret);
  });
}

// Query names under which keys and tokens travel.
bool is_key_carrying_name(std::string_view raw_name) {
  std::string name;
  for (std::size_t i = 0; i < raw_name.size(); ++i) {
    if (raw_name[i] == '%' && i + 2 < raw_name.size()) {
      unsigned code = 0;
      const char* first = raw_name.data() + i + 1;
      auto [end, ec] = std::from_chars(first, first + 2, code, 16);
      if (ec == std::errc{} && end == first + 2) {
        name.push_back(static_cast<char>(code));
        i += 2;
        continue;
      }
    }
    name.push_back(raw_name[i] == '+' ? ' ' : raw_name[i]);
  }
  name = to_lower_ascii(name);
  if (name == "sig" || name == "pwd") return true;
  for (std::string_view part : {"key", "token", "secret", "password", "passwd", "auth", "signature", "credential"}) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

const json::value* member(const json::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->get_object().if_contains(key);
}

json::value value_or_null(const json::value* value) { return value ? *value : json::value(nullptr); }

}  // namespace

std::string redact_url_credentials(std::string_view url, const std::vector<std::string>& secrets) {
  std::string text(url);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::string_view(msg::kRedacted).size())) {
      text.replace(at, secret.size(), msg::kRedacted);
    }
  }

  // User information of an absolute address.
  if (auto scheme_end = text.find("://"); scheme_end != std::string::npos) {
    auto authority_start = scheme_end + 3;
    auto authority_end = text.find_first_of("/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = text.size();
    auto at = text.rfind('@', authority_end);
    if (at != std::string::npos && at >= authority_start) {
      text.replace(authority_start, at - authority_start, msg::kRedacted);
    }
  }

  auto query_start = text.find('?');
  if (query_start == std::string::npos) return text;
  auto fragment_start = text.find('#', query_start);
  if (fragment_start == std::string::npos) fragment_start = text.size();
  std::string out = text.substr(0, query_start + 1);
  auto query = std::string_view(text).substr(query_start + 1, fragment_start - query_start - 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    auto equals = pair.find('=');
    if (equals != std::string_view::npos && is_key_carrying_name(pair.substr(0, equals))) {
      out.append(pair.substr(0, equals + 1));
      out.append(msg::kRedacted);
    } else {
      out.append(pair);
    }
    if (end < query.size()) out.push_back('&');
    start = end + 1;
  }
  out.append(text, fragment_start, std::string::npos);
  return out;
}

json::object recordable_request_headers(const UpstreamHeaderList& headers, const std::vector<std::string>& secrets) {
  std::map<std::string, std::string> by_name;
  for (const auto& field : headers) {
    if (is_credential_header(field.name)) continue;
    std::string value;
    if (is_header_text(field.value)) value = equals_secret(field.value, secrets) ? msg::kRedacted : field.value;
    by_name[to_lower_ascii(field.name)] = std::move(value);
  }
  json::object out;
  for (auto& [name, value] : by_name) out[name] = value;
  return out;
}

json::object build_capture_record(const CaptureRecordInput& input, const CaptureRecordHelpers& helpers) {
  static const UpstreamConnection kNoConnection;
  static const RequestHead kNoHead;
  const auto& connection = input.connection ? *input.connection : kNoConnection;
  const auto& head = input.head ? *input.head : kNoHead;
  const CaptureOrigin* origin = input.origin;

  std::vector<std::string> secrets = input.known_credentials;
  secrets.push_back(connection.bearer_token());
  for (std::string_view name : {"authorization", "x-api-key", "x-goog-api-key", "proxy-authorization"}) {
    if (auto value = header_text_value(head.headers, name)) {
      if (value->starts_with("Bearer ")) secrets.push_back(value->substr(7));
      secrets.push_back(*value);
    }
  }
  std::erase_if(secrets, [](const std::string& secret) { return secret.empty(); });
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  const json::value null_value;
  const json::value& parsed = input.parsed_body ? *input.parsed_body : null_value;
  const json::value& sent = input.sent_body ? *input.sent_body : null_value;
  auto connection_id = connection.id();
  auto display_name = connection.text("displayName");
  auto path = std::string(head.path());

  json::object record;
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
  request["body"] = origin ? origin->client_body : parsed;
  request["model"] = input.model ? json::value(*input.model) : json::value(nullptr);
  request["apiType"] = origin ? origin->client_protocol : std::string(input.claude_route ? "messages" : "responses");
  if (origin) request["normalizedRequest"] = parsed;
  const auto* client_model = member(&parsed, "model");
  request["clientModel"] = client_model && client_model->is_string() ? *client_model : json::value(nullptr);
  record["request"] = std::move(request);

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
  upstream["requestBody"] = sent;
  upstream["model"] = input.model ? json::value(*input.model) : json::value(nullptr);
  record["upstream"] = std::move(upstream);

  record["response"] = {{"statusCode", input.status}, {"headers", json::object{}}};
  record["timings"] = json::object{};
  if (helpers.first_user_prompt) {
    record["clientFirstPrompt"] =
        helpers.first_user_prompt(input.websocket_turn ? sent : origin ? origin->client_body : parsed);
  } else {
    record["clientFirstPrompt"] = "";
  }

  json::object changes;
  changes["clientProtocol"] = origin ? origin->client_protocol : input.client_protocol_label;
  changes["upstreamProtocol"] = input.upstream_protocol;
  changes["historyRestored"] = member(&parsed, "previous_response_id") != nullptr &&
                               member(&sent, "previous_response_id") == nullptr;
  changes["transformed"] = sent != (origin ? origin->client_body : parsed);
  changes["modelRemapped"] = value_or_null(member(&sent, "model")) != value_or_null(member(&parsed, "model"));
  if (input.service_switch_model) {
    changes["serviceSwitch"] = {{"providerId", connection_id},
                                {"providerName", display_name},
                                {"model", input.model ? json::value(*input.model) : json::value(nullptr)}};
  }
  bool sent_version = std::any_of(head.headers.begin(), head.headers.end(),
                                  [&](const HeaderField& field) { return iequals(field.name, "version"); });
  if (sent_version && is_chatgpt_version_header(connection, "version")) {
    changes["omittedUpstreamHeaders"] = json::array{"version"};
  }
  if (compact) changes["compactionMode"] = input.local_compaction ? "gateway-summary" : "upstream";
  if (origin && origin->client_protocol == protocol::kGeminiName) {
    json::array notes;
    const auto* config = member(&origin->client_body, "generationConfig");
    if (member(config, "topK") != nullptr) notes.emplace_back(msg::kGeminiTopKNote);
    if (member(member(config, "thinkingConfig"), "includeThoughts") != nullptr) {
      notes.emplace_back(msg::kGeminiThoughtsNote);
    }
    changes["conversionNotes"] = std::move(notes);
  }
  record["contextChanges"] = std::move(changes);
  if (helpers.detect_local_compaction) helpers.detect_local_compaction(record);

  record["catalogIdentity"] = helpers.catalog_identity ? helpers.catalog_identity(connection) : "";
  if (input.provider_price) record["providerPrice"] = *input.provider_price;
  record["referencePriceVersion"] = traces::kReferencePriceVersion;
  record["referencePrice"] = input.reference_price;
  return record;
}

}  // namespace qv::gateway

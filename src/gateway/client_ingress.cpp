#include "gateway/client_ingress.hpp"

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/body_decoding.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/upstream_address.hpp"
#include "platform/text.hpp"

namespace qv::gateway {

namespace json = boost::json;

namespace {

// "/" followed by `rest`. (Built by appending: g++ 12 warns falsely on "/" + std::string(...).)
std::string rooted(std::string_view rest) {
  std::string out("/");
  out += rest;
  return out;
}

constexpr std::size_t kModelListCap = 4 * 1024 * 1024;
constexpr std::size_t kConvertedAnswerCap = 32 * 1024 * 1024;

std::string connection_text(const GatewayConnection& connection, std::string_view key) {
  return core::json_str(connection.fields, key);
}

// The protocol whose error form a request road refusal takes.
std::string refusal_protocol(const GatewayRequest& request) {
  if (request.origin) return request.origin->client_protocol;
  std::string_view path = request.path();
  if (path.ends_with("/messages") || path.starts_with("/claude-desktop/")) return "anthropic-messages";
  return "responses";
}

struct ClientPath {
  std::string client_id;  // empty: no prefix
  std::string local_path;
};

std::expected<ClientPath, std::string> split_ingress_path(std::string_view path) {
  constexpr std::string_view kClaude = "/_qel/claude/";
  constexpr std::string_view kClients = "/clients/";
  if (path.starts_with(kClaude)) return ClientPath{"claude", rooted(path.substr(kClaude.size()))};
  if (path.starts_with(kClients)) {
    std::string_view rest = path.substr(kClients.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::unexpected(std::string(msg::kInvalidClientEntry));
    std::string_view id = rest.substr(0, slash);
    if (!is_valid_client_id(id)) return std::unexpected(std::string(msg::kInvalidClientId));
    return ClientPath{std::string(id), rooted(rest.substr(slash + 1))};
  }
  return ClientPath{"", std::string(path)};
}

// The query without the key and alt pairs, which name the caller's API key and
// answer form and are never passed on.
std::string filtered_query(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::string_view name = pair.substr(0, pair.find('='));
    if (name == "key" || name == "alt") continue;
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

bool version_segment(std::string_view base) {
  std::string_view segment = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
  if (segment.empty() || segment.front() != 'v') return false;
  for (char c : segment.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

net::Awaitable<GatewayAnswer> count_tokens(GatewayRequest& request, const GatewayContext& context,
                                           std::string_view local_path, std::string_view body_text) {
  const GatewaySeams& seams = *context.seams;
  if (local_path.ends_with(":countTokens")) co_return gateway_error_response(501, "responses", msg::kGeminiCountUnavailable);
  if (!context.claude_connection && !context.codex_connection) {
    co_return gateway_error_response(503, "anthropic-messages", msg::kModelServiceMissing);
  }
  auto parsed = core::parse_json(body_text);
  if (!parsed || !parsed->is_object()) {
    co_return gateway_error_response(400, "anthropic-messages", msg::kInvalidCountJson);
  }
  json::object body = std::move(parsed->as_object());
  const GatewayConnection& connection = context.claude_connection ? *context.claude_connection : *context.codex_connection;
  std::string requested = core::json_str(body, "model");
  bool desktop = request.path().starts_with("/claude-desktop/") || local_path.starts_with("/claude-desktop/");
  std::string model = seams.resolve_desktop_model_alias
                          ? seams.resolve_desktop_model_alias(context.data_folder, connection, requested, desktop)
                          : requested;
  std::string protocol = seams.resolve_upstream_protocol
                             ? seams.resolve_upstream_protocol(connection, model, "anthropic-messages")
                             : std::string("anthropic-messages");
  if (protocol != "anthropic-messages" || !connection_text(connection, "subscriptionAccountId").empty()) {
    co_return gateway_error_response(501, "anthropic-messages", msg::kNoNativeCount);
  }
  body["model"] = model;
  std::string base = strip_endpoint_suffix(connection_text(connection, "baseUrl"));
  std::string url = base + (version_segment(base) ? "/messages/count_tokens" : "/v1/messages/count_tokens");
  if (!seams.post_token_count) co_return not_available_answer("anthropic-messages");
  std::string count_body = core::write_json(body);
  std::string api_key = connection_text(connection, "bearerToken");
  auto answer = co_await seams.post_token_count(std::move(url), std::move(count_body), std::move(api_key));
  if (!answer) co_return gateway_error_response(502, "anthropic-messages", msg::kCountFailed);
  answer->headers.set("content-type", "application/json");
  co_return std::move(*answer);
}

net::Awaitable<GatewayAnswer> gemini_model_list(GatewayAnswer answer) {
  auto bytes = co_await read_answer_body(answer, kModelListCap);
  if (!bytes) co_return gateway_error_response(502, "responses", msg::kModelListUnreadable);
  auto parsed = core::parse_json(*bytes);
  if (!parsed) co_return gateway_error_response(502, "responses", msg::kModelListUnparsable);
  json::array models;
  if (const json::object* object = parsed->if_object()) {
    if (const json::value* data = object->if_contains("data"); data && data->is_array()) {
      for (const json::value& element : data->as_array()) {
        std::string id = core::json_str(element, "id");
        models.push_back(json::object{{"displayName", id},
                                      {"name", "models/" + id},
                                      {"supportedGenerationMethods", json::array{"generateContent", "streamGenerateContent"}}});
      }
    }
  }
  co_return text_answer(200, "application/json", core::write_json(json::object{{"models", std::move(models)}}));
}

net::Awaitable<GatewayAnswer> convert_answer(GatewayAnswer answer, const GatewaySeams& seams,
                                             const std::string& protocol, bool stream) {
  bool native = answer.headers.contains("x-qel-native-chat");
  answer.headers.erase("x-qel-native-chat");
  if (native || answer.status < 200 || answer.status > 299) co_return answer;
  answer.headers.erase("content-length");
  if (stream) {
    if (!seams.convert_client_stream) co_return gateway_error_response(502, "responses", msg::kAnswerNotConvertible);
    answer.headers.set("content-type", "text/event-stream");
    answer.body = seams.convert_client_stream(std::move(answer.body), protocol);
    co_return answer;
  }
  auto bytes = co_await read_answer_body(answer, kConvertedAnswerCap);
  if (!bytes) co_return gateway_error_response(502, "responses", msg::kAnswerNotConvertible);
  auto parsed = core::parse_json(*bytes);
  if (!parsed || !seams.convert_responses_result) {
    co_return gateway_error_response(502, "responses", msg::kAnswerNotConvertible);
  }
  auto converted = seams.convert_responses_result(*parsed, protocol);
  if (!converted) co_return gateway_error_response(502, "responses", msg::kAnswerNotConvertible);
  GatewayAnswer out = text_answer(answer.status, "application/json", core::write_json(*converted));
  for (const auto& [name, value] : answer.headers.entries()) {
    if (!platform::iequals_ascii(name, "content-type") && !platform::iequals_ascii(name, "content-length")) {
      out.headers.add(name, value);
    }
  }
  co_return out;
}

net::Awaitable<GatewayAnswer> switch_service(GatewayRequest request, GatewayContext context) {
  std::shared_ptr<const GatewaySeams> seams = context.seams;
  if (seams->switch_service_request) co_return co_await seams->switch_service_request(std::move(request), std::move(context));
  co_return co_await default_switch_service_request(std::move(request), std::move(context));
}

}  // namespace

GatewayAnswer not_available_answer(std::string_view protocol) {
  return gateway_error_response(501, protocol, msg::kNotAvailable);
}

net::Awaitable<GatewayAnswer> default_switch_service_request(GatewayRequest request, GatewayContext context) {
  std::string protocol = refusal_protocol(request);
  auto decoded = co_await decode_request_body(std::move(request));
  if (!decoded) co_return gateway_error_response(decoded.error().status, protocol, decoded.error().message);
  std::shared_ptr<const GatewaySeams> seams = context.seams;
  if (seams->serve_gateway_request) co_return co_await seams->serve_gateway_request(std::move(*decoded), std::move(context));
  co_return not_available_answer(protocol);
}

net::Awaitable<GatewayAnswer> handle_client_request(GatewayRequest request, GatewayContext context) {
  const GatewaySeams& seams = *context.seams;
  std::string original_path(request.path());
  auto split = split_ingress_path(original_path);
  if (!split) co_return gateway_error_response(404, "responses", split.error());
  const std::string& local_path = split->local_path;

  bool model_list = local_path == "/v1beta/models";
  bool token_count = local_path.ends_with("/messages/count_tokens") || local_path.ends_with(":countTokens");
  bool chat = local_path.ends_with("/chat/completions");
  bool gemini = local_path.find("/models/") != std::string::npos &&
                (local_path.ends_with(":generateContent") || local_path.ends_with(":streamGenerateContent"));

  if (split->client_id.empty() && !model_list && !token_count && !chat && !gemini) {
    co_return co_await switch_service(std::move(request), std::move(context));
  }

  std::string client_id = split->client_id.empty() ? std::string("api-client") : split->client_id;
  if (client_id == "claude") {
    context.codex_connection = context.claude_connection;
  } else if (!split->client_id.empty()) {
    auto route = context.client_routes.find(client_id);
    if (route == context.client_routes.end()) {
      co_return gateway_error_response(404, "responses", msg::kChooseModelService);
    }
    context.codex_connection = route->second;
    context.claude_connection = route->second;
  }

  std::string body_text;
  if (request.body) {
    auto read = co_await request.body->read_all(kRequestBodyCap);
    if (!read) co_return gateway_error_response(413, "responses", msg::kRequestTooLarge);
    body_text = std::move(*read);
  }

  if (token_count) co_return co_await count_tokens(request, context, local_path, body_text);

  json::value body;  // null for an empty body
  if (!body_text.empty()) {
    auto parsed = core::parse_json(body_text);
    if (!parsed) co_return gateway_error_response(400, "responses", msg::kInvalidRequestJson);
    body = std::move(*parsed);
  }
  json::value original_body = body;

  std::string protocol;
  bool stream = false;
  std::string gemini_model;
  if (chat) {
    protocol = "chat-completions";
    const json::value* flag = body.is_object() ? body.as_object().if_contains("stream") : nullptr;
    stream = flag && flag->is_bool() && flag->as_bool();
  } else if (gemini) {
    protocol = "gemini";
    stream = local_path.ends_with(":streamGenerateContent");
    std::size_t start = local_path.find("/models/");
    std::string_view rest = std::string_view(local_path).substr(start + 8);
    gemini_model = std::string(rest.substr(0, rest.find(':')));
  } else {
    protocol = local_path.ends_with("/messages") ? "anthropic-messages" : "responses";
  }

  const std::optional<GatewayConnection>& connection = context.codex_connection;
  if (connection && body.is_object()) {
    std::string codex_model = connection_text(*connection, "codexModel");
    std::string model = core::json_str(body, "model");
    if (!codex_model.empty()) {
      if (client_id == "deepseek-harness" && model == "qel_vask/default") {
        body.as_object()["model"] = codex_model;
      } else if ((client_id == "codebuddy-code" || client_id == "workbuddy") && model == "qel_vask/" + codex_model) {
        body.as_object()["model"] = codex_model;
      }
    }
  }

  if (chat) {
    bool keep_native = false;
    if (connection) {
      std::string model = core::json_str(body, "model");
      std::string upstream = seams.resolve_upstream_protocol
                                 ? seams.resolve_upstream_protocol(*connection, model, "responses")
                                 : std::string("responses");
      keep_native = upstream == "chat-completions";
    }
    if (!keep_native) {
      if (!seams.chat_to_responses_request) co_return gateway_error_response(400, "responses", msg::kNotAvailable);
      auto converted = seams.chat_to_responses_request(body);
      if (!converted) co_return gateway_error_response(400, "responses", converted.error());
      body = std::move(*converted);
    }
  } else if (gemini) {
    if (!seams.gemini_to_chat_request) co_return gateway_error_response(400, "responses", msg::kNotAvailable);
    auto converted = seams.gemini_to_chat_request(body, gemini_model, stream);
    if (!converted) co_return gateway_error_response(400, "responses", converted.error());
    body = std::move(*converted);
  }

  request.origin = Origin{client_id, original_path, protocol, std::move(original_body)};

  std::string target = model_list ? std::string("/v1/models")
                                  : (chat || gemini) ? std::string("/v1/responses") : local_path;
  std::string query = filtered_query(request.query());
  if (!query.empty()) target += "?" + query;
  if (!boost::urls::parse_origin_form(target)) {
    co_return gateway_error_response(400, "responses", msg::kInvalidRequestPath);
  }
  request.target = std::move(target);
  std::string rebuilt = body.is_null() ? std::string() : core::write_json(body);
  if (request.headers.contains("content-length")) request.headers.set("content-length", std::to_string(rebuilt.size()));
  request.body = std::make_shared<BufferedRequestBody>(std::move(rebuilt));

  std::shared_ptr<const GatewaySeams> keep = context.seams;
  GatewayAnswer answer = co_await switch_service(std::move(request), std::move(context));

  if (model_list) {
    if (answer.status >= 200 && answer.status <= 299) co_return co_await gemini_model_list(std::move(answer));
    co_return answer;
  }
  if (chat || gemini) co_return co_await convert_answer(std::move(answer), *keep, protocol, stream);
  co_return answer;
}

namespace {

std::string content_text(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  bool first = true;
  if (const json::array* parts = content.if_array()) {
    for (const json::value& part : *parts) {
      const json::object* object = part.if_object();
      if (object == nullptr) continue;
      const json::value* text = object->if_contains("text");
      if (text == nullptr || !text->is_string()) continue;
      std::string type = core::json_str(part, "type");
      if (!type.empty() && type != "text" && type != "input_text" && type != "output_text") continue;
      if (!first) out += "\n";
      out += text->as_string();
      first = false;
    }
  }
  return out;
}

bool injected_block(std::string_view text) {
  std::string_view rest = platform::trim_space_start(text);
  if (rest.empty()) return true;  // empty or white space only
  if (rest.starts_with("<environment_context>") || rest.starts_with("<external_codex_apps_open_page>") ||
      rest.starts_with("<codex_apps_")) {
    return true;
  }
  return rest.starts_with("# AGENTS.md instructions for ") && rest.find("<INSTRUCTIONS>") != std::string_view::npos &&
         rest.find("</INSTRUCTIONS>") != std::string_view::npos;
}

}  // namespace

std::string first_user_prompt(const json::value& body) {
  const json::object* object = body.if_object();
  if (object == nullptr) return {};
  if (const json::value* input = object->if_contains("input")) {
    if (input->is_string()) return std::string(input->as_string());
    if (const json::array* items = input->if_array()) {
      for (const json::value& item : *items) {
        if (core::json_str(item, "role") != "user") continue;
        const json::value* content = item.as_object().if_contains("content");
        if (content == nullptr) continue;
        std::string text = content_text(*content);
        if (!injected_block(text)) return text;
      }
      return {};
    }
  }
  if (const json::value* messages = object->if_contains("messages"); messages && messages->is_array()) {
    for (const json::value& message : messages->as_array()) {
      if (core::json_str(message, "role") != "user") continue;
      const json::value* content = message.as_object().if_contains("content");
      return content ? content_text(*content) : std::string();
    }
    return {};
  }
  if (const json::value* contents = object->if_contains("contents"); contents && contents->is_array()) {
    for (const json::value& element : contents->as_array()) {
      if (core::json_str(element, "role") != "user") continue;
      std::string out;
      bool first = true;
      if (const json::value* parts = element.as_object().if_contains("parts"); parts && parts->is_array()) {
        for (const json::value& part : parts->as_array()) {
          const json::object* part_object = part.if_object();
          const json::value* text = part_object ? part_object->if_contains("text") : nullptr;
          if (text == nullptr || !text->is_string()) continue;
          if (!first) out += "\n";
          out += text->as_string();
          first = false;
        }
      }
      return out;
    }
  }
  return {};
}

}  // namespace qv::gateway

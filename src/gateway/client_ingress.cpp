#include "gateway/client_ingress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/answer_bodies.hpp"
#include "gateway/body_decoding.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/service_switching.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/upstream_road.hpp"
#include "net/blocking_pool.hpp"
#include "net/http_client.hpp"
#include "platform/text.hpp"
#include "protocol/chat_to_responses_request.hpp"
#include "protocol/gemini_to_responses_request.hpp"
#include "protocol/responses_to_chat_and_gemini_answer.hpp"

namespace qv::gateway {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::size_t kModelListCap = 4 * 1024 * 1024;
constexpr std::size_t kConvertedAnswerCap = 32 * 1024 * 1024;

std::string connection_text(const GatewayConnection& connection, std::string_view key) {
  return core::json_str(connection.fields, key);
}

// A refusal in the error form of the client's own protocol.
GatewayAnswer refuse(const RoutedRequest& route, unsigned status, std::string_view message) {
  return gateway_error_response(status, protocol::protocol_name(route.client_protocol), message);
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

// The connection that serves an entry request: Claude Code's for its own entry,
// the client's route for a named client, else Claude Code's for Messages calls
// and token counts (Codex's when there is none) and Codex's for the rest.
std::expected<std::optional<GatewayConnection>, std::string> entry_connection(const RoutedRequest& route,
                                                                              const GatewayContext& context) {
  if (route.entry_id == "claude") return context.claude_connection;
  if (!route.entry_id.empty()) {
    auto found = context.client_routes.find(route.entry_id);
    if (found == context.client_routes.end()) return std::unexpected(std::string(msg::kChooseModelService));
    return found->second;
  }
  if (route.endpoint == Endpoint::token_count || route.claude_route()) {
    return context.claude_connection ? context.claude_connection : context.codex_connection;
  }
  return context.codex_connection;
}

// POSTs the count to the connection's own endpoint; the upstream's answer streams through.
net::Awaitable<GatewayAnswer> post_token_count(const GatewayContext& context, std::string url, std::string body,
                                               std::string api_key) {
  net::HttpRequest post;
  post.method = "POST";
  post.url = std::move(url);
  post.headers = {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (!api_key.empty()) post.headers.emplace_back("x-api-key", std::move(api_key));
  post.body = std::move(body);
  std::shared_ptr<net::HttpClient> client = context.upstream_client.here();
  if (!client) client = std::make_shared<net::HttpClient>(co_await asio::this_coro::executor, upstream_client_options());
  auto sent = co_await client->send(std::move(post));
  if (!sent) co_return gateway_error_response(502, protocol::kAnthropicMessagesName, msg::kCountFailed);
  GatewayAnswer answer;
  answer.status = static_cast<unsigned>(sent->status());
  answer.headers.set("content-type", "application/json");
  answer.body = pass_through_body(std::move(client), std::move(*sent));
  co_return answer;
}

net::Awaitable<GatewayAnswer> count_tokens(const GatewayRequest& request, const GatewayContext& context,
                                           std::string_view body_text) {
  const RoutedRequest& route = request.route;
  constexpr std::string_view kMessages = protocol::kAnthropicMessagesName;
  if (route.local_path.ends_with(":countTokens")) {
    co_return gateway_error_response(501, protocol::kResponsesName, msg::kGeminiCountUnavailable);
  }
  if (!route.connection) co_return gateway_error_response(503, kMessages, msg::kModelServiceMissing);
  auto parsed = core::parse_json(body_text);
  if (!parsed || !parsed->is_object()) co_return gateway_error_response(400, kMessages, msg::kInvalidCountJson);
  json::object body = std::move(parsed->as_object());
  const GatewayConnection& connection = *route.connection;
  std::string requested = core::json_str(body, "model");
  std::string model = requested;
  if (context.seams && context.seams->resolve_desktop_model_alias) {
    // The alias map is read from the data folder on every request: on the pool, not here.
    std::function<std::string()> resolve = [&] {
      return context.seams->resolve_desktop_model_alias(context.data_folder, connection, requested,
                                                        route.desktop_entry);
    };
    auto resolving = net::await_blocking(std::move(resolve));
    model = co_await std::move(resolving);
  }
  const Protocol upstream = upstream_protocol_for(context.data_folder, upstream_connection_of(connection), model,
                                                  Protocol::anthropic_messages);
  if (upstream != Protocol::anthropic_messages || !connection_text(connection, "subscriptionAccountId").empty()) {
    co_return gateway_error_response(501, kMessages, msg::kNoNativeCount);
  }
  body["model"] = model;
  std::string base = strip_endpoint_suffix(connection_text(connection, "baseUrl"));
  std::string url = base + (version_segment(base) ? "/messages/count_tokens" : "/v1/messages/count_tokens");
  // A connection whose address is this gateway would count through itself without end.
  if (auto looped = check_upstream_target(url, context.port); !looped) {
    co_return gateway_error_response(508, kMessages, looped.error());
  }
  co_return co_await post_token_count(context, std::move(url), core::write_json(body),
                                      connection_text(connection, "bearerToken"));
}

net::Awaitable<GatewayAnswer> gemini_model_list(GatewayAnswer answer) {
  auto bytes = co_await read_answer_body(answer, kModelListCap);
  if (!bytes) co_return gateway_error_response(502, protocol::kResponsesName, msg::kModelListUnreadable);
  auto parsed = core::parse_json(*bytes);
  if (!parsed) co_return gateway_error_response(502, protocol::kResponsesName, msg::kModelListUnparsable);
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

// The Responses answer of a Chat Completions or Gemini client in its own protocol.
net::Awaitable<GatewayAnswer> convert_answer(GatewayAnswer answer, const RoutedRequest& route,
                                             std::shared_ptr<traces::ClientEvidence> evidence) {
  bool native = answer.headers.contains("x-qel-native-chat");
  answer.headers.erase("x-qel-native-chat");
  if (native || answer.status < 200 || answer.status > 299) co_return answer;
  answer.headers.erase("content-length");
  if (route.stream) {
    answer.headers.set("content-type", "text/event-stream");
    answer.body = client_stream_body(std::move(answer.body), route.client_protocol, std::move(evidence));
    co_return answer;
  }
  auto bytes = co_await read_answer_body(answer, kConvertedAnswerCap);
  if (!bytes) co_return gateway_error_response(502, protocol::kResponsesName, msg::kAnswerNotConvertible);
  auto parsed = core::parse_json(*bytes);
  if (!parsed) co_return gateway_error_response(502, protocol::kResponsesName, msg::kAnswerNotConvertible);
  json::value converted = protocol::convert_responses_result(*parsed, route.client_protocol);
  GatewayAnswer out = text_answer(answer.status, "application/json", core::write_json(converted));
  for (const auto& [name, value] : answer.headers.entries()) {
    if (!platform::iequals_ascii(name, "content-type") && !platform::iequals_ascii(name, "content-length")) {
      out.headers.add(name, value);
    }
  }
  co_return out;
}

// Service switching and account routing, then the per-request handler.
net::Awaitable<GatewayAnswer> switch_service(GatewayRequest request, ContextSnapshot context) {
  std::shared_ptr<const GatewaySeams> seams = context->seams;
  if (seams && seams->switch_service_request) {
    co_return co_await seams->switch_service_request(std::move(request), std::move(context));
  }
  co_return co_await switch_service_request(std::move(request), std::move(context));
}

// Model names two client families send for "the connection's own model": the
// name they stand for, none when the name is to be kept.
std::optional<std::string> corrected_client_model(const json::value& body, const RoutedRequest& route) {
  if (!route.connection || !body.is_object()) return std::nullopt;
  std::string codex_model = connection_text(*route.connection, "codexModel");
  if (codex_model.empty()) return std::nullopt;
  std::string model = core::json_str(body, "model");
  const std::string& client_id = route.client_id;
  if ((client_id == "deepseek-harness" && model == "qel_vask/default") ||
      ((client_id == "codebuddy-code" || client_id == "workbuddy") && model == "qel_vask/" + codex_model)) {
    return codex_model;
  }
  return std::nullopt;
}

// Whether a body goes on in the client's own form: a Chat body whose connection
// speaks Chat Completions itself, and every body but a Chat or Gemini one.
bool keeps_client_form(const json::value& body, const RoutedRequest& route, const GatewayContext& context) {
  if (route.client_protocol == Protocol::chat_completions) {
    return route.connection &&
           upstream_protocol_for(context.data_folder, upstream_connection_of(*route.connection),
                                 core::json_str(body, "model"), Protocol::responses) == Protocol::chat_completions;
  }
  return route.client_protocol != Protocol::gemini;
}

// A Chat Completions or Gemini body that does not keep its form, in Responses form.
std::expected<json::value, std::string> to_responses_form(const json::value& body, const RoutedRequest& route) {
  if (route.client_protocol == Protocol::gemini) {
    return protocol::gemini_to_responses_request(body, route.gemini_model, route.stream);
  }
  return protocol::chat_to_responses_request(body);
}

}  // namespace

bool reads_back_the_same(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_:
      return std::isfinite(value.get_double());
    case json::kind::array:
      return std::ranges::all_of(value.get_array(), reads_back_the_same);
    case json::kind::object:
      return std::ranges::all_of(value.get_object(), [](const auto& member) { return reads_back_the_same(member.value()); });
    default:
      return true;
  }
}

std::expected<json::value, GatewayAnswer> model_call_body(std::string_view bytes, Protocol client_protocol) {
  auto parsed = core::parse_json(bytes);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(gateway_error_response(400, protocol::protocol_name(client_protocol), msg::kInvalidRequestJson));
  }
  return std::move(*parsed);
}

GatewayAnswer not_available_answer(std::string_view protocol) {
  return gateway_error_response(501, protocol, msg::kNotAvailable);
}

net::Awaitable<GatewayAnswer> handle_client_request(GatewayRequest request, ContextSnapshot context) {
  if (!request.route.entry_refusal.empty()) {
    co_return gateway_error_response(404, protocol::kResponsesName, request.route.entry_refusal);
  }
  if (request.route.client_entry) {
    auto connection = entry_connection(request.route, *context);
    if (!connection) co_return refuse(request.route, 404, connection.error());
    request.route.connection = std::move(*connection);
  }
  // A compressed body is decoded before anything reads it, whatever the route.
  const std::string_view client_protocol = protocol::protocol_name(request.route.client_protocol);
  auto decoded = co_await decode_request_body(std::move(request));
  if (!decoded) co_return gateway_error_response(decoded.error().status, client_protocol, decoded.error().message);
  request = std::move(*decoded);
  if (!request.route.client_entry) co_return co_await switch_service(std::move(request), std::move(context));

  const RoutedRequest& route = request.route;
  std::string body_text;
  if (request.body) {
    auto read = co_await request.body->read_all(kRequestBodyCap);
    if (!read) {
      BodyReadRefusal refusal = body_read_refusal(read.error());
      co_return refuse(route, refusal.status, refusal.message);
    }
    body_text = std::move(*read);
  }
  if (route.endpoint == Endpoint::token_count) co_return co_await count_tokens(request, *context, body_text);

  json::value body;  // null for an empty body
  if (request.method == "POST" && route.endpoint == Endpoint::model_request) {
    auto parsed = model_call_body(body_text, route.client_protocol);
    if (!parsed) co_return std::move(parsed.error());
    body = std::move(*parsed);
  } else if (!body_text.empty()) {
    auto parsed = core::parse_json(body_text);
    if (!parsed) co_return refuse(route, 400, msg::kInvalidRequestJson);
    body = std::move(*parsed);
  }
  if (route.client_protocol == Protocol::chat_completions) {
    request.route.stream = core::is_true(core::member(body, "stream"));
  }
  // The client's body as it came is kept for the record and the road. A body that
  // goes on unchanged, and reads back as it is, is not copied for that: the road
  // parses the same value from its text, and reads that one in its place.
  json::value original_body;
  const std::optional<std::string> corrected = corrected_client_model(body, route);
  if (corrected) {
    original_body = body;
    body.as_object()["model"] = *corrected;
  }
  const bool kept_form = keeps_client_form(body, route, *context);
  const bool reads_back = kept_form && body.is_object() && reads_back_the_same(body);
  const bool as_parsed = reads_back && !corrected;
  if (!corrected && !as_parsed) {
    // A body converted below is converted from the one kept; one that keeps its
    // form is the road's to change, and is copied.
    if (kept_form) {
      original_body = body;
    } else {
      original_body = std::move(body);
    }
  }
  if (!kept_form) {
    auto converted = to_responses_form(corrected ? body : original_body, route);
    if (!converted) co_return refuse(route, 400, converted.error());
    body = std::move(*converted);
  }

  request.origin = Origin{route.client_id, std::string(request.path()),
                          std::string(protocol::protocol_name(route.client_protocol)), std::move(original_body),
                          as_parsed};

  std::string target = route.road_path;
  std::string query = filtered_query(request.query());
  if (!query.empty()) target += "?" + query;
  if (!boost::urls::parse_origin_form(target)) co_return refuse(route, 400, msg::kInvalidRequestPath);
  request.target = std::move(target);
  // A body kept as the client sent it goes on as its own text: written out again it
  // would say the same in another order, at the cost of a walk over ~100 KB on this
  // thread. A body whose numbers do not read back is written out, as they are sent.
  std::string rebuilt;
  if (as_parsed) {
    rebuilt = std::move(body_text);
  } else if (!body.is_null()) {
    rebuilt = core::write_json(body);
  }
  if (request.headers.contains("content-length")) request.headers.set("content-length", std::to_string(rebuilt.size()));
  // A parsed body whose only change is a model name is exactly what parsing the
  // rebuilt text gives back, so the road takes it instead of parsing ~100 KB again.
  // A converted body is parsed again as before: that parse is also its check.
  if (reads_back) {
    request.body = std::make_shared<BufferedRequestBody>(std::move(rebuilt), std::move(body));
  } else {
    request.body = std::make_shared<BufferedRequestBody>(std::move(rebuilt));
  }

  const RoutedRequest kept = route;
  std::shared_ptr<traces::ClientEvidence> evidence = request.evidence;
  GatewayAnswer answer = co_await switch_service(std::move(request), std::move(context));
  if (kept.endpoint == Endpoint::gemini_model_list) {
    if (answer.status >= 200 && answer.status <= 299) co_return co_await gemini_model_list(std::move(answer));
    co_return answer;
  }
  if (kept.client_protocol == Protocol::chat_completions || kept.client_protocol == Protocol::gemini) {
    co_return co_await convert_answer(std::move(answer), kept, std::move(evidence));
  }
  co_return answer;
}

}  // namespace qv::gateway

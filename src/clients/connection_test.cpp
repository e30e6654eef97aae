/*
 * Sends one small request to a connection's service and turns the outcome into a verdict object.
 * run_connection_test drives it: a pool task picks the model and protocol, the coroutine sends the
 * request, and the status and parsed body go to the classifier. The body checks look for the
 * answer shapes of several protocols at once, so the classifier needs no protocol name. When a
 * model was asked for, the outcome is also passed to the retired-model records before the result
 * is returned.
 */
#include "clients/connection_test.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "catalog/catalog_identity.hpp"
#include "catalog/retired_models.hpp"
#include "core/endpoint_address.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "gateway/upstream_address.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"
#include "protocol/completeness.hpp"
#include "protocol/protocol.hpp"

namespace qv::clients {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrompt = "What is 2 + 2?";
// Each protocol gets this under its own field name: max_tokens, maxOutputTokens or
// max_output_tokens.
constexpr int kOutputLimit = 256;
constexpr std::string_view kAnthropicVersion = "2023-06-01";

// A body with one of these in "status" did not deliver a finished answer even if HTTP said 200. A
// body without a status passes.
constexpr std::array<std::string_view, 5> kUnfinishedStatuses{"failed", "incomplete", "cancelled", "in_progress",
                                                              "queued"};
// MAX_TOKENS is not listed, so an answer cut off by the output limit is not taken for a refusal.
constexpr std::array<std::string_view, 6> kBlockedFinishReasons{"SAFETY",     "RECITATION",         "BLOCKLIST",
                                                                "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY"};

// Whitespace alone does not count as text.
bool is_text(const json::value* value) {
  auto text = core::as_string(value);
  return text && !platform::is_blank(*text);
}

// A non-blank text, or a list holding an element whose "text" is one.
bool has_text(const json::value* value) {
  if (is_text(value)) return true;
  if (const json::array* list = core::as_array(value)) {
    for (const json::value& element : *list) {
      if (is_text(core::member(element, "text"))) return true;
    }
  }
  return false;
}

// False when the key is missing or holds something other than an array, so callers can probe for
// another protocol's shape without checking first.
template <typename Test>
bool any_element(const json::value& body, std::string_view key, Test test) {
  if (const json::array* list = core::as_array(core::member(body, key))) {
    for (const json::value& element : *list) {
      if (test(element)) return true;
    }
  }
  return false;
}

// A missing name matches nothing.
bool contains(std::span<const std::string_view> names, std::optional<std::string_view> name) {
  return name && std::find(names.begin(), names.end(), *name) != names.end();
}

bool unfinished(const json::value& body) {
  // Successful answers may carry "error": null, so only a non-null value counts as an error.
  const json::value* error = core::member(body, "error");
  if (error != nullptr && !error->is_null()) return true;
  if (core::as_string(core::member(body, "type")) == std::string_view("error")) return true;
  return contains(kUnfinishedStatuses, core::as_string(core::member(body, "status")));
}

// Looks for a refusal in the form each protocol gives it: a stop reason, a prompt block, a
// candidate's or choice's finish reason, or a refusal part in the output. The classifier asks this
// before it looks for text, because a refused answer can carry text too.
bool refused(const json::value& body) {
  if (core::as_string(core::member(body, "stop_reason")) == std::string_view("refusal")) return true;
  auto block = core::as_string(core::at_path(body, {"promptFeedback", "blockReason"}));
  if (block && !block->empty() && *block != "BLOCK_REASON_UNSPECIFIED") return true;
  if (any_element(body, "candidates", [](const json::value& candidate) {
        return contains(kBlockedFinishReasons, core::as_string(core::member(candidate, "finishReason")));
      })) {
    return true;
  }
  if (any_element(body, "choices", [](const json::value& choice) {
        if (core::as_string(core::member(choice, "finish_reason")) == std::string_view("content_filter")) return true;
        // A null refusal is the normal case in a chat completion; other values count as a refusal.
        const json::value* refusal = core::at_path(choice, {"message", "refusal"});
        return refusal != nullptr && !refusal->is_null();
      })) {
    return true;
  }
  return any_element(body, "output", [](const json::value& item) {
    return any_element(item, "content", [](const json::value& part) {
      return core::as_string(core::member(part, "type")) == std::string_view("refusal");
    });
  });
}

// True as soon as one known answer shape holds visible text: top-level content, output_text,
// output items, choices or candidates.
bool carries_text(const json::value& body) {
  if (has_text(core::member(body, "content"))) return true;
  if (is_text(core::member(body, "output_text"))) return true;
  if (any_element(body, "output", [](const json::value& item) { return has_text(core::member(item, "content")); })) {
    return true;
  }
  if (any_element(body, "choices",
                  [](const json::value& choice) { return has_text(core::at_path(choice, {"message", "content"})); })) {
    return true;
  }
  return any_element(body, "candidates", [](const json::value& candidate) {
    const json::value* content = core::member(candidate, "content");
    return content != nullptr && any_element(*content, "parts", [](const json::value& part) {
             // Parts marked as thought are not the answer, so a reply made up only of them ends as
             // "empty-response".
             return !core::is_true(core::member(part, "thought")) && is_text(core::member(part, "text"));
           });
  });
}

// Called for a 404 only. The first three reasons make the classifier blame the model, while the
// last two leave the connection "unavailable" unless the body reads as a retired model. Without a
// body or a known code the reason is "not-found".
std::optional<std::string> not_found_reason(const json::value* body) {
  const auto code = body ? core::as_string(core::at_path(*body, {"error", "code"})) : std::nullopt;
  if (code == std::string_view("ModelNotOpen")) return "model-not-enabled";
  if (code == std::string_view("InvalidEndpointOrModel.ModelIDAccessDisabled")) return "endpoint-required";
  if (code == std::string_view("InvalidEndpointOrModel.NotFound")) return "model-not-found";
  if (code == std::string_view("PathNotFound") || code == std::string_view("InvalidAction")) return "endpoint-not-found";
  return "not-found";
}

// "v" followed only by ASCII digits, such as "v1".
bool is_version_segment(std::string_view base) {
  // Without a slash rfind gives npos, and adding one wraps it to 0, so the whole text is the
  // segment. "v1" passes, while "v" is too short and "v1beta" fails at the "b".
  const std::string_view segment = base.substr(base.rfind('/') + 1);
  if (segment.size() < 2 || segment[0] != 'v') return false;
  return std::all_of(segment.begin() + 1, segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Shared by chat completions and Anthropic messages, which both accept this shape.
json::object chat_body(std::string_view model) {
  return json::object{{"model", model},
                      {"messages", json::array{json::object{{"role", "user"}, {"content", kPrompt}}}},
                      {"max_tokens", kOutputLimit}};
}

// What the pool task hands back to the coroutine. An empty model means the model list is requested
// instead of an answer.
struct Prepared {
  std::string protocol;
  std::optional<std::string> model;
};

json::object result_object(const core::Provider& connection, const std::string& protocol,
                           const ConnectionVerdict& verdict, std::optional<int> http_status) {
  // Both nullable fields are always present, as null when there is nothing to report, so the page
  // sees the same keys for each result.
  json::object result{{"status", verdict.status},
                      {"failureReason", nullptr},
                      {"httpStatus", nullptr},
                      {"providerId", connection.id},
                      {"providerName", connection.display_name},
                      {"protocol", protocol}};
  if (verdict.failure_reason) result["failureReason"] = *verdict.failure_reason;
  if (http_status) result["httpStatus"] = *http_status;
  return result;
}

}  // namespace

std::optional<std::string> connection_test_model(const core::Provider& connection,
                                                 const std::optional<std::string>& given) {
  // A given model is taken as it is; the saved names below count only when they are not empty.
  if (given) return given;
  if (!connection.codex_model.empty()) return connection.codex_model;
  if (auto sonnet = core::as_string(core::member(connection.claude_models, "sonnet")); sonnet && !sonnet->empty()) {
    return std::string(*sonnet);
  }
  return std::nullopt;
}

std::string percent_encode_model(std::string_view model) {
  // A slash in a model name must not split the URL path: "org/m" becomes "org%2Fm".
  return boost::urls::encode(model, boost::urls::unreserved_chars);
}

net::HttpRequest connection_test_request(std::string_view protocol, std::string_view base_url,
                                         const std::optional<std::string>& model, std::string_view token) {
  // The saved address may already end in an endpoint path, which has to go before another path is
  // appended.
  const std::string base = core::strip_endpoint_suffix(base_url);
  net::HttpRequest request;
  if (!model) {
    request.method = "GET";
    request.url = base + "/models";
  } else {
    request.method = "POST";
    std::string path;
    json::object body;
    if (protocol == protocol::kChatCompletionsName) {
      path = "chat/completions";
      body = chat_body(*model);
    } else if (protocol == protocol::kAnthropicMessagesName) {
      // Keeps the version from appearing twice: a base ending in "/v1" gets "messages" and one
      // without a version gets "v1/messages", so both end in "/v1/messages".
      path = is_version_segment(base) ? "messages" : "v1/messages";
      body = chat_body(*model);
    } else if (protocol == protocol::kGeminiName) {
      path = "models/" + percent_encode_model(*model) + ":generateContent";
      body = json::object{
          {"contents", json::array{json::object{{"role", "user"},
                                                {"parts", json::array{json::object{{"text", kPrompt}}}}}}},
          {"generationConfig", json::object{{"maxOutputTokens", kOutputLimit}}}};
    } else {
      // Protocol names not matched above are treated as the Responses API.
      path = "responses";
      body = json::object{{"model", *model}, {"input", kPrompt}, {"max_output_tokens", kOutputLimit}};
    }
    request.url = base + "/" + path;
    request.body = core::write_json(json::value(std::move(body)));
    request.headers.emplace_back("content-type", "application/json");
  }
  // The key goes out under more than one header because services differ in which one they read. An
  // empty key adds none of them.
  if (!token.empty()) {
    request.headers.emplace_back("authorization", "Bearer " + std::string(token));
    request.headers.emplace_back("x-api-key", std::string(token));
    if (protocol == protocol::kGeminiName) request.headers.emplace_back("x-goog-api-key", std::string(token));
  }
  // Sent with each protocol and also with the model-list request.
  request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  return request;
}

// The order of the tests decides the verdict. Outside 200 to 299, authentication comes first, then
// faults of the model, then "unavailable". Inside it, an unfinished body comes before a refusal,
// and a refusal before text.
ConnectionVerdict classify_connection_answer(int status, const json::value* body, bool with_model) {
  if (status < 200 || status > 299) {
    std::optional<std::string> reason;
    if (status == 404) reason = not_found_reason(body);
    if (status == 401 || status == 403) return {"authentication-error", reason};
    // An empty optional equals none of these names, so only a 404 with a known code can make this
    // true.
    const bool model_reason =
        reason == "model-not-enabled" || reason == "endpoint-required" || reason == "model-not-found";
    const bool retired = catalog::is_retired_model_error(static_cast<unsigned>(status), body ? *body : json::value());
    // A 404 with code "ModelNotOpen" gives "model-error" with "model-not-enabled". A 500 that does
    // not read as a retired model gives "unavailable" with no reason.
    if (status == 400 || retired || model_reason) return {"model-error", reason};
    return {"unavailable", reason};
  }
  if (body == nullptr || unfinished(*body)) return {"unavailable", std::nullopt};
  // A model list needs no answer text: JSON that reports no error is enough for "reachable".
  if (!with_model) return {"reachable", std::nullopt};
  if (refused(*body)) return {"model-error", "refused"};
  if (carries_text(*body)) return {"valid", std::nullopt};
  return {"unavailable", "empty-response"};
}

// Every failure gives "unavailable"; only the reason differs, with "transport" for kinds that have
// no name of their own here.
ConnectionVerdict classify_transport_failure(net::HttpErrorKind kind) {
  if (kind == net::HttpErrorKind::timed_out) return {"unavailable", "timeout"};
  if (kind == net::HttpErrorKind::connect_failed) return {"unavailable", "connect"};
  return {"unavailable", "transport"};
}

// The arguments are taken by value because the coroutine can outlive the caller's variables. The
// pool tasks capture references into its frame, which stay valid because each task is awaited
// before the coroutine moves on.
net::Awaitable<std::expected<json::object, std::string>> run_connection_test(fs::path data_folder,
                                                                            core::Provider connection,
                                                                            std::optional<std::string> model,
                                                                            ConnectionTestLimits limits) {
  // The protocol lookup reads the connection's cached catalog: file work, on the pool.
  auto preparing = net::await_blocking<Prepared>([&data_folder, &connection, &model] {
    Prepared prepared;
    prepared.model = connection_test_model(connection, model);
    const gateway::UpstreamConnection upstream{core::serialize_provider(connection), connection.official,
                                               connection.oauth};
    prepared.protocol = gateway::resolve_upstream_protocol(data_folder, upstream, prepared.model.value_or(""),
                                                           protocol::kResponsesName,
                                                           gateway::builtin_protocol_catalog());
    return prepared;
  });
  const Prepared prepared = co_await std::move(preparing);

  net::HttpClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  options.total_timeout = limits.total_timeout;
  // A redirect therefore arrives at the classifier as a 3xx status and ends as "unavailable" or,
  // for a retired model, "model-error".
  options.follow_redirects = false;
  net::HttpClient client(co_await boost::asio::this_coro::executor, options);
  auto sending = client.send(connection_test_request(prepared.protocol, connection.base_url, prepared.model,
                                                     connection.bearer_token));
  auto response = co_await std::move(sending);
  if (!response) {
    co_return result_object(connection, prepared.protocol, classify_transport_failure(response.error().kind),
                            std::nullopt);
  }
  const int status = response->status();
  auto reading = net::read_whole_body(*response, limits.body_cap);
  auto body = co_await std::move(reading);
  // A body that stalls past the whole-request limit is the request timing out.
  if (!body && body.error().kind == net::HttpErrorKind::timed_out) {
    // The status is passed along here, since the headers had already arrived when the time ran
    // out.
    co_return result_object(connection, prepared.protocol, classify_transport_failure(body.error().kind), status);
  }
  // Stays empty when reading failed, the body passed the cap or it is not JSON. With a 2xx status
  // the classifier then says "unavailable"; other statuses are still judged by their number.
  std::optional<json::value> parsed;
  if (body) {
    if (auto value = core::parse_json(*body)) parsed = std::move(*value);
  }
  const json::value* answer = parsed ? &*parsed : nullptr;
  const ConnectionVerdict verdict = classify_connection_answer(status, answer, prepared.model.has_value());

  if (prepared.model) {
    const protocol::Protocol spoken = protocol::protocol_from_name(prepared.protocol).value_or(protocol::Protocol::responses);
    const json::value recorded = answer ? *answer : json::value();
    // "valid" needs only some text, while the completeness test is the protocol's own. An answer
    // can thus be shown as valid without being recorded as complete.
    const bool complete = verdict.status == "valid" && protocol::is_answer_complete(spoken, recorded);
    auto recording = net::await_blocking<std::expected<void, std::string>>(
        [&data_folder, &connection, &prepared, &recorded, status, complete] {
          return catalog::record_retired_model(data_folder, connection.id, catalog::catalog_identity(connection),
                                               *prepared.model, static_cast<unsigned>(status), recorded, complete);
        });
    auto recorded_mark = co_await std::move(recording);
    // When the record cannot be saved, the caller gets that message in place of the verdict.
    if (!recorded_mark) co_return std::unexpected(std::move(recorded_mark.error()));
  }
  co_return result_object(connection, prepared.protocol, verdict, status);
}

}  // namespace qv::clients

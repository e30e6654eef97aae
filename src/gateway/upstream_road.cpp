#include "gateway/upstream_road.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/connection_view.hpp"
#include "core/http_headers.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "catalog/catalog_identity.hpp"
#include "core/utf8.hpp"
#include "gateway/answer_bodies.hpp"
#include "gateway/capture_record.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/error_response.hpp"
#include "gateway/grok_tools.hpp"
#include "gateway/messages.hpp"
#include "gateway/reasoning_policy.hpp"
#include "gateway/codex_context_adapter.hpp"
#include "gateway/continuation_restore.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/cursor_upstream.hpp"
#include "gateway/local_compaction.hpp"
#include "gateway/session_key.hpp"
#include "gateway/tool_waits.hpp"
#include "gateway/trace_store_wiring.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "gateway/upstream_messages.hpp"
#include "gateway/websocket_bridge.hpp"
#include "net/blocking_pool.hpp"
#include "net/http_client.hpp"
#include "platform/text.hpp"
#include "protocol/chat_and_messages_to_responses_answer.hpp"
#include "protocol/chat_to_responses_request.hpp"
#include "protocol/completeness.hpp"
#include "protocol/event_replay.hpp"
#include "protocol/input_items.hpp"
#include "protocol/messages_to_responses_request.hpp"
#include "protocol/responses_to_chat_request.hpp"
#include "protocol/responses_to_messages_answer.hpp"
#include "protocol/responses_to_messages_request.hpp"
#include "protocol/stream_assembly.hpp"
#include "traces/response_capture.hpp"
#include "traces/trace_writer.hpp"

namespace qv::gateway {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 3s;
constexpr auto kReadTimeout = 90s;
// A Messages body's Responses form starts in a block this large; the arena grows
// by doubling for a longer conversation.
constexpr std::size_t kConversionArenaFirstBlock = 64 * 1024;

// Everything the answer side needs to know about the prepared request.
struct Prepared {
  ContextSnapshot context;
  RoutedRequest route;
  UpstreamConnection connection;
  bool model_list = false;
  bool usage_request = false;
  bool chat_passthrough = false;
  bool needs_conversion = false;
  bool wants_stream = false;
  std::optional<std::string> model;
  json::value parsed;  // JSON null when the body is not JSON
  bool parsed_ok = false;
  json::value sent;    // the working body as sent; null when not JSON
  bool sent_is_json = false;
  // The body as sent is the client's own, passed through: the trace's copy of it
  // is made once the upstream has the request.
  bool sent_is_origin = false;
  protocol::ToolMapping mapping;
  std::optional<protocol::ToolMapping> grok_tools;  // the client's tools that went to Grok as flat functions
  std::string conversation_key;
  std::uint64_t request_number = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t trace_number = 0;
  std::string url;
  RequestHead head;
  std::optional<CaptureOrigin> origin;
  bool local_compaction = false;
  bool subscription = false;
  std::string scope;         // the continuation scope key
  json::value working;       // the body as the stages rewrite it
  json::value restored;      // the working body right after the continuation restore
  bool restored_is_json = false;
  // The working body is the restored one until the upstream body is built from it:
  // a body that is converted is only read, so it is not copied.
  bool working_is_restored = false;
  // A Chat, Messages or Responses client's working body is the parsed one until a
  // stage changes more than its model: a Chat body passed through, or a Responses
  // body no stage changes, is sent as the client wrote it, a relayed Chat answer
  // publishes no turn, and a Messages body converted for the upstream is only
  // read, so most never need a copy.
  bool working_is_parsed = false;
  // The restored body is the parsed one, not copied: read by nothing unless the
  // answer is published (see `settle_restored_body`).
  bool restored_is_parsed = false;
  // A Messages client's body in Responses form, converted once for the tool waits
  // and the upstream body; none when not converted or not convertible. Read in
  // place for an upstream of another protocol, so it is built in an arena of its
  // own and let go of, arena and all, once the upstream body is built.
  std::optional<json::value> messages_as_responses;
  std::shared_ptr<ToolWaitTracker> tool_waits;
  std::shared_ptr<traces::ClientEvidence> evidence;
  json::value reference_price;  // null when the model has none
  std::optional<json::value> provider_price;  // the connection's own price of the model
  std::optional<CursorUpstream> cursor;       // a turn that ran through Cursor's agent service

  bool claude_route() const { return route.claude_route(); }
  // The protocol of the request on the road, which is the form of its refusals.
  std::string_view label() const { return protocol::protocol_name(route.road_protocol); }
  Protocol upstream_protocol() const { return route.upstream_protocol; }
  std::string_view upstream_name() const { return protocol::protocol_name(route.upstream_protocol); }
};

// The client's body as it came: the parsed one, where the ingress left it so.
const json::value& client_body_of(const Prepared& prepared, const Origin& origin) {
  return origin.body_is_parsed ? prepared.parsed : origin.original_body;
}

// The working body as the stages read it.
const json::value& working_view(const Prepared& prepared) {
  return prepared.working_is_parsed ? prepared.parsed : prepared.working;
}

// The restored body as the stages read it.
const json::value& restored_view(const Prepared& prepared) {
  return prepared.restored_is_parsed ? prepared.parsed : prepared.restored;
}

// A Responses client's own body on its way to a Responses upstream, unchanged by
// every stage so far: like a Chat body passed through, it is read where it lies
// and sent as the client wrote it, instead of being copied for the stages.
bool responses_as_received(const Prepared& prepared) {
  return prepared.working_is_parsed && !prepared.claude_route() && !prepared.chat_passthrough &&
         !prepared.needs_conversion && !prepared.local_compaction &&
         prepared.route.client_protocol == Protocol::responses && prepared.upstream_protocol() == Protocol::responses;
}

// The working body for a stage that rewrites it: its own copy from then on.
json::value& own_working(Prepared& prepared) {
  if (prepared.working_is_parsed) {
    prepared.working = prepared.parsed;
    prepared.working_is_parsed = false;
  }
  return prepared.working;
}

// The client's body for the record, once the origin is the record's.
json::value& captured_client_body(Prepared& request) {
  return !request.origin || request.origin->client_body_is_parsed ? request.parsed : request.origin->client_body;
}

// The copy of a passed-through body that the trace records as sent.
void copy_sent_from_origin(Prepared& request) {
  if (!request.sent_is_origin) return;
  request.sent_is_origin = false;
  request.sent = captured_client_body(request);
}

// The credentials the exchange's trace record hides: the saved connections' keys,
// the working connection's own (an account's token included) and the client's.
std::vector<std::string> exchange_credentials(const Prepared& request) {
  CaptureRecordInput input;
  input.connection = &request.connection;
  input.head = &request.head;
  input.known_credentials = request.context->connection_bearer_tokens;
  return capture_credentials(input);
}

std::optional<ContinuationPublish> publish_target(const Prepared& request) {
  if (request.claude_route() || !request.restored_is_json) return std::nullopt;
  return ContinuationPublish{request.context->data_folder, request.connection, request.scope, request.restored,
                             exchange_credentials(request)};
}

// The same, taking the restored body along when nothing reads it afterwards: it
// is as large as the request.
std::optional<ContinuationPublish> take_publish_target(Prepared& request) {
  if (request.claude_route() || !request.restored_is_json || request.restored_is_parsed) return std::nullopt;
  std::vector<std::string> credentials = exchange_credentials(request);
  return ContinuationPublish{request.context->data_folder, request.connection, request.scope,
                             std::move(request.restored), std::move(credentials)};
}

// Answer headers the client gets: the upstream's, minus the hop-by-hop ones and cookies.
HeaderList client_head_headers(const net::HttpHead& head, bool chat_passthrough) {
  HeaderList out;
  if (chat_passthrough) out.add("x-qel-native-chat", "1");
  for (const auto& [name, value] : head.headers) {
    if (core::is_hop_by_hop_header(name) || platform::iequals_ascii(name, "content-length") ||
        platform::iequals_ascii(name, "set-cookie")) {
      continue;
    }
    out.add(name, value);
  }
  return out;
}

// The upstream's declared length when its bytes reach the client unchanged (the
// client never has them decompressed or re-framed): an answer of known length
// goes out with its head in one write instead of as chunks.
std::optional<std::string> relayed_length(const net::HttpHead& head) {
  if (head.header("transfer-encoding")) return std::nullopt;
  auto length = head.header("content-length");
  if (!length || length->empty() || length->size() > 18) return std::nullopt;
  for (char c : *length) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(*length);
}

UpstreamHeaderList upstream_head_list(const net::HttpHeaders& headers) {
  UpstreamHeaderList out;
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

// The line is appended on the blocking pool; the request waits for it, so that the
// log holds it before the client has the answer.
net::Awaitable<void> write_diagnostic(const GatewayContext& context, json::object record) {
  // One sink per write; the gateway-wide lock keeps appends and rotation of the file in order.
  auto sink = make_upstream_diagnostic_sink(context.logs_folder, {});
  std::function<bool()> append = [sink, lock = context.logs_mutex, record = std::move(record)] {
    std::unique_lock<std::mutex> guard;
    if (lock) guard = std::unique_lock(*lock);
    append_upstream_diagnostic(*sink, record);
    return true;
  };
  (void)co_await net::await_blocking(std::move(append));
}

GatewayAnswer transport_failure_answer(const Prepared& request, const net::HttpError& error) {
  const char* message = msg::kUpstreamConnectFailed;
  if (error.kind == net::HttpErrorKind::timed_out) message = msg::kUpstreamTimedOut;
  if (error.kind == net::HttpErrorKind::bad_request) message = msg::kUpstreamRequestNotBuilt;
  json::object body;
  if (request.claude_route()) {
    body = json::object{{"type", "error"}, {"error", json::object{{"type", "api_error"}, {"message", message}}}};
  } else {
    body = json::object{{"error", json::object{{"type", "upstream_connection_error"}, {"message", message}}}};
  }
  return text_answer(502, "application/json", core::write_json(body));
}

// `mode` is how the answer reaches the client: where nothing reads the request's
// bodies after the record is built, the record takes them over.
CaptureRecordInput capture_input(Prepared& request, unsigned status, bool sent_as_client_body) {
  CaptureRecordInput input;
  input.start_ms = request.start_ms;
  input.trace_number = request.trace_number;
  input.completed_ms = core::now_unix_ms();
  input.client_id = request.route.client_id;
  input.conversation_key = request.conversation_key;
  input.origin = request.origin ? &*request.origin : nullptr;
  input.claude_route = request.claude_route();
  input.connection = &request.connection;
  input.head = &request.head;
  input.parsed_body = request.parsed_ok ? &request.parsed : nullptr;
  input.sent_body = request.sent_is_json ? &request.sent : nullptr;
  input.model = request.model;
  input.local_compaction = request.local_compaction;
  input.reference_price = request.reference_price;
  input.provider_price = request.provider_price;
  input.client_protocol_label = request.label();
  input.upstream_protocol = request.upstream_name();
  input.upstream_url = request.url;
  input.status = status;
  input.service_switch_model = request.context->service_switch_model;
  input.known_credentials = request.context->connection_bearer_tokens;
  input.cursor = request.cursor ? &*request.cursor : nullptr;
  // The bodies are read by nothing after the record: the answer reads only the
  // client's model, which the record keeps as "request"."clientModel".
  if (request.origin && !request.origin->client_body_is_parsed) input.given_client_body = &request.origin->client_body;
  if (request.sent_is_json) input.given_sent_body = &request.sent;
  if (request.parsed_ok) input.given_parsed_body = &request.parsed;
  if (sent_as_client_body) {
    input.sent_body = &captured_client_body(request);
    input.given_sent_body = nullptr;
    input.sent_as_client_body = true;
  }
  return input;
}

// Reads the upstream answer whole, checks it, converts it and re-emits it.
net::Awaitable<GatewayAnswer> whole_answer(Prepared& request, net::HttpResponse& response,
                                           std::unique_ptr<traces::ResponseCapture> capture,
                                           const std::string& client_model) {
  const std::string_view label = request.label();
  // The capture holds the only copy of the answer's bytes: the whole-answer cap is the capture's own limit.
  while (true) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return gateway_error_response(502, label, msg::kUpstreamStreamBroken);
    if (chunk->empty()) break;
    if (capture->body().size() + chunk->size() > traces::kCaptureBodyLimit) {
      co_return gateway_error_response(502, label, msg::kWholeAnswerTooLarge);
    }
    capture->append_chunk(*chunk);
  }
  const std::string_view body = capture->body();
  auto content_type = response.head().header("content-type");
  bool event_stream = content_type && content_type->find("text/event-stream") != std::string_view::npos;
  std::expected<json::value, std::string> answer;
  if (event_stream) {
    if (!core::is_valid_utf8(body)) co_return gateway_error_response(502, label, msg::kAnswerNotConvertible);
    answer = protocol::assemble_upstream_stream(body, request.upstream_protocol(), request.model.value_or(""));
  } else {
    answer = core::parse_json(body);
  }
  if (!answer) co_return gateway_error_response(502, label, answer.error());
  if (auto refusal = protocol::classify_upstream_result(*answer, request.upstream_protocol())) {
    co_return gateway_error_response(502, label, *refusal);
  }
  json::value for_capture = *answer;
  if (request.grok_tools) restore_grok_tool_calls(*answer, *request.grok_tools);
  json::value responses = *answer;
  if (request.upstream_protocol() == Protocol::chat_completions) {
    responses = protocol::chat_to_responses_response(*answer, request.mapping.names);
  } else if (request.upstream_protocol() == Protocol::anthropic_messages) {
    responses = protocol::messages_to_responses_response(*answer, request.mapping.names);
  }
  // A local compaction reads the restored body below; otherwise the publish takes it.
  if (auto target = request.local_compaction ? publish_target(request) : take_publish_target(request)) {
    // The client's answer does not depend on the store; the warning is for whoever reads the log.
    auto shared_target = std::make_shared<ContinuationPublish>(std::move(*target));
    auto log_warning = [](std::optional<std::string> warning) {
      if (warning) fmt::print(stderr, "{}\n", *warning);
    };
    if (request.local_compaction) {
      // The compaction below reads the store: it waits for this turn.
      log_warning(co_await publish_turn_on_pool(std::move(shared_target), responses, client_model));
    } else {
      publish_turn_behind(std::move(shared_target), responses, client_model, log_warning);
    }
  }
  json::value client_answer;
  if (request.local_compaction) {
    // Its turn is written and synced: on the pool, not here.
    std::function<std::expected<LocalCompactionAnswer, std::string>()> compact = [&] {
      return answer_local_compaction(responses, request.context->data_folder, request.connection, request.scope,
                                     request.restored, client_model, exchange_credentials(request));
    };
    auto compacted = co_await net::await_blocking(std::move(compact));
    if (!compacted) co_return gateway_error_response(502, label, compacted.error());
    if (compacted->cache_warning) set_cache_warning(capture->record(), *compacted->cache_warning);
    client_answer = std::move(compacted->answer);
  } else {
    client_answer = request.claude_route() ? protocol::responses_to_messages_response(responses) : std::move(responses);
  }
  GatewayAnswer out;
  std::string text;
  if (request.wants_stream && !request.local_compaction) {
    text = request.claude_route() ? protocol::messages_sse_events(client_answer)
                                  : protocol::responses_sse_events(client_answer);
    out = text_answer(200, "text/event-stream", text);
    out.headers.set("cache-control", "no-cache");
  } else {
    text = core::write_json(client_answer);
    out = text_answer(200, "application/json", text);
  }
  json::value& recorded = capture->record()["response"];
  if (!recorded.is_object()) recorded = json::object{};
  recorded.get_object()["body"] = std::move(client_answer);
  recorded.get_object()["clientRawBody"] = std::move(text);
  capture->finish(std::move(for_capture));
  co_return out;
}

// How the answer of an upstream that accepted the request reaches the client.
AnswerMode answer_mode_of(const Prepared& request) {
  if (request.model_list || request.usage_request) return AnswerMode::pass_through;
  if (request.needs_conversion) {
    // Calls to flattened Grok tools get their names back only in a whole answer.
    const bool live = request.wants_stream &&
                      (request.claude_route() || (!request.local_compaction && !request.grok_tools));
    return live ? AnswerMode::live_conversion : AnswerMode::whole;
  }
  const bool relay =
      !request.local_compaction && !request.grok_tools && (!request.subscription || request.wants_stream);
  return relay ? AnswerMode::relay : AnswerMode::whole;
}

GatewayAnswer live_answer_head() {
  GatewayAnswer answer;
  answer.status = 200;
  answer.headers.set("content-type", "text/event-stream");
  answer.headers.set("cache-control", "no-cache");
  return answer;
}

net::Awaitable<GatewayAnswer> answer_upstream(Prepared request, std::shared_ptr<net::HttpClient> client,
                                              net::HttpResponse response);

// A Cursor account is not sent the prepared request: its model list and its chat
// turns are Cursor's own calls, whose answer then takes the common road.
net::Awaitable<std::expected<net::HttpResponse, GatewayAnswer>> cursor_upstream_answer(Prepared& request) {
  std::shared_ptr<SubscriptionAccess> access = request.context->seams ? request.context->seams->subscriptions : nullptr;
  if (!access) co_return std::unexpected(not_available_answer(request.label()));
  const std::string account = request.connection.account_id();
  // Each call is made a named awaitable first: g++ 12 destroys non-trivial
  // temporaries of a co_await expression twice.
  std::expected<CursorAnswer, std::string> answered;
  if (request.model_list) {
    auto call = cursor_model_list_answer(*access, account);
    answered = co_await std::move(call);
  } else {
    copy_sent_from_origin(request);
    json::value body = request.sent_is_json ? request.sent : json::value(nullptr);
    auto call = cursor_chat_answer(*access, account, request.connection.base_url(), std::move(body));
    answered = co_await std::move(call);
  }
  if (!answered) co_return std::unexpected(gateway_error_response(502, request.label(), answered.error()));
  if (answered->wire) {
    request.url = answered->wire->run_url;
    request.cursor = std::move(answered->wire);
  }
  net::HttpHead head;
  head.status = static_cast<int>(answered->status);
  head.headers = {{"content-type", "application/json"}};
  co_return net::HttpResponse::from_memory(std::move(head), std::move(answered->body));
}

// Sends the prepared request and builds the client's answer from what comes back.
net::Awaitable<GatewayAnswer> call_upstream(Prepared request, net::HttpRequest upstream,
                                            const UpstreamHeaderList& client_headers) {
  std::shared_ptr<net::HttpClient> client = request.context->upstream_client.here();
  if (!client) {
    auto executor = co_await asio::this_coro::executor;
    client = std::make_shared<net::HttpClient>(executor, upstream_client_options());
  }
  if (request.connection.account_id().starts_with(kCursorAccountPrefix)) {
    auto answered = co_await cursor_upstream_answer(request);
    if (!answered) co_return std::move(answered.error());
    co_return co_await answer_upstream(std::move(request), std::move(client), std::move(*answered));
  }
  auto sent = co_await client->send(std::move(upstream));
  if (!sent) {
    UpstreamErrorInfo info;
    info.timeout = sent.error().kind == net::HttpErrorKind::timed_out;
    info.connect = sent.error().kind == net::HttpErrorKind::connect_failed;
    info.request_build = sent.error().kind == net::HttpErrorKind::bad_request;
    info.chain.emplace_back(std::string(net::http_error_kind_name(sent.error().kind)));
    if (!sent.error().detail.empty()) info.chain.push_back(sent.error().detail);
    co_await write_diagnostic(*request.context,
                              upstream_transport_record(info, request.url, request.connection,
                                                        request.upstream_name(), request.start_ms,
                                                        request.trace_number, client_headers));
    co_return transport_failure_answer(request, sent.error());
  }
  co_return co_await answer_upstream(std::move(request), std::move(client), std::move(*sent));
}

// The client's answer from the upstream's, whose head has arrived.
net::Awaitable<GatewayAnswer> answer_upstream(Prepared request, std::shared_ptr<net::HttpClient> client,
                                              net::HttpResponse response) {
  const unsigned status = static_cast<unsigned>(response.status());
  if (auto record = upstream_http_record(request.url, request.connection, request.upstream_name(),
                                         request.start_ms, request.trace_number, status,
                                         upstream_head_list(response.head().headers))) {
    co_await write_diagnostic(*request.context, std::move(*record));
  }

  GatewayAnswer answer;
  answer.status = status;
  answer.headers = client_head_headers(response.head(), request.chat_passthrough);
  const bool success = status >= 200 && status <= 299;
  const AnswerMode mode = success || request.route.answer_mode == AnswerMode::pass_through
                              ? request.route.answer_mode
                              : AnswerMode::relay;
  if (mode == AnswerMode::pass_through) {
    answer.body = pass_through_body(std::move(client), std::move(response));
    co_return answer;
  }
  // A relayed answer's record is not given a copy of the client's body as the body
  // sent: it says the body went as the client's, and the trace store writes it so.
  const bool sent_as_client_body = request.sent_is_origin && mode == AnswerMode::relay;
  if (!sent_as_client_body) copy_sent_from_origin(request);

  if (request.evidence && success && !request.local_compaction) {
    // The client relay shows the tracker the answer in the protocol its client reads.
    std::shared_ptr<traces::ToolWaitTracker> tracker = relay_tool_waits(std::move(request.tool_waits));
    std::lock_guard guard(request.evidence->mutex);
    request.evidence->tool_wait_tracker = std::move(tracker);
  }
  request.tool_waits.reset();

  // The answer names the client's model; the record takes the bodies over.
  json::value client_model_value = core::member_or_null(request.parsed, "model");
  std::string client_model = core::json_str(request.parsed, "model");
  const CaptureRecordInput record_input = capture_input(request, status, sent_as_client_body);
  std::unique_ptr<traces::ResponseCapture> capture =
      open_response_capture(request.context->trace_store, request.upstream_protocol(), request.conversation_key,
                            build_capture_record(record_input, road_record_helpers()), request.evidence);
  capture->set_known_credentials(capture_credentials(record_input));
  auto content_type = response.head().header("content-type");
  const bool event_stream = content_type && content_type->find("text/event-stream") != std::string_view::npos;

  switch (mode) {
    case AnswerMode::whole:
      co_return co_await whole_answer(request, response, std::move(capture), client_model);
    case AnswerMode::live_conversion: {
      GatewayAnswer live = live_answer_head();
      if (request.claude_route()) {
        protocol::LiveMessagesSetup setup;
        setup.event_stream = event_stream;
        setup.protocol = request.upstream_protocol();
        setup.model = request.model.value_or("");
        setup.tool_names = request.mapping.names;
        live.body = live_messages_body(std::move(client), std::move(response), std::move(setup),
                                       request.context->shutdown, std::move(capture));
        co_return live;
      }
      protocol::LiveResponsesSetup setup;
      setup.event_stream = event_stream;
      setup.protocol = request.upstream_protocol();
      setup.trace_record_id = core::json_str(capture->record(), "id");
      setup.model = std::move(client_model_value);
      setup.tool_names = request.mapping.names;
      live.body = live_responses_body(std::move(client), std::move(response), std::move(setup),
                                      request.context->shutdown, std::move(capture), take_publish_target(request),
                                      std::move(client_model));
      co_return live;
    }
    case AnswerMode::relay:
    case AnswerMode::pass_through:
      break;
  }
  const bool not_responses = request.claude_route() || request.chat_passthrough;
  if (auto length = relayed_length(response.head())) answer.headers.set("content-length", *length);
  answer.body = captured_relay_body(std::move(client), std::move(response), std::move(capture),
                                    request.context->shutdown, event_stream, not_responses,
                                    request.model.value_or(""), take_publish_target(request));
  co_return answer;
}

// A stage of the preparation either passes or ends the request with its refusal.
using Stage = std::expected<void, GatewayAnswer>;

GatewayAnswer refuse(unsigned status, std::string_view protocol, std::string_view message) {
  return gateway_error_response(status, protocol, message);
}

// The connection that serves the request, the identity of the request and its conversation.
// `value` is the body's JSON value when the client-facing layer already has it.
Stage identify_request(Prepared& prepared, const GatewayRequest& request, const std::string& bytes,
                       std::optional<json::value> value) {
  const GatewayContext& context = *prepared.context;
  std::optional<GatewayConnection> route = prepared.route.connection;
  if (!route) route = prepared.claude_route() ? context.claude_connection : context.codex_connection;
  if (!route) return std::unexpected(text_answer(404, "text/plain; charset=utf-8", msg::kClientRouteDisabled));
  prepared.route.connection = route;
  prepared.connection = upstream_connection_of(*route);

  if (request.method == "POST" && value && value->is_object()) {
    prepared.parsed = std::move(*value);
    prepared.parsed_ok = true;
  } else if (request.method == "POST") {
    auto parsed = model_call_body(bytes, prepared.route.client_protocol);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    prepared.parsed = std::move(*parsed);
    prepared.parsed_ok = true;
  } else if (!bytes.empty()) {
    if (auto parsed = core::parse_json(bytes)) {
      prepared.parsed = std::move(*parsed);
      prepared.parsed_ok = true;
    }
  }
  prepared.start_ms = core::now_unix_ms();
  prepared.request_number = context.request_sequence ? ++*context.request_sequence : 0;
  prepared.route.session_key = request_session_key(request.headers, prepared.parsed, !prepared.claude_route());
  const std::string& client_id = prepared.route.client_id;
  prepared.conversation_key = prepared.route.session_key
                                  ? client_id + ":" + *prepared.route.session_key
                                  : client_id + ":request-" + std::to_string(prepared.start_ms) + "-" +
                                        std::to_string(prepared.request_number);
  // The conversation as the continuation store knows it; an entry's conversations are its own.
  prepared.scope = prepared.route.session_key.value_or("");
  if (request.origin) prepared.scope = request.origin->client_id + ":" + prepared.scope;
  const bool chat_client = request.origin && prepared.route.client_protocol == Protocol::chat_completions;
  // Not a Gemini client's body, which the ingress converted: only the client's own.
  const bool responses_client = (!request.origin || request.origin->body_is_parsed) &&
                                prepared.route.client_protocol == Protocol::responses;
  if ((chat_client || responses_client || prepared.claude_route()) && prepared.parsed.is_object()) {
    prepared.working_is_parsed = true;
  } else {
    prepared.working = prepared.parsed;
  }
  return {};
}

// The subscription account's own token and upstream base take the place of the
// connection's: the account speaks for itself, never as the client's own login.
net::Awaitable<Stage> apply_subscription_credentials(Prepared& prepared) {
  if (!prepared.connection.is_subscription()) co_return Stage{};
  const GatewayContext& context = *prepared.context;
  std::shared_ptr<SubscriptionAccess> access = context.seams ? context.seams->subscriptions : nullptr;
  if (!access) co_return std::unexpected(not_available_answer(prepared.label()));
  const std::string account = prepared.connection.account_id();
  auto token = co_await access->access_token(account);
  if (!token) co_return std::unexpected(refuse(401, prepared.label(), token.error()));
  auto base = co_await access->upstream_base(account);
  if (!base) co_return std::unexpected(refuse(401, prepared.label(), base.error()));
  prepared.connection.settings["baseUrl"] = *base;
  prepared.connection.settings["bearerToken"] = *token;
  prepared.connection.official = false;
  prepared.connection.oauth = core::is_official_account_id(account);
  co_return Stage{};
}

// The platform's own headers of the account, for the token the request carries.
net::Awaitable<std::expected<UpstreamHeaderList, GatewayAnswer>> subscription_headers(const Prepared& prepared) {
  if (!prepared.subscription) co_return UpstreamHeaderList{};
  std::shared_ptr<SubscriptionAccess> access = prepared.context->seams ? prepared.context->seams->subscriptions : nullptr;
  if (!access) co_return std::unexpected(not_available_answer(prepared.label()));
  auto headers = co_await access->request_headers(prepared.connection.account_id(), prepared.connection.bearer_token());
  if (!headers) co_return std::unexpected(refuse(401, prepared.label(), headers.error()));
  co_return std::move(*headers);
}

// The model sent upstream: Claude Desktop aliases, the service switch's model,
// and the model that owns the conversation.
net::Awaitable<Stage> choose_model(Prepared& prepared) {
  const GatewayContext& context = *prepared.context;
  if (prepared.claude_route() && working_view(prepared).is_object() && context.seams &&
      context.seams->resolve_desktop_model_alias) {
    const GatewaySeams& seams = *context.seams;
    std::string requested = core::json_str(working_view(prepared), "model");
    std::optional<std::string> resolved;
    if (seams.known_desktop_model_alias) {
      resolved = seams.known_desktop_model_alias(context.data_folder, *prepared.route.connection, requested,
                                                 prepared.route.desktop_entry);
    }
    if (!resolved) {
      // The alias map lives in the data folder: read on the pool, not here.
      std::function<std::string()> resolve = [&] {
        return seams.resolve_desktop_model_alias(context.data_folder, *prepared.route.connection, requested,
                                                 prepared.route.desktop_entry);
      };
      auto resolving = net::await_blocking(std::move(resolve));
      resolved = co_await std::move(resolving);
    }
    // The same model written again changes nothing, and would cost the body its copy.
    const json::value* current = working_view(prepared).get_object().if_contains("model");
    if (!current || !current->is_string() || current->get_string() != *resolved) {
      own_working(prepared).get_object()["model"] = std::move(*resolved);
    }
  }
  if (working_view(prepared).is_object() && context.service_switch_model) {
    own_working(prepared).get_object()["model"] = *context.service_switch_model;
  }
  if (!prepared.claude_route() && working_view(prepared).is_object()) {
    std::string requested = core::json_str(working_view(prepared), "model");
    auto owner_model = co_await find_continuation_owner_model(context.data_folder, prepared.connection,
                                                              prepared.scope, requested);
    if (!owner_model) co_return std::unexpected(refuse(400, protocol::kResponsesName, owner_model.error()));
    // The same model written again changes nothing, and would cost a Chat body its copy.
    const json::value* current = working_view(prepared).get_object().if_contains("model");
    const bool same = current && current->is_string() && current->get_string() == *owner_model;
    if (!owner_model->empty() && !same) own_working(prepared).get_object()["model"] = *owner_model;
  }
  if (const json::value& working = working_view(prepared); working.is_object()) {
    if (const json::value* model = working.get_object().if_contains("model"); model && model->is_string()) {
      prepared.model = std::string(model->get_string());
    }
  }
  if (prepared.model && context.trace_store) {
    prepared.reference_price = traces::lookup_reference_price(context.trace_store, *prepared.model);
    if (auto price = connection_provider_price(context.data_folder, prepared.connection, *prepared.model)) {
      prepared.provider_price = std::move(*price);
    }
  }
  co_return Stage{};
}

// Whether the road serves the path, the upstream protocol and what follows from it.
Stage decide_upstream(Prepared& prepared, const GatewayRequest& request) {
  const std::string& path = prepared.route.road_path;
  const bool is_get = request.method == "GET";
  prepared.usage_request = path.starts_with("/backend-api/wham");
  const bool served = path.ends_with("/responses") || path.ends_with("/responses/compact") ||
                      path.ends_with("/messages") || (is_get && path.ends_with("/models")) ||
                      (prepared.usage_request && prepared.connection.oauth);
  if (!served) return std::unexpected(refuse(404, protocol::kResponsesName, msg::kUnknownGatewayRoute));

  prepared.route.upstream_protocol = upstream_protocol_for(prepared.context->data_folder, prepared.connection,
                                                           prepared.model.value_or(""), prepared.route.road_protocol);
  prepared.model_list = is_get;
  prepared.subscription = prepared.connection.is_subscription();
  prepared.chat_passthrough = request.origin && prepared.route.client_protocol == Protocol::chat_completions &&
                              prepared.upstream_protocol() == Protocol::chat_completions;
  prepared.needs_conversion = prepared.route.road_protocol != prepared.upstream_protocol() && !prepared.model_list &&
                              !prepared.usage_request && !prepared.chat_passthrough;
  CompactionDecisionInput compaction;
  compaction.claude_route = prepared.claude_route();
  compaction.needs_conversion = prepared.needs_conversion;
  compaction.connection = &prepared.connection;
  compaction.path = path;
  compaction.body = &working_view(prepared);
  prepared.local_compaction = is_local_compaction(compaction);
  prepared.wants_stream = core::is_true(core::member(working_view(prepared), "stream"));
  prepared.route.answer_mode = answer_mode_of(prepared);
  return {};
}

// A follow-up names its previous answer; an upstream that cannot resolve it, or
// that is another credential, gets the stored context instead.
net::Awaitable<Stage> restore_continuation(Prepared& prepared, const GatewayRequest& request) {
  if (!prepared.claude_route() && request.method == "POST" && prepared.parsed_ok && !prepared.usage_request) {
    RestoreInput restore;
    restore.data_folder = prepared.context->data_folder;
    restore.codex_home = prepared.context->codex_home;
    restore.connection = prepared.connection;
    restore.scope = prepared.scope;
    restore.needs_full_context = prepared.needs_conversion;
    restore.rebuild_codex_context = codex_context_rebuilder();
    if (!continuation_restore_changes_nothing(restore, working_view(prepared))) {
      auto restored = co_await run_continuation_restore(std::move(restore), std::move(own_working(prepared)));
      if (!restored) co_return std::unexpected(refuse(400, protocol::kResponsesName, restored.error()));
      prepared.working = std::move(*restored);
    }
    if (prepared.upstream_protocol() == Protocol::responses && foreign_input_changes(working_view(prepared))) {
      auto converted = convert_foreign_input(std::move(own_working(prepared)));
      if (!converted) co_return std::unexpected(refuse(400, protocol::kResponsesName, converted.error()));
      prepared.working = std::move(*converted);
    }
  }
  // A Chat body passed through, or a Responses body no stage changed, is sent as
  // the client wrote it, so nothing reads the working body again: it becomes the
  // restored body instead of a copy (the parsed one, copied only to publish). A
  // body converted for the upstream is only read by the conversion, which reads
  // the restored body in its place; a Messages client's restored body is read by
  // nothing but the tool waits, which read the working body instead.
  const bool as_received = responses_as_received(prepared);
  if (!prepared.chat_passthrough && !prepared.claude_route() && !as_received) own_working(prepared);
  if ((prepared.chat_passthrough || as_received) && prepared.working_is_parsed) {
    // Unchanged: the parsed body is the restored one until it is known to be read.
    prepared.restored_is_parsed = true;
  } else if (prepared.chat_passthrough) {
    prepared.restored = std::move(prepared.working);
  } else if (prepared.claude_route()) {
    // Nothing to keep.
  } else if (prepared.needs_conversion && !prepared.local_compaction) {
    prepared.restored = std::move(prepared.working);
    prepared.working_is_restored = true;
  } else {
    prepared.restored = prepared.working;
  }
  prepared.restored_is_json = prepared.parsed_ok;
  co_return Stage{};
}

// The client's resent history settles the tool calls it answers.
void settle_request_tool_waits(Prepared& prepared, const GatewayRequest& request) {
  const GatewayContext& context = *prepared.context;
  const bool is_get = request.method == "GET";
  if (!context.activity || is_get || prepared.usage_request || prepared.local_compaction ||
      prepared.route.road_path.ends_with("/compact")) {
    return;
  }
  // The restored body's input is read where it lies; only a converted body is kept here.
  json::value converted_input;
  const json::value* input = &converted_input;
  // The converted body is thrown away: its input is taken, not copied.
  auto take_input = [](json::value& converted) {
    json::object* object = converted.if_object();
    json::value* found = object ? object->if_contains("input") : nullptr;
    return found ? std::move(*found) : json::value(nullptr);
  };
  if (prepared.chat_passthrough) {
    // The Chat history is fingerprinted from its messages, without converting the body.
    prepared.tool_waits = settle_tool_waits(context.activity, prepared.request_number, prepared.connection,
                                            prepared.route.client_id, prepared.route.session_key.value_or(""),
                                            chat_history_fingerprint(client_body_of(prepared, *request.origin)),
                                            prepared.route.client_protocol);
    return;
  }
  if (!prepared.claude_route()) {
    input = &protocol::member_or_null(restored_view(prepared), "input");
  } else if (const json::value& working = working_view(prepared); working.is_object()) {
    // The same conversion serves the upstream body when it is built from the same body.
    // A Responses upstream is sent this form itself; any other only reads it.
    json::storage_ptr storage;
    if (prepared.upstream_protocol() != Protocol::responses) {
      storage = json::make_shared_resource<json::monotonic_resource>(kConversionArenaFirstBlock);
    }
    if (auto converted = protocol::messages_to_responses_request(working, std::move(storage))) {
      if (prepared.needs_conversion && reads_back_the_same(working)) {
        prepared.messages_as_responses.emplace(std::move(*converted));
        input = &protocol::member_or_null(*prepared.messages_as_responses, "input");
      } else {
        converted_input = take_input(*converted);
      }
    }
  }
  prepared.tool_waits = settle_tool_waits(context.activity, prepared.request_number, prepared.connection,
                                          prepared.route.client_id, prepared.route.session_key.value_or(""), *input,
                                          prepared.route.client_protocol);
  if (prepared.upstream_protocol() == Protocol::responses && prepared.restored_is_json) {
    settle_responses_tool_waits(*prepared.tool_waits, restored_view(prepared));
  }
}

// Grok's Responses endpoint takes only flat function tools besides its own built-ins.
Stage adapt_grok_request(Prepared& prepared, const GatewayRequest& request) {
  if (!prepared.connection.account_id().starts_with(kGrokAccountPrefix) || request.method != "POST" ||
      prepared.claude_route() || !prepared.working.is_object()) {
    return {};
  }
  auto adapted = adapt_grok_tools(prepared.working.get_object());
  if (!adapted) return std::unexpected(refuse(400, prepared.label(), adapted.error()));
  prepared.grok_tools = std::move(*adapted);
  prepared.route.answer_mode = answer_mode_of(prepared);
  return {};
}

// Once the answer mode is settled: a relayed Chat answer publishes no turn, so its
// restored body is read by nothing; every other mode may read it.
void settle_restored_body(Prepared& prepared) {
  if (!prepared.restored_is_parsed) return;
  if (prepared.chat_passthrough && prepared.route.answer_mode == AnswerMode::relay) return;
  prepared.restored = prepared.parsed;
  prepared.restored_is_parsed = false;
}

// The body in the upstream's protocol, with the rules of its service applied.
Stage build_upstream_body(Prepared& prepared, const GatewayRequest& request) {
  json::value& working = prepared.working;
  if (prepared.chat_passthrough) {
    // Nothing below rewrites a Chat body passed through unless it is compacted or
    // goes to Grok: then it is the working body, else it is read where it lies.
    if (prepared.local_compaction || prepared.connection.account_id().starts_with(kGrokAccountPrefix)) {
      prepared.working_is_parsed = false;
      working = client_body_of(prepared, *request.origin);
    } else {
      prepared.sent_is_origin = true;
    }
  }
  // A Messages body converted once already is not read again: the conversion
  // below starts from its Responses form, and the parsed body stays as it is.
  const bool converted_already = prepared.needs_conversion && prepared.messages_as_responses.has_value();
  // A Responses body that no service rule below rewrites goes as the client wrote it.
  auto rules_rewrite = [&] {
    return prepared.connection.oauth || prepared.subscription ||
           prepared.connection.account_id().starts_with(kGrokAccountPrefix) ||
           responses_service_rules_apply(prepared.connection);
  };
  if (responses_as_received(prepared) && !rules_rewrite()) {
    prepared.sent_is_origin = true;
  } else if (!prepared.chat_passthrough && !converted_already) {
    own_working(prepared);
  }
  if (prepared.local_compaction && working.is_object()) working = rewrite_compaction_request(std::move(working));

  if (prepared.needs_conversion) {
    ReasoningPolicyInput policy;
    // The policy works on the body's written form; a body that reads back the
    // same is handed over as it is instead of being written out and parsed again.
    std::string working_text;
    policy.client_spoke_messages = prepared.claude_route();
    const json::value& body = prepared.working_is_restored ? prepared.restored : working;
    if (prepared.messages_as_responses) {
      // Converted already, from this body (which reads back the same): handed over
      // to a Responses upstream, read in place (in its arena) by a conversion.
      if (prepared.upstream_protocol() == Protocol::responses) {
        policy.body_value = &*prepared.messages_as_responses;
      } else {
        policy.body_view = &*prepared.messages_as_responses;
      }
      policy.client_spoke_messages = false;
    } else if (!reads_back_the_same(body)) {
      working_text = core::write_json(body);
      policy.body = working_text;
    } else if (prepared.working_is_restored) {
      policy.body_view = &prepared.restored;
    } else {
      policy.body_value = &working;
    }
    policy.upstream_protocol = prepared.upstream_protocol();
    std::string base_url = prepared.connection.base_url();
    policy.base_url = base_url;
    std::string model = prepared.model.value_or("");
    policy.model = model;
    policy.messages_to_responses = [](const json::value& body) {
      return protocol::messages_to_responses_request(body);
    };
    std::optional<std::uint64_t> catalog_limit;
    if (prepared.upstream_protocol() == Protocol::anthropic_messages) {
      catalog_limit = catalog_output_limit(prepared.context->data_folder, prepared.connection, model);
    }
    policy.responses_to_messages = [catalog_limit](const json::value& body) {
      return protocol::responses_to_messages_request(body, catalog_limit);
    };
    auto converted = apply_reasoning_policy(policy, prepared.mapping);
    prepared.messages_as_responses.reset();
    if (!converted) return std::unexpected(refuse(400, prepared.label(), converted.error()));
    working = std::move(*converted);
    prepared.working_is_parsed = false;
  }

  const bool model_call = request.method != "GET" && !prepared.usage_request && working.is_object();
  if (prepared.upstream_protocol() == Protocol::responses && model_call) {
    // An OAuth subscription refuses automatic truncation; "disabled" is what it does anyway.
    if (prepared.connection.oauth) {
      json::object& object = working.get_object();
      if (const json::value* truncation = object.if_contains("truncation"); truncation && truncation->is_string()) {
        if (truncation->get_string() != "disabled") {
          return std::unexpected(refuse(400, prepared.label(), msg::kOauthTruncation));
        }
        object.erase("truncation");
      }
    }
    apply_responses_service_rules(prepared.connection, working.get_object());
    // A subscription serves Responses calls only as unstored streams; a client that
    // asked for one answer gets the stream assembled.
    if (prepared.subscription && request.method == "POST") {
      working.get_object()["store"] = false;
      working.get_object()["stream"] = true;
    }
  }
  if (auto stage = adapt_grok_request(prepared, request); !stage) return stage;
  settle_restored_body(prepared);
  return {};
}

// The upstream request: address, loop guard, headers and body.
std::expected<net::HttpRequest, GatewayAnswer> build_upstream_request(Prepared& prepared, const GatewayRequest& request,
                                                                      std::string bytes,
                                                                      const UpstreamHeaderList& account_headers) {
  json::value& working = prepared.working;
  const bool is_get = request.method == "GET";
  const bool working_is_json = prepared.parsed_ok || prepared.chat_passthrough || prepared.needs_conversion;
  std::string upstream_body = std::move(bytes);
  if (prepared.sent_is_origin) {
    // The text is the client's own when its body is the parsed one; else it is the
    // parsed body written out, and the client's differs from that only in a model
    // name put right, or in numbers that do not read back (written as null).
    const bool origin_is_parsed = !request.origin || request.origin->body_is_parsed;
    const json::value& original = origin_is_parsed ? prepared.parsed : request.origin->original_body;
    if (prepared.subscription ||
        (!origin_is_parsed &&
         (protocol::member_or_null(original, "model") != protocol::member_or_null(prepared.parsed, "model") ||
          !reads_back_the_same(original)))) {
      upstream_body = core::write_json(original);
    }
    prepared.sent_is_json = true;
  } else {
    if (working_is_json &&
        (prepared.claude_route() || prepared.needs_conversion || prepared.subscription || working != prepared.parsed)) {
      upstream_body = core::write_json(working);
    }
    // Nothing reads the working body after this: it becomes the body as sent.
    prepared.sent = working_is_json ? std::move(working) : json::value(nullptr);
    prepared.sent_is_json = working_is_json;
  }

  UpstreamAddressFlags flags;
  flags.claude_route = prepared.claude_route();
  flags.model_list = is_get;
  flags.usage_request = prepared.usage_request;
  flags.local_compaction = prepared.local_compaction;
  auto url = upstream_address(prepared.connection, prepared.route.road_path, request.query(), flags,
                              prepared.upstream_protocol());
  if (!url) return std::unexpected(refuse(400, prepared.label(), url.error()));
  if (auto looped = check_upstream_target(*url, prepared.context->port); !looped) {
    return std::unexpected(refuse(508, prepared.label(), looped.error()));
  }
  prepared.url = std::move(*url);

  UpstreamHeaderInput header_input;
  header_input.upstream_protocol = prepared.upstream_protocol();
  header_input.client_headers = &request.headers;
  header_input.connection_bearer_tokens = &prepared.context->connection_bearer_tokens;
  header_input.model = prepared.model;
  header_input.subscription_headers = &account_headers;
  UpstreamHeaderList headers = upstream_request_headers(prepared.connection, header_input);

  net::HttpRequest upstream;
  upstream.method = request.method;
  upstream.url = prepared.url;
  for (auto& field : headers) upstream.headers.emplace_back(std::move(field.name), std::move(field.value));
  if (!is_get) upstream.body = std::move(upstream_body);
  return upstream;
}

}  // namespace

CaptureRecordHelpers road_record_helpers() {
  CaptureRecordHelpers helpers;
  helpers.client_display_name = [](std::string_view id) { return client_display_name(id); };
  helpers.first_user_prompt = [](const json::value& body) { return first_user_prompt(body); };
  helpers.detect_local_compaction = [](json::object& record) { detect_compaction(record); };
  helpers.catalog_identity = [](const UpstreamConnection& connection) {
    return catalog::catalog_identity(connection.base_url(), connection.bearer_token());
  };
  return helpers;
}

net::HttpClientOptions upstream_client_options() {
  net::HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.read_timeout = kReadTimeout;
  return options;
}

UpstreamConnection upstream_connection_of(const GatewayConnection& connection) {
  return UpstreamConnection{connection.fields, connection.official, connection.oauth};
}

net::Awaitable<GatewayAnswer> serve_gateway_request(GatewayRequest request, ContextSnapshot context) {
  // Upgrades belong to the WebSocket bridge.
  if (platform::lower_ascii(header_text(request.headers, "upgrade")) == "websocket") {
    co_return co_await bridge_websocket_upgrade(std::move(request), std::move(context));
  }
  if (request.method != "POST" && request.method != "GET") co_return GatewayAnswer{405, {}, nullptr, {}};

  std::string bytes;
  std::optional<json::value> value;
  if (request.body) {
    auto read = co_await request.body->read_all(kRequestBodyCap);
    if (!read) {
      BodyReadRefusal refusal = body_read_refusal(read.error());
      co_return gateway_error_response(refusal.status, protocol::protocol_name(request.route.road_protocol), refusal.message);
    }
    bytes = std::move(*read);
    value = request.body->take_value();
  }

  Prepared prepared;
  prepared.context = std::move(context);
  prepared.route = request.route;
  if (auto stage = identify_request(prepared, request, bytes, std::move(value)); !stage) {
    co_return std::move(stage.error());
  }
  if (auto stage = co_await apply_subscription_credentials(prepared); !stage) co_return std::move(stage.error());
  if (auto stage = co_await choose_model(prepared); !stage) co_return std::move(stage.error());
  if (auto stage = decide_upstream(prepared, request); !stage) co_return std::move(stage.error());
  if (auto stage = co_await restore_continuation(prepared, request); !stage) co_return std::move(stage.error());
  settle_request_tool_waits(prepared, request);
  if (auto stage = build_upstream_body(prepared, request); !stage) co_return std::move(stage.error());
  auto account_headers = co_await subscription_headers(prepared);
  if (!account_headers) co_return std::move(account_headers.error());
  auto upstream = build_upstream_request(prepared, request, std::move(bytes), *account_headers);
  if (!upstream) co_return std::move(upstream.error());

  // A full trace queue holds new exchanges back rather than letting records pile up or be dropped.
  co_await traces::trace_queue_room(prepared.context->trace_store);
  prepared.trace_number = prepared.context->request_sequence ? ++*prepared.context->request_sequence : 0;
  prepared.head = RequestHead{request.method, request.target, request.headers};
  if (request.origin) {
    // Nothing reads the request's origin after this.
    prepared.origin = CaptureOrigin{request.origin->client_id, request.origin->original_path,
                                    request.origin->client_protocol, std::move(request.origin->original_body),
                                    request.origin->body_is_parsed};
  }
  prepared.evidence = request.evidence;
  const HeaderList& client_headers = request.headers;
  co_return co_await call_upstream(std::move(prepared), std::move(*upstream), client_headers);
}

}  // namespace qv::gateway

#include "gateway/upstream_road.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/http_headers.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "gateway/capture_record.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/error_response.hpp"
#include "gateway/messages.hpp"
#include "gateway/reasoning_policy.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/local_compaction.hpp"
#include "gateway/session_key.hpp"
#include "gateway/tool_wait_body.hpp"
#include "gateway/tool_waits.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/upstream_credentials.hpp"
#include "gateway/upstream_diagnostics.hpp"
#include "gateway/upstream_messages.hpp"
#include "gateway/websocket_bridge.hpp"
#include "net/http_client.hpp"
#include "platform/text.hpp"
#include "protocol/answers_to_responses.hpp"
#include "protocol/chat_to_responses.hpp"
#include "protocol/client_answers.hpp"
#include "protocol/client_stream.hpp"
#include "protocol/completeness.hpp"
#include "protocol/event_replay.hpp"
#include "protocol/gemini_to_chat.hpp"
#include "protocol/input_items.hpp"
#include "protocol/live_messages.hpp"
#include "protocol/live_responses.hpp"
#include "protocol/messages_to_responses_request.hpp"
#include "protocol/responses_to_chat.hpp"
#include "protocol/responses_to_messages_answer.hpp"
#include "protocol/responses_to_messages_request.hpp"
#include "protocol/stream_assembly.hpp"

namespace qv::gateway {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 3s;
constexpr auto kReadTimeout = 90s;

// Everything the answer side needs to know about the prepared request.
struct Prepared {
  GatewayContext context;
  UpstreamConnection connection;
  std::string label;  // the client protocol label
  std::string upstream_protocol;
  bool claude_route = false;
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
  protocol::ToolMapping mapping;
  std::string client_id;
  std::string conversation_key;
  std::uint64_t start_ms = 0;
  std::uint64_t trace_number = 0;
  std::string url;
  RequestHead head;
  std::optional<CaptureOrigin> origin;
  bool local_compaction = false;
  bool subscription = false;
  std::string scope;         // the continuation scope key
  json::value restored;      // the working body right after the continuation restore
  bool restored_is_json = false;
  std::shared_ptr<ToolWaitTracker> tool_waits;
  std::shared_ptr<ClientEvidence> evidence;
  json::value reference_price;  // null when the model has none
};

// What publishing a finished turn to the continuation store needs.
struct ContinuationPublish {
  fs::path data_folder;
  UpstreamConnection connection;
  std::string scope;
  json::value request_body;  // the restored client body
};

std::optional<ContinuationPublish> publish_target(const Prepared& request) {
  if (request.claude_route || !request.restored_is_json) return std::nullopt;
  return ContinuationPublish{request.context.data_folder, request.connection, request.scope, request.restored};
}

// Publishes a finished Responses answer; the warning text when that failed.
std::optional<std::string> publish_turn_of(const ContinuationPublish& target, const json::value& answer,
                                           std::string_view client_model) {
  auto published = record_response_continuation(target.data_folder, target.connection, target.scope,
                                                target.request_body, answer, client_model);
  if (published) return std::nullopt;
  return published.error();
}

// The same on the store pool: a publish syncs its files to disk, which must not
// hold a server thread that other streams are relayed on.
net::Awaitable<std::optional<std::string>> publish_turn_on_pool(std::shared_ptr<const ContinuationPublish> target,
                                                                json::value answer, std::string client_model) {
  auto shared_answer = std::make_shared<json::value>(std::move(answer));
  std::function<std::optional<std::string>()> work = [target, shared_answer, client_model] {
    return publish_turn_of(*target, *shared_answer, client_model);
  };
  co_return co_await run_store_task(std::move(work));
}

void set_cache_warning(json::object& record, std::string_view warning) {
  json::value& changes = record["contextChanges"];
  if (!changes.is_object()) changes = json::object{};
  changes.get_object()["cacheWarning"] = warning;
}

std::string client_model_of(const json::object& record) {
  const json::value* request = record.if_contains("request");
  return request ? core::json_str(*request, "clientModel") : std::string();
}

// Answer headers the client gets: the upstream's, minus the hop-by-hop ones, the framing and cookies.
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

UpstreamHeaderList upstream_head_list(const net::HttpHeaders& headers) {
  UpstreamHeaderList out;
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

void write_diagnostic(const GatewayContext& context, json::object record) {
  // One sink per write; the gateway-wide lock keeps appends and rotation of the file in order.
  auto sink = make_upstream_diagnostic_sink(context.logs_folder, {});
  if (context.logs_mutex) {
    std::lock_guard guard(*context.logs_mutex);
    append_upstream_diagnostic(*sink, record);
  } else {
    append_upstream_diagnostic(*sink, record);
  }
}

// The upstream's body unchanged, for model lists and usage requests.
class PassThroughBody final : public AnswerBody {
 public:
  PassThroughBody(std::shared_ptr<net::HttpClient> client, net::HttpResponse response)
      : client_(std::move(client)), response_(std::move(response)) {}

  net::Awaitable<BodyChunk> next() override {
    if (ended_) co_return std::optional<std::string>();
    auto chunk = co_await response_.read_chunk();
    if (!chunk) {
      ended_ = true;
      co_return std::unexpected(std::string(msg::kUpstreamStreamBroken));
    }
    if (chunk->empty()) {
      ended_ = true;
      co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>(std::move(*chunk));
  }

 private:
  std::shared_ptr<net::HttpClient> client_;  // outlives the response it carries
  net::HttpResponse response_;
  bool ended_ = false;
};

// Cancels an upstream answer's transfer when the gateway shuts down, so that a
// stream waiting on a silent upstream ends at once instead of at the server's abort.
class ShutdownCancel {
 public:
  ShutdownCancel(std::shared_ptr<ShutdownWatch> watch, net::HttpResponse* response)
      : watch_(std::move(watch)), target_(std::make_shared<Target>()) {
    target_->response = response;
    if (!watch_) return;
    std::weak_ptr<Target> weak = target_;
    subscription_ = watch_->subscribe([weak] {
      if (auto target = weak.lock()) {
        std::lock_guard guard(target->mutex);
        if (target->response != nullptr) target->response->cancel();
      }
    });
  }
  ~ShutdownCancel() {
    if (watch_ && subscription_ != 0) watch_->forget(subscription_);
    std::lock_guard guard(target_->mutex);
    target_->response = nullptr;
  }
  ShutdownCancel(const ShutdownCancel&) = delete;
  ShutdownCancel& operator=(const ShutdownCancel&) = delete;

  bool stopping() const { return watch_ && watch_->is_set(); }

 private:
  struct Target {
    std::mutex mutex;
    net::HttpResponse* response = nullptr;  // guarded by mutex
  };
  std::shared_ptr<ShutdownWatch> watch_;
  std::shared_ptr<Target> target_;
  std::uint64_t subscription_ = 0;
};

// Relays the upstream answer unchanged while it is captured; once the captured
// bytes form a finished Responses answer the capture is finished with it.
class CapturedRelayBody final : public AnswerBody {
 public:
  CapturedRelayBody(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                    std::unique_ptr<ResponseCapture> capture, std::shared_ptr<ShutdownWatch> shutdown,
                    bool event_stream, bool not_responses, std::string model,
                    std::optional<ContinuationPublish> publish)
      : client_(std::move(client)),
        response_(std::move(response)),
        capture_(std::move(capture)),
        shutdown_(shutdown, &response_),
        event_stream_(event_stream),
        not_responses_(not_responses),
        model_(std::move(model)),
        publish_(publish ? std::make_shared<const ContinuationPublish>(std::move(*publish)) : nullptr) {}

  net::Awaitable<BodyChunk> next() override {
    if (ended_) co_return std::optional<std::string>();
    if (shutdown_.stopping()) {
      end_capture();
      co_return std::optional<std::string>();
    }
    auto chunk = co_await response_.read_chunk();
    if (!chunk && shutdown_.stopping()) {
      end_capture();
      co_return std::optional<std::string>();
    }
    if (!chunk) {
      ended_ = true;
      co_return std::unexpected(std::string(msg::kUpstreamStreamBroken));
    }
    if (chunk->empty()) {
      end_capture();
      co_return std::optional<std::string>();
    }
    if (capture_ && !capture_->finished()) {
      std::size_t before = capture_->bytes().size();
      capture_->append(*chunk);
      // The turn is published before its last bytes reach the client, whose next
      // request may name this answer at once.
      std::optional<json::value> answer = completed_answer(*chunk, before);
      if (answer) {
        if (publish_) {
          std::string client_model = client_model_of(capture_->record());
          std::optional<std::string> warning = co_await publish_turn_on_pool(publish_, *answer, client_model);
          if (warning) set_cache_warning(capture_->record(), *warning);
        }
        capture_->finish(std::move(*answer));
      }
    }
    co_return std::optional<std::string>(std::move(*chunk));
  }

 private:
  void end_capture() {
    ended_ = true;
    if (capture_) capture_->finish(std::nullopt);
  }

  // The finished answer once the captured bytes form one, else nothing.
  std::optional<json::value> completed_answer(std::string_view chunk, std::size_t before) {
    const std::string& captured = capture_->bytes();
    bool sse = event_stream_ || protocol::is_sse_body(captured);
    bool candidate = false;
    if (sse) {
      if (!marker_) {
        std::size_t from = before >= 64 ? before - 64 : 0;
        marker_ = captured.find("response.completed", from) != std::string::npos;
      }
      candidate = marker_;
    } else {
      candidate = protocol::ends_with_closing_brace(chunk);
    }
    if (not_responses_ || capture_->truncated() || !candidate) return std::nullopt;
    std::optional<json::value> answer;
    if (auto parsed = core::parse_json(captured)) {
      answer = std::move(*parsed);
    } else if (core::is_valid_utf8(captured)) {
      if (auto assembled = protocol::assemble_upstream_stream(captured, kProtocolResponses, model_)) {
        answer = std::move(*assembled);
      }
    }
    if (!answer || !answer->is_object()) return std::nullopt;
    const json::object& object = answer->get_object();
    bool completed = core::json_str(object, "status") == "completed" ||
                     core::json_str(object, "object") == "response.compaction";
    if (!completed) return std::nullopt;
    return answer;
  }

  std::shared_ptr<net::HttpClient> client_;
  net::HttpResponse response_;
  std::unique_ptr<ResponseCapture> capture_;
  ShutdownCancel shutdown_;
  bool event_stream_;
  bool not_responses_;
  std::string model_;
  std::shared_ptr<const ContinuationPublish> publish_;
  bool marker_ = false;
  bool ended_ = false;
};

// What a live conversion leaves for its body to complete once the converter has
// finished: the turn's publish runs on the store pool, then the trace record gets
// the client's view and the capture is finished.
struct LiveFinish {
  std::unique_ptr<ResponseCapture> capture;
  std::shared_ptr<const ContinuationPublish> publish;
  std::string client_model;
  std::optional<json::value> published;                  // the response handed to publish_turn
  std::optional<protocol::LiveConversionResult> result;  // what finish handed over
};

// The converter's view of the capture. The converter calls it synchronously;
// the slow part (the publish) is left to the body, which can wait without
// holding a server thread.
class CaptureConversionSink final : public protocol::LiveConversionSink {
 public:
  explicit CaptureConversionSink(std::shared_ptr<LiveFinish> state) : state_(std::move(state)) {}
  ~CaptureConversionSink() override {
    // Dropped unfinished: the exchange is recorded as it stands.
    if (!finished_) state_->capture.reset();
  }
  void upstream_chunk(std::string_view bytes) override {
    if (state_->capture) state_->capture->append(bytes);
  }
  std::optional<std::string> publish_turn(const json::value& response) override {
    if (state_->publish) state_->published = response;
    return std::nullopt;
  }
  void finish(protocol::LiveConversionResult result) override {
    finished_ = true;
    state_->result = std::move(result);
  }

 private:
  std::shared_ptr<LiveFinish> state_;
  bool finished_ = false;
};

// Publishes the turn (when asked) and completes the record and the capture.
net::Awaitable<void> complete_live_finish(std::shared_ptr<LiveFinish> state) {
  protocol::LiveConversionResult result = std::move(*state->result);
  state->result.reset();
  std::optional<std::string> warning = std::move(result.cache_warning);
  if (state->published) {
    json::value response = std::move(*state->published);
    state->published.reset();
    std::optional<std::string> published = co_await publish_turn_on_pool(state->publish, std::move(response),
                                                                          state->client_model);
    if (published) warning = std::move(published);
  }
  if (!state->capture) co_return;
  json::object& record = state->capture->record();
  json::value& recorded = record["response"];
  if (!recorded.is_object()) recorded = json::object{};
  recorded.get_object()["body"] = std::move(result.response_body);
  recorded.get_object()["clientRawBody"] = std::move(result.client_raw_body);
  if (warning) set_cache_warning(record, *warning);
  state->capture->finish(std::move(result.upstream_answer));
}

// An upstream stream converted live by one of the push converters: Chat
// Completions or Messages to Responses events, or any protocol to Messages events.
template <typename Converter, typename Setup>
class LiveConvertedBody final : public AnswerBody {
 public:
  LiveConvertedBody(std::shared_ptr<net::HttpClient> client, net::HttpResponse response, Setup setup,
                    std::shared_ptr<ShutdownWatch> shutdown, std::shared_ptr<LiveFinish> finish)
      : client_(std::move(client)),
        response_(std::move(response)),
        converter_(std::move(setup)),
        shutdown_(shutdown, &response_),
        finish_(std::move(finish)) {}

  net::Awaitable<BodyChunk> next() override {
    if (!started_) {
      started_ = true;
      if constexpr (requires(Converter& c) { c.start(); }) {
        co_return std::optional<std::string>(join(converter_.start()));
      }
    }
    while (!converter_.ended() && !upstream_done_) {
      protocol::Frames frames;
      if (shutdown_.stopping()) {
        upstream_done_ = true;
        frames = converter_.fail(protocol::LiveStreamStop::gateway_stopped);
      } else {
        auto chunk = co_await response_.read_chunk();
        if (!chunk && shutdown_.stopping()) {
          upstream_done_ = true;
          frames = converter_.fail(protocol::LiveStreamStop::gateway_stopped);
        } else if (!chunk) {
          upstream_done_ = true;
          frames = converter_.fail(protocol::LiveStreamStop::upstream_stream_error);
        } else if (chunk->empty()) {
          upstream_done_ = true;
          frames = converter_.end();
        } else {
          frames = converter_.feed(*chunk);
        }
      }
      // The terminal event goes out only once the turn is published.
      if (finish_ && finish_->result) co_await complete_live_finish(finish_);
      std::string out = join(frames);
      if (!out.empty()) co_return std::optional<std::string>(std::move(out));
    }
    co_return std::optional<std::string>();
  }

 private:
  static std::string join(const protocol::Frames& frames) {
    std::string out;
    for (const auto& frame : frames) out += frame;
    return out;
  }

  std::shared_ptr<net::HttpClient> client_;
  net::HttpResponse response_;
  Converter converter_;
  ShutdownCancel shutdown_;
  std::shared_ptr<LiveFinish> finish_;
  bool started_ = false;
  bool upstream_done_ = false;
};

using LiveResponsesBody = LiveConvertedBody<protocol::LiveResponsesConverter, protocol::LiveResponsesSetup>;
using LiveMessagesBody = LiveConvertedBody<protocol::LiveMessagesConverter, protocol::LiveMessagesSetup>;

// A Responses event stream as Chat chunks or Gemini frames.
class ClientStreamBody final : public AnswerBody {
 public:
  ClientStreamBody(std::unique_ptr<AnswerBody> inner, std::string_view protocol)
      : inner_(std::move(inner)), state_(protocol) {}

  net::Awaitable<BodyChunk> next() override {
    while (true) {
      if (!pending_.empty()) {
        protocol::ClientStreamItem item = std::move(pending_.front());
        pending_.pop_front();
        if (!item) co_return std::unexpected(std::move(item.error()));
        co_return std::optional<std::string>(std::move(*item));
      }
      if (state_.ended() || inner_done_) co_return std::optional<std::string>();
      BodyChunk chunk = co_await inner_->next();
      std::vector<protocol::ClientStreamItem> items;
      if (!chunk) {
        inner_done_ = true;
        items = state_.fail(chunk.error());
      } else if (!chunk->has_value()) {
        inner_done_ = true;
        items = state_.end();
      } else {
        items = state_.feed(**chunk);
      }
      // Consecutive frames travel as one chunk; an error stays an item of its own.
      std::string joined;
      for (auto& item : items) {
        if (item) {
          joined += *item;
          continue;
        }
        if (!joined.empty()) pending_.emplace_back(std::move(joined));
        joined.clear();
        pending_.push_back(std::move(item));
      }
      if (!joined.empty()) pending_.emplace_back(std::move(joined));
    }
  }

 private:
  std::unique_ptr<AnswerBody> inner_;
  protocol::ClientStreamState state_;
  std::deque<protocol::ClientStreamItem> pending_;
  bool inner_done_ = false;
};

GatewayAnswer transport_failure_answer(const Prepared& request, const net::HttpError& error) {
  const char* message = msg::kUpstreamConnectFailed;
  if (error.kind == net::HttpErrorKind::timed_out) message = msg::kUpstreamTimedOut;
  if (error.kind == net::HttpErrorKind::bad_request) message = msg::kUpstreamRequestNotBuilt;
  json::object body;
  if (request.label == kProtocolMessages) {
    body = json::object{{"type", "error"}, {"error", json::object{{"type", "api_error"}, {"message", message}}}};
  } else {
    body = json::object{{"error", json::object{{"type", "upstream_connection_error"}, {"message", message}}}};
  }
  return text_answer(502, "application/json", core::write_json(body));
}

boost::json::object capture_record(const Prepared& request, unsigned status) {
  CaptureRecordInput input;
  input.start_ms = request.start_ms;
  input.trace_number = request.trace_number;
  input.completed_ms = core::now_unix_ms();
  input.client_id = request.client_id;
  input.conversation_key = request.conversation_key;
  input.origin = request.origin ? &*request.origin : nullptr;
  input.claude_route = request.claude_route;
  input.connection = &request.connection;
  input.head = &request.head;
  input.parsed_body = request.parsed_ok ? &request.parsed : nullptr;
  input.sent_body = request.sent_is_json ? &request.sent : nullptr;
  input.model = request.model;
  input.local_compaction = request.local_compaction;
  input.reference_price = request.reference_price;
  input.client_protocol_label = request.label;
  input.upstream_protocol = request.upstream_protocol;
  input.upstream_url = request.url;
  input.status = status;
  input.service_switch_model = request.context.service_switch_model;
  input.known_credentials = request.context.connection_bearer_tokens;
  CaptureRecordHelpers helpers;
  helpers.client_display_name = [](std::string_view id) { return client_display_name(id); };
  helpers.first_user_prompt = [](const json::value& body) { return first_user_prompt(body); };
  helpers.detect_local_compaction = [](json::object& record) { detect_compaction(record); };
  return build_capture_record(input, helpers);
}

// Reads the upstream answer whole, checks it, converts it and re-emits it.
net::Awaitable<GatewayAnswer> whole_answer(Prepared& request, net::HttpResponse& response,
                                           std::unique_ptr<ResponseCapture> capture) {
  std::string body;
  while (true) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return gateway_error_response(502, request.label, msg::kUpstreamStreamBroken);
    if (chunk->empty()) break;
    if (body.size() + chunk->size() > kCaptureCap) {
      co_return gateway_error_response(502, request.label, msg::kWholeAnswerTooLarge);
    }
    if (capture) capture->append(*chunk);
    body += *chunk;
  }
  auto content_type = response.head().header("content-type");
  bool event_stream = content_type && content_type->find("text/event-stream") != std::string_view::npos;
  std::expected<json::value, std::string> answer;
  if (event_stream) {
    if (!core::is_valid_utf8(body)) co_return gateway_error_response(502, request.label, msg::kAnswerNotConvertible);
    answer = protocol::assemble_upstream_stream(body, request.upstream_protocol, request.model.value_or(""));
  } else {
    answer = core::parse_json(body);
  }
  if (!answer) co_return gateway_error_response(502, request.label, answer.error());
  if (auto refusal = protocol::classify_upstream_result(*answer, request.upstream_protocol)) {
    co_return gateway_error_response(502, request.label, *refusal);
  }
  json::value for_capture = *answer;
  json::value responses = *answer;
  if (request.upstream_protocol == kProtocolChat) {
    responses = protocol::chat_to_responses_response(*answer, request.mapping.names);
  } else if (request.upstream_protocol == kProtocolMessages) {
    responses = protocol::messages_to_responses_response(*answer, request.mapping.names);
  }
  const std::string client_model = core::json_str(request.parsed, "model");
  if (auto target = publish_target(request)) {
    // The client's answer does not depend on the store; the warning is for whoever reads the log.
    auto shared_target = std::make_shared<const ContinuationPublish>(std::move(*target));
    std::optional<std::string> warning = co_await publish_turn_on_pool(shared_target, responses, client_model);
    if (warning) fmt::print(stderr, "{}\n", *warning);
  }
  json::value client_answer;
  if (request.local_compaction) {
    auto compacted = answer_local_compaction(responses, request.context.data_folder, request.connection,
                                             request.scope, request.restored, client_model);
    if (!compacted) co_return gateway_error_response(502, request.label, compacted.error());
    if (compacted->cache_warning && capture) set_cache_warning(capture->record(), *compacted->cache_warning);
    client_answer = std::move(compacted->answer);
  } else {
    client_answer = request.claude_route ? protocol::responses_to_messages_response(responses) : std::move(responses);
  }
  GatewayAnswer out;
  std::string text;
  if (request.wants_stream && !request.local_compaction) {
    text = request.claude_route ? protocol::messages_sse_events(client_answer)
                                : protocol::responses_sse_events(client_answer);
    out = text_answer(200, "text/event-stream", text);
    out.headers.set("cache-control", "no-cache");
  } else {
    text = core::write_json(client_answer);
    out = text_answer(200, "application/json", text);
  }
  if (capture) {
    json::value& recorded = capture->record()["response"];
    if (!recorded.is_object()) recorded = json::object{};
    recorded.get_object()["body"] = std::move(client_answer);
    recorded.get_object()["clientRawBody"] = std::move(text);
    capture->finish(std::move(for_capture));
  }
  co_return out;
}

// Sends the prepared request and builds the client's answer from what comes back.
net::Awaitable<GatewayAnswer> call_upstream(Prepared request, net::HttpRequest upstream,
                                            const UpstreamHeaderList& client_headers) {
  std::shared_ptr<net::HttpClient> client = request.context.upstream_client;
  if (!client) {
    auto executor = co_await asio::this_coro::executor;
    client = std::make_shared<net::HttpClient>(executor, upstream_client_options());
  }
  auto sent = co_await client->send(std::move(upstream));
  if (!sent) {
    UpstreamErrorInfo info;
    info.timeout = sent.error().kind == net::HttpErrorKind::timed_out;
    info.connect = sent.error().kind == net::HttpErrorKind::connect_failed;
    info.request_build = sent.error().kind == net::HttpErrorKind::bad_request;
    info.chain.emplace_back(std::string(net::http_error_kind_name(sent.error().kind)));
    if (!sent.error().detail.empty()) info.chain.push_back(sent.error().detail);
    write_diagnostic(request.context,
                     upstream_transport_record(info, request.url, request.connection, request.upstream_protocol,
                                               request.start_ms, request.trace_number, client_headers));
    co_return transport_failure_answer(request, sent.error());
  }
  net::HttpResponse response = std::move(*sent);
  const unsigned status = static_cast<unsigned>(response.status());
  if (auto record = upstream_http_record(request.url, request.connection, request.upstream_protocol,
                                         request.start_ms, request.trace_number, status,
                                         upstream_head_list(response.head().headers))) {
    write_diagnostic(request.context, std::move(*record));
  }

  GatewayAnswer answer;
  answer.status = status;
  answer.headers = client_head_headers(response.head(), request.chat_passthrough);
  if (request.model_list || request.usage_request) {
    answer.body = std::make_unique<PassThroughBody>(std::move(client), std::move(response));
    co_return answer;
  }

  const bool success = status >= 200 && status <= 299;
  if (request.evidence) {
    std::lock_guard guard(request.evidence->mutex);
    ++request.evidence->attempt_count;
    // The client-facing layer watches the answer in the protocol its client reads.
    if (success && !request.local_compaction) request.evidence->pending_tool_waits = std::move(request.tool_waits);
  }
  request.tool_waits.reset();

  auto capture = std::make_unique<ResponseCapture>(request.context.seams ? request.context.seams->trace_captures
                                                                         : nullptr,
                                                   capture_record(request, status), request.upstream_protocol,
                                                   request.conversation_key);
  auto content_type = response.head().header("content-type");
  const bool event_stream = content_type && content_type->find("text/event-stream") != std::string_view::npos;

  if (request.needs_conversion && success) {
    const bool live = request.wants_stream && (request.claude_route || !request.local_compaction);
    if (!live) co_return co_await whole_answer(request, response, std::move(capture));
    GatewayAnswer live_answer;
    live_answer.status = 200;
    live_answer.headers.set("content-type", "text/event-stream");
    live_answer.headers.set("cache-control", "no-cache");
    if (request.claude_route) {
      protocol::LiveMessagesSetup setup;
      setup.event_stream = event_stream;
      setup.protocol = request.upstream_protocol;
      setup.model = request.model.value_or("");
      setup.tool_names = request.mapping.names;
      auto finish = std::make_shared<LiveFinish>();
      finish->capture = std::move(capture);
      setup.sink = std::make_unique<CaptureConversionSink>(finish);
      live_answer.body = std::make_unique<LiveMessagesBody>(std::move(client), std::move(response), std::move(setup),
                                                            request.context.shutdown, finish);
      co_return live_answer;
    }
    protocol::LiveResponsesSetup setup;
    setup.event_stream = event_stream;
    setup.protocol = request.upstream_protocol;
    setup.trace_record_id = core::json_str(capture->record(), "id");
    setup.request_body = request.parsed;
    setup.tool_names = request.mapping.names;
    auto finish = std::make_shared<LiveFinish>();
    finish->capture = std::move(capture);
    if (auto target = publish_target(request)) {
      finish->publish = std::make_shared<const ContinuationPublish>(std::move(*target));
    }
    finish->client_model = core::json_str(request.parsed, "model");
    setup.sink = std::make_unique<CaptureConversionSink>(finish);
    live_answer.body = std::make_unique<LiveResponsesBody>(std::move(client), std::move(response), std::move(setup),
                                                           request.context.shutdown, std::move(finish));
    co_return live_answer;
  }
  const bool relay = !success || (!request.local_compaction && (!request.subscription || request.wants_stream));
  if (!relay) co_return co_await whole_answer(request, response, std::move(capture));
  const bool not_responses = request.claude_route || request.chat_passthrough;
  answer.body = std::make_unique<CapturedRelayBody>(std::move(client), std::move(response), std::move(capture),
                                                    request.context.shutdown, event_stream, not_responses,
                                                    request.model.value_or(""), publish_target(request));
  co_return answer;
}

constexpr std::string_view kArkDomain = "volces.com";

bool is_volcengine_ark(const UpstreamConnection& connection) {
  if (connection.text("providerPreset") == "volcengine-ark") return true;
  auto url = boost::urls::parse_absolute_uri(connection.base_url());
  if (!url) return false;
  std::string host = platform::lower_ascii(url->host());
  return host == kArkDomain || (host.size() > kArkDomain.size() && host.ends_with(kArkDomain) &&
                                host[host.size() - kArkDomain.size() - 1] == '.');
}

// Ark's reasoning models think unless told otherwise, and read that from
// "thinking" rather than from the reasoning effort a Responses client sends.
void apply_ark_thinking(json::object& body) {
  if (const json::value* thinking = body.if_contains("thinking"); thinking && !thinking->is_null()) return;
  const json::value* reasoning = body.if_contains("reasoning");
  const json::value* effort = reasoning && reasoning->is_object() ? reasoning->get_object().if_contains("effort")
                                                                   : nullptr;
  if (effort == nullptr || !effort->is_string()) return;
  std::string model = platform::lower_ascii(core::json_str(body, "model"));
  if (std::size_t slash = model.rfind('/'); slash != std::string::npos) model.erase(0, slash + 1);
  for (char& c : model) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  if (model == "doubao-seed-character-260628") return;
  std::string_view level = effort->get_string();
  bool off = level == "none" || level == "off" || level == "disabled" || level == "minimal";
  body["thinking"] = json::object{{"type", off ? "disabled" : "enabled"}};
}

std::string route_label(bool claude_route) {
  return std::string(claude_route ? kProtocolMessages : kProtocolResponses);
}

}  // namespace

net::HttpClientOptions upstream_client_options() {
  net::HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.read_timeout = kReadTimeout;
  return options;
}

UpstreamConnection upstream_connection_of(const GatewayConnection& connection) {
  return UpstreamConnection{connection.fields, connection.official, connection.oauth};
}

net::Awaitable<GatewayAnswer> serve_gateway_request(GatewayRequest request, GatewayContext context) {
  std::shared_ptr<const GatewaySeams> seams = context.seams;
  // Upgrades belong to the WebSocket bridge.
  if (platform::lower_ascii(header_text(request.headers, "upgrade")) == "websocket") {
    co_return co_await bridge_websocket_upgrade(std::move(request), std::move(context));
  }
  if (request.method != "POST" && request.method != "GET") co_return GatewayAnswer{405, {}, nullptr, {}};

  std::string bytes;
  if (request.body) {
    auto read = co_await request.body->read_all(kRequestBodyCap);
    if (!read) co_return GatewayAnswer{413, {}, nullptr, {}};
    bytes = std::move(*read);
  }

  const std::string path(request.path());
  const bool claude_route = path.ends_with("/messages") || path.starts_with("/claude-desktop/");
  const std::optional<GatewayConnection>& route = claude_route ? context.claude_connection : context.codex_connection;
  if (!route) co_return text_answer(404, "text/plain; charset=utf-8", msg::kClientRouteDisabled);

  Prepared prepared;
  prepared.label = route_label(claude_route);
  prepared.claude_route = claude_route;
  prepared.connection = upstream_connection_of(*route);
  // Subscription accounts are reached through the account routing, which is not part of this build.
  if (prepared.connection.is_subscription()) co_return not_available_answer(prepared.label);

  // Identity of the request.
  if (!bytes.empty()) {
    if (auto parsed = core::parse_json(bytes)) {
      prepared.parsed = std::move(*parsed);
      prepared.parsed_ok = true;
    }
  }
  prepared.start_ms = core::now_unix_ms();
  const std::uint64_t request_number = context.request_sequence ? ++*context.request_sequence : 0;
  prepared.client_id = request.origin ? request.origin->client_id : (claude_route ? "claude-cli" : "codex-cli");
  const std::optional<std::string> session_key = request_session_key(request.headers, prepared.parsed, !claude_route);
  prepared.conversation_key =
      session_key ? prepared.client_id + ":" + *session_key
                  : prepared.client_id + ":request-" + std::to_string(prepared.start_ms) + "-" +
                        std::to_string(request_number);
  json::value working = prepared.parsed;

  if (claude_route && working.is_object() && seams && seams->resolve_desktop_model_alias) {
    working.get_object()["model"] = seams->resolve_desktop_model_alias(
        context.data_folder, *route, core::json_str(working, "model"), path.starts_with("/claude-desktop/"));
  }
  if (working.is_object() && context.service_switch_model) {
    working.get_object()["model"] = *context.service_switch_model;
  }

  // The conversation as the continuation store knows it. The model rewrites above
  // touch nothing the session key is read from, so the key is the request's own.
  std::string scope = session_key.value_or("");
  if (request.origin) scope = request.origin->client_id + ":" + scope;
  prepared.scope = scope;

  if (!claude_route && working.is_object()) {
    auto owner_model =
        continuation_owner_model(context.data_folder, prepared.connection, scope, core::json_str(working, "model"));
    if (!owner_model) co_return gateway_error_response(400, kProtocolResponses, owner_model.error());
    if (!owner_model->empty()) working.get_object()["model"] = *owner_model;
  }
  if (working.is_object()) {
    if (const json::value* model = working.get_object().if_contains("model"); model && model->is_string()) {
      prepared.model = std::string(model->get_string());
    }
  }

  if (prepared.model && seams && seams->lookup_reference_price) {
    prepared.reference_price = seams->lookup_reference_price(*prepared.model);
  }

  const bool is_get = request.method == "GET";
  const bool usage_request = path.starts_with("/backend-api/wham");
  const bool served = path.ends_with("/responses") || path.ends_with("/responses/compact") ||
                      path.ends_with("/messages") || (is_get && path.ends_with("/models")) ||
                      (usage_request && prepared.connection.oauth);
  if (!served) co_return gateway_error_response(404, kProtocolResponses, msg::kUnknownGatewayRoute);

  prepared.upstream_protocol = resolve_upstream_protocol(context.data_folder, prepared.connection,
                                                         prepared.model.value_or(""), prepared.label);
  prepared.model_list = is_get;
  prepared.usage_request = usage_request;
  prepared.subscription = prepared.connection.is_subscription();
  prepared.chat_passthrough = request.origin && request.origin->client_protocol == kProtocolChat &&
                              prepared.upstream_protocol == kProtocolChat;
  prepared.needs_conversion = prepared.label != prepared.upstream_protocol && !prepared.model_list &&
                              !prepared.usage_request && !prepared.chat_passthrough;
  CompactionDecisionInput compaction;
  compaction.claude_route = claude_route;
  compaction.needs_conversion = prepared.needs_conversion;
  compaction.connection = &prepared.connection;
  compaction.path = path;
  compaction.body = &working;
  prepared.local_compaction = is_local_compaction(compaction);
  if (working.is_object()) {
    const json::value* stream = working.get_object().if_contains("stream");
    prepared.wants_stream = stream != nullptr && stream->is_bool() && stream->get_bool();
  }

  // A follow-up names its previous answer; an upstream that cannot resolve it, or
  // that is another credential, gets the stored context instead.
  if (!claude_route && request.method == "POST" && prepared.parsed_ok && !usage_request) {
    RestoreInput restore;
    restore.data_folder = context.data_folder;
    restore.codex_home = context.codex_home;
    restore.connection = prepared.connection;
    restore.scope = scope;
    restore.needs_full_context = prepared.needs_conversion;
    restore.rebuild_codex_context = codex_context_rebuilder();
    auto restored = co_await run_continuation_restore(std::move(restore), std::move(working), run_blocking_task);
    if (!restored) co_return gateway_error_response(400, kProtocolResponses, restored.error());
    working = std::move(*restored);
    if (prepared.upstream_protocol == kProtocolResponses) {
      auto converted = convert_foreign_input(std::move(working));
      if (!converted) co_return gateway_error_response(400, kProtocolResponses, converted.error());
      working = std::move(*converted);
    }
  }
  prepared.restored = working;
  prepared.restored_is_json = prepared.parsed_ok;

  // Tool waits: the client's resent history settles the calls it answers.
  if (context.activity && !is_get && !usage_request && !prepared.local_compaction && !path.ends_with("/compact")) {
    json::value input;
    if (prepared.chat_passthrough) {
      if (auto converted = protocol::chat_to_responses_request(request.origin->original_body)) {
        input = core::member_or_null(*converted, "input");
      }
    } else if (!claude_route) {
      input = core::member_or_null(prepared.restored, "input");
    } else if (prepared.restored.is_object()) {
      if (auto converted = protocol::messages_to_responses_request(prepared.restored)) {
        input = core::member_or_null(*converted, "input");
      }
    }
    const std::string client_protocol = request.origin ? request.origin->client_protocol : prepared.label;
    prepared.tool_waits = settle_tool_waits(context.activity, request_number, prepared.connection, prepared.client_id,
                                            session_key.value_or(""), input, client_protocol);
    if (prepared.upstream_protocol == kProtocolResponses && prepared.restored_is_json) {
      settle_responses_tool_waits(*prepared.tool_waits, prepared.restored);
    }
  }

  if (prepared.chat_passthrough) working = request.origin->original_body;
  if (prepared.local_compaction && working.is_object()) working = rewrite_compaction_request(std::move(working));

  if (prepared.needs_conversion) {
    ReasoningPolicyInput policy;
    std::string working_text = core::write_json(working);
    policy.body = working_text;
    policy.client_spoke_messages = claude_route;
    policy.upstream_protocol = prepared.upstream_protocol;
    std::string base_url = prepared.connection.base_url();
    policy.base_url = base_url;
    std::string model = prepared.model.value_or("");
    policy.model = model;
    policy.messages_to_responses = [](const json::value& body) {
      return protocol::messages_to_responses_request(body);
    };
    policy.responses_to_messages = [](const json::value& body) {
      return protocol::responses_to_messages_request(body, std::nullopt);
    };
    auto converted = apply_reasoning_policy(policy, prepared.mapping);
    if (!converted) co_return gateway_error_response(400, prepared.label, converted.error());
    working = std::move(*converted);
  }

  // An OAuth subscription refuses automatic truncation; "disabled" is what it does anyway.
  if (prepared.upstream_protocol == kProtocolResponses && !is_get && !usage_request && working.is_object() &&
      prepared.connection.oauth) {
    json::object& object = working.get_object();
    if (const json::value* truncation = object.if_contains("truncation"); truncation && truncation->is_string()) {
      if (truncation->get_string() != "disabled") {
        co_return gateway_error_response(400, prepared.label, msg::kOauthTruncation);
      }
      object.erase("truncation");
    }
  }

  if (prepared.upstream_protocol == kProtocolResponses && !is_get && !usage_request && working.is_object() &&
      is_volcengine_ark(prepared.connection)) {
    apply_ark_thinking(working.get_object());
  }

  const bool working_is_json = prepared.parsed_ok || prepared.chat_passthrough || prepared.needs_conversion;
  std::string upstream_body = bytes;
  if (working_is_json && (claude_route || prepared.needs_conversion || working != prepared.parsed)) {
    upstream_body = core::write_json(working);
  }
  prepared.sent = working_is_json ? working : json::value(nullptr);
  prepared.sent_is_json = working_is_json;

  UpstreamAddressFlags flags;
  flags.claude_route = claude_route;
  flags.model_list = is_get;
  flags.usage_request = usage_request;
  flags.local_compaction = prepared.local_compaction;
  auto url = upstream_address(prepared.connection, path, request.query(), flags, prepared.upstream_protocol);
  if (!url) co_return gateway_error_response(400, prepared.label, url.error());
  if (auto looped = check_upstream_target(*url, context.port); !looped) {
    co_return gateway_error_response(508, prepared.label, looped.error());
  }
  prepared.url = std::move(*url);

  const HeaderList& client_headers = request.headers;
  UpstreamHeaderInput header_input;
  header_input.upstream_protocol = prepared.upstream_protocol;
  header_input.client_headers = &client_headers;
  header_input.connection_bearer_tokens = &context.connection_bearer_tokens;
  header_input.model = prepared.model;
  UpstreamHeaderList headers = upstream_request_headers(prepared.connection, header_input);

  net::HttpRequest upstream;
  upstream.method = request.method;
  upstream.url = prepared.url;
  for (auto& field : headers) upstream.headers.emplace_back(std::move(field.name), std::move(field.value));
  if (!is_get) upstream.body = std::move(upstream_body);

  prepared.trace_number = context.request_sequence ? ++*context.request_sequence : 0;
  prepared.head = RequestHead{request.method, request.target, client_headers};
  if (request.origin) {
    prepared.origin = CaptureOrigin{request.origin->client_id, request.origin->original_path,
                                    request.origin->client_protocol, request.origin->original_body};
  }
  prepared.context = std::move(context);
  prepared.evidence = request.evidence;
  co_return co_await call_upstream(std::move(prepared), std::move(upstream), client_headers);
}

std::unique_ptr<AnswerBody> client_stream_body(std::unique_ptr<AnswerBody> inner, std::string_view protocol) {
  return std::make_unique<ClientStreamBody>(std::move(inner), protocol);
}

void install_road_seams(GatewaySeams& seams, const std::filesystem::path& data_folder) {
  if (!seams.serve_gateway_request) seams.serve_gateway_request = serve_gateway_request;
  if (!seams.chat_to_responses_request) {
    seams.chat_to_responses_request = [](const json::value& body) { return protocol::chat_to_responses_request(body); };
  }
  if (!seams.gemini_to_chat_request) {
    seams.gemini_to_chat_request = [](const json::value& body, std::string_view model, bool stream) {
      return protocol::gemini_to_chat_request(body, model, stream);
    };
  }
  if (!seams.convert_responses_result) {
    seams.convert_responses_result = [](const json::value& result,
                                        std::string_view protocol) -> std::expected<json::value, std::string> {
      return protocol::convert_responses_result(result, protocol);
    };
  }
  if (!seams.convert_client_stream) seams.convert_client_stream = client_stream_body;
  if (!seams.resolve_upstream_protocol) {
    seams.resolve_upstream_protocol = [data_folder](const GatewayConnection& connection, std::string_view model,
                                                    std::string_view default_protocol) {
      return resolve_upstream_protocol(data_folder, upstream_connection_of(connection), model, default_protocol);
    };
  }
  if (!seams.trace_captures) seams.trace_captures = std::make_shared<MemoryTraceCaptures>();
}

}  // namespace qv::gateway

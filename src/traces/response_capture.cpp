#include "traces/response_capture.hpp"

#include <iostream>

#include <boost/json/array.hpp>

#include "core/clock.hpp"
#include "core/http_headers.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "platform/allocator.hpp"
#include "platform/text.hpp"
#include "protocol/completeness.hpp"
#include "protocol/responses_to_chat_and_gemini_answer.hpp"
#include "protocol/sse.hpp"
#include "protocol/stream_assembly.hpp"
#include "protocol/usage_normalization.hpp"
#include "traces/digests.hpp"
#include "traces/record_hooks.hpp"
#include "traces/json_access.hpp"
#include "traces/messages.hpp"
#include "traces/trace_writer.hpp"

namespace qv::traces {
namespace {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length != 0 && i + length <= bytes.size() && core::is_valid_utf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The bytes as UTF-8 text, taken over without a copy when they already are and
// fill their buffer: a captured body can be as large as the capture limit, and
// one that grew by doubling may hold nearly twice its size, which the record would
// keep until it is stored. A body from 4 MiB on keeps its room: the allocator maps
// such a block on its own (platform/allocator.hpp), so the room past its end was
// never written and holds no memory, while the fitted copy would hold the body
// twice at once, at the height of a long answer.
json::string take_as_utf8(json::string& bytes) {
  constexpr std::size_t kFittedBelow = 4 * 1024 * 1024;
  json::string out = core::is_valid_utf8({bytes.data(), bytes.size()}) ? std::move(bytes)
                                                                    : json::string(lossy_utf8({bytes.data(), bytes.size()}));
  json::string().swap(bytes);
  if (out.size() < kFittedBelow && out.capacity() - out.size() > out.size() / 8 + 4096) out.shrink_to_fit();
  return out;
}

// The bytes of the client's request as its headers declared them.
std::uint64_t declared_request_bytes(const json::object& record) {
  const json::value* request = record.if_contains("request");
  const json::value* headers = request != nullptr ? member(request, "headers") : nullptr;
  std::string_view length = as_string(member(headers, "content-length")).value_or("");
  std::uint64_t bytes = 0;
  for (char c : length) {
    if (c < '0' || c > '9' || bytes > kCaptureBodyLimit * 8) return bytes;
    bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return bytes;
}

void report_failure(const std::string& message) {
  std::cerr << msg::kCaptureFailedPrefix << message << '\n';
}

json::object& section(json::object& record, std::string_view key) {
  json::value& value = record[key];
  if (!value.is_object()) value = json::object{};
  return value.get_object();
}

// When the exchange completed and how long it took.
void stamp_completion(json::object& record) {
  const std::uint64_t now = core::now_unix_ms();
  record["completedAt"] = format_ms_rfc3339(now);
  const auto started = as_count(record.if_contains("startedAtMs"));
  record["durationMs"] = started ? (now > *started ? now - *started : 0) : now;
}

// The answer given by the caller, else the captured body read as one JSON answer,
// else the captured stream re-assembled.
std::optional<json::value> read_answer(std::optional<json::value> given, std::string_view text,
                                       protocol::Protocol protocol, const std::string& model) {
  std::optional<json::value> answer = std::move(given);
  if (!answer) {
    if (auto parsed = core::parse_json(text)) {
      answer = std::move(*parsed);
    } else if (auto assembled = protocol::assemble_upstream_stream(text, protocol, model)) {
      answer = std::move(*assembled);
    }
  }
  return answer;
}

// Tells the catalog how the model answered.
void report_model_outcome(const TraceStoreHandle& store, const json::value& view_before,
                          const json::object& record, const std::string& model, std::uint64_t status,
                          const std::optional<json::value>& answer, protocol::Protocol protocol) {
  const bool websocket = as_string(at_path(view_before, {"request", "method"})) == "WS";
  const bool completed = answer && ((status >= 200 && status <= 299) || websocket) &&
                         protocol::is_answer_complete(protocol, *answer);
  std::function<std::string(const std::filesystem::path&, std::string_view, std::string_view, std::string_view,
                            unsigned, const json::value&, bool)>
      record_retired_model;
  {
    std::lock_guard lock(store->answer_path_mutex);
    record_retired_model = store->record_retired_model;
  }
  if (!record_retired_model) return;
  static const json::value none;
  const std::string error = record_retired_model(
      store->data_root, as_string(at_path(view_before, {"provider", "id"})).value_or(""),
      as_string(record.if_contains("catalogIdentity")).value_or(""), model, static_cast<unsigned>(status),
      answer ? *answer : none, completed);
  if (!error.empty()) std::cerr << error << '\n';
}

void record_usage(json::object& record, const std::optional<json::value>& answer, protocol::Protocol protocol,
                  const json::value& view_before) {
  const std::string_view name = protocol::protocol_name(protocol);
  if (answer) {
    record["usage"] = protocol::trace_record_usage(*answer, name, view_before);
  } else {
    record["usage"] = protocol::normalize_usage_default(nullptr, name);
  }
}

// The upstream body as read; the client's as sent when the caller kept it apart.
// With `defer_copy` the response's copy of the upstream body is left for later
// (its place is kept); gives whether it was.
bool record_raw_bodies(json::object& record, json::string text, bool defer_copy) {
  std::optional<json::value> client_raw;
  if (json::value* kept = record.if_contains("clientRawBody")) {
    client_raw = std::move(*kept);
    record.erase("clientRawBody");
  }
  json::value& upstream_raw = section(record, "upstream")["rawBody"];
  upstream_raw = std::move(text);
  const bool deferred = !client_raw && defer_copy;
  json::value response_raw = client_raw ? std::move(*client_raw) : deferred ? json::value(nullptr) : json::value(upstream_raw);
  section(record, "response")["rawBody"] = std::move(response_raw);
  return deferred;
}

// Whether the client received the upstream's body exactly as the record holds it.
// Only a large body is worth the comparison; a smaller one is kept twice.
bool same_as_upstream_raw(const json::object& record, const ClientEvidence& evidence) {
  constexpr std::size_t kComparedFrom = 64 * 1024;
  if (evidence.body_truncated || evidence.client_body.size() < kComparedFrom) return false;
  const json::string* upstream = nullptr;
  if (const json::value* raw = member(record.if_contains("upstream"), "rawBody")) upstream = raw->if_string();
  return upstream != nullptr && evidence.client_text() == std::string_view(upstream->data(), upstream->size());
}

// The response's deferred copy of the upstream body, made now.
void copy_pending_response_raw(json::object& record, bool& pending) {
  if (!pending) return;
  pending = false;
  const json::value* upstream_raw = section(record, "upstream").if_contains("rawBody");
  section(record, "response")["rawBody"] = upstream_raw != nullptr ? *upstream_raw : json::value(nullptr);
}

// The answer goes into the record as the upstream's body, and as the response's
// unless the caller gave the client's own; gives the upstream body in the record.
const json::value& record_answer_bodies(json::object& record, json::value answer, protocol::Protocol protocol) {
  record["usageEvidence"] =
      json::object{{"upstream", json::object{{"protocol", protocol::protocol_name(protocol)}, {"raw", value_or_null(member(&answer, "usage"))}}}};
  if (!section(record, "response").contains("body")) section(record, "response")["body"] = answer;
  json::value& stored = section(record, "upstream")["body"];
  stored = std::move(answer);
  return stored;
}

// Chat Completions and Gemini clients received the answer in their own form; the
// Responses form it passed through is kept as the intermediate response.
void record_client_form(json::object& record, bool& response_raw_pending) {
  const std::string client_protocol(
      as_string(member(value_or_null(record.if_contains("contextChanges")), "clientProtocol")).value_or(""));
  if (client_protocol == protocol::kChatCompletionsName || client_protocol == protocol::kGeminiName) {
    json::object& response = section(record, "response");
    if (as_string(at_path(value_or_null(response.if_contains("body")), {"object"})) == "response") {
      copy_pending_response_raw(record, response_raw_pending);
      json::object intermediate;
      intermediate.emplace("protocol", "responses");
      intermediate.emplace("body", std::move(response["body"]));
      intermediate.emplace("rawBody", std::move(response["rawBody"]));
      response["body"] =
          protocol::convert_responses_result(intermediate["body"], *protocol::protocol_from_name(client_protocol));
      response["rawBody"] = nullptr;
      response["bodyFormat"] = "assembled";
      record["intermediateResponse"] = std::move(intermediate);
    }
    section(record, "response")["protocol"] = client_protocol;
  }
}

// The record's error; of several causes the last one named here wins.
void record_error(json::object& record, const json::value* answer, std::uint64_t status, bool finished,
                  bool truncated) {
  if (truncated) record["error"] = msg::kCaptureTruncated;
  if (!finished) record["error"] = msg::kCaptureUnfinished;
  // A body cut at the limit can never be read back whole: the cut, not the
  // upstream, is why no answer was found.
  if (finished && !truncated && !answer && status >= 200 && status <= 299) record["error"] = msg::kCaptureNoAnswer;
  if (answer) {
    auto state = as_string(member(answer, "status"));
    if (state == "failed" || state == "incomplete") record["error"] = msg::kAnswerIncomplete;
  }
}

}  // namespace

boost::json::array captured_events(std::string_view text, const std::vector<ChunkReceipt>& receipts) {
  json::array events;
  std::vector<std::string_view> buffer;
  std::uint64_t offset = 0;
  std::size_t receipt = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::size_t length = end == std::string_view::npos ? text.size() - start : end - start + 1;
    const std::string_view line = text.substr(start, length);
    start += length;
    offset += length;
    const std::string_view content = platform::trim_line_ends(line);
    if (!content.empty()) {
      buffer.push_back(content);
      continue;
    }
    json::string data;
    bool has_data = false;
    json::value name = nullptr;
    for (auto piece : buffer) {
      if (auto payload = protocol::sse_data_payload(piece)) {
        if (has_data) data.push_back('\n');
        data.append(*payload);
        has_data = true;
      } else if (name.is_null() && piece.starts_with("event:")) {
        name = platform::trim_blanks(piece.substr(6));
      }
    }
    buffer.clear();
    if (data.empty()) continue;
    while (!receipts.empty() && receipt + 1 < receipts.size() && receipts[receipt].offset < offset) ++receipt;
    auto parsed = core::parse_json(data);
    json::object event;
    event.emplace("event", std::move(name));
    event.emplace("data", std::move(data));
    event.emplace("json", parsed ? std::move(*parsed) : json::value(nullptr));
    event.emplace("timestampMs", receipts.empty() ? json::value(nullptr) : json::value(receipts[receipt].ms));
    events.push_back(std::move(event));
  }
  return events;
}

void settle_captured_events(json::object& record) {
  auto carried = record.find(kRecordEventReceiptsKey);
  if (carried == record.end()) return;
  std::vector<ChunkReceipt> receipts;
  if (const json::array* pairs = carried->value().if_array()) {
    receipts.reserve(pairs->size() / 2);
    for (std::size_t at = 0; at + 1 < pairs->size(); at += 2) {
      receipts.push_back({as_count(&(*pairs)[at]).value_or(0), as_count(&(*pairs)[at + 1]).value_or(0)});
    }
  }
  record.erase(carried);
  const std::string_view text = as_string(member(record.if_contains("upstream"), "rawBody")).value_or("");
  json::object sse;
  sse.emplace("events", captured_events(text, receipts));
  sse.emplace("timingBasis", "relative-upstream-chunk-receipt");
  record["sse"] = std::move(sse);
}

ResponseCapture::ResponseCapture(protocol::Protocol protocol, std::string session_key,
                                 std::optional<TraceSessionGuard> guard, json::object record, TraceStoreHandle store,
                                 std::shared_ptr<ClientEvidence> evidence)
    : protocol_(protocol),
      session_key_(std::move(session_key)),
      session_guard_(std::move(guard)),
      record_(std::move(record)),
      store_(std::move(store)),
      evidence_(std::move(evidence)) {
  if (evidence_) {
    std::lock_guard lock(evidence_->mutex);
    ++evidence_->pending_captures;
    ++evidence_->captures_opened;
  }
}

ResponseCapture::~ResponseCapture() {
  if (!delivered_) (void)build_and_deliver(std::nullopt);
  // The guard goes last: its release runs the retention, which must see the record.
  session_guard_.reset();
}

void ResponseCapture::append_chunk(std::string_view bytes) {
  if (body_.size() + bytes.size() > kCaptureBodyLimit) {
    truncated_ = true;
    return;
  }
  body_.append(bytes);
  const std::uint64_t now = core::now_unix_ms();
  std::uint64_t ms = now;
  if (auto started = as_count(record_.if_contains("startedAtMs"))) ms = now > *started ? now - *started : 0;
  receipts_.push_back({body_.size(), ms});
}

TraceDelivery ResponseCapture::finish(std::optional<json::value> answer) {
  finished_ = true;
  if (delivered_) return {};
  return build_and_deliver(std::move(answer));
}

TraceDelivery ResponseCapture::build_and_deliver(std::optional<json::value> given) {
  delivered_ = true;
  if (!store_ && !evidence_) {
    json::string().swap(body_);
    return {};
  }
  auto release_pending = [&] {
    if (!evidence_) return TraceDelivery{};
    {
      std::lock_guard lock(evidence_->mutex);
      if (evidence_->pending_captures > 0) --evidence_->pending_captures;
    }
    return record_client_response(evidence_);
  };

  // The record is read through a value that holds it rather than a copy of it: it
  // may carry a request body as large as the request limit. What is read below
  // (the request, the provider, the upstream status and request body) is never
  // changed by the completion stamp, so it reads as it was before.
  json::value holder(std::move(record_));
  json::object& record = holder.get_object();
  const json::value& view_before = holder;
  // A warm-up turn produces no answer and no record.
  if (const json::value* generate = at_path(view_before, {"request", "body", "generate"}); generate && *generate == false) {
    return release_pending();
  }

  stamp_completion(record);
  const std::uint64_t message_bytes = body_.size() + declared_request_bytes(record);
  json::string text = take_as_utf8(body_);
  const std::string model(as_string(at_path(view_before, {"request", "model"})).value_or(""));
  std::optional<json::value> answer = read_answer(std::move(given), {text.data(), text.size()}, protocol_, model);

  const std::uint64_t status = as_count(at_path(view_before, {"upstream", "statusCode"})).value_or(0);
  if (finished_ && !truncated_ && store_) {
    report_model_outcome(store_, view_before, record, model, status, answer, protocol_);
  }
  record_usage(record, answer, protocol_, view_before);
  bool response_raw_pending = record_raw_bodies(record, std::move(text), evidence_ != nullptr);
  const bool has_answer = answer.has_value();
  if (answer) record_answer_bodies(record, std::move(*answer), protocol_);
  answer.reset();
  record_client_form(record, response_raw_pending);
  json::array receipts;
  receipts.reserve(receipts_.size() * 2);
  for (const ChunkReceipt& receipt : receipts_) {
    receipts.emplace_back(receipt.offset);
    receipts.emplace_back(receipt.ms);
  }
  std::vector<ChunkReceipt>().swap(receipts_);
  record[kRecordEventReceiptsKey] = std::move(receipts);
  record_error(record, has_answer ? at_path(view_before, {"upstream", "body"}) : nullptr, status, finished_,
               truncated_);
  if (!known_credentials_.empty()) {
    json::array carried;
    for (auto& secret : known_credentials_) carried.emplace_back(secret);
    record[kRecordCredentialsKey] = std::move(carried);
  }

  // With client evidence the record waits until the client's relay has ended.
  if (evidence_) {
    {
      std::lock_guard lock(evidence_->mutex);
      evidence_->queued_records.push_back({session_key_, store_, std::move(record), message_bytes, response_raw_pending});
      if (evidence_->pending_captures > 0) --evidence_->pending_captures;
    }
    return record_client_response(evidence_);
  }
  if (!store_) return {};
  std::vector<FinishedTraceRecord> one;
  one.push_back({session_key_, store_, std::move(record), message_bytes});
  return deliver_trace_records(std::move(one), DeliveryFailure::report);
}

TraceDelivery record_client_response(const std::shared_ptr<ClientEvidence>& evidence) {
  std::vector<ClientEvidence::QueuedRecord> queue;
  {
    std::lock_guard lock(evidence->mutex);
    if (!evidence->relay_ended || evidence->pending_captures != 0) return {};
    evidence->client_answer.reset();
    queue = std::exchange(evidence->queued_records, {});
    for (std::size_t i = 0; i < queue.size(); ++i) {
      json::object& record = queue[i].record;
      if (i + 1 < queue.size()) {
        copy_pending_response_raw(record, queue[i].response_raw_pending);
        json::value attempt = nullptr;
        if (json::value* response = record.if_contains("response")) attempt = std::move(*response);
        record["attemptResponse"] = std::move(attempt);
        record["response"] = json::object{
            {"forwardedToClient", false}, {"rawBody", ""}, {"statusCode", nullptr}, {"headers", json::object{}}};
        continue;
      }
      queue[i].message_bytes += evidence->client_body.size();
      json::object& response = section(record, "response");
      response["statusCode"] = evidence->status;
      response["headers"] = evidence->headers;
      response["forwardedToClient"] = true;
      response["bodyFormat"] = "wire";
      response["captureBoundary"] = "gateway-http-body";
      response["bodyEnded"] = evidence->body_ended;
      response["protocolEnded"] = evidence->protocol_ended;
      if (!evidence->gateway_refusal.empty()) record["error"] = evidence->gateway_refusal;
      if (auto parsed = core::parse_json(evidence->client_text())) {
        response["body"] = std::move(*parsed);
      } else if (record.contains("error")) {
        response.erase("body");
      }
      // The client's bytes are needed no more once they are the record's text, or
      // once they are found to be the upstream's, which the record already holds.
      if (same_as_upstream_raw(record, *evidence)) {
        response["rawBody"] = nullptr;
        record[kRecordResponseRawAsUpstreamKey] = true;
        json::string().swap(evidence->client_body);
      } else {
        response["rawBody"] = take_as_utf8(evidence->client_body);
      }
      queue[i].response_raw_pending = false;
      if (evidence->body_truncated) {
        section(record, "response")["bodyTruncated"] = true;
        record["error"] = msg::kClientBodyTruncated;
      } else if (!evidence->body_ended && !evidence->protocol_ended && !record.contains("error")) {
        record["error"] = msg::kClientBodyUnended;
      }
    }
  }
  return deliver_trace_records(std::move(queue), DeliveryFailure::block_writes);
}

namespace {

// A record that could not be stored, as told on standard error and, for the client's
// final response, as the store's blocking error. Store mutex held; gives the text.
// Once writes are blocked every later record fails with the blocking error itself,
// which already says what it is: it keeps its one prefix instead of gaining another.
std::string settle_delivery_failure(TraceStore& store, DeliveryFailure on_failure, std::string text) {
  if (on_failure == DeliveryFailure::block_writes) {
    std::string failure = std::move(text);
    text = failure.starts_with(msg::kFinalResponseNotSaved) ? failure
                                                            : std::string(msg::kFinalResponseNotSaved) + failure;
    set_blocking_error(store, text, failure);
  }
  report_failure(text);
  return text;
}

}  // namespace

TraceDelivery deliver_trace_records(std::vector<FinishedTraceRecord> records, DeliveryFailure on_failure) {
  TraceDelivery first_failure;
  std::uint64_t message_bytes = 0;
  for (auto& finished : records) {
    if (!finished.store) continue;
    copy_pending_response_raw(finished.record, finished.response_raw_pending);
    if (finished.store->queued_delivery.load() && finished.store->writer) {
      // The writer gives the memory back once it has stored the record. The outcome
      // arrives on the writer's thread, which holds the store mutex.
      TraceStore* store = finished.store.get();
      post_trace_record(finished.store, std::move(finished.record), finished.session_key,
                        [store, on_failure](const TraceOutcome& outcome) {
                          if (!outcome) (void)settle_delivery_failure(*store, on_failure, outcome.error());
                        });
      continue;
    }
    message_bytes += finished.message_bytes;
    std::lock_guard lock(finished.store->mutex);
    auto stored = store_trace_record(*finished.store, std::move(finished.record), finished.session_key);
    if (stored) continue;
    std::string text = settle_delivery_failure(*finished.store, on_failure, stored.error());
    if (first_failure) first_failure = std::unexpected(std::move(text));
  }
  records.clear();
  if (message_bytes >= kTrimAfterBytes) platform::give_back_free_memory();
  return first_failure;
}

ClientEvidence::~ClientEvidence() {
  if (!queued_records.empty()) (void)deliver_trace_records(std::move(queued_records), DeliveryFailure::report);
}

TraceDelivery finish_client_relay(const std::shared_ptr<ClientEvidence>& evidence) {
  {
    std::lock_guard lock(evidence->mutex);
    evidence->relay_ended = true;
  }
  return record_client_response(evidence);
}

json::value lookup_reference_price(const TraceStoreHandle& store, std::string_view model) {
  constexpr std::size_t kRememberedModels = 512;
  std::lock_guard lock(store->answer_path_mutex);
  if (auto known = store->reference_price_by_model.find(model); known != store->reference_price_by_model.end()) {
    return known->second;
  }
  json::value rule = reference_rule_for_model(store->reference_prices, model);
  if (store->reference_price_by_model.size() >= kRememberedModels) store->reference_price_by_model.clear();
  store->reference_price_by_model.emplace(std::string(model), rule);
  return rule;
}

bool is_recordable_header(std::string_view name) { return !core::is_credential_header(name); }

json::object recordable_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  json::object out;
  for (const auto& [name, value] : headers) {
    if (!is_recordable_header(name)) continue;
    out[name] = core::is_valid_utf8(value) ? value : std::string();
  }
  return out;
}

}  // namespace qv::traces

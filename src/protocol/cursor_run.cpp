/*
 * Carries one chat request to the agent service and returns an answer or error document with a
 * summary of the run, or an error text. build_cursor_run_request encodes the request, keeping
 * documents and prompt in the run's blob store and putting the store's return values in the
 * message. cursor_chat_completion sends it over an upload that stays open, fed from one channel.
 * Two detached coroutines, a reader and a ticker, put events into a second channel. One loop takes
 * them, steps the CursorAnswerStream, sends its replies up and stops at the first outcome, after
 * which both channels, the timer and the response are shut down.
 */
#include "protocol/cursor_run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/random_id.hpp"
#include "net/http2_client.hpp"
#include "net/http_client.hpp"
#include "platform/environment.hpp"
#include "protocol/cursor_client.hpp"
#include "protocol/cursor_conversation.hpp"
#include "protocol/cursor_error.hpp"
#include "protocol/cursor_messages.hpp"
#include "protocol/cursor_protobuf.hpp"

namespace qv::protocol {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeartbeatEvery = 5s;

// A literal boolean member; anything else is neither true nor false.
std::optional<bool> literal_bool(const json::value& object, std::string_view key) {
  const json::value* value = core::member(object, key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

// The flags form the outer loop, so a non-max default wins even when a max default is listed
// before it. With neither flag set the first variant is taken. The result points into `entry` and
// lives only as long as the catalogue.
const json::value* chosen_variant(const json::value& entry) {
  const json::array* variants = core::as_array(core::member(entry, "variants"));
  if (variants == nullptr || variants->empty()) return nullptr;
  for (const char* flag : {"isDefaultNonMaxConfig", "isDefaultMaxConfig"}) {
    for (const json::value& variant : *variants) {
      if (literal_bool(variant, flag) == true) return &variant;
    }
  }
  return &variants->front();
}

std::string model_details(const CursorModelChoice& choice) {
  std::string details;
  pb_write_bytes_field(details, 1, choice.model_id);
  pb_write_bytes_field(details, 3, choice.model_id);
  pb_write_bytes_field(details, 4, choice.model_id);
  // Left out when max mode is off, since a protobuf reader takes a missing field as 0.
  // model_selection does the same.
  if (choice.max_mode) pb_write_varint_field(details, 7, 1);
  return details;
}

std::string model_selection(const CursorModelChoice& choice) {
  std::string selection;
  pb_write_bytes_field(selection, 1, choice.model_id);
  if (choice.max_mode) pb_write_varint_field(selection, 2, 1);
  // Each parameter becomes its own field 3, in the order of the choice.
  for (const CursorModelParameter& parameter : choice.parameters) {
    std::string entry;
    pb_write_bytes_field(entry, 1, parameter.id);
    pb_write_bytes_field(entry, 2, parameter.value);
    pb_write_string_field(selection, 3, std::move(entry));
  }
  return selection;
}

// ---- the exchange ----

using Upload = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Lives as long as the request body's source: once the HTTP layer lets go of
// the source, a reply waiting for room learns that nobody will send it.
class UploadReceiver {
 public:
  explicit UploadReceiver(std::shared_ptr<Upload> upload) : upload_(std::move(upload)) {}
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;
  // Closing wakes a pending async_send with an error; the loop in cursor_chat_completion then ends
  // with kCursorUploadClosed and does not wait for ever.
  ~UploadReceiver() { upload_->close(); }

 private:
  std::shared_ptr<Upload> upload_;
};

// The pointer is taken by value so that the coroutine keeps the channel alive while it waits. A
// real envelope has at least its five header bytes, so an empty string can only mean the end.
asio::awaitable<std::expected<std::string, std::string>> next_envelope(std::shared_ptr<Upload> upload) {
  auto [error, envelope] = co_await upload->async_receive(asio::as_tuple(asio::use_awaitable));
  // The sending side is gone: that is the end of the request body.
  if (error) co_return std::string();
  co_return std::move(envelope);
}

enum class EventKind { tick, chunk, end, broken };

struct Event {
  EventKind kind = EventKind::tick;
  std::string bytes;
};

using Events = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

// Runs detached and may outlast the call that started it, hence the shared pointers. It sends one
// event per chunk and finishes after a single end or broken event.
asio::awaitable<void> read_answer(std::shared_ptr<net::HttpResponse> response, std::shared_ptr<Events> events) {
  for (;;) {
    auto chunk = co_await response->read_chunk();
    Event event;
    if (!chunk) {
      event.kind = EventKind::broken;
    } else if (chunk->empty()) {
      event.kind = EventKind::end;
    } else {
      event.kind = EventKind::chunk;
      event.bytes = std::move(*chunk);
    }
    // Kept aside because the event is moved away in the send, yet its kind decides whether to read
    // on.
    const EventKind kind = event.kind;
    // The channel has room for one event, so when the loop is busy this send waits and no further
    // chunks are read meanwhile.
    auto [error] = co_await events->async_send(boost::system::error_code{}, std::move(event),
                                               asio::as_tuple(asio::use_awaitable));
    if (error || kind != EventKind::chunk) co_return;
  }
}

// Asio timers must not be used from several threads at once, so waiting and cancelling both happen
// on the strand. `stopped` is atomic because the main coroutine sets it from outside the strand.
struct Ticker {
  explicit Ticker(asio::strand<asio::any_io_executor> strand) : strand(strand), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

asio::awaitable<void> tick_every(std::shared_ptr<Ticker> ticker, std::shared_ptr<Events> events) {
  while (!ticker->stopped) {
    ticker->timer.expires_after(kHeartbeatEvery);
    auto [waited] = co_await ticker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag is tested again because a cancel does nothing to a wait that has already expired;
    // without it one more tick would be sent.
    if (waited || ticker->stopped) co_return;
    Event tick;
    auto [sent] = co_await events->async_send(boost::system::error_code{}, std::move(tick),
                                              asio::as_tuple(asio::use_awaitable));
    if (sent) co_return;
  }
}

// A proxy for https addresses named in the environment, as libcurl reads it.
bool https_proxy_named() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // A variable set to the empty string counts as not set, and the next name is tried.
    if (auto value = platform::env_var(name); value && !value->empty()) return true;
  }
  return false;
}

std::string run_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + kCursorRunPath;
}

}  // namespace

// Without a catalogue, or when it does not list the model, the choice is just the requested id
// with max mode off and no parameters.
CursorModelChoice cursor_model_choice(const json::value& body, const json::value* catalogue) {
  CursorModelChoice choice;
  std::string requested = core::json_str(body, "model");
  // Done before the search, so "auto" is looked up in the catalogue as "default" and is sent under
  // that name.
  if (requested == "auto") requested = "default";
  choice.model_id = requested;
  const json::array* models = catalogue ? core::as_array(core::member(*catalogue, "models")) : nullptr;
  if (models == nullptr) return choice;
  const json::value* entry = nullptr;
  for (const json::value& model : *models) {
    const json::value* name = core::member(model, "name");
    if (name != nullptr && name->is_string() && name->get_string() == requested) {
      entry = &model;
      break;
    }
  }
  if (entry == nullptr) return choice;
  const json::value* variant = chosen_variant(*entry);
  if (variant != nullptr) {
    // The slug replaces only the id that is sent; the entry was found by the requested name. An
    // empty or non-string slug leaves that name in place.
    if (const json::value* slug = core::member(*variant, "legacySlug"); slug && slug->is_string() && !slug->get_string().empty()) {
      choice.model_id = std::string(slug->get_string());
    }
  }
  // A model that declares it has no non-max mode gets max mode whatever its variant says. A
  // missing member is not false, so then the variant decides.
  if (literal_bool(*entry, "supportsNonMaxMode") == false) {
    choice.max_mode = true;
  } else if (variant != nullptr) {
    choice.max_mode = literal_bool(*variant, "isMaxMode") == true;
  }
  if (variant != nullptr) {
    if (const json::array* values = core::as_array(core::member(*variant, "parameterValues"))) {
      for (const json::value& value : *values) {
        choice.parameters.push_back({core::json_str(value, "id"), core::json_str(value, "value")});
      }
    }
  }
  return choice;
}

std::expected<CursorRunRequest, std::string> build_cursor_run_request(const json::value& body,
                                                                      const json::value* catalogue) {
  CursorRunRequest run;
  run.tools = cursor_function_tools(body);
  // Takes the tools filtered above, so the conversation and the definitions below work from the
  // same list.
  auto conversation = cursor_conversation(body, run.tools);
  if (!conversation) return std::unexpected(conversation.error());

  std::string state;
  for (const std::string& document : conversation->documents) {
    // One field 1 per document, in conversation order. The state carries what the store returns,
    // and the text itself stays in run.blobs.
    pb_write_bytes_field(state, 1, cursor_blob_store(run.blobs, document));
  }
  // The same id goes into the prompt and into the turn that refers to it, so it is made once.
  const std::string turn_id = core::new_uuid_v4();
  std::string prompt;
  pb_write_bytes_field(prompt, 1, conversation->prompt);
  pb_write_bytes_field(prompt, 2, turn_id);
  pb_write_varint_field(prompt, 4, 1);
  std::string turn;
  // Built from the inside out: the prompt is stored first, its reference goes into the turn, the
  // turn into the record, and the record is stored in turn for the state to refer to.
  pb_write_bytes_field(turn, 1, cursor_blob_store(run.blobs, prompt));
  pb_write_bytes_field(turn, 10, turn_id);
  std::string turn_record;
  pb_write_string_field(turn_record, 1, std::move(turn));
  pb_write_bytes_field(state, 8, cursor_blob_store(run.blobs, turn_record));
  pb_write_varint_field(state, 10, 1);
  pb_write_bytes_field(state, 22, "cli");

  // Encoded once and used twice, in the action context and in the tool list. That is why both
  // loops write with pb_write_bytes_field, which leaves the strings intact.
  std::vector<std::string> definitions;
  json::array tool_names;
  for (const json::value& tool : run.tools) {
    definitions.push_back(cursor_tool_definition(tool));
    tool_names.emplace_back(core::json_str(core::member_or_null(tool, "function"), "name"));
  }
  std::string action_context;
  pb_write_string_field(action_context, 4, cursor_client_info());
  for (const std::string& definition : definitions) pb_write_bytes_field(action_context, 7, definition);
  std::string action_inner;
  pb_write_string_field(action_inner, 2, std::move(action_context));
  std::string action;
  pb_write_string_field(action, 2, std::move(action_inner));
  std::string tool_list;
  for (const std::string& definition : definitions) pb_write_bytes_field(tool_list, 1, definition);

  // Field 3 and field 9 of the request both describe the model and are built from this one choice,
  // so they cannot disagree.
  const CursorModelChoice choice = cursor_model_choice(body, catalogue);
  const std::string conversation_id = core::new_uuid_v4();
  std::string request;
  pb_write_string_field(request, 1, std::move(state));
  pb_write_string_field(request, 2, std::move(action));
  pb_write_string_field(request, 3, model_details(choice));
  pb_write_string_field(request, 4, std::move(tool_list));
  pb_write_bytes_field(request, 5, conversation_id);
  pb_write_string_field(request, 9, model_selection(choice));
  pb_write_varint_field(request, 19, 1);
  // The finished request is itself field 1 of the outer message, which is sent first on the
  // upload.
  pb_write_string_field(run.first_message, 1, std::move(request));
  run.summary = json::object{{"conversationId", conversation_id},
                             {"maxMode", choice.max_mode},
                             {"model", choice.model_id},
                             {"tools", std::move(tool_names)}};
  return run;
}

// The input is taken by value so that the body and catalogue stay alive in the coroutine across
// its waits.
net::Awaitable<CursorRunResult> cursor_chat_completion(CursorRunInput input) {
  auto built = build_cursor_run_request(input.body, input.catalogue ? &*input.catalogue : nullptr);
  if (!built) co_return std::unexpected(built.error());
  CursorRunRequest run = std::move(*built);

  auto executor = co_await asio::this_coro::executor;
  auto upload = std::make_shared<Upload>(executor, kCursorUploadRoom);
  // Queued before the request is sent, so the body source finds it on its first pull. Nobody is
  // receiving yet, so this relies on kCursorUploadRoom being at least 1.
  upload->try_send(boost::system::error_code{}, connect_envelope(run.first_message));

  // The service may end its answer while the upload is still open (heartbeats
  // keep it open until the answer is complete), so the answer's own end must be
  // seen: HTTP/2 on a connection of the run's own. Only a proxy named in the
  // environment takes the general client, which sees an answer end only with
  // the whole transfer.
  const bool through_proxy = !input.isolated && https_proxy_named();
  // Exactly one of the two is filled. Both live in this coroutine, so the client in use outlasts
  // the exchange.
  std::optional<net::HttpClient> proxied;
  std::optional<net::Http2Client> direct;
  if (through_proxy) {
    net::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(kCursorRunSeconds);
    options.follow_redirects = false;
    proxied.emplace(executor, options);
  } else {
    net::Http2Options options;
    options.total_timeout = std::chrono::seconds(kCursorRunSeconds);
    direct.emplace(executor, options);
  }

  net::HttpRequest request;
  request.method = "POST";
  request.url = run_url(input.agent_base);
  request.headers = {{"authorization", "Bearer " + input.token},
                     {"content-type", "application/connect+proto"},
                     {"x-cursor-agent-allowed-tools", "mcp_tool_call,get_mcp_tools_tool_call"},
                     {"x-request-id", core::new_uuid_v4()}};
  for (auto& header : cursor_client_headers()) request.headers.push_back(std::move(header));
  // UploadReceiver cannot be copied, so the source holds it through a shared pointer; the channel
  // closes when the last copy of the source is gone.
  request.body_source = [upload, receiver = std::make_shared<UploadReceiver>(upload)] {
    (void)receiver;
    return next_envelope(upload);
  };

  auto sending = proxied ? proxied->send(std::move(request)) : direct->send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) {
    upload->close();
    co_return std::unexpected(std::string(msg::kCursorConnectFailed));
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    // The service's message is read while the run is still open; only the
    // general client needs the upload ended before its answer can end.
    if (proxied) upload->close();
    auto reading = net::read_whole_body(*sent, kCursorErrorBodyCap);
    auto body = co_await std::move(reading);
    upload->close();
    if (!body) {
      co_return std::unexpected(std::string(body.error().kind == net::HttpErrorKind::too_large
                                                ? msg::kCursorErrorTooLarge
                                                : msg::kCursorErrorUnreadable));
    }
    // A body that is not JSON still gives a usable error: an HTML page with status 503 becomes the
    // message "HTTP 503", and cursor_connect_error then reports status 503 with the type
    // "upstream_error".
    auto document = core::parse_json(*body);
    json::value error_document = document ? std::move(*document)
                                          : json::value(json::object{{"message", "HTTP " + std::to_string(status)}});
    // An error answer from the service is returned as a document with the summary, unlike a failed
    // connection or an unreadable body, which give only a text.
    co_return std::pair{cursor_connect_error(static_cast<std::uint16_t>(status), error_document),
                        std::move(run.summary)};
  }

  // The stream gets the model as the client wrote it, not the id chosen from the catalogue.
  const json::value* model = core::member(input.body, "model");
  CursorAnswerStream stream(run.blobs, std::move(run.tools), model ? *model : json::value(nullptr));
  auto response = std::make_shared<net::HttpResponse>(std::move(*sent));
  auto events = std::make_shared<Events>(executor, 1);
  auto ticker = std::make_shared<Ticker>(asio::make_strand(executor));
  // Both coroutines own what they use through shared pointers and hold no reference to this frame,
  // so they may finish after it has returned.
  asio::co_spawn(executor, read_answer(response, events), asio::detached);
  asio::co_spawn(ticker->strand, tick_every(ticker, events), asio::detached);

  // The first heartbeat goes out with the status, before any frame is read.
  CursorStep step = stream.tick();
  std::optional<CursorOutcome> outcome;
  while (!outcome) {
    // Replies go out before the outcome is looked at, so those of the final step are sent too.
    // When the upload is full this waits, and events are not handled meanwhile.
    for (std::string& reply : step.replies) {
      std::string envelope = connect_envelope(reply);
      auto [error] = co_await upload->async_send(boost::system::error_code{}, std::move(envelope),
                                                 asio::as_tuple(asio::use_awaitable));
      if (error) {
        outcome = std::unexpected(std::string(msg::kCursorUploadClosed));
        break;
      }
    }
    if (outcome) break;
    if (step.outcome) {
      outcome = std::move(step.outcome);
      break;
    }
    auto [error, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    // A failed receive counts as a broken answer. The stream's step then goes through the same
    // reply and outcome checks as the others.
    if (error) {
      step = stream.broken();
      continue;
    }
    switch (event.kind) {
      case EventKind::tick: step = stream.tick(); break;
      case EventKind::chunk: step = stream.chunk(event.bytes); break;
      case EventKind::end: step = stream.end(); break;
      case EventKind::broken: step = stream.broken(); break;
    }
  }

  // Done: the request body ends, and whatever else the service sends is not read.
  upload->close();
  // Makes a pending or later send by the reader or the ticker fail, which ends that coroutine.
  events->close();
  // Set before the cancel is posted, so a ticker that wakes in between sees it and stops.
  ticker->stopped = true;
  asio::post(ticker->strand, [ticker] { ticker->timer.cancel(); });
  // The reader may be waiting for a chunk, where closing the events channel does not reach it.
  response->cancel();
  // The outer optional is filled once the loop has ended; the inner expected tells a document from
  // an error text.
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return std::pair{std::move(**outcome), std::move(run.summary)};
}

}  // namespace qv::protocol

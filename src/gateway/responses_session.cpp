/*
 * Relays WebSocket messages between a client and an upstream service, preparing each request that
 * opens a turn and recording the turn. Two read loops, a ticker and the peers' control callbacks
 * put events into one channel; main_loop takes them out one by one, so a single coroutine changes
 * the turn state. A "response.create" goes through start_turn, and upstream text then passes
 * through observe until an ending event leads to finish_turn. When main_loop stops it calls end(),
 * which drops both peers and closes the channel so that the other loops finish too.
 */
#include "gateway/responses_session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "gateway/answer_bodies.hpp"
#include "gateway/capture_record.hpp"
#include "gateway/client_ingress.hpp"
#include "gateway/codex_context_adapter.hpp"
#include "gateway/continuation_restore.hpp"
#include "gateway/continuation_store.hpp"
#include "gateway/session_key.hpp"
#include "gateway/tool_waits.hpp"
#include "gateway/trace_store_wiring.hpp"
#include "gateway/upstream_address.hpp"
#include "gateway/upstream_road.hpp"
#include "gateway/websocket_messages.hpp"
#include "net/websocket_peer.hpp"
#include "protocol/input_items.hpp"
#include "protocol/stream_assembly.hpp"
#include "traces/response_capture.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleCheck = 100ms;
// How long a stopping gateway lets the session close both sides politely before
// it cuts them (a client that stopped reading would hold a write forever).
constexpr auto kStopGrace = 2s;
// Errors come back as the first tuple element instead of being thrown, so a closed channel or a
// cancelled timer ends a loop quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDefaultClientId = "codex-cli";

bool is_turn_ending(std::string_view type) {
  return type == "response.completed" || type == "response.incomplete" || type == "response.failed";
}

// A missing key, a value that is no object and a member that is null all give null; callers cannot
// tell them apart.
json::value member_copy(const json::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::value* found = value.get_object().if_contains(key);
  return found ? *found : json::value(nullptr);
}

enum class Source { client, upstream, tick, shutdown };

// Ticks and shutdowns carry an empty message. For the two peers a message that tests false means
// that the read failed.
struct Event {
  Source source = Source::tick;
  net::WebSocketRead message;
};

using EventChannel = asio::experimental::channel<void(boost::system::error_code, Event)>;

// The turn from its "response.create" until its ending event has reached the client.
struct Turn {
  std::unique_ptr<traces::ResponseCapture> capture;
  json::value sent;          // the request as it went upstream
  std::string model;         // its "model"
  std::string client_model;  // the client message's "model"
  std::string scope;         // the conversation key: continuation scope of the turn
  std::vector<std::string> credentials;  // what neither its trace record nor its continuation keeps
};

// Must be owned by a shared_ptr: the loops hold a strong reference while they run, whereas
// callbacks take weak ones and do nothing once the session is gone or ended.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(ResponsesSession session)
      : s_(std::move(session)),
        upstream_connection_{s_.connection.fields, s_.connection.official, s_.connection.oauth} {}

  net::Awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    // The channel and timers need the coroutine's executor, so they are made here, before any
    // callback or loop can touch them.
    channel_.emplace(executor, 4);
    timer_.emplace(executor);
    stop_grace_.emplace(executor);
    // Pings and pongs go to the other side like every other message; one that
    // finds the queue full is left out (each side's library answers pings itself).
    for (auto [source, peer] :
         {std::pair{Source::client, s_.client.get()}, std::pair{Source::upstream, s_.upstream.get()}}) {
      // Captures a weak pointer because the session owns the peer that keeps this handler; a
      // strong one would close a cycle.
      peer->on_control([weak = weak_from_this(), source](net::WebSocketMessage message) {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        Event event{source, std::move(message)};
        (void)self->channel_->try_send(boost::system::error_code{}, std::move(event));
      });
    }
    std::shared_ptr<ShutdownWatch> shutdown = s_.context->shutdown;
    std::uint64_t subscription = 0;
    if (shutdown) {
      std::weak_ptr<Session> weak = weak_from_this();
      subscription = shutdown->subscribe([executor, weak] {
        // Posted so that the session's timers are touched on its own executor, not wherever the
        // stop is signalled.
        asio::post(executor, [weak] {
          auto self = weak.lock();
          if (!self || self->ended_) return;
          // Wakes the ticker from its wait; it then sees the flag and queues the shutdown event
          // without waiting out the 100 ms.
          self->timer_->cancel();
          self->stop_grace_->expires_after(kStopGrace);
          self->stop_grace_->async_wait([weak](boost::system::error_code error) {
            auto held = weak.lock();
            if (error || !held || held->ended_) return;
            // Dropping the peers is the way out when main_loop is stuck in a write and cannot get
            // to the shutdown event.
            held->s_.client->drop();
            held->s_.upstream->drop();
          });
        });
      });
    }
    // Waits for all four loops, so none is still using the channel or the peers when run()
    // returns.
    co_await (main_loop() && read_loop(Source::client, *s_.client) && read_loop(Source::upstream, *s_.upstream) &&
              ticker());
    if (shutdown && subscription != 0) shutdown->forget(subscription);
  }

 private:
  // Each side's messages, one at a time, in the order they came.
  net::Awaitable<void> read_loop(Source source, net::WebSocketPeer& peer) {
    auto self = shared_from_this();
    for (;;) {
      net::WebSocketRead message = co_await peer.read();
      if (ended_) co_return;
      // A close or a failed read is still queued, since main_loop has to learn of it, and is the
      // last event from that side.
      bool last = !message || message->kind == net::WebSocketKind::close;
      // Named, not a temporary of the co_await expression: g++ 12 copies those bytewise.
      Event event{source, std::move(message)};
      // Waits while the queue is full, so a slow receiver also slows down reading from the sender.
      auto [error] = co_await channel_->async_send(boost::system::error_code{}, std::move(event), use_tuple);
      if (error || last) co_return;
    }
  }

  // The idle check every 100 ms, and the gateway's stop as soon as it is signalled.
  net::Awaitable<void> ticker() {
    auto self = shared_from_this();
    for (;;) {
      Source source = Source::tick;
      // Tested before the timer is armed as well: a cancel that comes while no wait is pending
      // would wake nothing.
      if (s_.context->shutdown && s_.context->shutdown->is_set()) {
        source = Source::shutdown;
      } else {
        timer_->expires_after(kIdleCheck);
        (void)co_await timer_->async_wait(use_tuple);
        // end() cancels the timer too, so a wake-up may mean that the session is over.
        if (ended_) co_return;
        if (s_.context->shutdown && s_.context->shutdown->is_set()) source = Source::shutdown;
      }
      Event event{source, {}};
      auto [error] = co_await channel_->async_send(boost::system::error_code{}, std::move(event), use_tuple);
      // The shutdown event is sent once; after it there is nothing left to time.
      if (error || source == Source::shutdown) co_return;
    }
  }

  net::Awaitable<void> main_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [error, event] = co_await channel_->async_receive(use_tuple);
      if (error) break;
      bool go_on = true;
      switch (event.source) {
        case Source::shutdown:
          co_await close_both();
          go_on = false;
          break;
        case Source::tick:
          // A changed connection closes an idle session at once, but an open turn may finish on
          // the old one. The first tick after it closes the session.
          if (!turn_ && connection_changed()) {
            co_await close_both();
            go_on = false;
          }
          break;
        case Source::client:
          go_on = co_await from_client(std::move(event.message));
          break;
        case Source::upstream:
          go_on = co_await from_upstream(std::move(event.message));
          break;
      }
      if (!go_on) break;
    }
    end();
  }

  void end() {
    // Set before anything is cancelled, so that a loop or callback woken by the lines below sees
    // it and stops.
    ended_ = true;
    channel_->close();
    timer_->cancel();
    stop_grace_->cancel();
    s_.client->drop();
    s_.upstream->drop();
    // A turn still open is recorded with what was captured and no final answer.
    turn_.reset();
    tracker_.reset();
    lease_.reset();
  }

  net::Awaitable<void> close_both() {
    // Write errors are ignored: both callers end the session next, and end() drops the peers
    // anyway.
    const net::WebSocketMessage close = net::WebSocketMessage::close_without_code();
    (void)co_await s_.client->write(close);
    (void)co_await s_.upstream->write(close);
  }

  bool connection_changed() const {
    // Without a shared context there is nothing to compare with, and the connection counts as
    // unchanged.
    return s_.shared && session_connection_changed(*s_.shared, s_.route_key, s_.connection);
  }

  // False ends the session. Apart from a close, only a text message that is a JSON object of type
  // "response.create" is treated specially; everything else, pings and unparsable text included,
  // goes upstream as it came.
  net::Awaitable<bool> from_client(net::WebSocketRead message) {
    if (!message) co_return false;
    if (message->kind == net::WebSocketKind::close) {
      const net::WebSocketMessage close = net::WebSocketMessage::close_without_code();
      (void)co_await s_.upstream->write(close);
      co_return false;
    }
    if (message->kind == net::WebSocketKind::text) {
      if (auto parsed = core::parse_json(message->payload);
          parsed && parsed->is_object() && core::json_str(*parsed, "type") == "response.create") {
        co_return co_await start_turn(std::move(*parsed));
      }
    }
    auto error = co_await s_.upstream->write(*message);
    co_return !error;
  }

  // Returns whether the client could be written to, not whether the request succeeded. A caller
  // that returns this result refuses one request and keeps the session open.
  net::Awaitable<bool> send_error(std::string_view code, std::string_view text) {
    json::object frame{{"type", "error"}, {"error", json::object{{"type", code}, {"message", text}}}};
    net::WebSocketMessage message{net::WebSocketKind::text, core::write_json(frame), 0, {}};
    auto error = co_await s_.client->write(message);
    co_return !error;
  }

  Protocol upstream_protocol(std::string_view model) const {
    return upstream_protocol_for(s_.context->data_folder, upstream_connection_, model, Protocol::responses);
  }

  // Every check that can refuse the request comes before the earlier turn is closed, so a refused
  // request leaves an open turn and its lease as they were.
  net::Awaitable<bool> start_turn(json::value message) {
    // Kept apart because message gets another model and is then moved away, while the trace record
    // needs what the client really sent.
    const json::value client_message = message;
    const std::string client_model = core::json_str(client_message, "model");
    std::optional<std::string> session_key = request_session_key(s_.request_headers, message, true);
    // Client "a" with key "k" gives "a:k", with no key "a:"; without a client id the scope is the
    // bare key, or empty. The default client id is not used here.
    std::string scope = s_.client_id ? *s_.client_id + ":" + session_key.value_or("") : session_key.value_or("");

    auto owner =
        co_await find_continuation_owner_model(s_.context->data_folder, upstream_connection_, scope, client_model);
    if (!owner) co_return co_await send_error(msg::kContextUnavailableCode, owner.error());
    // An empty owner keeps the client's model. The replacement must come before the protocol check
    // below, which depends on the model that really goes upstream.
    if (!owner->empty()) message.get_object()["model"] = *owner;
    const std::string model = core::json_str(message, "model");

    if (connection_changed() || upstream_protocol(model) != Protocol::responses) {
      bool sent = co_await send_error(msg::kServiceChangedCode, msg::kServiceChanged);
      // An open turn still has an answer to deliver, so the session goes on and just this request
      // is refused. Without one the client is sent a close and the session ends.
      if (turn_) co_return sent;
      const net::WebSocketMessage close = net::WebSocketMessage::close_without_code();
      if (sent) (void)co_await s_.client->write(close);
      co_return false;
    }

    RestoreInput restore{s_.context->data_folder, s_.context->codex_home,  upstream_connection_,
                         scope,                  false,                  codex_context_rebuilder()};
    auto restored = co_await run_continuation_restore(std::move(restore), std::move(message));
    if (restored) restored = convert_foreign_input(std::move(*restored));
    if (!restored) co_return co_await send_error(msg::kContextUnavailableCode, restored.error());

    auto lease = acquire_request_lease(s_.context->activity);
    if (!lease) co_return co_await send_error(msg::kGatewayStoppingCode, lease.error());
    // The new lease is taken before the old one is released here, so the active count does not dip
    // between two overlapping turns.
    lease_ = std::move(*lease);

    // Only one turn is open at a time: an earlier one ends here without its answer.
    if (turn_) turn_->capture->finish(std::nullopt);
    turn_.reset();

    // Stays 0 when the context has no sequence.
    const std::uint64_t number = s_.context->request_sequence ? ++*s_.context->request_sequence : 0;
    const std::uint64_t start_ms = core::now_unix_ms();
    const std::string client_id = s_.client_id.value_or(std::string(kDefaultClientId));
    // Refers into restored, which is not moved from again; the turn gets its own copy, so the
    // upstream write below can still use this one.
    const json::value& sent = *restored;

    tracker_.reset();
    if (s_.context->activity) {
      // Settled with the restored input rather than the client's, so tool answers are looked for
      // in the request as it goes upstream.
      tracker_ = settle_tool_waits(s_.context->activity, number, upstream_connection_, client_id, scope,
                                   protocol::member_or_null(sent, "input"), Protocol::responses);
      settle_responses_tool_waits(*tracker_, sent);
    }

    // Client "codex-cli" with key "s1" gives "codex-cli:s1". Without a key, a turn numbered 7 that
    // starts at 5000 gives "codex-cli:ws-5000-7", so turns that name no session are not gathered
    // under one key.
    std::string trace_key = client_id + ":" +
                            (session_key ? *session_key
                                         : "ws-" + std::to_string(start_ms) + "-" + std::to_string(number));
    json::object record = provisional_record(client_message, sent, client_id, trace_key, start_ms, number);
    CaptureRecordInput secrets_of;
    secrets_of.connection = &upstream_connection_;
    secrets_of.known_credentials = s_.context->connection_bearer_tokens;
    turn_ = Turn{open_response_capture(s_.context->trace_store, Protocol::responses, trace_key, std::move(record), nullptr),
                 sent, model, client_model, scope, capture_credentials(secrets_of)};
    // Given to the capture before any upstream text is appended to it.
    turn_->capture->set_known_credentials(turn_->credentials);

    net::WebSocketMessage upward{net::WebSocketKind::text, core::write_json(sent), 0, {}};
    // If this write fails the session ends, and end() drops the turn just opened.
    auto error = co_await s_.upstream->write(upward);
    co_return !error;
  }

  // The turn's trace record as the HTTP road builds its own, before the answer arrives.
  json::object provisional_record(const json::value& client_message, const json::value& sent,
                                  const std::string& client_id, const std::string& trace_key, std::uint64_t start_ms,
                                  std::uint64_t number) const {
    // The input points to this local and to the caller's messages, so the record has to be built
    // before this method returns.
    const RequestHead head{"WS", s_.path, {}};
    CaptureRecordInput input;
    input.start_ms = start_ms;
    input.trace_number = number;
    // No answer exists yet, so the completion time starts out equal to the start time.
    input.completed_ms = start_ms;
    input.client_id = client_id;
    input.conversation_key = trace_key;
    input.connection = &upstream_connection_;
    input.head = &head;
    input.parsed_body = &client_message;
    input.sent_body = &sent;
    const std::string sent_model = core::json_str(sent, "model");
    // The model stays unset when it is missing or no string, and the price lookups below are then
    // skipped.
    if (const json::object* object = sent.if_object(); object && object->contains("model") &&
                                                        object->at("model").is_string()) {
      input.model = sent_model;
    }
    input.client_protocol_label = protocol::kResponsesName;
    input.upstream_protocol = protocol::kResponsesName;
    input.upstream_url = s_.upstream_url;
    input.known_credentials = s_.context->connection_bearer_tokens;
    input.websocket_turn = true;
    if (input.model && s_.context->trace_store) {
      input.reference_price = traces::lookup_reference_price(s_.context->trace_store, *input.model);
      if (auto price = connection_provider_price(s_.context->data_folder, upstream_connection_, *input.model)) {
        input.provider_price = std::move(*price);
      }
    }
    return build_capture_record(input, road_record_helpers());
  }

  // Observes before it forwards: finish_turn has published the continuation by the time the client
  // sees the ending event, so a follow-up request sent at once can build on it.
  net::Awaitable<bool> from_upstream(net::WebSocketRead message) {
    if (!message) co_return false;
    if (message->kind == net::WebSocketKind::close) {
      const net::WebSocketMessage close = net::WebSocketMessage::close_without_code();
      (void)co_await s_.client->write(close);
      co_return false;
    }
    if (message->kind == net::WebSocketKind::text && turn_) co_await observe(message->payload);
    auto error = co_await s_.client->write(*message);
    if (error) co_return false;
    // The turn counts as active until its ending event has reached the client.
    if (!turn_) lease_.reset();
    co_return true;
  }

  net::Awaitable<void> observe(const std::string& text) {
    traces::ResponseCapture& capture = *turn_->capture;
    // Each message is stored as a server-sent event, because finish_turn assembles the answer from
    // the captured body as a stream. This happens before parsing, so text that is no JSON is
    // captured as well.
    capture.append_chunk("data: " + text + "\n\n");
    auto event = core::parse_json(text);
    if (!event || !event->is_object()) co_return;
    if (tracker_) {
      std::optional<std::string_view> raw;
      // A truncated capture lacks part of the stream, so no raw text is offered then. Otherwise
      // the view already includes the current event.
      if (!capture.truncated()) raw = capture.body();
      observe_tool_wait_event(*tracker_, *event, raw);
    }
    std::string type = core::json_str(*event, "type");
    if (is_turn_ending(type)) co_await finish_turn(*event, type);
  }

  // Runs in a fixed order: assemble the answer, publish it as a continuation, add notes to the
  // record, then finish the capture, which takes the answer.
  net::Awaitable<void> finish_turn(const json::value& event, std::string type) {
    traces::ResponseCapture& capture = *turn_->capture;
    std::optional<json::value> answer;
    if (!capture.truncated()) {
      if (auto assembled = protocol::assemble_upstream_stream(capture.body(), Protocol::responses, turn_->model)) {
        answer = std::move(*assembled);
      }
    }
    json::object& record = capture.record();
    // A failed response is expected to have no full output, so the note is left for turns that
    // claim to have ended otherwise.
    if (!answer && type != "response.failed") record["error"] = msg::kTurnOutputUnfinished;
    if (answer) {
      // The sent request can be moved out because the turn is discarded below; scope and
      // credentials are copied.
      auto target = std::make_shared<ContinuationPublish>(ContinuationPublish{
          s_.context->data_folder, upstream_connection_, turn_->scope, std::move(turn_->sent), turn_->credentials});
      std::optional<std::string> warning = co_await publish_turn_on_pool(std::move(target), *answer,
                                                                          turn_->client_model);
      if (warning) set_cache_warning(record, *warning);
    }
    // The ending event's own "response" serves the trace record alone. It comes after the
    // publishing step, so an answer that could not be assembled is not stored as a continuation.
    if (!answer) {
      const json::value response = member_copy(event, "response");
      if (!response.is_null()) answer = response;
    }
    capture.finish(std::move(answer));
    turn_.reset();
  }

  ResponsesSession s_;
  // Declared after s_, from which the constructor fills it; the order of these two members
  // matters.
  const UpstreamConnection upstream_connection_;
  std::optional<EventChannel> channel_;
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> stop_grace_;
  bool ended_ = false;
  // Empty between turns; that is what lets a tick close the session and from_upstream release the
  // lease.
  std::optional<Turn> turn_;
  std::shared_ptr<ToolWaitTracker> tracker_;
  // Outlives turn_ for a moment: finish_turn clears the turn, and the lease goes once the ending
  // event has been written.
  std::shared_ptr<Lease> lease_;
};

bool same_member(const json::object& a, const json::object& b, std::string_view key) {
  const json::value* left = a.if_contains(key);
  const json::value* right = b.if_contains(key);
  // Equal if both lack the key. A key missing on one side and null on the other counts as a
  // difference.
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

}  // namespace

bool session_connection_changed(const SharedGatewayContext& shared, const std::optional<std::string>& route_key,
                                const GatewayConnection& connection) {
  // Held until the end because current points into it.
  const ContextSnapshot snapshot = shared.snapshot();
  const GatewayContext& live = *snapshot;
  const GatewayConnection* current = nullptr;
  // A route key that is no longer known does not fall back to the codex connection: current stays
  // null and the session counts as changed.
  if (route_key) {
    if (auto found = live.client_routes.find(*route_key); found != live.client_routes.end()) current = &found->second;
  } else if (live.codex_connection) {
    current = &*live.codex_connection;
  }
  if (current == nullptr) return true;
  // Just these fields and the two flags below decide; an edit to another field leaves running
  // sessions open.
  for (std::string_view key : {"id", "baseUrl", "adapter", "codexApiFormat", "codexModel", "bearerToken",
                               "subscriptionAccountId"}) {
    if (!same_member(current->fields, connection.fields, key)) return true;
  }
  return current->official != connection.official || current->oauth != connection.oauth;
}

net::Awaitable<void> websocket_responses_session(ResponsesSession session) {
  if (!session.client || !session.upstream) co_return;
  // run() calls weak_from_this(), which needs the session to be owned by a shared_ptr already.
  auto running = std::make_shared<Session>(std::move(session));
  co_await running->run();
}

}  // namespace qv::gateway

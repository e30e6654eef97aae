#include "gateway/answer_bodies.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/utf8.hpp"
#include "gateway/continuation_store.hpp"
#include "net/blocking_pool.hpp"
#include "net/write_behind.hpp"
#include "gateway/messages.hpp"
#include "gateway/upstream_messages.hpp"
#include "protocol/completeness.hpp"
#include "protocol/responses_to_chat_and_gemini_stream.hpp"
#include "protocol/event_replay.hpp"
#include "protocol/sse.hpp"
#include "protocol/stream_assembly.hpp"
#include "platform/text.hpp"
#include "traces/response_relay.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Publishes a finished Responses answer into the continuation store's memory and
// queues its synced write; the warning text when the publish failed. The write goes
// behind, off the pool that the next requests' owner look-ups and publishes wait on.
// A target held by nothing else has its request body spent: the turn's record
// takes the body's input over instead of a copy as large as the conversation.
std::optional<std::string> publish_turn_of(ContinuationPublish& target, bool sole_holder, const json::value& answer,
                                           std::string_view client_model) {
  auto staged = sole_holder ? stage_response_continuation(target.data_folder, target.connection, target.scope,
                                                          std::move(target.request_body), answer, client_model,
                                                          target.known_credentials)
                            : stage_response_continuation(target.data_folder, target.connection, target.scope,
                                                          target.request_body, answer, client_model,
                                                          target.known_credentials);
  if (!staged) return staged.error();
  if (*staged) {
    net::run_write_behind([sync = std::move(**staged)] {
      if (auto written = sync_continuation(sync); !written) fmt::print(stderr, "{}\n", written.error());
    });
  }
  return std::nullopt;
}

std::string client_model_of(const json::object& record) {
  const json::value* request = record.if_contains("request");
  return request ? core::json_str(*request, "clientModel") : std::string();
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
                    std::unique_ptr<traces::ResponseCapture> capture, std::shared_ptr<ShutdownWatch> shutdown,
                    bool event_stream, bool not_responses, std::string model,
                    std::optional<ContinuationPublish> publish)
      : client_(std::move(client)),
        response_(std::move(response)),
        capture_(std::move(capture)),
        shutdown_(shutdown, &response_),
        event_stream_(event_stream),
        not_responses_(not_responses),
        model_(std::move(model)),
        publish_(publish ? std::make_shared<ContinuationPublish>(std::move(*publish)) : nullptr) {}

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
      std::size_t before = capture_->body().size();
      capture_->append_chunk(*chunk);
      // The turn is published before its last bytes reach the client, whose next
      // request may name this answer at once.
      std::optional<json::value> answer = completed_answer(*chunk, before);
      if (answer && publish_) {
        // Handed over before the last bytes go; the capture is finished behind the publish.
        std::string client_model = client_model_of(capture_->record());
        json::value published = *answer;
        publish_turn_behind(std::move(publish_), std::move(published), std::move(client_model),
                            [capture = std::shared_ptr<traces::ResponseCapture>(std::move(capture_)),
                             answer = std::move(*answer)](std::optional<std::string> warning) mutable {
                              if (warning) set_cache_warning(capture->record(), *warning);
                              capture->finish(std::move(answer));
                            });
      } else if (answer) {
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
    const std::string_view captured = capture_->body();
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
      if (auto assembled = protocol::assemble_upstream_stream(captured, Protocol::responses, model_)) {
        answer = std::move(*assembled);
      }
    }
    if (!answer || !is_finished_answer(*answer)) return std::nullopt;
    return answer;
  }

  std::shared_ptr<net::HttpClient> client_;
  net::HttpResponse response_;
  std::unique_ptr<traces::ResponseCapture> capture_;
  ShutdownCancel shutdown_;
  bool event_stream_;
  bool not_responses_;
  std::string model_;
  std::shared_ptr<ContinuationPublish> publish_;
  bool marker_ = false;
  bool ended_ = false;
};

// What a live conversion leaves for its body to complete once the converter has
// finished: the turn's publish runs on the store pool, then the trace record gets
// the client's view and the capture is finished.
struct LiveFinish {
  std::unique_ptr<traces::ResponseCapture> capture;
  std::shared_ptr<ContinuationPublish> publish;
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
    if (state_->capture) state_->capture->append_chunk(bytes);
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

// Completes the record and the capture with the client's view; a turn to publish
// is handed over first and the capture is completed behind it, on the pool, with
// the publish's warning: the terminal event need not wait for the store.
void complete_live_finish(std::shared_ptr<LiveFinish> state) {
  auto result = std::make_shared<protocol::LiveConversionResult>(std::move(*state->result));
  state->result.reset();
  auto finish = [capture = std::shared_ptr<traces::ResponseCapture>(std::move(state->capture)),
                 result](std::optional<std::string> warning) {
    if (!capture) return;
    json::object& record = capture->record();
    json::value& recorded = record["response"];
    if (!recorded.is_object()) recorded = json::object{};
    recorded.get_object()["body"] = std::move(result->response_body);
    recorded.get_object()["clientRawBody"] = std::move(result->client_raw_body);
    if (warning) set_cache_warning(record, *warning);
    capture->finish(std::move(result->upstream_answer));
  };
  std::optional<std::string> warning = std::move(result->cache_warning);
  if (!state->published) {
    finish(std::move(warning));
    return;
  }
  json::value response = std::move(*state->published);
  state->published.reset();
  publish_turn_behind(std::move(state->publish), std::move(response), state->client_model,
                      [finish = std::move(finish), warning = std::move(warning)](
                          std::optional<std::string> published) mutable {
                        finish(published ? std::move(published) : std::move(warning));
                      });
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
      // The turn is handed over before the terminal event goes out.
      if (finish_ && finish_->result) complete_live_finish(finish_);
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

// The client's answer passed on unchanged while the relay records it.
class ClientRelayBody final : public AnswerBody {
 public:
  ClientRelayBody(std::unique_ptr<AnswerBody> inner, std::unique_ptr<traces::ResponseRelay> relay)
      : inner_(std::move(inner)), relay_(std::move(relay)) {}

  net::Awaitable<BodyChunk> next() override {
    BodyChunk chunk = co_await inner_->next();
    if (!chunk) {
      (void)relay_->abandon();
    } else if (chunk->has_value()) {
      relay_->observe(**chunk);
    } else {
      (void)relay_->end();
    }
    co_return chunk;
  }

  bool in_memory() const override { return inner_->in_memory(); }

 private:
  std::unique_ptr<AnswerBody> inner_;
  // Dropped with the body when the client goes away: the relay then ends unfinished.
  std::unique_ptr<traces::ResponseRelay> relay_;
};

// A Responses event stream as Chat chunks or Gemini frames.
class ClientStreamBody final : public AnswerBody {
 public:
  ClientStreamBody(std::unique_ptr<AnswerBody> inner, Protocol client_protocol,
                   std::shared_ptr<traces::ClientEvidence> evidence)
      : inner_(std::move(inner)), state_(client_protocol), evidence_(std::move(evidence)) {}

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
      // Told before the error frame goes out: the relay stores the record at the body's end.
      if (evidence_ && !state_.refusal().empty()) {
        std::lock_guard lock(evidence_->mutex);
        evidence_->gateway_refusal = state_.refusal();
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
  std::shared_ptr<traces::ClientEvidence> evidence_;
  std::deque<protocol::ClientStreamItem> pending_;
  bool inner_done_ = false;
};

}  // namespace

void publish_turn_behind(std::shared_ptr<ContinuationPublish> target, json::value answer, std::string client_model,
                         std::function<void(std::optional<std::string>)> done) {
  const fs::path folder = continuation_key(target->data_folder, target->connection, target->scope);
  // A finished turn will name its client's model in owners.json: the next request
  // can read its own model from memory meanwhile.
  std::optional<TurnOwnerModel> owner_model;
  if (is_finished_answer(answer) && !core::json_str(answer, "id").empty()) {
    owner_model = TurnOwnerModel{client_model, target->connection.text("codexModel")};
  }
  hand_over_turn(folder, [target = std::move(target), answer = std::move(answer),
                          client_model = std::move(client_model), done = std::move(done)]() mutable {
    std::optional<std::string> warning = publish_turn_of(*target, target.use_count() == 1, answer, client_model);
    // The restored body, as large as the request, is freed here rather than on a network thread.
    target.reset();
    answer = nullptr;
    if (done) done(std::move(warning));
  }, std::move(owner_model));
}

net::Awaitable<std::optional<std::string>> publish_turn_on_pool(std::shared_ptr<ContinuationPublish> target,
                                                                json::value answer, std::string client_model) {
  using Warning = std::optional<std::string>;
  auto initiation = [&](auto handler) {
    auto executor = asio::get_associated_executor(handler);
    // The handler is move-only; a shared holder lets the callback be copyable.
    auto holder = std::make_shared<decltype(handler)>(std::move(handler));
    publish_turn_behind(std::move(target), std::move(answer), std::move(client_model),
                        [executor, holder](Warning warning) {
                          asio::post(executor, [holder, warning = std::move(warning)]() mutable {
                            (*holder)(std::move(warning));
                          });
                        });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Warning)>(initiation,
                                                                                          asio::use_awaitable);
}

void set_cache_warning(json::object& record, std::string_view warning) {
  json::value& changes = record["contextChanges"];
  if (!changes.is_object()) changes = json::object{};
  changes.get_object()["cacheWarning"] = warning;
}

std::unique_ptr<AnswerBody> pass_through_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response) {
  return std::make_unique<PassThroughBody>(std::move(client), std::move(response));
}

std::unique_ptr<AnswerBody> captured_relay_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                                std::unique_ptr<traces::ResponseCapture> capture,
                                                std::shared_ptr<ShutdownWatch> shutdown, bool event_stream,
                                                bool not_responses, std::string model,
                                                std::optional<ContinuationPublish> publish) {
  return std::make_unique<CapturedRelayBody>(std::move(client), std::move(response), std::move(capture),
                                             std::move(shutdown), event_stream, not_responses, std::move(model),
                                             std::move(publish));
}

std::unique_ptr<AnswerBody> live_messages_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                               protocol::LiveMessagesSetup setup,
                                               std::shared_ptr<ShutdownWatch> shutdown,
                                               std::unique_ptr<traces::ResponseCapture> capture) {
  auto finish = std::make_shared<LiveFinish>();
  finish->capture = std::move(capture);
  setup.sink = std::make_unique<CaptureConversionSink>(finish);
  return std::make_unique<LiveMessagesBody>(std::move(client), std::move(response), std::move(setup),
                                            std::move(shutdown), std::move(finish));
}

std::unique_ptr<AnswerBody> live_responses_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                                protocol::LiveResponsesSetup setup,
                                                std::shared_ptr<ShutdownWatch> shutdown,
                                                std::unique_ptr<traces::ResponseCapture> capture,
                                                std::optional<ContinuationPublish> publish, std::string client_model) {
  auto finish = std::make_shared<LiveFinish>();
  finish->capture = std::move(capture);
  if (publish) finish->publish = std::make_shared<ContinuationPublish>(std::move(*publish));
  finish->client_model = std::move(client_model);
  setup.sink = std::make_unique<CaptureConversionSink>(finish);
  return std::make_unique<LiveResponsesBody>(std::move(client), std::move(response), std::move(setup),
                                             std::move(shutdown), std::move(finish));
}

void relay_client_answer(const std::shared_ptr<traces::ClientEvidence>& evidence, GatewayAnswer& answer) {
  if (!evidence) return;
  {
    std::lock_guard guard(evidence->mutex);
    if (evidence->captures_opened == 0) return;
    evidence->status = answer.status;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : answer.headers.entries()) headers.emplace_back(platform::lower_ascii(name), value);
    evidence->headers = traces::recordable_headers(headers);
    evidence->is_event_stream =
        header_text(answer.headers, "content-type").find("text/event-stream") != std::string::npos;
  }
  std::optional<std::uint64_t> exact_length = content_length_of(answer.headers);
  auto relay = std::make_unique<traces::ResponseRelay>(evidence, exact_length);
  if (!answer.body) {
    (void)relay->end();
    return;
  }
  answer.body = std::make_unique<ClientRelayBody>(std::move(answer.body), std::move(relay));
}

std::unique_ptr<AnswerBody> client_stream_body(std::unique_ptr<AnswerBody> inner, Protocol client_protocol,
                                               std::shared_ptr<traces::ClientEvidence> evidence) {
  return std::make_unique<ClientStreamBody>(std::move(inner), client_protocol, std::move(evidence));
}

}  // namespace qv::gateway

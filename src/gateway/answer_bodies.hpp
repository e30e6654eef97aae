#pragma once

// The answer bodies of model requests: each reads the upstream answer as the
// client reads on, so a slow client slows the upstream transfer instead of
// filling memory, and each stops when the gateway shuts down.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "gateway/http_message.hpp"
#include "gateway/shutdown_watch.hpp"
#include "gateway/upstream_request_types.hpp"
#include "net/http_client.hpp"
#include "protocol/any_to_messages_stream.hpp"
#include "protocol/chat_and_messages_to_responses_stream.hpp"
#include "protocol/protocol.hpp"
#include "traces/response_capture.hpp"

namespace qv::gateway {

// What publishing a finished turn to the continuation store needs.
struct ContinuationPublish {
  std::filesystem::path data_folder;
  UpstreamConnection connection;
  std::string scope;
  boost::json::value request_body;  // the restored client body
  // What the exchange's trace record hides; the store's record hides it too.
  std::vector<std::string> known_credentials;
};


// Hands a finished Responses turn over to the continuation store (hand_over_turn):
// the answer need not wait, as the client's next request that reads the store waits
// for it instead. `done`, when given, is called on the pool with the warning text
// when the publish failed. A target held by nothing else is spent.
void publish_turn_behind(std::shared_ptr<ContinuationPublish> target, boost::json::value answer,
                         std::string client_model, std::function<void(std::optional<std::string>)> done);

// Publishes a finished Responses answer on the store pool: the answer waits only
// until the turn is in the continuation store's memory, where the client's next
// request finds it; the synced write of its files follows on the pool. Gives the
// warning text when the publish failed. A target held by nothing else is spent.
net::Awaitable<std::optional<std::string>> publish_turn_on_pool(std::shared_ptr<ContinuationPublish> target,
                                                                boost::json::value answer, std::string client_model);

// Records a failed publish in the trace record's context changes.
void set_cache_warning(boost::json::object& record, std::string_view warning);

// The upstream's body unchanged, for model lists, usage requests and token counts.
std::unique_ptr<AnswerBody> pass_through_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response);

// Relays the upstream answer unchanged while it is captured; once the captured
// bytes form a finished Responses answer (never for `not_responses`), the turn is
// published and the capture finished with it.
std::unique_ptr<AnswerBody> captured_relay_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                                std::unique_ptr<traces::ResponseCapture> capture,
                                                std::shared_ptr<ShutdownWatch> shutdown, bool event_stream,
                                                bool not_responses, std::string model,
                                                std::optional<ContinuationPublish> publish);

// An upstream stream converted live to Messages events; the converter's sink is the capture.
std::unique_ptr<AnswerBody> live_messages_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                               protocol::LiveMessagesSetup setup,
                                               std::shared_ptr<ShutdownWatch> shutdown,
                                               std::unique_ptr<traces::ResponseCapture> capture);

// An upstream stream converted live to Responses events; the turn is published
// before the terminal event goes out.
std::unique_ptr<AnswerBody> live_responses_body(std::shared_ptr<net::HttpClient> client, net::HttpResponse response,
                                                protocol::LiveResponsesSetup setup,
                                                std::shared_ptr<ShutdownWatch> shutdown,
                                                std::unique_ptr<traces::ResponseCapture> capture,
                                                std::optional<ContinuationPublish> publish, std::string client_model);

// The client's answer as the gateway hands it to its server: when an upstream
// attempt of the request was captured, the body runs through the client relay,
// which records what the client received into the request's evidence, feeds its
// tool-wait tracker and, however the body ends, stores the request's records.
void relay_client_answer(const std::shared_ptr<traces::ClientEvidence>& evidence, GatewayAnswer& answer);

// A Responses event stream as Chat chunks or Gemini frames, converted live.
// With `evidence` (a traced request), the stream's refusal of the upstream's
// final answer is told to the request's record.
std::unique_ptr<AnswerBody> client_stream_body(std::unique_ptr<AnswerBody> inner, Protocol client_protocol,
                                               std::shared_ptr<traces::ClientEvidence> evidence);

}  // namespace qv::gateway

#include "catalog/metadata_service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog/messages.hpp"
#include "catalog/metadata_refresh.hpp"
#include "catalog/metadata_stream.hpp"
#include "core/state_snapshot.hpp"
#include "net/http_client.hpp"

namespace qv::catalog {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using RequestChannel = asio::experimental::channel<void(boost::system::error_code, json::value)>;
using Clock = std::chrono::steady_clock;

constexpr auto kStreamConnectTimeout = std::chrono::seconds(5);

// Sends a request, waiting for room; false when the channel is closed or the
// service stopped meanwhile.
net::Awaitable<bool> send_request(const core::MetadataHandle& service, RequestChannel& channel, json::value request) {
  auto sent = co_await (service.stopped->wait() ||
                        channel.async_send(boost::system::error_code{}, std::move(request), asio::as_tuple(asio::use_awaitable)));
  if (sent.index() == 0) co_return false;
  co_return !std::get<0>(std::get<1>(sent));
}

// Ticks every refresh interval after the start; ticks missed while the computer
// slept come one after another. The first tick, at the start, asks for nothing.
net::Awaitable<void> run_timer(core::MetadataHandle service, RequestChannel& channel, std::string reason) {
  const auto interval = service.config->refresh_interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + interval;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += interval;
    if (service.stop->load(std::memory_order_seq_cst)) co_return;
    // A closed channel drops the request; the ticks go on until the stop.
    (void)co_await send_request(service, channel, full_refresh_request(reason));
  }
}

// One connection to the event service; it ends for whatever reason with a text
// that is not shown anywhere, and the stream loop connects again.
net::Awaitable<std::string> run_stream_connection(core::MetadataHandle service, RequestChannel& channel,
                                                  std::string& last_event_id) {
  net::HttpClientOptions options;
  options.connect_timeout = kStreamConnectTimeout;
  options.follow_redirects = false;
  std::optional<net::HttpClient> client;
  try {
    client.emplace(co_await asio::this_coro::executor, options);
  } catch (const std::exception&) {
    co_return msg::kStreamClientUnavailable;
  }
  net::HttpRequest request;
  request.url = service.config->events_url;
  request.headers = {{"accept", "text/event-stream"}};
  if (!last_event_id.empty()) request.headers.emplace_back("last-event-id", last_event_id);
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return msg::kStreamNotConnected;
  if (response->status() < 200 || response->status() > 299) co_return msg::kStreamHttpFailed;
  if (!is_event_stream_type(response->head().header("content-type"))) co_return msg::kStreamTypeInvalid;
  std::string buffer;
  for (;;) {
    auto reading = response->read_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return msg::kStreamInterrupted;
    if (chunk->empty()) co_return std::string();
    if (buffer.size() + chunk->size() > kStreamBufferLimit) co_return msg::kStreamEventTooLarge;
    buffer += *chunk;
    while (auto text = take_event_text(buffer)) {
      auto event = parse_metadata_event(*text);
      if (!event) continue;
      std::optional<json::value> refresh = push_request(*event);
      if (event->id) {
        last_event_id = *event->id;
        if (auto saved = save_last_event_id(service.data_root, last_event_id); !saved) co_return saved.error();
      }
      if (refresh && !co_await send_request(service, channel, std::move(*refresh))) {
        co_return msg::kStreamSubscriptionStopped;
      }
    }
  }
}

net::Awaitable<void> run_stream(core::MetadataHandle service, RequestChannel& channel) {
  std::string last_event_id = load_last_event_id(service.data_root);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (service.stop->load(std::memory_order_seq_cst)) co_return;
    (void)co_await run_stream_connection(service, channel, last_event_id);
    pause.expires_after(service.config->reconnect_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The scheduler: the timer alone, or the timer beside the event stream. The
// request channel closes when it ends.
net::Awaitable<void> subscribe_metadata_stream(core::MetadataHandle service, std::shared_ptr<RequestChannel> channel) {
  const bool with_events = !service.config->events_url.empty();
  try {
    if (with_events) {
      co_await (service.stopped->wait() || run_timer(service, *channel, "fallback") || run_stream(service, *channel));
    } else {
      co_await (service.stopped->wait() || run_timer(service, *channel, "periodic"));
    }
  } catch (const std::exception&) {
    // A failed wait ends the scheduler like a stop; the worker then ends too.
  }
  channel->close();
}

net::Awaitable<void> metadata_refresh_worker(std::shared_ptr<RequestChannel> channel, core::MetadataHandle service,
                                             core::CoreHandle core, core::Subsystems& above,
                                             OnMetadataRefreshed on_refreshed) {
  try {
    for (;;) {
      auto next = co_await (service.stopped->wait() || channel->async_receive(asio::as_tuple(asio::use_awaitable)));
      if (next.index() == 0) co_return;
      auto [error, request] = std::get<1>(std::move(next));
      if (error) co_return;  // closed and empty
      if (service.stop->load(std::memory_order_seq_cst)) co_return;
      auto refreshed = co_await (service.stopped->wait() || run_metadata_refresh(service, core, above, std::move(request)));
      if (refreshed.index() == 0) co_return;
      // A failed refresh is dropped: no event, no retry.
      if (!std::get<1>(refreshed)) continue;
      auto locked = co_await (service.stopped->wait() || core->lock());
      if (locked.index() == 0) co_return;
      core::CoreLock::Hold hold = std::get<1>(std::move(locked));
      const json::value snapshot = core::build_state_snapshot(core->state_while_held(hold), above.snapshot_inputs());
      if (on_refreshed) on_refreshed(snapshot);
    }
  } catch (const std::exception&) {
    // A wait that failed ends the worker; queued requests are dropped.
  }
}

}  // namespace

struct MetadataServiceRunner::Runtime {
  asio::io_context context;
  std::thread thread;
  core::MetadataHandle service;
};

MetadataServiceRunner::MetadataServiceRunner() = default;

MetadataServiceRunner::~MetadataServiceRunner() { stop_and_join(); }

void MetadataServiceRunner::start(core::MetadataHandle service, core::CoreHandle core, core::Subsystems& above,
                                  OnMetadataRefreshed on_refreshed) {
  if (!service.config || runtime_) return;
  runtime_ = std::make_unique<Runtime>();
  runtime_->service = service;
  auto channel = std::make_shared<RequestChannel>(runtime_->context, kRefreshChannelCapacity);
  // A test event service pushes what it wants refreshed; only the other
  // configurations refresh everything at start.
  if (service.config->events_url.empty()) {
    (void)channel->try_send(boost::system::error_code{}, full_refresh_request("startup"));
  }
  asio::co_spawn(runtime_->context,
                 metadata_refresh_worker(channel, service, std::move(core), above, std::move(on_refreshed)),
                 asio::detached);
  asio::co_spawn(runtime_->context, subscribe_metadata_stream(service, channel), asio::detached);
  runtime_->thread = std::thread([context = &runtime_->context] { context->run(); });
}

void MetadataServiceRunner::stop_and_join() {
  if (!runtime_) return;
  core::stop_metadata_service(runtime_->service);
  if (runtime_->thread.joinable()) runtime_->thread.join();
  runtime_.reset();
}

bool MetadataServiceRunner::running() const { return runtime_ != nullptr; }

}  // namespace qv::catalog

#include "signin/native_auth_server.hpp"

#include <atomic>
#include <exception>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "accounts/subscription_stores.hpp"
#include "core/guarded_file.hpp"
#include "net/blocking_pool.hpp"
#include "platform/fs.hpp"
#include "platform/local_socket.hpp"
#include "signin/native_auth_binding.hpp"
#include "signin/native_auth_messages.hpp"
#include "signin/native_auth_token.hpp"

namespace qv::signin {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void ActivationSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

std::uint64_t ActivationSignal::value() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::uint64_t ActivationSignal::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return count_ != seen; });
  return count_;
}

struct NativeAuthServer::State {
  fs::path root;
  // Shares the account stores with the core; their own locks serialise refreshes.
  std::shared_ptr<accounts::SubscriptionStores> stores;
  std::string secret;
  std::string endpoint;
  std::shared_ptr<ActivationSignal> activation;  // null: the process has no window
  ServerLimits limits;
  platform::UniqueFd listener;

  // Token computations are coroutines on this runtime of the bridge's own, never on
  // the gateway's threads; declared after the stores its coroutines refer to.
  asio::io_context runtime;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::thread runtime_thread;

  std::atomic<bool> stopping{false};
  // Raised by stop(): the accept loop sleeps on the listener and this, never on a clock.
  platform::StopSignal stop_signal;
  std::thread accept_thread;
  // Wakes the requests that wait for a token computation, when it ends or at stop().
  std::mutex token_mutex;
  std::condition_variable token_done;

  // One connection and the thread that answers it. The connection is closed only
  // once the thread has been joined, so a shutdown at the end of the run can never
  // reach a descriptor number that was reused meanwhile.
  struct Request {
    platform::UniqueFd connection;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex requests_mutex;
  std::list<Request> requests;  // guarded by requests_mutex

  void accept_loop();
  void serve(int connection);
  std::string answer_for(const RequestOutcome& outcome);
  void reap_finished();
  void stop();
};

void NativeAuthServer::State::accept_loop() {
  while (!stopping.load()) {
    auto connection = platform::accept_local(listener.get(), stop_signal.waiting_end.get());
    reap_finished();
    // A failed listener leaves the endpoint unanswered for the rest of the run;
    // clients fall back as for a listener that is gone.
    if (!connection) return;
    std::lock_guard lock(requests_mutex);
    if (requests.size() >= limits.max_requests) continue;
    Request& request = requests.emplace_back();
    request.connection = std::move(*connection);
    request.thread = std::thread([this, &request] {
      serve(request.connection.get());
      request.done.store(true);
    });
  }
}

void NativeAuthServer::State::serve(int connection) {
  RequestOutcome outcome = read_and_decide(connection, secret, activation != nullptr, limits.request);
  const std::string answer = answer_for(outcome);
  // A client that went away misses its answer; nothing else depends on it. Either
  // way it reads its end here, before the connection itself is closed.
  if (!answer.empty()) (void)platform::write_all_until(connection, answer, Clock::now() + limits.answer_write);
  platform::shutdown_both(connection);
}

std::string NativeAuthServer::State::answer_for(const RequestOutcome& outcome) {
  if (outcome.error) return answer_line("error", *outcome.error);
  if (outcome.activated) {
    if (outcome.reveal) activation->raise();
    return activated_line();
  }
  using TokenResult = std::expected<std::string, std::string>;
  // Shared with the completion, which may come after a stopped wait has returned.
  struct Completion {
    std::optional<TokenResult> token;
    std::exception_ptr failure;
  };
  auto done = std::make_shared<Completion>();
  asio::co_spawn(runtime, native_auth_token_for_binding(root, *stores, *outcome.binding),
                 [this, done](std::exception_ptr failure, TokenResult token) {
                   std::lock_guard lock(token_mutex);
                   done->failure = failure;
                   done->token = std::move(token);
                   token_done.notify_all();
                 });
  // The computation has no time limit of its own; only the end of the run stops the wait.
  std::unique_lock lock(token_mutex);
  token_done.wait(lock, [&] { return done->token.has_value() || stopping.load(); });
  if (!done->token) return {};
  if (done->failure) std::rethrow_exception(done->failure);
  const TokenResult& token = *done->token;
  return token ? answer_line("token", *token) : answer_line("error", token.error());
}

void NativeAuthServer::State::reap_finished() {
  std::lock_guard lock(requests_mutex);
  for (auto it = requests.begin(); it != requests.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = requests.erase(it);
    } else {
      ++it;
    }
  }
}

void NativeAuthServer::State::stop() {
  {
    std::lock_guard lock(token_mutex);
    if (stopping.exchange(true)) return;
  }
  token_done.notify_all();
  stop_signal.raising_end.reset();
  if (accept_thread.joinable()) accept_thread.join();
  listener.reset();
  {
    std::lock_guard lock(requests_mutex);
    // A request still reading returns at once; one waiting for its token sees the flag.
    for (Request& request : requests) {
      if (!request.done.load()) platform::shutdown_both(request.connection.get());
    }
  }
  std::list<Request> finishing;
  {
    std::lock_guard lock(requests_mutex);
    finishing.swap(requests);
  }
  for (Request& request : finishing) request.thread.join();
  keep_running.reset();
  runtime.stop();
  if (runtime_thread.joinable()) runtime_thread.join();
  // Work already handed to the blocking pool posts back to this runtime: it must
  // have finished before the runtime goes.
  net::finish_blocking_work();
}

NativeAuthServer::~NativeAuthServer() { state_->stop(); }

const fs::path& NativeAuthServer::data_root() const { return state_->root; }
const std::string& NativeAuthServer::secret() const { return state_->secret; }
const std::string& NativeAuthServer::endpoint() const { return state_->endpoint; }
std::shared_ptr<const ActivationSignal> NativeAuthServer::activation() const { return state_->activation; }

void NativeAuthServer::stop_and_remove_session() {
  state_->stop();
  const fs::path path = state_->root / kSessionFileName;
  auto raw = core::read_regular_file(path, 64 * 1024);
  if (!raw || !*raw) return;
  auto session = parse_native_auth_session(**raw);
  if (!session || !secrets_equal(session->secret, state_->secret)) return;
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::expected<std::unique_ptr<NativeAuthServer>, std::string> start_native_auth_server(const core::CoreHandle& core,
                                                                                      bool has_window,
                                                                                      const ServerLimits& limits) {
  auto state = std::make_shared<NativeAuthServer::State>();
  // Only a process that shows a window keeps a sender: elsewhere activation is refused.
  if (has_window) state->activation = std::make_shared<ActivationSignal>();
  state->limits = limits;
  core->with([&](const core::Vorna& vorna) {
    state->root = vorna.data_root;
    state->stores = vorna.subscription_stores;
  });
  if (!state->stores) return std::unexpected(std::string(msg::kStoresNotLoaded));
  state->secret = random_hex_secret();
  state->endpoint = std::string(kEndpointPrefix) + random_hex_secret();

  auto listener = platform::listen_abstract(state->endpoint);
  if (!listener) return std::unexpected(platform::os_error_message(listener.error()));
  state->listener = std::move(*listener);
  auto stop_signal = platform::make_stop_signal();
  if (!stop_signal) return std::unexpected(platform::os_error_message(stop_signal.error()));
  state->stop_signal = std::move(*stop_signal);

  const fs::path session_path = state->root / kSessionFileName;
  if (auto written = core::write_file_guarded(session_path, session_text({state->endpoint, state->secret}));
      !written) {
    return std::unexpected(written.error());
  }
  if (auto restricted = core::restrict_to_current_user(session_path, false); !restricted) {
    return std::unexpected(restricted.error());
  }

  state->keep_running.emplace(asio::make_work_guard(state->runtime));
  state->runtime_thread = std::thread([raw = state.get()] { raw->runtime.run(); });
  state->accept_thread = std::thread([raw = state.get()] { raw->accept_loop(); });
  return std::make_unique<NativeAuthServer>(std::move(state));
}

}  // namespace qv::signin

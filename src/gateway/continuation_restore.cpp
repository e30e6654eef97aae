/*
 * Moves the continuation store's blocking reads off the request's thread. Both functions note how
 * many turns have been handed over, then queue work that waits for this conversation's turns up to
 * that mark before reading, so a request sees what its predecessors stored.
 */
#include "gateway/continuation_restore.hpp"

#include <memory>
#include <utility>

namespace qv::gateway {

using Restored = std::expected<boost::json::value, std::string>;

net::Awaitable<Restored> run_continuation_restore(RestoreInput input, boost::json::value body,
                                                  net::BlockingRunner run_blocking) {
  // Taken before the read is queued: the turns it waits for are ahead of it on the pool.
  const std::uint64_t horizon = turns_handed_over();
  auto shared_input = std::make_shared<RestoreInput>(std::move(input));
  auto shared_body = std::make_shared<boost::json::value>(std::move(body));
  // std::function needs a copyable callable, and its copies share one input and body. The body is
  // moved out when the work runs, so it may run only once.
  std::function<Restored()> work = [shared_input, shared_body, horizon] {
    wait_for_turns(continuation_key(shared_input->data_folder, shared_input->connection, shared_input->scope),
                   horizon);
    return restore_continuation_context(*shared_input, std::move(*shared_body));
  };
  co_return co_await net::await_blocking<Restored>(std::move(work), std::move(run_blocking));
}

net::Awaitable<std::expected<std::string, std::string>> find_continuation_owner_model(
    std::filesystem::path data_folder, UpstreamConnection connection, std::string scope, std::string requested_model) {
  // Most turns are answered from memory, without a trip to the pool and back.
  if (auto known = known_continuation_owner_model(data_folder, connection, scope, requested_model)) {
    co_return std::move(*known);
  }
  // Read here, not inside the work, where it could count turns queued behind this read and wait
  // for them while holding a pool thread.
  const std::uint64_t horizon = turns_handed_over();
  // The parameters are moved from here on; the memory lookup above had to come first.
  std::function<std::expected<std::string, std::string>()> work =
      [data_folder = std::move(data_folder), connection = std::move(connection), scope = std::move(scope),
       requested_model = std::move(requested_model), horizon] {
        wait_for_turns(continuation_key(data_folder, connection, scope), horizon);
        return continuation_owner_model(data_folder, connection, scope, requested_model);
      };
  co_return co_await net::await_blocking(std::move(work));
}

}  // namespace qv::gateway

#include "gateway/continuation_restore.hpp"

#include <memory>
#include <utility>

namespace qv::gateway {

using Restored = std::expected<boost::json::value, std::string>;

net::Awaitable<Restored> run_continuation_restore(RestoreInput input, boost::json::value body,
                                                  net::BlockingRunner run_blocking) {
  auto shared_input = std::make_shared<RestoreInput>(std::move(input));
  auto shared_body = std::make_shared<boost::json::value>(std::move(body));
  std::function<Restored()> work = [shared_input, shared_body] {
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
  std::function<std::expected<std::string, std::string>()> work =
      [data_folder = std::move(data_folder), connection = std::move(connection), scope = std::move(scope),
       requested_model = std::move(requested_model)] {
        return continuation_owner_model(data_folder, connection, scope, requested_model);
      };
  co_return co_await net::await_blocking(std::move(work));
}

}  // namespace qv::gateway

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

}  // namespace qv::gateway

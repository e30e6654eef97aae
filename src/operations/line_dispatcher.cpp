/*
 * Routes one line request by its method name, with the operation ticket taken before anything
 * else. A line arm wins over a core operation of the same name and runs without the core lock. All
 * other names go to the core dispatcher, with the lock held until its answer is ready.
 */
#include "operations/line_dispatcher.hpp"

#include <string>

#include <boost/json/array.hpp>

#include "core/messages.hpp"
#include "operations/core_dispatcher.hpp"
#include "operations/operation_gate.hpp"

namespace qv::operations {
namespace json = boost::json;

std::string line_method(const json::value& request) {
  if (!request.is_object()) return {};
  const json::value* method = request.get_object().if_contains("method");
  return method != nullptr && method->is_string() ? std::string(method->get_string()) : std::string();
}

net::Awaitable<OperationResult> dispatch_line_rpc(const Registries& registries, core::CoreHandle core,
                                                  core::Subsystems& above, json::value request) {
  const std::string method = line_method(request);
  json::array args;
  if (request.is_object()) {
    const json::value* given = request.get_object().if_contains("args");
    // Arguments that are missing or not an array become an empty list instead of an error.
    if (given != nullptr && given->is_array()) args = given->get_array();
  }

  // Declared before the core lock below, so that it is released after it.
  auto ticket = begin_operation(method);
  if (!ticket) co_return std::unexpected(ticket.error());

  if (const LineRegistry::Entry* entry = registries.line.find(method)) {
    // A name can be registered without an arm; it is then refused here and does not fall through
    // to the core dispatcher.
    if (!entry->arm) co_return std::unexpected(std::string(core::msg::kOperationNotAvailable) + method);
    const json::value first = args.empty() ? json::value(nullptr) : args.front();
    // The last field is the shell, null in this mode, which choose_import_file for example answers
    // with a refusal.
    OwnCall call{core, above, method, args, first, nullptr};
    co_return co_await entry->arm(call);
  }
  core::CoreLock::Hold hold = co_await core->lock();
  co_return co_await dispatch_core_operation(registries, core->state_while_held(hold), above, method, args);
}

}  // namespace qv::operations

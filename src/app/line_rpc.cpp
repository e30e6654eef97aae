#include "app/line_rpc.hpp"

#include <array>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "app/messages.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/operation_gate.hpp"
#include "core/utf8.hpp"

namespace qv::app {
namespace json = boost::json;
using core::OperationResult;

namespace {

// Operations the line mode answers itself rather than through the core dispatcher.
constexpr std::array<std::string_view, 15> kLineModeNames = {
    "fetchProviderModels",
    "fetchModels",
    "repairApplication",
    "getLegacyRendererPreferences",
    "validateProvider",
    "checkForUpdates",
    "refreshSubscriptionUsage",
    "getOfficialChatgptResetCredits",
    "consumeOfficialChatgptResetCredit",
    "getOfficialChatgptAccount",
    "getSubscriptionAccounts",
    "signOutSubscriptionAccount",
    "cancelSubscriptionSignIn",
    "beginSubscriptionSignIn",
    "refreshMetadata",
};

std::string method_of(const json::value& request) {
  if (!request.is_object()) return {};
  const json::value* method = request.get_object().if_contains("method");
  return method != nullptr && method->is_string() ? std::string(method->get_string()) : std::string();
}

// Answer lines of concurrent requests never interleave: each is written whole and flushed.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ostream& out_;  // guarded by mutex_
};

bool is_successful_reset(const std::string& method, const OperationResult& outcome) {
  return method == "resetApplication" && outcome.has_value();
}

}  // namespace

OperationResult dispatch_line_rpc(App& app, const json::value& request) {
  const std::string method = method_of(request);
  json::array args;
  if (request.is_object()) {
    const json::value* given = request.get_object().if_contains("args");
    if (given != nullptr && given->is_array()) args = given->get_array();
  }

  auto ticket = core::begin_operation(method);
  if (!ticket) return std::unexpected(ticket.error());
  core::OperationScope scope(*ticket);

  for (auto name : kLineModeNames) {
    if (name == method) return std::unexpected(std::string(core::msg::kOperationNotAvailable) + method);
  }
  return app.dispatch(method, args);
}

std::string line_rpc_response(const std::optional<json::value>& request_id, const OperationResult& outcome) {
  json::object line;
  line["ok"] = outcome.has_value();
  if (outcome) {
    line["result"] = *outcome;
  } else {
    line["error"] = outcome.error();
  }
  if (request_id) line["requestId"] = *request_id;
  return core::write_json(line);
}

int run_line_rpc(App& app, std::istream& in, std::ostream& out, std::ostream& err) {
  LineWriter writer(out);
  std::vector<std::thread> tasks;

  std::string line;
  for (;;) {
    line.clear();
    std::getline(in, line);
    const bool ended_by_break = !in.eof();
    if (in.bad()) {
      writer.write(line_rpc_response(std::nullopt, std::unexpected(std::string(msg::kStreamReadFailed))));
      break;
    }
    if (in.fail() && line.empty()) break;  // nothing read: end of input

    if (!core::is_valid_utf8(line)) {
      writer.write(line_rpc_response(std::nullopt, std::unexpected(std::string(msg::kStreamNotUtf8))));
    } else {
      if (ended_by_break && !line.empty() && line.back() == '\r') line.pop_back();
      auto request = core::parse_json(line);
      if (!request) {
        writer.write(line_rpc_response(std::nullopt, std::unexpected(std::string(msg::kInvalidRpcJson))));
      } else if (request->is_object() && request->get_object().contains("requestId")) {
        json::value id = request->get_object().at("requestId");
        tasks.emplace_back([&writer, &app, request = std::move(*request), id = std::move(id)] {
          const std::string method = method_of(request);
          auto outcome = dispatch_line_rpc(app, request);
          writer.write(line_rpc_response(id, outcome));
          // The reset worker now owns the data folder; nothing else may run.
          if (is_successful_reset(method, outcome)) std::_Exit(0);
        });
      } else {
        const std::string method = method_of(*request);
        auto outcome = dispatch_line_rpc(app, *request);
        writer.write(line_rpc_response(std::nullopt, outcome));
        if (is_successful_reset(method, outcome)) std::_Exit(0);
      }
    }
    if (!ended_by_break) break;
  }

  for (auto& task : tasks) task.join();

  return app.close_after_line_requests(err);
}

}  // namespace qv::app

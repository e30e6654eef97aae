#include "app/line_rpc.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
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

// How many requests with an id run at once. Each holds the core lock for most of its
// work, so more threads would only wait; a bounded pool keeps the thread count flat
// however many requests a caller sends.
constexpr std::size_t kRequestThreads = 4;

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

// Answers leave through a thread of their own, so that a caller who writes many
// requests before reading any answer never stops this program from reading: the
// reader only queues. Each line is written whole and flushed, so the lines of
// concurrent requests never interleave; they appear in the order they were queued.
class AnswerWriter {
 public:
  explicit AnswerWriter(std::ostream& out) : out_(out), thread_([this] { drain(); }) {}
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;
  ~AnswerWriter() { finish(); }

  // Queues one answer line (without its line break); never waits for the output.
  std::uint64_t post(std::string line) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(line));
    changed_.notify_all();
    return ++posted_;
  }

  // Returns once the line `ticket` names (and every line before it) has been written.
  void wait_written(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return written_ >= ticket; });
  }

  // Writes what is queued, then ends the writing thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      out_ << line << '\n';
      out_.flush();
      lock.lock();
      ++written_;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by mutex_
  std::uint64_t posted_ = 0;       // guarded by mutex_
  std::uint64_t written_ = 0;      // guarded by mutex_
  bool closing_ = false;           // guarded by mutex_
  std::ostream& out_;              // written by the writing thread only
  std::thread thread_;
};

bool is_successful_reset(const std::string& method, const OperationResult& outcome) {
  return method == "resetApplication" && outcome.has_value();
}

// Runs one request and queues its answer. After a successful reset the reset worker
// owns the data folder: once the answer is out, the process ends at once.
void answer_request(App& app, AnswerWriter& writer, const json::value& request,
                    const std::optional<json::value>& request_id) {
  const std::string method = method_of(request);
  OperationResult outcome = std::unexpected(std::string());
  try {
    outcome = dispatch_line_rpc(app, request);
  } catch (const std::exception& failure) {
    // An operation's failure is answered; it never ends the loop or the other requests.
    outcome = std::unexpected(std::string(failure.what()));
  }
  const std::uint64_t ticket = writer.post(line_rpc_response(request_id, outcome));
  if (is_successful_reset(method, outcome)) {
    writer.wait_written(ticket);
    std::_Exit(0);
  }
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
  // Reading must never wait for the answers to be read.
  in.tie(nullptr);
  AnswerWriter writer(out);
  auto fail_line = [&writer](const char* text) {
    writer.post(line_rpc_response(std::nullopt, std::unexpected(std::string(text))));
  };
  {
    // Requests with an id run here, a few at a time, however many arrive.
    boost::asio::thread_pool tasks(kRequestThreads);
    std::string line;
    for (;;) {
      line.clear();
      std::getline(in, line);
      const bool ended_by_break = !in.eof();
      if (in.bad()) {
        fail_line(msg::kStreamReadFailed);
        break;
      }
      if (in.fail() && line.empty()) break;  // nothing read: end of input

      if (!core::is_valid_utf8(line)) {
        fail_line(msg::kStreamNotUtf8);
      } else {
        if (ended_by_break && !line.empty() && line.back() == '\r') line.pop_back();
        auto request = core::parse_json(line);
        if (!request) {
          fail_line(msg::kInvalidRpcJson);
        } else if (request->is_object() && request->get_object().contains("requestId")) {
          json::value id = request->get_object().at("requestId");
          boost::asio::post(tasks, [&app, &writer, request = std::move(*request), id = std::move(id)] {
            answer_request(app, writer, request, id);
          });
        } else {
          answer_request(app, writer, *request, std::nullopt);
        }
      }
      if (!ended_by_break) break;
    }
    tasks.wait();
  }
  writer.finish();

  return app.close_after_line_requests(err);
}

}  // namespace qv::app

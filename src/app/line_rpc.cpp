#include "app/line_rpc.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "app/messages.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "operations/automatic_updates.hpp"
#include "operations/line_dispatcher.hpp"

namespace qv::app {
namespace json = boost::json;
using operations::OperationResult;
namespace asio = boost::asio;

namespace {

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
net::Awaitable<void> answer_request(App& app, AnswerWriter& writer, json::value request,
                                    std::optional<json::value> request_id) {
  const std::string method = operations::line_method(request);
  OperationResult outcome = std::unexpected(std::string());
  try {
    // Made apart from its co_await, whose temporaries g++ 12 destroys twice.
    auto dispatch = operations::dispatch_line_rpc(app.registries(), app.core(), app.subsystems(), std::move(request));
    outcome = co_await std::move(dispatch);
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
  asio::io_context runtime;
  auto answer = asio::co_spawn(
      runtime, operations::dispatch_line_rpc(app.registries(), app.core(), app.subsystems(), request),
      asio::use_future);
  runtime.run();
  return answer.get();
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

int run_line_rpc(App& app, std::istream& in, std::ostream& out, std::ostream& err,
                 std::optional<std::filesystem::path> test_clock) {
  // Reading must never wait for the answers to be read.
  in.tie(nullptr);
  AnswerWriter writer(out);
  auto fail_line = [&writer](const char* text) {
    writer.post(line_rpc_response(std::nullopt, std::unexpected(std::string(text))));
  };
  {
    // Every request runs as a task on this one executor; requests with an id are
    // started and left to finish while the reading goes on.
    asio::io_context tasks;
    auto keep_running = asio::make_work_guard(tasks);
    std::thread runner([&tasks] { tasks.run(); });
    const auto stop_clock = std::make_shared<std::atomic<bool>>(false);
    if (test_clock) {
      asio::co_spawn(tasks,
                     operations::test_clock_update_step(app.registries(), app.core(), app.subsystems(), *test_clock,
                                                        app.data_root(), stop_clock),
                     asio::detached);
    }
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
          asio::co_spawn(tasks, answer_request(app, writer, std::move(*request), std::move(id)), asio::detached);
        } else {
          asio::co_spawn(tasks, answer_request(app, writer, std::move(*request), std::nullopt), asio::use_future)
              .get();
        }
      }
      if (!ended_by_break) break;
    }
    stop_clock->store(true);
    keep_running.reset();
    runner.join();
  }
  writer.finish();

  return app.close_after_line_requests(err);
}

}  // namespace qv::app

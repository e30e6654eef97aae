#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace qv::test {

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program without a shell, with `input` as its standard input, the current
// environment plus `env` (an empty value unsets), and collects its output.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}, const std::string& input = {});

// A program that keeps running while the test acts on it: standard input stays
// open until close_input(), output is collected by wait().
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  void write_input(const std::string& text);
  void close_input();
  // The next line of standard output (without its line feed), or nothing when none
  // is complete within `timeout`; a line begun by then is kept whole for the next
  // call. What it reads still belongs to wait()'s output.
  std::optional<std::string> read_output_line(std::chrono::milliseconds timeout);
  void send_signal(int signal_number);
  // Closes standard input, collects the output and the exit code.
  ProgramResult wait();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool waited_ = false;
  std::string early_out_;
  // Read from standard output but not yet given out as a line.
  std::string unread_;
};

// Sets up a fresh data folder with a first line-mode run of `program`, then gives
// its settings one API-key connection "c1" to `base_url` with the model "gpt-4.1",
// selected for Codex.
// Empty when done, otherwise what went wrong.
std::string prepare_data_folder(const std::filesystem::path& program, const std::filesystem::path& root,
                                const std::string& base_url, const std::string& key);

// Switches tracing on in a program running in line mode, which starts its gateway,
// and gives the gateway's port from the answer's "localBaseUrl"; 0 when the answer
// does not come or names no loopback address.
std::uint16_t start_traced_gateway(RunningProgram& program);

// Sends one line-mode request (`args` is the JSON text of its arguments) and
// gives its answer, skipping events and other answers; null when none comes in
// time. The wait is long because a loaded machine starts the program slowly.
boost::json::value ask(RunningProgram& program, std::string_view method, std::string_view args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The answers of one line-mode run, by request id.
std::map<std::int64_t, boost::json::value> answers_of(const std::string& out);

// The "result" of a line-mode answer; null when it has none.
const boost::json::value& result_of(const boost::json::value& answer);
// The error text of a line-mode answer: its "error" text, or the "message" of an
// error object; empty when it has none.
std::string error_of(const boost::json::value& answer);
// The row of an account view's "accounts" with that "id"; null when there is none.
const boost::json::value& account_row(const boost::json::value& view, std::string_view id);

}  // namespace qv::test

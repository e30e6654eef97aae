/*
 * Runs a program as a child process with its standard streams on pipes, and builds a line-based
 * JSON request client on top. run_program() feeds all the input and collects the output in one
 * call, while RunningProgram keeps the child open for a dialogue that wait() ends. ask() writes
 * one request and reads lines until the answer with the same id arrives. The remaining helpers
 * prepare a data folder, start the gateway or pick values out of answers.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/json.hpp"
#include "core/json_access.hpp"

extern char** environ;

namespace qv::test {
namespace {

// Holds the parent's ends of the pipes; the receiver has to close them and reap the pid.
struct Spawned {
  int pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
};

Spawned spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env) {
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of every other child. A stray copy of a write end
  // would stop the reader from ever seeing end of file. The dup2 copies at 0, 1 and 2 do not
  // inherit the flag, so the program keeps those.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // A name in `env` always displaces the inherited entry, and an empty value is then not added
    // back. With {"A": "1", "B": ""} the child gets A=1 and has no B at all.
    if (!env.contains(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, since growing it could move the strings
  // they point to.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Loops because a pipe may accept only part of the text at a time. Both callers ignore SIGPIPE
// first, so a closed pipe arrives here as an error instead of ending the test process.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the program stopped reading; its answer tells the test why
    }
    done += static_cast<std::size_t>(n);
  }
}

// Drains both streams together: reading one to its end first could hang once the child fills the
// other pipe. There is no time limit, and the child is reaped only after both streams have ended.
ProgramResult collect(int pid, int out_fd, int err_fd) {
  ProgramResult result;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read as well; only a
      // read without data ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Follows the shell's convention for signals: a child ended by SIGKILL (9) reports 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& input) {
  Spawned child = spawn(program, args, env);
  // Fed from a thread of its own so that a program answering while it reads never blocks both sides.
  std::thread feeder([fd = child.in_fd, &input] {
    ::signal(SIGPIPE, SIG_IGN);
    write_all(fd, input);
    ::close(fd);
  });
  ProgramResult result = collect(child.pid, child.out_fd, child.err_fd);
  // Joined only after the output is drained, because the feeder may be blocked until the program
  // reads on or exits. It also uses `input` by reference until then.
  feeder.join();
  return result;
}

RunningProgram::RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  Spawned child = spawn(program, args, env);
  pid_ = child.pid;
  in_fd_ = child.in_fd;
  out_fd_ = child.out_fd;
  err_fd_ = child.err_fd;
}

RunningProgram::~RunningProgram() {
  // A test that leaves early still gets its child killed, reaped and its pipes closed.
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void RunningProgram::write_input(const std::string& text) {
  if (in_fd_ >= 0) write_all(in_fd_, text);
}

void RunningProgram::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  // Makes closing repeatable: wait() closes the input again even when the test already has.
  in_fd_ = -1;
}

void RunningProgram::send_signal(int signal_number) { ::kill(pid_, signal_number); }

// Returns one line without its newline, or nothing on timeout, end of output or error. If a read
// brings "a\nb", this call returns "a" and "b" stays in `unread_` for the next one.
std::optional<std::string> RunningProgram::read_output_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // A line the program wrote at once may still have been read in pieces when a
    // busy machine held this reader past its time: the piece waits here for the rest.
    if (auto end = unread_.find('\n'); end != std::string::npos) {
      std::string line = unread_.substr(0, end);
      unread_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_fd_, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Kept a second time in full, so that wait() can still report output that was already handed
    // out line by line.
    early_out_.append(buffer, static_cast<std::size_t>(n));
    unread_.append(buffer, static_cast<std::size_t>(n));
  }
}

ProgramResult RunningProgram::wait() {
  close_input();
  // Set before collecting so that the destructor does not kill or wait for this pid again. Call
  // wait() once only, since it reaps the child and closes both output pipes.
  waited_ = true;
  ProgramResult result = collect(pid_, out_fd_, err_fd_);
  result.out.insert(0, early_out_);
  return result;
}

// `args` is pasted in as JSON text, such as "[true]", and `method` is not escaped. Lines that are
// not the answer are consumed, so a later read_output_line() will not return them. A null value
// means the time ran out or the output ended.
boost::json::value ask(RunningProgram& program, std::string_view method, std::string_view args,
                       std::chrono::milliseconds timeout) {
  // Shared by all programs in the process, and starting high keeps these ids apart from small ones
  // a test writes itself.
  static std::atomic<std::int64_t> next_id{1'000'000};
  const std::int64_t id = next_id++;
  program.write_input(R"({"requestId":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                      R"(","args":)" + std::string(args) + "}\n");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers all the lines, so a steady flow of other lines cannot prolong the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto line = program.read_output_line(left);
    if (!line) return nullptr;
    auto parsed = core::parse_json(*line);
    if (parsed && core::member_or_null(*parsed, "requestId") == boost::json::value(id)) return *parsed;
  }
}

// Returns an empty string on success and otherwise a text saying what failed. The program runs
// once first so that settings.json exists; only "connections" and "selected" are then replaced,
// and its other settings stay.
std::string prepare_data_folder(const std::filesystem::path& program, const std::filesystem::path& root,
                                const std::string& base_url, const std::string& key) {
  auto first = run_program(program, {"--vorna-root", root.string(), "--rpc"}, {}, "{\"method\":\"getState\"}\n");
  if (first.exit_code != 0) return "the first run ended with " + std::to_string(first.exit_code) + ": " + first.err;
  std::ifstream in(root / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  auto settings = core::parse_json(text.str());
  if (!settings || !settings->is_object()) return "settings.json does not read as a JSON object";
  boost::json::object& object = settings->get_object();
  object["connections"] = boost::json::array{boost::json::object{
      {"id", "c1"}, {"displayName", "Fake"}, {"baseUrl", base_url}, {"bearerToken", key}, {"codexModel", "gpt-4.1"}}};
  // The selection refers to the connection by its id, so "c1" has to match the entry above.
  object["selected"] = boost::json::object{{"codex", "c1"}, {"claude", nullptr}};
  std::ofstream out(root / "settings.json", std::ios::trunc);
  out << core::write_json(*settings, core::JsonStyle::pretty);
  return out ? std::string() : "settings.json could not be written";
}

std::uint16_t start_traced_gateway(RunningProgram& program) {
  // Starting the gateway under the sanitizers on a busy machine can take long,
  // and an event line may come before the answer: wait for the answer itself.
  const boost::json::value answer = ask(program, "toggleTracing", "[true]", std::chrono::seconds(90));
  const std::string base = core::json_str(core::member_or_null(answer, "result"), "localBaseUrl");
  const std::string prefix = "http://127.0.0.1:";
  // Port 0 tells the caller that no usable address came back, which includes a timeout in ask().
  if (!base.starts_with(prefix)) return 0;
  // stoi() stops at the first character that is not a digit, so "8123/v1" gives 8123.
  return static_cast<std::uint16_t>(std::stoi(base.substr(prefix.size())));
}

// Indexes a finished program's output by request id. Lines that are not JSON objects or lack an
// integer id are skipped, and a repeated id keeps its last answer.
std::map<std::int64_t, boost::json::value> answers_of(const std::string& out) {
  std::map<std::int64_t, boost::json::value> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto parsed = core::parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const boost::json::value* id = parsed->get_object().if_contains("requestId");
    if (id && id->is_int64()) answers[id->get_int64()] = *parsed;
  }
  return answers;
}

// Passes a reference on, so keep `answer` alive while using the result.
const boost::json::value& result_of(const boost::json::value& answer) {
  return core::member_or_null(answer, "result");
}

// Accepts both shapes of error: a plain string, or an object with a "message".
std::string error_of(const boost::json::value& answer) {
  if (auto text = core::as_string(core::member(answer, "error"))) return std::string(*text);
  return core::json_str(core::member_or_null(answer, "error"), "message");
}

// Gives the first row whose id matches. A view without an "accounts" array is treated like one
// without a match.
const boost::json::value& account_row(const boost::json::value& view, std::string_view id) {
  if (const boost::json::array* rows = core::as_array(core::member(view, "accounts"))) {
    for (const boost::json::value& row : *rows) {
      if (core::json_str(row, "id") == id) return row;
    }
  }
  return core::value_or_null(nullptr);
}

}  // namespace qv::test

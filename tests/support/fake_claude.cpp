// A stand-in for Claude Code's command line, for the Claude sign-in tests.
//
// "auth login --claudeai" plays the scenario named by QV_FAKE_CLAUDE_SCENARIO:
//   browser    runs $BROWSER with the address, as Claude Code does
//   stderr     prints the address on standard error only
//   stdout     prints the address on standard output only
//   file       writes the address into $QEL_AUTH_URL_FILE itself, prints nothing
//   hang       starts a grandchild (its pid in QV_FAKE_CLAUDE_PIDFILE), prints the
//              address and never ends
//   long-line  prints a line longer than the sign-in reads, then the address
//   no-address prints nothing and ends at once
//   silent     starts a grandchild, writes "<own pid> <grandchild pid>" into
//              QV_FAKE_CLAUDE_PIDFILE, prints nothing and never ends
//   fail       ends with exit code 3
// The address is QV_FAKE_CLAUDE_URL. Unless the scenario ends at once, the login
// waits until the file QV_FAKE_CLAUDE_RELEASE exists (when that is set), then
// writes .credentials.json (QV_FAKE_CLAUDE_CREDENTIALS, or a usable login) into
// $CLAUDE_CONFIG_DIR and ends with 0.
//
// "auth status --json" prints QV_FAKE_CLAUDE_STATUS, or a signed-in status with
// the e-mail QV_FAKE_CLAUDE_EMAIL, and ends with QV_FAKE_CLAUDE_STATUS_EXIT (0).
//
// Every run appends one line to QV_FAKE_CLAUDE_LOG when set: its arguments, its
// working folder and the variables the sign-in sets or removes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void log_run(int argc, char** argv) {
  const std::string log = env("QV_FAKE_CLAUDE_LOG");
  if (log.empty()) return;
  std::string line = "args=";
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + (i + 1 < argc ? " " : "");
  line += " | cwd=" + fs::current_path().string();
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CLAUDE_SECURESTORAGE_CONFIG_DIR", "QEL_AUTH_URL_FILE", "BROWSER",
                           "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "CLAUDECODE", "HTTPS_PROXY", "KEPT_VARIABLE"}) {
    const char* value = std::getenv(name);
    line += std::string(" | ") + name + "=" + (value != nullptr ? value : "<unset>");
  }
  std::ofstream out(log, std::ios::app);
  out << line << "\n";
}

void wait_for_release() {
  const std::string release = env("QV_FAKE_CLAUDE_RELEASE");
  if (release.empty()) return;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(release) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
}

void write_credentials() {
  const std::string credentials = env(
      "QV_FAKE_CLAUDE_CREDENTIALS",
      R"({"claudeAiOauth":{"accessToken":"fake-access","refreshToken":"fake-refresh","expiresAt":4102444800000},"keep":1})");
  write_file(fs::path(env("CLAUDE_CONFIG_DIR")) / ".credentials.json", credentials);
}

// $BROWSER as the sign-in sets it: a quoted program path, then plain arguments.
int run_browser(const std::string& url) {
  const std::string command = env("BROWSER");
  std::vector<std::string> words;
  std::size_t at = 0;
  if (command.starts_with('"')) {
    const std::size_t close = command.find('"', 1);
    words.push_back(command.substr(1, close - 1));
    at = close + 1;
  }
  while (at < command.size()) {
    const std::size_t next = command.find(' ', at);
    const std::string word = command.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!word.empty()) words.push_back(word);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  words.push_back(url);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The grandchild writes its own pid into QV_FAKE_CLAUDE_PIDFILE unless `quiet`.
pid_t start_grandchild(const char* self, bool quiet = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, quiet ? "quiet-grandchild" : "grandchild", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int login(const char* self) {
  const std::string scenario = env("QV_FAKE_CLAUDE_SCENARIO", "stderr");
  const std::string url = env("QV_FAKE_CLAUDE_URL", "http://127.0.0.1:9/oauth/authorize?code=true");
  if (scenario == "fail") return 3;
  if (scenario == "silent") {
    const pid_t grandchild = start_grandchild(self, true);
    write_file(env("QV_FAKE_CLAUDE_PIDFILE"), std::to_string(getpid()) + " " + std::to_string(grandchild));
    while (true) std::this_thread::sleep_for(1s);
  }
  if (scenario == "no-address") {
    write_credentials();
    return 0;
  }
  if (scenario == "browser") {
    if (run_browser(url) != 0) std::fprintf(stderr, "browser failed\n");
  } else if (scenario == "stdout") {
    std::printf("Opening %s in your browser\n", url.c_str());
    std::fflush(stdout);
  } else if (scenario == "file") {
    write_file(env("QEL_AUTH_URL_FILE"), url + "\n");
  } else if (scenario == "long-line") {
    std::fprintf(stderr, "%s\nVisit %s\n", std::string(70'000, 'x').c_str(), url.c_str());
  } else if (scenario == "hang") {
    start_grandchild(self);
    std::fprintf(stderr, "Visit %s\n", url.c_str());
    std::fflush(stderr);
    while (true) std::this_thread::sleep_for(1s);
  } else {
    std::fprintf(stderr, "Visit %s\r\n", url.c_str());
  }
  std::fflush(stderr);
  wait_for_release();
  write_credentials();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log_run(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "grandchild" || args[0] == "quiet-grandchild")) {
    // Outlives its parent unless its whole process group is ended.
    signal(SIGTERM, SIG_IGN);
    if (args[0] == "grandchild") write_file(env("QV_FAKE_CLAUDE_PIDFILE"), std::to_string(getpid()));
    while (true) std::this_thread::sleep_for(1s);
  }
  if (args == std::vector<std::string>{"auth", "login", "--claudeai"}) return login(argv[0]);
  if (args == std::vector<std::string>{"auth", "status", "--json"}) {
    const std::string email = env("QV_FAKE_CLAUDE_EMAIL", "person@example.com");
    const std::string status = env("QV_FAKE_CLAUDE_STATUS", ("{\"loggedIn\":true,\"email\":\"" + email + "\"}").c_str());
    std::printf("%s\n", status.c_str());
    return std::atoi(env("QV_FAKE_CLAUDE_STATUS_EXIT", "0").c_str());
  }
  std::fprintf(stderr, "fake claude: unknown command\n");
  return 2;
}

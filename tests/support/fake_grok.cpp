// A stand-in for Grok Build's command line, for the Grok account tests.
//
// "login --device-auth" prints QV_FAKE_GROK_URL between terminal colour codes and
// followed by a comma, on standard output (QV_FAKE_GROK_STREAM=stderr: on
// standard error), as Grok Build's device sign-in does. QV_FAKE_GROK_LOGIN picks
// what follows:
//   (unset)  waits until the file QV_FAKE_GROK_RELEASE exists (when that is set),
//            writes auth.json into $GROK_HOME and ends with 0
//   fail     ends with exit code 2 without a login
//   hang     starts a grandchild (its pid in QV_FAKE_GROK_PIDFILE) and never ends
//
// "models" renews the login in $GROK_HOME as QV_FAKE_GROK_MODELS says:
//   (unset)  a new key "renewed-key" valid for an hour, the same e-mail
//   email    a new key for another e-mail address
//   expired  a new key that has already expired
//   fail     ends with exit code 1
//   hang     starts a grandchild (its pid in QV_FAKE_GROK_PIDFILE) and never ends
//
// "version" prints QV_FAKE_GROK_VERSION, or "grok-shell 0.9.12 (build 20261201)".
//
// Every run appends one line to QV_FAKE_GROK_LOG when set: its arguments, its
// working folder, GROK_HOME and whether the removed variables reached it.
// The login written carries QV_FAKE_GROK_EMAIL ("person@example.com").

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void log_run(int argc, char** argv) {
  const std::string log = env("QV_FAKE_GROK_LOG");
  if (log.empty()) return;
  std::string line = "args=";
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + (i + 1 < argc ? " " : "");
  line += " | cwd=" + fs::current_path().string();
  for (const char* name : {"GROK_HOME", "GROK_AUTH_PROVIDER_COMMAND", "GROK_AUTH_EXPIRED", "HTTPS_PROXY"}) {
    const char* value = std::getenv(name);
    line += std::string(" | ") + name + "=" + (value != nullptr ? value : "<unset>");
  }
  std::ofstream out(log, std::ios::app);
  out << line << "\n";
}

std::string rfc3339(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Grok Build's login document: the entry sits under a name of its own choosing.
void write_login(const std::string& key, const std::string& email, std::time_t expires) {
  const fs::path home = env("GROK_HOME");
  write_file(home / "auth.json", R"({"https://accounts.x.ai":{"key":")" + key + R"(","expires_at":")" +
                                     rfc3339(expires) + R"(","email":")" + email + R"("}})");
}

[[noreturn]] void hang() {
  const pid_t grandchild = fork();
  if (grandchild == 0) {
    while (true) pause();
  }
  const std::string pidfile = env("QV_FAKE_GROK_PIDFILE");
  if (!pidfile.empty()) write_file(pidfile, std::to_string(getpid()) + " " + std::to_string(grandchild));
  while (true) pause();
}

int login() {
  const std::string scenario = env("QV_FAKE_GROK_LOGIN");
  const std::string text = "Open \x1b[1;36m" + env("QV_FAKE_GROK_URL") + "\x1b[0m, then enter the code ABCD-1234\n";
  std::FILE* stream = env("QV_FAKE_GROK_STREAM") == "stderr" ? stderr : stdout;
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  if (scenario == "fail") return 2;
  if (scenario == "hang") hang();
  const std::string release = env("QV_FAKE_GROK_RELEASE");
  if (!release.empty()) {
    while (!fs::exists(release)) std::this_thread::sleep_for(20ms);
  }
  write_login("signed-in-key", env("QV_FAKE_GROK_EMAIL", "person@example.com"), std::time(nullptr) + 3600);
  return 0;
}

std::string current_email() {
  const std::string login = read_file(fs::path(env("GROK_HOME")) / "auth.json");
  const std::size_t member = login.find(R"("email":")");
  if (member == std::string::npos) return "";
  const std::size_t start = member + 9;
  return login.substr(start, login.find('"', start) - start);
}

int models() {
  const std::string scenario = env("QV_FAKE_GROK_MODELS");
  if (scenario == "fail") return 1;
  if (scenario == "hang") hang();
  const std::time_t now = std::time(nullptr);
  if (scenario == "email") write_login("renewed-key", "someone-else@example.com", now + 3600);
  else if (scenario == "expired") write_login("renewed-key", current_email(), now - 60);
  else write_login("renewed-key", current_email(), now + 3600);
  std::puts("grok-4 grok-code-fast-1");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log_run(argc, argv);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "login" && argc > 2 && std::string(argv[2]) == "--device-auth") return login();
  if (command == "models") return models();
  if (command == "version") {
    std::cout << env("QV_FAKE_GROK_VERSION", "grok-shell 0.9.12 (build 20261201)") << "\n";
    return 0;
  }
  std::cerr << "unknown command\n";
  return 64;
}

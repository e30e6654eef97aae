// A stand-in for the official client in its app-server mode, chosen with the
// official test-client switch. It answers one JSON line per request on its
// standard output; the scenario (QV_FAKE_APP_SERVER_SCENARIO) decides how it
// answers every request after `initialize`, and each line it receives is
// appended to the file QV_FAKE_APP_SERVER_LOG names, after a first line with
// its arguments and CODEX_HOME and a line "auth: " with the auth.json it was
// handed. QV_FAKE_APP_SERVER_RATE_LIMITS is the answer of
// "account/rateLimits/read" when set; in the "login" scenario
// QV_FAKE_APP_SERVER_AUTH_URL is the sign-in address it gives and
// QV_FAKE_APP_SERVER_LOGIN_AUTH the auth.json it writes when the sign-in ends,
// once the file QV_FAKE_APP_SERVER_RELEASE exists (when that is set);
// QV_FAKE_APP_SERVER_LOGIN_ID, when set, is the login id it gives ("none": no id).
// It writes its process id into QV_FAKE_APP_SERVER_PIDFILE when that is set.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "core/json.hpp"

namespace json = boost::json;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void record(const std::string& line) {
  const std::string log = env_or("QV_FAKE_APP_SERVER_LOG", "");
  if (log.empty()) return;
  std::ofstream out(log, std::ios::app);
  out << line << '\n';
}

void send(const json::value& message) {
  std::cout << qv::core::write_json(message) << '\n' << std::flush;
}

// An answer line of exactly `total` bytes, its line feed included.
void send_sized(const json::value& id, std::size_t total) {
  json::object answer{{"id", id}, {"result", json::object{{"pad", ""}}}};
  const std::size_t bare = qv::core::write_json(answer).size() + 1;
  answer["result"].as_object()["pad"] = std::string(total - bare, 'x');
  send(answer);
}

void write_auth(const std::string& home, const std::string& content) {
  std::ofstream out(home + "/auth.json", std::ios::trunc);
  out << content;
}

void write_refreshed_auth(const std::string& home) {
  write_auth(home, R"({"auth_mode":"chatgpt","tokens":{"access_token":"refreshed-access","refresh_token":"refreshed-refresh"}})");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json::value completed(const std::string& login_id) {
  return json::object{{"method", "account/login/completed"},
                      {"params", json::object{{"loginId", login_id}, {"success", true}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = env_or("QV_FAKE_APP_SERVER_SCENARIO", "normal");
  const std::string home = env_or("CODEX_HOME", "");
  if (const std::string pidfile = env_or("QV_FAKE_APP_SERVER_PIDFILE", ""); !pidfile.empty()) {
    std::ofstream(pidfile) << ::getpid();
  }
  std::string started = "args:";
  for (int i = 1; i < argc; ++i) started += std::string(" ") + argv[i];
  record(started + " home:" + home);
  record("auth: " + read_file(home + "/auth.json"));

  std::string line;
  while (std::getline(std::cin, line)) {
    record(line);
    auto parsed = qv::core::parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const auto& request = parsed->as_object();
    const auto* id = request.if_contains("id");
    const auto* method_value = request.if_contains("method");
    if (id == nullptr || method_value == nullptr || !method_value->is_string()) continue;
    const std::string method(method_value->as_string());

    if (method == "initialize") {
      if (scenario == "fail-initialize") {
        send(json::object{{"id", *id}, {"error", json::object{{"code", -32603}}}});
        continue;
      }
      send(json::object{{"id", *id}, {"result", json::object{{"userAgent", "fake"}}}});
      continue;
    }
    const json::value echo = json::object{{"method", method}, {"id", *id}};
    if (scenario == "server-request") {
      send(json::object{{"method", "thread/started"}, {"params", json::object{}}});
      send(json::object{{"id", "srv-1"}, {"method", "account/chatgptAuthTokens/refresh"}, {"params", json::object{}}});
      if (std::getline(std::cin, line)) record(line);
      send(json::object{{"id", 9999}, {"result", "not yours"}});
      send(json::object{{"id", *id}, {"result", echo}});
    } else if (scenario == "error-int") {
      send(json::object{{"id", *id}, {"error", json::object{{"code", -32601}, {"message", "secret"}}}});
    } else if (scenario == "error-text") {
      send(json::object{{"id", *id}, {"error", json::object{{"code", "bad"}}}});
    } else if (scenario == "error-missing-code") {
      send(json::object{{"id", *id}, {"error", json::object{{"message", "no code"}}}});
    } else if (scenario == "error-null") {
      send(json::object{{"id", *id}, {"error", nullptr}, {"result", echo}});
    } else if (scenario == "no-result") {
      send(json::object{{"id", *id}, {"error", nullptr}});
    } else if (scenario == "text-id") {
      send(json::object{{"id", qv::core::write_json(*id)}, {"result", echo}});
    } else if (scenario == "exact-line") {
      send_sized(*id, 1'048'576);
    } else if (scenario == "over-line") {
      send_sized(*id, 1'048'577);
    } else if (scenario == "not-json") {
      std::cout << "not json\n" << std::flush;
    } else if (scenario == "exit-early") {
      return 0;
    } else if (scenario == "silent") {
      std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (scenario == "login" && method == "account/login/start") {
      // One login id per run, so that two sign-ins are told apart.
      const std::string login_id = env_or("QV_FAKE_APP_SERVER_LOGIN_ID", ("login-" + std::to_string(::getpid())).c_str());
      json::object result{{"authUrl", env_or("QV_FAKE_APP_SERVER_AUTH_URL", "http://127.0.0.1/x")}};
      if (login_id != "none") result["loginId"] = login_id;
      send(json::object{{"id", *id}, {"result", std::move(result)}});
      // While the sign-in waits, the client asks for something and needs an answer.
      send(json::object{{"id", "srv-login"}, {"method", "account/chatgptAuthTokens/refresh"}, {"params", json::object{}}});
      if (std::getline(std::cin, line)) record(line);
      send(completed("another-login"));
      if (const std::string release = env_or("QV_FAKE_APP_SERVER_RELEASE", ""); !release.empty()) {
        while (!std::filesystem::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      write_auth(home, env_or("QV_FAKE_APP_SERVER_LOGIN_AUTH", ""));
      send(completed(login_id));
    } else if (method == "account/rateLimits/read" && std::getenv("QV_FAKE_APP_SERVER_RATE_LIMITS") != nullptr) {
      auto limits = qv::core::parse_json(env_or("QV_FAKE_APP_SERVER_RATE_LIMITS", "null"));
      send(json::object{{"id", *id}, {"result", limits ? *limits : json::value(nullptr)}});
    } else {
      if (method == "account/read") write_refreshed_auth(home);
      send(json::object{{"id", *id}, {"result", echo}});
    }
  }
  return 0;
}

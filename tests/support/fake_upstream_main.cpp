// qel-fake-upstream: serves one scripted answer on 127.0.0.1 for trying the
// gateway by hand.
//
//   qel-fake-upstream [--port N] [--answer FILE]
//
// FILE is JSON: {"status": 200, "headers": {"content-type": "..."}, and either
// "body": "text" (sent whole) or "chunks": ["...", ...] with "delayMs": n
// between chunks (sent chunked, e.g. an event stream)}. Without it every other
// request gets a 404.
//
// POST /control/run/<client>/<variant> (client "codex" or "claude", variant "a"
// or "b") answers {"client", "variant", "ran": true}: the stand-in for the test
// service that drives a client in verification runs' client exchanges.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "support/fake_upstream.hpp"

namespace {

int usage() {
  std::cerr << "usage: qel-fake-upstream [--port N] [--answer FILE]\n";
  return 2;
}

// The scripted answer for every request without its own; false when FILE is unusable.
bool load_answer(const std::string& answer_path, qv::test::FakeUpstream& upstream) {
  auto text = qv::core::read_regular_file(answer_path, qv::core::kCap8MiB);
  if (!text || !*text) {
    std::cerr << "cannot read the answer file " << answer_path << "\n";
    return false;
  }
  auto parsed = qv::core::parse_json(**text);
  if (!parsed || !parsed->is_object()) {
    std::cerr << "the answer file is not a JSON object\n";
    return false;
  }
  const auto& script = parsed->as_object();
  qv::test::FakeAnswer answer;
  try {
    if (const auto* status = script.if_contains("status")) answer.status = static_cast<int>(status->to_number<int>());
    if (const auto* headers = script.if_contains("headers")) {
      for (const auto& [name, value] : headers->as_object()) {
        answer.headers.emplace_back(std::string(name), std::string(value.as_string()));
      }
    }
    if (const auto* body = script.if_contains("body")) answer.whole_body = std::string(body->as_string());
    std::chrono::milliseconds delay{0};
    if (const auto* delay_ms = script.if_contains("delayMs")) delay = std::chrono::milliseconds(delay_ms->to_number<int>());
    if (const auto* chunks = script.if_contains("chunks")) {
      bool first = true;
      for (const auto& chunk : chunks->as_array()) {
        if (!first && delay.count() > 0) answer.pause(delay);
        answer.chunk(std::string(chunk.as_string()));
        first = false;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "the answer file has a field of the wrong type: " << error.what() << "\n";
    return false;
  }
  if (!answer.whole_body && answer.steps.empty()) answer.whole_body = std::string();

  upstream.answer_all(answer);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  std::string answer_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage();
    } else if (arg == "--answer" && i + 1 < argc) {
      answer_path = argv[++i];
    } else {
      return usage();
    }
  }

  qv::test::FakeUpstream upstream(static_cast<std::uint16_t>(port));
  for (const char* client : {"codex", "claude"}) {
    for (const char* variant : {"a", "b"}) {
      const boost::json::object ran{{"client", client}, {"variant", variant}, {"ran", true}};
      upstream.answer("POST", std::string("/control/run/") + client + "/" + variant,
                      qv::test::FakeAnswer::json(200, qv::core::write_json(ran)));
    }
  }
  if (!answer_path.empty() && !load_answer(answer_path, upstream)) return 2;
  std::cout << "serving " << upstream.url() << " until interrupted" << std::endl;

  boost::asio::io_context waiter;
  boost::asio::signal_set signals(waiter, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  waiter.run();
  std::cout << "received " << upstream.requests().size() << " requests" << std::endl;
  return 0;
}

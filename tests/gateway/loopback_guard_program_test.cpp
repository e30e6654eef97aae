// The program's local servers under pressure from outside: another user's
// connection flood on the dashboard and the gateway, and the program running out
// of descriptors. The owner's requests must still be answered as the owner's (a
// failed owner lookup is never read as "another user"), and tracing must record
// again once descriptors are back, without being switched off and on.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "foreign_connections.hpp"
#include "gateway/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"

namespace qv::gateway::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kResponseBody =
    R"({"id":"resp_1","object":"response","status":"completed","model":"gpt-4.1","output":[{"type":"message",)"
    R"("role":"assistant","content":[{"type":"output_text","text":"ok"}]}],)"
    R"("usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}})";

std::string model_request(std::uint16_t port, const std::string& prompt) {
  const std::string body = R"({"model":"gpt-4.1","input":")" + prompt + R"("})";
  return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct RawAnswer {
  unsigned status = 0;
  std::string body;
};

// Sends `request` (which asks to close the connection) on a new connection and
// reads until the server closes it or `wait` passes; the answer's status and
// body, or nothing when none came.
std::optional<RawAnswer> exchange_once(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds wait = 15s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
      char chunk[4096];
      ssize_t got = ::read(fd, chunk, sizeof(chunk));
      if (got <= 0) break;
      received.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  const auto head_end = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
  return RawAnswer{static_cast<unsigned>(std::stoul(received.substr(9, 3))), received.substr(head_end + 4)};
}

// Whether some file of the trace folder holds `text`, looked for until `wait` passes.
bool trace_holds(const fs::path& root, const std::string& text, std::chrono::milliseconds wait = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(root / "traces", error)) {
      if (!entry.is_regular_file(error) || entry.path().extension() != ".jsonl") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      if (content.str().find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Whether `path` holds `text`, looked for until `wait` passes.
bool file_comes_to_hold(const fs::path& path, std::string_view text, std::chrono::milliseconds wait = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The lowest descriptor number the process does not use.
int lowest_free_descriptor(int pid) {
  std::set<int> used;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

bool set_descriptor_limit(int pid, rlim_t soft, rlimit* before = nullptr) {
  rlimit current{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
  if (before != nullptr) *before = current;
  rlimit lowered{soft, current.rlim_max};
  return ::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

class LoopbackGuardProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.answer("POST", "/v1/responses", qv::test::FakeAnswer::json(200, kResponseBody));
    ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, dir.path(), fake.url("/v1"), "sk-x"), "");
  }

  std::uint16_t dashboard_port(qv::test::RunningProgram& program) {
    const std::string address(core::json_str(qv::test::ask(program, "getDashboardUrl", "[]"), "result"));
    const std::string prefix = "http://127.0.0.1:";
    if (!address.starts_with(prefix)) return 0;
    return static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size())));
  }

  qv::test::FakeUpstream fake;
  qv::test::TempDir dir;
};

// Another user floods the dashboard and the gateway with connections it holds
// open. They are closed as soon as they are accepted, so they cannot use up the
// program's descriptors: the owner's request is served (never refused as another
// user's) while the flood is held, and tracing records as before.
TEST_F(LoopbackGuardProgram, AnotherUsersFloodLeavesTheOwnerServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "opening connections as another user needs root";
  constexpr int kPerListener = 1000;
  qv::test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", dir.path().string(), "--rpc"});
  // Far fewer descriptors than the flood has connections.
  ASSERT_TRUE(set_descriptor_limit(program.pid(), 256));
  const std::uint16_t gateway = qv::test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);
  const std::uint16_t dashboard = dashboard_port(program);
  ASSERT_NE(dashboard, 0);

  ForeignConnections foreign({dashboard, gateway}, 2 * kPerListener);
  ASSERT_TRUE(foreign.started());
  ASSERT_TRUE(foreign.wait_connected()) << "the other user's connections were not all made";

  auto during = exchange_once(gateway, model_request(gateway, "asked during the flood"));
  ASSERT_TRUE(during.has_value()) << "the owner's request went unanswered during the flood";
  EXPECT_EQ(during->status, 200u) << during->body;
  EXPECT_EQ(foreign.closed_count(), 2 * kPerListener) << "connections of another user were kept open";
  ASSERT_TRUE(foreign.finish());

  auto after = exchange_once(gateway, model_request(gateway, "asked after the flood"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200u) << after->body;
  EXPECT_TRUE(trace_holds(dir.path(), "asked during the flood"));
  EXPECT_TRUE(trace_holds(dir.path(), "asked after the flood"));
  EXPECT_EQ(program.wait().exit_code, 0);
}

// The program runs out of descriptors. A connection whose owner cannot be looked
// up then is answered 503 as an internal failure, not 403 as another user's; a
// trace that failed for want of descriptors does not stop tracing: the next
// record is stored once descriptors are back.
TEST_F(LoopbackGuardProgram, RunningOutOfDescriptorsIsNeitherAStrangerNorTheEndOfTracing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime of a program built like this test opens a pipe to check
  // memory it cannot vouch for, so with every descriptor taken it reports false
  // errors and ends the program.
  GTEST_SKIP() << "running the program out of descriptors needs a build without sanitizers";
#endif
  // Standard error goes to a file, where the failed trace shows while the program runs.
  qv::test::TempDir logs;
  const fs::path errors = logs.path() / "stderr.txt";
  qv::test::RunningProgram program(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>\"$QV_TEST_STDERR\"", QV_PROGRAM_PATH, "--vorna-root",
                  dir.path().string(), "--rpc"},
      {{"QV_TEST_STDERR", errors.string()}});
  const std::uint16_t gateway = qv::test::start_traced_gateway(program);
  ASSERT_NE(gateway, 0);
  // A connection that is served before the shortage and kept through it.
  traces::test::DashConnection kept(gateway);
  const traces::test::Headers json{{"content-type", "application/json"}};
  auto before = kept.send("POST", "/v1/responses", json, R"({"model":"gpt-4.1","input":"asked before the shortage"})");
  ASSERT_EQ(before.status, 200u) << before.body;
  ASSERT_TRUE(trace_holds(dir.path(), "asked before the shortage"));

  // One descriptor left: the new connection takes it, and the owner lookup finds none.
  rlimit normal{};
  ASSERT_TRUE(set_descriptor_limit(program.pid(), lowest_free_descriptor(program.pid()) + 1, &normal));
  auto unchecked = exchange_once(gateway, model_request(gateway, "asked while the owner is unknown"));
  // None left: the trace of a request on the kept connection cannot be written.
  ASSERT_TRUE(set_descriptor_limit(program.pid(), lowest_free_descriptor(program.pid())));
  auto short_of_descriptors =
      kept.send("POST", "/v1/responses", json, R"({"model":"gpt-4.1","input":"asked without descriptors"})");
  const bool trace_failed = file_comes_to_hold(errors, traces::msg::kCaptureFailedPrefix);
  ASSERT_TRUE(set_descriptor_limit(program.pid(), normal.rlim_cur));
  ASSERT_TRUE(trace_failed) << "the trace did not fail while no descriptor was free";

  ASSERT_TRUE(unchecked.has_value()) << "no answer while the owner could not be looked up";
  EXPECT_EQ(unchecked->status, 503u) << unchecked->body;
  EXPECT_EQ(unchecked->body, std::string(R"({"error":{"message":")") + msg::kConnectionOwnerUnknown +
                                 R"(","type":"gateway_protocol_error"}})");
  EXPECT_NE(short_of_descriptors.status, 403u) << short_of_descriptors.body;

  auto after = kept.send("POST", "/v1/responses", json, R"({"model":"gpt-4.1","input":"asked after the shortage"})");
  EXPECT_EQ(after.status, 200u) << after.body;
  EXPECT_TRUE(trace_holds(dir.path(), "asked after the shortage")) << "tracing stayed broken after the shortage";
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::gateway::test

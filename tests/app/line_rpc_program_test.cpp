// The line-request mode of the real program under load: many requests with an id
// on a bounded set of threads, and a caller that writes far more than a pipe holds
// before it reads any answer.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// The "Threads:" figure of /proc/<pid>/status, or 0 once the process is gone.
int thread_count(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes `input` from a thread of its own and waits at most `limit` for the program
// to take all of it. A program that stops reading is killed, so that the test fails
// instead of hanging; the answer says whether everything was taken.
bool feed_within(test::RunningProgram& program, const std::string& input, std::chrono::seconds limit,
                 const std::function<void()>& while_feeding = {}) {
  std::atomic<bool> written{false};
  std::thread feeder([&] {
    program.write_input(input);
    written = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    if (while_feeding) while_feeding();
    std::this_thread::sleep_for(20ms);
  }
  const bool taken = written;
  if (!taken) program.send_signal(SIGKILL);
  feeder.join();
  return taken;
}

TEST(LineRpcProgram, AnswersEachLineAsTheOperationTablesSay) {
  test::TempDir dir;
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", (dir / "run").string(), "--rpc"});
  program.write_input(R"({"requestId":1,"method":"getState"})"
                      "\n"
                      R"({"requestId":2,"method":"setTheme","args":["dark"]})"
                      "\n"
                      R"({"method":7})"
                      "\n"
                      "not json\n"
                      R"({"method":"minimizeWindow"})"
                      "\n"
                      R"({"method":"setTheme","args":{"0":"night"}})"
                      "\n");
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  auto lines = lines_of(ended.out);
  ASSERT_EQ(lines.size(), 6u) << ended.out;
  // The two requests with an id run as tasks: their answers may come in either order,
  // but both come before the first request without an id is answered.
  if (lines[0].find(R"("requestId":2)") != std::string::npos) std::swap(lines[0], lines[1]);
  EXPECT_TRUE(lines[0].starts_with(R"({"ok":true,"requestId":1,"result":{)")) << lines[0];
  EXPECT_NE(lines[0].find(R"("readiness":)"), std::string::npos);
  EXPECT_EQ(lines[1], R"({"error":"无效主题","ok":false,"requestId":2})");
  EXPECT_EQ(lines[2], R"({"error":"当前原生版本不支持操作 ","ok":false})");
  EXPECT_EQ(lines[3], R"({"error":"无效 RPC JSON","ok":false})");
  EXPECT_EQ(lines[4], R"({"error":"当前原生版本不支持操作 minimizeWindow","ok":false})");
  EXPECT_EQ(lines[5], R"({"error":"无效主题","ok":false})");
}

TEST(LineRpcProgram, ManyRequestsWithAnIdAreAllAnsweredOnAFlatThreadCount) {
  test::TempDir dir;
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", (dir / "run").string(), "--rpc"});
  program.write_input(R"({"requestId":0,"method":"getTraceStats","args":[]})"
                      "\n");
  ASSERT_TRUE(program.read_output_line(120s));
  const int settled = thread_count(program.pid());
  ASSERT_GT(settled, 0);

  constexpr int kRequests = 40'000;
  std::string input;
  for (int id = 1; id <= kRequests; ++id) {
    input += R"({"requestId":)" + std::to_string(id) + R"(,"method":"getTraceStats","args":[]})" + "\n";
  }
  int most = settled;
  const bool taken = feed_within(program, input, 240s, [&] { most = std::max(most, thread_count(program.pid())); });
  ASSERT_TRUE(taken) << "the program stopped reading its requests";
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  std::vector<bool> answered(kRequests + 1, false);
  for (const auto& line : lines_of(ended.out)) {
    constexpr std::string_view kPrefix = R"({"ok":true,"requestId":)";
    ASSERT_TRUE(line.starts_with(kPrefix)) << line.substr(0, 200);
    const int id = std::stoi(line.substr(kPrefix.size()));
    ASSERT_FALSE(answered.at(id)) << "answered twice: " << id;
    answered[id] = true;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kRequests + 1);
  // Requests wait for one of the few request threads; none gets a thread of its own.
  EXPECT_LE(most, settled + 2) << "threads at start: " << settled;
}

TEST(LineRpcProgram, ACallerThatWritesEverythingBeforeReadingGetsEveryAnswer) {
  test::TempDir dir;
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", (dir / "run").string(), "--rpc"});
  // Each answer is a whole state snapshot, so the answers overflow the output pipe
  // long before the requests are all written.
  constexpr int kRequests = 300;
  const std::string pad(1000, 'x');
  std::string input;
  for (int i = 0; i < kRequests; ++i) input += R"({"method":"getState","args":[],"pad":")" + pad + "\"}\n";
  ASSERT_GT(input.size(), 250'000u);

  ASSERT_TRUE(feed_within(program, input, 120s)) << "the program stopped reading while its answers waited";
  auto ended = program.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const auto lines = lines_of(ended.out);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kRequests));
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with(R"({"ok":true,"result":{)")) << line.substr(0, 200);
}

}  // namespace
}  // namespace qv::app

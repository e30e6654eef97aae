// The real program sleeps while nothing happens: with the gateway, the trace
// writer, the dashboard server and the local bridge running, none of its threads
// wakes up until a request arrives. A program that runs all day must wait on its
// sockets, not look at them on a clock.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Context switches (voluntary and involuntary) of each thread of `pid`: a thread
// that sleeps adds none, a thread that wakes up adds at least one.
std::map<std::string, long> switches_by_thread(int pid) {
  std::map<std::string, long> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream status(task.path() / "status");
    long total = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    found[task.path().filename().string()] = total;
  }
  return found;
}

// The threads that woke between two readings, with their wake-ups.
std::string woken(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  std::ostringstream out;
  for (const auto& [tid, count] : after) {
    auto was = before.find(tid);
    const long woke = was == before.end() ? count : count - was->second;
    if (woke != 0) out << " thread " << tid << ": " << woke;
  }
  return out.str();
}

TEST(IdleProgram, NoThreadWakesWhileNothingHappens) {
  test::TempDir dir;
  const fs::path root = dir.path() / "run";
  // Tracing needs a selected connection; this one is never asked anything.
  ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-idle"), "");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  ASSERT_NE(test::start_traced_gateway(program), 0);
  const auto dashboard = test::ask(program, "getDashboardUrl", "[]");
  ASSERT_FALSE(test::result_of(dashboard).is_null()) << core::write_json(dashboard);

  // Start-up work may still be ending, so this looks for one quiet stretch among
  // several; a thread that wakes on a clock of a second or less never gives one.
  // The stretch measures nothing: it only has to be longer than such a clock.
  constexpr auto kStretch = 1500ms;
  constexpr int kStretches = 20;
  std::string last;
  for (int attempt = 0; attempt < kStretches; ++attempt) {
    const auto before = switches_by_thread(program.pid());
    std::this_thread::sleep_for(kStretch);
    last = woken(before, switches_by_thread(program.pid()));
    if (last.empty()) break;
  }
  EXPECT_EQ(last, "") << "threads of the idle program that woke up in the last stretch";

  // It still answers: what sleeps is waiting, not stuck.
  EXPECT_FALSE(test::result_of(test::ask(program, "getState", "[]")).is_null());
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app

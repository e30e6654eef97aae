// The real program points the wired clients a user routed through it at its
// gateway when tracing is switched on, gives their own configuration back when it
// is switched off, and undoes the edits of a killed run at its next start.

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "clients/jsonc.hpp"
#include "clients/messages.hpp"
#include "clients/wiring_state.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/vorna.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

constexpr const char* kOpencodeBefore = "{\n  // mine\n  \"model\": \"mine/x\",\n  \"theme\": \"dark\"\n}\n";
constexpr const char* kGeminiBefore = "{\"ui\": {\"theme\": \"GitHub\"}}\n";
constexpr const char* kKimiBefore = "# my Kimi\ndefault_model = \"k2\"  # picked by hand\n";
constexpr const char* kKimiManaged = "default_model = \"qel_vask/default\"";
constexpr const char* kClients[] = {"opencode", "gemini-cli", "kimi-code"};

struct Files {
  fs::path root;
  fs::path opencode;
  fs::path gemini_settings;
  fs::path gemini_env;
  fs::path kimi;
  fs::path evidence(std::string_view client) const { return root / ("client-wiring-" + std::string(client) + ".json"); }
};

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

void accept_routes(const fs::path& root);

// A data folder with the three clients installed, their own files in place, and
// routes whose accepted digest is what the program computes for those files.
Files prepare(const fs::path& root) {
  Files files{root, root / "client-home/.config/opencode/opencode.json", root / "client-home/.gemini/settings.json",
              root / "client-home/.gemini/.env", root / "client-home/.kimi-code/config.toml"};
  EXPECT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-real-key"), "");
  for (const char* command : {"opencode", "gemini", "kimi"}) {
    const fs::path program = root / "installations/.local/bin" / command;
    put(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  put(files.opencode, kOpencodeBefore);
  fs::permissions(files.opencode, fs::perms(0644));
  put(files.gemini_settings, kGeminiBefore);
  put(files.kimi, kKimiBefore);

  accept_routes(root);
  return files;
}

// Stores the routes with the digests of the client files as they stand now, as
// the user's confirmation of the takeover does.
void accept_routes(const fs::path& root) {
  core::Vorna reader;
  reader.data_root = root;
  reader.isolated = true;
  json::object routes;
  for (const char* client : kClients) {
    auto state = clients::client_wiring_state(reader, client, std::nullopt, clients::ClientEnvironment());
    EXPECT_TRUE(state) << state.error();
    if (!state) continue;
    routes[client] = json::object{{"providerId", "c1"}, {"model", "m1"}, {"acceptedDigest", state->at("configDigest")}};
  }
  auto settings = core::parse_json(read_text(root / "settings.json"));
  EXPECT_TRUE(settings);
  settings->as_object()["clientRoutes"] = std::move(routes);
  write_text(root / "settings.json", core::write_json(*settings, core::JsonStyle::pretty));
}

json::value answer_to(test::RunningProgram& program, const std::string& request) {
  program.write_input(request + "\n");
  auto line = program.read_output_line(60s);
  if (!line) return nullptr;
  auto answer = core::parse_json(*line);
  return answer ? *answer : json::value(nullptr);
}

void replace_once(const fs::path& file, std::string_view from, std::string_view to) {
  std::string text = read_text(file);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  write_text(file, text);
}

std::string last_error_at_start(const fs::path& root) {
  auto run = test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                               "{\"requestId\":1,\"method\":\"getState\"}\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto answers = test::answers_of(run.out);
  const json::value& state = core::member_or_null(answers[1], "result");
  auto error = core::as_string(core::member(state, "lastError"));
  return error ? std::string(*error) : std::string();
}

TEST(ClientTakeoverProgram, TracingTakesTheClientsOverAndGivesThemBack) {
  test::TempDir dir;
  const Files files = prepare(dir / "run");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", files.root.string(), "--rpc"});
  const std::uint16_t port = test::start_traced_gateway(program);
  ASSERT_NE(port, 0);
  const std::string gateway = "http://127.0.0.1:" + std::to_string(port) + "/clients/";

  for (const char* client : kClients) EXPECT_TRUE(fs::exists(files.evidence(client))) << client;
  EXPECT_NE(read_text(files.opencode).find(gateway + "opencode/v1"), std::string::npos) << read_text(files.opencode);
  EXPECT_NE(read_text(files.gemini_env).find("GOOGLE_GEMINI_BASE_URL=" + gateway + "gemini-cli"), std::string::npos);
  EXPECT_NE(read_text(files.kimi).find("base_url = \"" + gateway + "kimi-code/v1\""), std::string::npos);
  EXPECT_EQ(test::mode_of(files.opencode), 0644u);

  // An edit of a member the takeover does not manage.
  replace_once(files.opencode, "\"dark\"", "\"light\"");
  auto off = answer_to(program, R"({"requestId":2,"method":"toggleTracing","args":[false]})");
  ASSERT_TRUE(core::is_true(core::member(off, "ok"))) << core::write_json(off);
  auto opencode = clients::parse_jsonc_value(read_text(files.opencode));
  ASSERT_TRUE(opencode);
  EXPECT_EQ(*opencode, core::parse_json(R"({"model":"mine/x","theme":"light"})").value());
  EXPECT_EQ(read_text(files.gemini_settings), kGeminiBefore);
  EXPECT_FALSE(fs::exists(files.gemini_env));
  EXPECT_EQ(read_text(files.kimi), kKimiBefore);
  for (const char* client : kClients) EXPECT_FALSE(fs::exists(files.evidence(client))) << client;

  program.wait();
}

TEST(ClientTakeoverProgram, AStopRefusedForAChangedPieceAndAKilledRunUndoneAtTheNextStart) {
  test::TempDir dir;
  const Files files = prepare(dir / "run");
  test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", files.root.string(), "--rpc"});

  // A managed key changed by hand: the stop is refused and everything stays.
  ASSERT_NE(test::start_traced_gateway(program), 0);
  replace_once(files.kimi, kKimiManaged, "default_model = \"k3\"");
  const std::string kimi_edited = read_text(files.kimi);
  const std::string opencode_taken = read_text(files.opencode);
  auto refused = answer_to(program, R"({"requestId":3,"method":"toggleTracing","args":[false]})");
  EXPECT_FALSE(core::is_true(core::member(refused, "ok")));
  EXPECT_EQ(core::json_str(refused, "error"), std::string("恢复直连未完成：") + clients::msg::kTomlChangedOutside);
  EXPECT_EQ(read_text(files.kimi), kimi_edited);
  EXPECT_EQ(read_text(files.opencode), opencode_taken);
  for (const char* client : kClients) EXPECT_TRUE(fs::exists(files.evidence(client))) << client;

  // Killed with the managed pieces back in place: the next start undoes the takeover.
  replace_once(files.kimi, "default_model = \"k3\"", kKimiManaged);
  program.send_signal(SIGKILL);
  program.wait();
  EXPECT_EQ(last_error_at_start(files.root), "");
  for (const char* client : kClients) EXPECT_FALSE(fs::exists(files.evidence(client))) << client;
  EXPECT_EQ(read_text(files.gemini_settings), kGeminiBefore);
  EXPECT_FALSE(fs::exists(files.gemini_env));
  EXPECT_EQ(read_text(files.kimi), kKimiBefore);
}

TEST(ClientTakeoverProgram, AKilledRunsEvidenceWithAPieceChangedByHandIsKept) {
  test::TempDir dir;
  const Files files = prepare(dir / "run");
  {
    test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", files.root.string(), "--rpc"});
    ASSERT_NE(test::start_traced_gateway(program), 0);
    program.send_signal(SIGKILL);
    program.wait();
  }
  replace_once(files.kimi, kKimiManaged, "default_model = \"k3\"");
  const std::string kimi_edited = read_text(files.kimi);
  const std::string opencode_taken = read_text(files.opencode);

  EXPECT_EQ(last_error_at_start(files.root), clients::msg::kTomlChangedOutside);
  EXPECT_EQ(read_text(files.kimi), kimi_edited);
  EXPECT_EQ(read_text(files.opencode), opencode_taken);
  for (const char* client : kClients) EXPECT_TRUE(fs::exists(files.evidence(client))) << client;
}

// The bytes of every file a takeover of the wired clients touches; nullopt for an absent one.
std::map<fs::path, std::optional<std::string>> client_files(const Files& files) {
  std::map<fs::path, std::optional<std::string>> bytes;
  for (const fs::path& file : {files.opencode, files.gemini_settings, files.gemini_env, files.kimi}) {
    bytes[file] = fs::exists(file) ? std::optional<std::string>(read_text(file)) : std::nullopt;
  }
  return bytes;
}

enum class Progress { running, stopped, ended };

// Whether the program runs, has stopped itself (the rename hook) or has ended. The
// report is left in place (WNOWAIT), so that wait() still collects the exit.
Progress progress_of(const test::RunningProgram& program) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != program.pid()) {
    return Progress::running;
  }
  return info.si_code == CLD_STOPPED ? Progress::stopped : Progress::ended;
}

// Sends a request and waits for its answer; nullopt when the program stopped itself
// first, or gave no answer in time (it is then killed wherever it is, which the next
// start must undo just the same).
std::optional<json::value> answer_unless_stopped(test::RunningProgram& program, std::int64_t id,
                                                 std::string_view method, std::string_view args = "[]") {
  program.write_input(R"({"requestId":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                      R"(","args":)" + std::string(args) + "}\n");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (progress_of(program) == Progress::stopped) return std::nullopt;
    auto line = program.read_output_line(1s);
    if (!line) continue;
    auto answer = core::parse_json(*line);
    if (answer && core::member_or_null(*answer, "requestId") == json::value(id)) return *answer;
  }
  return std::nullopt;
}

// The guarded write's temporary is the lock between two writers of a file. A run
// killed between writing a temporary and renaming it leaves that lock behind; the
// next start must still put every client back and tracing must start again.
TEST(ClientTakeoverProgram, AKillAtAnyRenameOfATakeoverOrAStopIsUndoneAtTheNextStart) {
  test::TempDir dir;
  const Files files = prepare(dir / "run");
  // A file of the user's own that the stop restores by a rename rather than a removal.
  put(files.gemini_env, "# mine\nMY_FLAG=1\n");
  accept_routes(files.root);
  const auto before = client_files(files);
  const std::string root = files.root.string();

  // Kills at the renames of the start-up, of every takeover write and of the first
  // restores of the stop (the Codex files, then the wired clients' own).
  constexpr int kStopRenames = 6;
  int killed_in_takeover = 0;
  int killed_in_stop = 0;
  bool passed_every_rename = false;
  for (unsigned ordinal = 1; ordinal <= 60 && !passed_every_rename && killed_in_stop < kStopRenames; ++ordinal) {
    SCOPED_TRACE("stopped before guarded rename " + std::to_string(ordinal));
    test::RunningProgram program(QV_PROGRAM_PATH,
                                 {"--vorna-root", root, "--rpc", "--test-stop-before-rename", std::to_string(ordinal)});
    bool stopped_at_start = false;
    if (!answer_unless_stopped(program, 1, "getState")) {
      // A rename of the start-up itself: only those of a takeover and of a stop are killed here.
      stopped_at_start = true;
      program.send_signal(SIGCONT);
      ASSERT_TRUE(answer_unless_stopped(program, 1, "getState"));
    }
    auto on = answer_unless_stopped(program, 2, "toggleTracing", "[true]");
    std::optional<json::value> off;
    if (on) {
      ASSERT_TRUE(core::is_true(core::member(*on, "ok"))) << core::write_json(*on);
      off = answer_unless_stopped(program, 3, "toggleTracing", "[false]");
    }
    if (off) {
      ASSERT_TRUE(core::is_true(core::member(*off, "ok"))) << core::write_json(*off);
      program.close_input();
      while (progress_of(program) == Progress::running) std::this_thread::sleep_for(20ms);
      if (progress_of(program) == Progress::ended) {
        EXPECT_EQ(program.wait().exit_code, 0);
        EXPECT_EQ(client_files(files), before);
        passed_every_rename = !stopped_at_start;
        continue;
      }
    }
    (on ? killed_in_stop : killed_in_takeover) += 1;
    program.send_signal(SIGKILL);
    program.wait();

    test::RunningProgram next(QV_PROGRAM_PATH, {"--vorna-root", root, "--rpc"});
    auto state = answer_to(next, R"({"requestId":4,"method":"getState"})");
    EXPECT_EQ(core::json_str(core::member_or_null(state, "result"), "lastError"), "");
    EXPECT_EQ(client_files(files), before);
    auto again = answer_to(next, R"({"requestId":5,"method":"toggleTracing","args":[true]})");
    ASSERT_TRUE(core::is_true(core::member(again, "ok"))) << core::write_json(again);
    EXPECT_NE(read_text(files.opencode).find("/clients/opencode/v1"), std::string::npos);
    auto stopped = answer_to(next, R"({"requestId":6,"method":"toggleTracing","args":[false]})");
    ASSERT_TRUE(core::is_true(core::member(stopped, "ok"))) << core::write_json(stopped);
    EXPECT_EQ(client_files(files), before);
    EXPECT_EQ(next.wait().exit_code, 0);
  }
  EXPECT_GT(killed_in_takeover, 0);
  EXPECT_EQ(killed_in_stop, kStopRenames);
}

}  // namespace
}  // namespace qv::app

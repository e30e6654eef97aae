/*
 * Runs the built program as a child process with different switches and judges it from outside, by
 * exit code, output and the files it leaves. Most tests work in a temporary folder and give the
 * program its input in one go. Where two instances must overlap, or a signal is sent, the program
 * is kept running and wait_for_owner first confirms that it holds the folder's lock. Refusals are
 * checked together with what must not have happened, such as a file written or a folder filled.
 * The tests share constants but no state.
 */
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/messages.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/start_up_messages.hpp"
#include "core/vorna.hpp"
#include "maintenance/messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

using core::CommandLine;
using core::lock_owner_pid;
using core::open_vorna;
using core::parse_json;
using test::run_program;

// Compared with the whole of the error output, so any further line the program prints fails the
// test too.
const std::string kGuard = std::string(msg::kVerificationRequiresRoot) + "\n";
// Empty values override whatever display the test run itself has, so that the program starts
// without a window.
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

// Waits until the program with `pid` holds the data folder's lock.
bool wait_for_owner(const std::filesystem::path& root, int pid) {
  // 400 rounds of 25 ms give about 10 s before the wait is given up.
  for (int i = 0; i < 400; ++i) {
    // The owner must be this very process; a pid left by an earlier run in the same folder does
    // not count.
    if (lock_owner_pid(root) == static_cast<std::uint32_t>(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(ProgramEntry, VerificationSwitchesNeedAVornaRootValue) {
  // Each switch comes without a usable --vorna-root: missing, lacking its value, or with
  // --data-root given instead, which does not replace it.
  const std::vector<std::string> cases[] = {
      {"--rpc"},
      {"--rpc", "--vorna-root"},
      {"--smoke"},
      {"--vorna-webview-persistent"},
      {"--vorna-remove-webview-store", "--data-root", "/tmp/x"},
  };
  for (const auto& args : cases) {
    auto result = run_program(QV_PROGRAM_PATH, args);
    EXPECT_EQ(result.exit_code, 2) << args.front();
    EXPECT_EQ(result.err, kGuard) << args.front();
  }
}

TEST(ProgramEntry, OsCredentialVaultNeedsAnIsolatedRun) {
  auto refused = run_program(QV_PROGRAM_PATH, {"--vorna-os-credentials"});
  EXPECT_EQ(refused.exit_code, 2);
  // Other refusals end with 2 as well, so the text is what tells them apart.
  EXPECT_EQ(refused.err, std::string(msg::kOsCredentialsRequireRoot) + "\n");
}

TEST(ProgramEntry, TheResetWorkerWithoutItsJobRefusesBeforeAnyFolderIsChosen) {
  // The folder stays empty throughout: the job file named below is never made, and the program
  // must not create anything beside it.
  test::TempDir dir;
  // The reset worker runs before any folder is chosen and refuses a job that is not there.
  auto worker = run_program(QV_PROGRAM_PATH, {"--application-reset-worker", (dir.path() / "job.json").string()},
                            {{"DISPLAY", ":0"}});
  EXPECT_EQ(worker.exit_code, 2);
  EXPECT_EQ(worker.err, std::string(maintenance::msg::kResetJobMissing) + "\n");
  // Nothing was created in the data folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProgramEntry, AWindowedStartWhoseDisplayCannotOpenEndsBeforeTouchingTheFolder) {
  test::TempDir dir;
  // An ordinary start and two verification starts. The latter have their --vorna-root, so the
  // guard lets them through to the display.
  const std::vector<std::string> cases[] = {
      {"--data-root", dir.path().string()},
      {"--smoke", "--vorna-root", dir.path().string()},
      {"--vorna-webview-persistent", "--vorna-root", dir.path().string()},
  };
  for (const auto& args : cases) {
    // No X server listens on this display.
    auto result = run_program(QV_PROGRAM_PATH, args, {{"DISPLAY", ":4095"}, {"WAYLAND_DISPLAY", ""}});
    // A window that cannot be built ends with 101, which sets it apart from the 2 of a refused
    // start.
    EXPECT_EQ(result.exit_code, 101) << args.front();
    // The message is searched for rather than compared whole, as the window libraries may print
    // lines of their own.
    EXPECT_NE(result.err.find("failed to build Qel Vask native host"), std::string::npos) << result.err;
  }
  // The three runs share one folder, so a single look at the end covers them all.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProgramEntry, SmokeLookalikeSwitchesPassTheGuard) {
  // A data folder below a plain file cannot be opened, so the start ends right after the guard.
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  auto result = run_program(QV_PROGRAM_PATH, {"--smoke-recovery", "--data-root", (dir / "file" / "qv").string()},
                            {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  // The exit code would be 2 in either case; the differing text is what proves that a switch
  // merely beginning with --smoke is not taken for it.
  EXPECT_NE(result.err, kGuard);
  EXPECT_EQ(result.exit_code, 2);
}

TEST(ProgramEntry, LineModeAnswersGetStateInANewIsolatedFolder) {
  test::TempDir dir;
  const auto root = dir / "run";
  // The input ends after one request, and with it the program, so no signal is needed.
  auto result = run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                            "{\"requestId\":1,\"method\":\"getState\",\"args\":[]}\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Exactly one newline means one answer and nothing else on the output. It also lets the next
  // line cut the last character off.
  ASSERT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  auto answer = parse_json(result.out.substr(0, result.out.size() - 1));
  ASSERT_TRUE(answer) << result.out;
  // Comparing the raw text also fixes the order of the members, which a parsed comparison would
  // not notice.
  EXPECT_TRUE(result.out.starts_with("{\"ok\":true,\"requestId\":1,\"result\":{"));
  EXPECT_EQ(answer->as_object().at("result").as_object().at("revision"), boost::json::value(1));
  // The version the program reports is the one the build declares.
  EXPECT_EQ(answer->at_pointer("/result/update/currentVersion"), boost::json::value(QV_PROJECT_VERSION));

  // The marker file is compared to the byte, closing newline included.
  EXPECT_EQ(test::read_text(root / ".qel-tarn-vorna"), "isolated-tarn-vorna-v1\n");
  for (const char* name : {"codex", "claude", "traces", "logs"}) EXPECT_TRUE(std::filesystem::is_directory(root / name));
  // The lock file outlives the program and must hold bare digits; even a newline after the pid
  // would fail the check below.
  const std::string pid = test::read_text(root / "vorna.lock");
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
  auto settings = parse_json(test::read_text(root / "settings.json"));
  ASSERT_TRUE(settings);
  // With no settings to start from, these are the values the program writes for a new folder.
  EXPECT_EQ(settings->as_object().at("theme"), boost::json::value("day"));
  EXPECT_EQ(settings->as_object().at("nativeMigrationVersion"), boost::json::value(1));
}

TEST(ProgramEntry, SecondLineModeOnTheSameFolderIsRefusedWhileTheFirstRuns) {
  test::TempDir dir;
  const auto root = dir / "run";
  // No input is sent yet, so this instance sits waiting and keeps the folder.
  test::RunningProgram first(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  // Without this wait it would be chance which of the two programs gets the lock.
  ASSERT_TRUE(wait_for_owner(root, first.pid()));

  auto second = run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                            "{\"method\":\"getState\"}\n");
  EXPECT_EQ(second.exit_code, 2);
  EXPECT_EQ(second.err, std::string(core::msg::kDataRootInUse) + "\n");
  EXPECT_EQ(second.out, "");

  // The first instance must still answer after the second was turned away. Its request has no
  // requestId, so the answer carries none.
  first.write_input("{\"method\":\"refresh\"}\n");
  auto ended = first.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_TRUE(ended.out.starts_with("{\"ok\":true,\"result\":")) << ended.out;
}

TEST(ProgramEntry, HeadlessStartSaysWhatRunsAndRunsUntilSigtermAndReleasesTheFolder) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    // A fresh folder for each signal, so the second round does not depend on how the first one
    // left its folder.
    test::TempDir dir;
    const auto root = dir / "data";
    test::RunningProgram instance(QV_PROGRAM_PATH, {"--data-root", root.string()}, kNoDisplay);
    // A signal sent sooner could reach the program before it is ready to shut down in order.
    ASSERT_TRUE(wait_for_owner(root, instance.pid()));
    instance.send_signal(signal_number);
    auto ended = instance.wait();
    // An exit code of 0 shows that the signal was handled; its default action would have killed
    // the process.
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    // One status line and nothing else; a headless start never starts the gateway by itself.
    EXPECT_EQ(ended.err, std::string(msg::kHeadlessDataFolder) + std::filesystem::absolute(root).string() +
                             msg::kHeadlessGatewayStopped + msg::kHeadlessHowToStop + "\n");
    EXPECT_EQ(ended.out, "");
    // The folder is free again for the next instance.
    auto next = open_vorna(root, CommandLine({"qel-vask", "--data-root", root.string()}));
    EXPECT_TRUE(next) << next.error();
  }
}

// The window libraries a process has mapped, named as /proc/<pid>/maps names them.
std::string window_libraries_mapped(int pid) {
  std::string found;
  // If the process has gone, the file cannot be read and the result is empty, which looks like
  // success. Callers must therefore be sure that the program is running.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator",
                                "libX11", "qel-vask-window"}) {
      // A library is mapped in several pieces with a line for each, so a name already noted is
      // skipped.
      if (line.find(library) != std::string::npos && found.find(library) == std::string::npos) {
        found += std::string(library) + " ";
      }
    }
  }
  return found;
}

TEST(ProgramEntry, RunsWithoutWindowsMapNoWindowLibrary) {
  // Line mode with its gateway running, told of a display it never uses, and a
  // headless run: neither loads the window libraries (tens of MB resident).
  struct Case {
    const char* name;
    bool rpc;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"line mode", true, {{"DISPLAY", ":4095"}}},
      {"headless", false, kNoDisplay},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto root = dir / "data";
    // Line mode needs the isolated --vorna-root, while the headless run takes an ordinary data
    // folder.
    std::vector<std::string> args = {c.rpc ? "--vorna-root" : "--data-root", root.string()};
    if (c.rpc) {
      // The gateway starts with a connection to serve; nothing is sent to it.
      ASSERT_EQ(test::prepare_data_folder(QV_PROGRAM_PATH, root, "http://127.0.0.1:9/v1", "sk-unused-0123456789"), "");
      args.emplace_back("--rpc");
    }
    test::RunningProgram program(QV_PROGRAM_PATH, args, c.env);
    if (c.rpc) {
      // Waiting for the gateway means that libraries loaded late, on its start, would be seen as
      // well.
      ASSERT_NE(test::start_traced_gateway(program), 0) << c.name;
    } else {
      ASSERT_TRUE(wait_for_owner(root, program.pid())) << c.name;
    }
    // Has to come before the program is told to end, since the map disappears with the process.
    EXPECT_EQ(window_libraries_mapped(program.pid()), "") << c.name;
    // The headless run goes on until a signal arrives; line mode ends without one.
    if (!c.rpc) program.send_signal(SIGTERM);
    EXPECT_EQ(program.wait().exit_code, 0) << c.name;
  }
}

TEST(ProgramEntry, ExplicitActivationWithoutARunningInstanceFailsAndTouchesNothing) {
  test::TempDir dir;
  // The folder exists but no instance holds it, so there is nothing to activate, and the program
  // must not start one in its place.
  auto result = run_program(QV_PROGRAM_PATH, {"--activate-existing", "--vorna-root", dir.path().string()}, kNoDisplay);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProgramEntry, DamagedSettingsAreReportedAndKept) {
  test::TempDir dir;
  const auto root = dir / "run";
  // A first run creates the folder and valid settings, so the damage below is the only thing wrong
  // with it.
  ASSERT_EQ(run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}).exit_code, 0);
  test::write_text(root / "settings.json", "{");
  // One request reads and one writes: the state is still answered and carries the error, while the
  // change is refused with the same text.
  auto result = run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                            "{\"method\":\"getState\"}\n{\"method\":\"setTheme\",\"args\":[\"night\"]}\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(std::string("\"lastError\":\"") + core::msg::kSettingsDamaged + "\""), std::string::npos);
  EXPECT_NE(result.out.find(std::string("{\"error\":\"") + core::msg::kSettingsDamaged + "\",\"ok\":false}"),
            std::string::npos);
  // The damaged file must stay as it is, so that its content is not lost to fresh default
  // settings.
  EXPECT_EQ(test::read_text(root / "settings.json"), "{");
}

TEST(SubscriptionUrlCapture, WritesOnlyAcceptedAddressesToTheExpectedFile) {
  test::TempDir dir;
  // Resolved first, because an address file reached through a linked folder is refused and the
  // good cases would fail for the wrong reason.
  const auto data = std::filesystem::canonical(dir.path());
  const auto homes = data / "claude-subscription-homes";
  const auto folder = homes / "claude-acct";
  // The account home has to exist beforehand; the capture writes into it but does not create it.
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "opened-url").string();
  struct Case {
    std::string url;
    std::string file;
    int code;
  } cases[] = {
      {"https://claude.ai/oauth?x=1", file, 0},
      {"http://127.0.0.1:5555/callback", file, 0},
      {"http://localhost:5555/callback", file, 1},
      {"ftp://127.0.0.1/x", file, 1},
      {"not a url", file, 1},
      {"https://ok.example/", (data / "opened-url").string(), 1},
      {"https://ok.example/", (folder / "other-name").string(), 1},
  };
  for (const auto& c : cases) {
    // Clears what an accepted case wrote, so that the existence check below speaks of this run
    // alone.
    std::filesystem::remove(folder / "opened-url");
    auto result = run_program(QV_PROGRAM_PATH, {"--subscription-url", c.url}, {{"QEL_AUTH_URL_FILE", c.file}});
    EXPECT_EQ(result.exit_code, c.code) << c.url;
    if (c.code == 0) {
      EXPECT_EQ(test::read_text(c.file), c.url);
      // The file may be read by its owner alone, like the account stores.
      EXPECT_EQ(test::mode_of(c.file), 0600u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder / "opened-url")) << c.url;
    }
  }
  // An empty variable leaves no place to write to, and the capture fails instead of choosing one.
  auto no_variable = run_program(QV_PROGRAM_PATH, {"--subscription-url", "https://x/"}, {{"QEL_AUTH_URL_FILE", ""}});
  EXPECT_EQ(no_variable.exit_code, 1);
}

TEST(SubscriptionUrlCapture, WritesOnlyTheAddressFileOfAnAccountHome) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto data = fs::canonical(dir.path());
  const auto homes = data / "claude-subscription-homes";
  // Repeats the expected folder names in another place, so a check that looks only at the last
  // names of a path would accept it.
  const auto outside = data / "elsewhere" / "claude-subscription-homes" / "claude-acct";
  fs::create_directories(homes / "claude-acct");
  fs::create_directories(homes / "plain");
  fs::create_directories(outside);
  fs::create_directories(data / "other" / "claude-acct");
  // These two links make the outside folder reachable under names that look right, once at the
  // account home and once at the data folder.
  fs::create_directory_symlink(outside, homes / "claude-linked");
  fs::create_directory_symlink(data / "elsewhere", data / "linked-data");

  const std::string url = "https://claude.ai/oauth";
  const fs::path good = homes / "claude-acct" / "opened-url";
  // The first path leads to the good file and is refused all the same: what counts is the written
  // form and not just where it ends up. The relative path at the end is refused too, although its
  // names are right.
  const fs::path cases[] = {
      // ".." that comes back to the right folder, and ".." that leaves it, each with
      // every named component in its place.
      homes / "claude-acct" / ".." / ".." / "claude-subscription-homes" / "claude-acct" / "opened-url",
      homes / "claude-acct" / ".." / ".." / "elsewhere" / "claude-subscription-homes" / "claude-acct" / "opened-url",
      homes / "claude-acct" / "." / "opened-url",
      // An account home that is a link, and a data folder reached through a link.
      homes / "claude-linked" / "opened-url",
      data / "linked-data" / "claude-subscription-homes" / "claude-acct" / "opened-url",
      // Another folder, or a folder that is not an account home.
      data / "other" / "claude-acct" / "opened-url",
      homes / "plain" / "opened-url",
      homes / "claude-" / "opened-url",
      homes / "claude-missing" / "opened-url",
      homes / "claude-acct" / "plain" / "opened-url",
      fs::path("claude-subscription-homes") / "claude-acct" / "opened-url",
  };
  for (const auto& given : cases) {
    auto result = run_program(QV_PROGRAM_PATH, {"--subscription-url", url}, {{"QEL_AUTH_URL_FILE", given.string()}});
    EXPECT_EQ(result.exit_code, 1) << given;
    // Checked for each path, since several of them resolve to one of these two files.
    EXPECT_FALSE(fs::exists(good)) << given;
    EXPECT_FALSE(fs::exists(outside / "opened-url")) << given;
  }

  // The plain path to the same file is accepted, which shows that the refusals above came from the
  // paths and not from the address or the setup.
  auto written = run_program(QV_PROGRAM_PATH, {"--subscription-url", url}, {{"QEL_AUTH_URL_FILE", good.string()}});
  EXPECT_EQ(written.exit_code, 0);
  EXPECT_EQ(test::read_text(good), url);
  EXPECT_EQ(test::mode_of(good), 0600u);

  // The address file itself as a link: the link is not followed and its target stays.
  fs::remove(good);
  test::write_text(data / "target", "kept");
  fs::create_symlink(data / "target", good);
  auto linked = run_program(QV_PROGRAM_PATH, {"--subscription-url", url}, {{"QEL_AUTH_URL_FILE", good.string()}});
  EXPECT_EQ(linked.exit_code, 1);
  // Had the link been followed, the address would stand here in place of "kept".
  EXPECT_EQ(test::read_text(data / "target"), "kept");
}

TEST(ProgramEntry, CodexConfigurationThatIsNotTomlIsTheLastError) {
  test::TempDir dir;
  const auto root = dir / "run";
  // The first run makes the codex folder that the broken file is written into.
  ASSERT_EQ(run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}).exit_code, 0);
  // The isolated run's Codex home is inside its data folder.
  test::write_text(root / "codex" / "config.toml", "model = [\n");
  auto result = run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}, {},
                            "{\"method\":\"getState\"}\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The answer ends at the first newline; whatever might follow is not parsed.
  auto answer = parse_json(result.out.substr(0, result.out.find('\n')));
  ASSERT_TRUE(answer) << result.out;
  // The broken configuration does not stop the program: it still answers, ends with 0 and reports
  // the problem in the state.
  EXPECT_EQ(answer->at("result").at("lastError"), boost::json::value(core::msg::kCodexTomlUnparsable));
  // The user's file must come through unchanged, even though it could not be parsed.
  EXPECT_EQ(test::read_text(root / "codex" / "config.toml"), "model = [\n");
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

TEST(ProgramEntry, CredentialBackupExportWritesAPrivateCopyAndWaitsForTheFolder) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto root = fs::canonical(dir.path()) / "data";
  // A line-mode run creates the folder with its credential store record and settings.
  auto opened = run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  // Fatal, because without this run there would be no folder to export.
  ASSERT_EQ(opened.exit_code, 0) << opened.err;

  const auto destination = fs::canonical(dir.path()) / "backup";
  // The program that made the folder has ended by now, so the export can have it to itself.
  auto exported = run_program(QV_PROGRAM_PATH, {"--export-credential-backup", root.string(), "--export-destination",
                                                destination.string()});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(std::count(exported.out.begin(), exported.out.end(), '\n'), 1) << exported.out;
  // The copy holds credentials, so both the folder and the files in it are closed to other users.
  EXPECT_EQ(test::mode_of(destination), 0700u);
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::mode_of(entry.path()), 0600u) << entry.path();
    }
  }

  // While an instance holds the folder, the export refuses and writes nothing.
  test::RunningProgram holder(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
  holder.write_input("{\"requestId\":1,\"method\":\"getState\",\"args\":[]}\n");
  // The export must not begin before the lock is taken, or it could succeed and the test would
  // prove nothing.
  ASSERT_TRUE(wait_for_owner(root, holder.pid()));
  const auto second = fs::canonical(dir.path()) / "backup2";
  auto refused = run_program(QV_PROGRAM_PATH, {"--export-credential-backup", root.string(), "--export-destination",
                                               second.string()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_FALSE(refused.err.empty());
  // Not even an empty destination folder may remain, which means the refusal comes before it is
  // created.
  EXPECT_FALSE(fs::exists(second));
  // The refused export must not have disturbed the instance that holds the folder.
  EXPECT_EQ(holder.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app

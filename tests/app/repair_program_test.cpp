// The quick repair through the running program in line mode, over a data folder
// seeded with caches, legacy retention limits, backups, traces and credentials.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "maintenance/messages.hpp"
#include "support/fake_upstream.hpp"
#include "support/release_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace mmsg = maintenance::msg;
using namespace std::chrono_literals;
using qv::test::RunningProgram;

// Every regular file under the folder with its bytes, by path relative to it.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // A directory entry's is_regular_file() follows links, so the link test comes first to keep a
    // linked file's bytes out of the map. Folders and links therefore never show up in a
    // comparison of two maps.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), root).string()] = qv::test::read_text(entry.path());
  }
  return files;
}

// Text that does not parse, or whose top level is not an object, gives an empty object. Tests that
// then read a key with at() fail there by exception.
json::object settings_of(const fs::path& root) {
  auto parsed = core::parse_json(qv::test::read_text(root / "settings.json"));
  return parsed && parsed->is_object() ? parsed->get_object() : json::object{};
}

// Call this while no program is running on the folder: a running one refuses to repair once
// settings.json has changed behind it, as the second test shows.
void write_settings(const fs::path& root, const json::object& settings) {
  qv::test::write_text(root / "settings.json", core::write_json(json::value(settings), core::JsonStyle::pretty));
}

// An isolated data folder after a first run, with a connection, "maxSessions": 50
// in its settings, the rebuildable caches, and data a repair must never touch.
class RepairRun {
 public:
  // The first run has to come before the rest, since it creates the settings.json that is edited
  // next. Checks here are EXPECT because a fatal ASSERT returns from the function and cannot be
  // used in a constructor.
  RepairRun() {
    env_ = {{"HOME", (home_ / "home").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()}};
    EXPECT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, root(), "http://127.0.0.1:9/v1", "sk-repair-0123456789"),
              "");
    json::object settings = settings_of(root());
    // Any limit other than 0 gives the first repair something to neutralise, and so a reason to
    // write a settings backup.
    settings["maxSessions"] = 50;
    write_settings(root(), settings);

    fs::create_directories(root() / "pricing-cache" / "old");
    qv::test::write_text(root() / "pricing-cache" / "parvex-pricing.json", "0123456789");  // 10 bytes
    qv::test::write_text(root() / "pricing-cache" / "old" / "left.json", "abcde");         // 5 bytes
    qv::test::write_text(root() / "model-capabilities-cache.json", "{\"v\":1}");           // 7 bytes
    qv::test::write_text(root() / "provider-aaaa-models.json", "[1]");                     // 3 bytes
    qv::test::write_text(root() / "provider-bbbb-models.json", "[22]");                    // 4 bytes
    // Close to a catalog's name but not one: it stays in the first test's untouched map, so
    // removing it would fail the final comparison.
    qv::test::write_text(root() / "provider-models.json.bak", "not a catalog");
    fs::create_directories(root() / "backups");
    qv::test::write_text(root() / "backups" / "settings-backup-1-0000000000000000.json", "{\"old\":true}");
    qv::test::write_text(root() / "traces" / "kept-session.jsonl", "{\"id\":\"s1\"}\n");
    qv::test::write_text(root() / "codex" / "auth.json", "{\"OPENAI_API_KEY\":\"sk-client\"}");
  }

  const fs::path& root() const { return root_.path(); }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::vector<std::string> args() const { return {"--vorna-root", root().string(), "--rpc"}; }
  // Declare the RepairRun before the program it starts. Destruction runs in reverse, so the
  // process object goes before the temporary folders it works in.
  std::unique_ptr<RunningProgram> start(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = args();
    all.insert(all.end(), extra.begin(), extra.end());
    return std::make_unique<RunningProgram>(QV_PROGRAM_PATH, all, env_);
  }

 private:
  qv::test::TempDir root_;
  qv::test::TempDir home_;
  std::map<std::string, std::string> env_;
};

json::value repair(RunningProgram& program) { return qv::test::ask(program, "repairApplication", "[]"); }

// symlink_status looks at the link itself, so a link whose target is missing still counts as
// present. The error code keeps a failing lookup from throwing.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

TEST(RepairProgramTest, RemovesTheRebuildableCachesAndNeutralisesTheLegacyLimits) {
  const RepairRun run;
  const fs::path root = run.root();
  fs::create_directories(root / "updates");
  qv::test::write_text(root / "updates" / "Mje-Wnnz-0.9.0", "12345678");  // 8 bytes, no update in progress
  // What start-up writes is written before the files are taken stock of.
  auto program = run.start();
  ASSERT_EQ(qv::test::error_of(qv::test::ask(*program, "getState", "[]")), "");
  std::map<std::string, std::string> untouched = files_under(root);
  // These are the files the repair deletes or rewrites, plus the lock file, whose bytes are not
  // compared. Requiring erase to return 1 proves that each was there beforehand, so a later
  // absence is the repair's doing.
  for (const char* changed : {"settings.json", "vorna.lock", "pricing-cache/parvex-pricing.json",
                              "pricing-cache/old/left.json", "model-capabilities-cache.json",
                              "provider-aaaa-models.json", "provider-bbbb-models.json", "updates/Mje-Wnnz-0.9.0"}) {
    ASSERT_EQ(untouched.erase(changed), 1U) << changed;
  }
  const std::string settings_before = qv::test::read_text(root / "settings.json");

  const json::value first = repair(*program);
  ASSERT_EQ(qv::test::error_of(first), "") << core::write_json(first);
  const json::value& report = qv::test::result_of(first);
  // Top-level paths are counted, not files: pricing-cache with its two files is one, the
  // capabilities cache one, the two catalogs two and updates one, which makes 5.
  EXPECT_EQ(core::member_or_null(report, "removedCachePaths"), json::value(5));
  // Bytes are summed over the files inside the removed folders too: 29 from the fixture and 8 from
  // the leftover update, 37 in all.
  EXPECT_EQ(core::member_or_null(report, "removedBytes"), json::value(10 + 5 + 7 + 3 + 4 + 8));
  EXPECT_EQ(core::member_or_null(report, "chromiumCacheCleared"), json::value(false));
  EXPECT_EQ(core::member_or_null(report, "preservedModelCatalogs"), json::value(0));
  // The whole text is compared, so a new or renamed key fails here as well. The helper is
  // "not-running" because this test starts no gateway; the last test does and gets "verified".
  EXPECT_EQ(core::write_json(core::member_or_null(report, "traceRetention")),
            R"({"helper":{"state":"not-running"},"legacyLimitsFound":true,"persistedSettingsChanged":true,)"
            R"("settings":{"maxSessions":0,"maxStorageMB":0}})");
  EXPECT_EQ(core::write_json(core::member_or_null(report, "metadataRefresh")),
            R"({"reason":"隔离验证未启用元数据网络服务","status":"skipped"})");

  // The backup holds the settings as they were, under the backups folder.
  const json::value& backup = core::member_or_null(report, "settingsBackupPath");
  // Fatal on purpose: get_string() below would throw on the null that a repair without a backup
  // reports.
  ASSERT_TRUE(backup.is_string()) << core::write_json(report);
  const fs::path backup_path(std::string(backup.get_string()));
  EXPECT_EQ(backup_path.parent_path(), root / "backups");
  EXPECT_TRUE(backup_path.filename().string().starts_with("settings-backup-"));
  EXPECT_EQ(qv::test::read_text(backup_path), settings_before);
  const json::object settings = settings_of(root);
  EXPECT_EQ(settings.at("maxSessions"), json::value(0));
  EXPECT_EQ(settings.at("maxStorageMB"), json::value(0));
  // The connection made by the first run must survive the rewrite of settings.json, which may
  // change the limits but not drop other keys.
  EXPECT_EQ(core::write_json(settings.at("connections").at(0).at("id")), "\"c1\"");

  for (const char* gone : {"pricing-cache", "model-capabilities-cache.json", "provider-aaaa-models.json",
                           "provider-bbbb-models.json", "updates"}) {
    EXPECT_FALSE(present(root / gone)) << gone;
  }
  // What remains after taking out the rewritten settings, the lock file and the new backup must
  // equal the earlier map exactly. That covers the older backup, the trace, the client credentials
  // and the .bak file, and also shows that no stray file was added.
  std::map<std::string, std::string> after = files_under(root);
  after.erase("settings.json");
  after.erase("vorna.lock");
  after.erase(fs::relative(backup_path, root).string());
  EXPECT_EQ(after, untouched);

  // Once the limits are 0 a repair writes no backup and finds nothing to remove.
  const json::value second = repair(*program);
  ASSERT_EQ(qv::test::error_of(second), "") << core::write_json(second);
  const json::value& again = qv::test::result_of(second);
  EXPECT_EQ(core::member_or_null(again, "settingsBackupPath"), json::value(nullptr));
  EXPECT_EQ(core::member_or_null(again, "removedCachePaths"), json::value(0));
  EXPECT_EQ(core::member_or_null(again, "removedBytes"), json::value(0));
  EXPECT_EQ(core::member_or_null(core::member_or_null(again, "traceRetention"), "persistedSettingsChanged"),
            json::value(false));
  const auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// One program serves all the cases: each puts an obstacle in place, expects a refusal that changes
// no file, and takes the obstacle away again. The repair at the end succeeds only if no refusal
// left the program or the folder in a bad state.
TEST(RepairProgramTest, ATreeItCannotCheckOrSettingsChangedOutsideLeaveEverythingInPlace) {
  const RepairRun run;
  const fs::path root = run.root();
  const fs::path link = root / "pricing-cache" / "old" / "elsewhere";

  auto program = run.start();
  ASSERT_EQ(qv::test::error_of(qv::test::ask(*program, "getState", "[]")), "");
  // The lambdas capture by reference, so root, link and settings_text must be declared before the
  // cases and outlive them.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::function<void()> undo;
  };
  // Read after getState has been answered, so it holds what start-up left. The last undo writes
  // back these exact bytes.
  const std::string settings_text = qv::test::read_text(root / "settings.json");
  std::vector<Case> cases;
  // The link leads to the backups folder, so a repair that followed it would delete data it must
  // keep. The message names the link's full path, and fs::remove takes away the link and not its
  // target.
  cases.push_back({"a link inside pricing-cache", [&] { fs::create_directory_symlink(root / "backups", link); },
                   std::string(mmsg::kRepairCacheHasLink) + link.string(), [&] { fs::remove(link); }});
  cases.push_back({"20,001 entries",
                   [&] {
                     fs::create_directories(root / "pricing-cache" / "many");
                     for (int index = 0; index < 20'001; ++index) {
                       // The temporary stream creates an empty file and closes it at the end of
                       // the statement, so 20,001 files never hold that many descriptors open.
                       std::ofstream(root / "pricing-cache" / "many" / std::to_string(index));
                     }
                   },
                   mmsg::kRepairCacheTooLarge, [&] { fs::remove_all(root / "pricing-cache" / "many"); }});
  // An added newline leaves the JSON value the same, yet the repair is refused: the text counts,
  // not its parsed meaning. Restoring the text is enough for the next repair to pass, although the
  // file has been written twice since.
  cases.push_back({"settings edited by another program",
                   [&] { qv::test::write_text(root / "settings.json", settings_text + "\n"); },
                   mmsg::kRepairSettingsChanged,
                   [&] { qv::test::write_text(root / "settings.json", settings_text); }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Taken after arrange(), so the obstacle itself is part of the expected state. The map
    // includes settings.json and the backups folder, so a settings backup written before the
    // refusal would show up.
    const std::map<std::string, std::string> before = files_under(root);
    const json::value answer = repair(*program);
    EXPECT_EQ(qv::test::error_of(answer), c.error) << core::write_json(answer);
    EXPECT_EQ(files_under(root), before);
    EXPECT_TRUE(present(root / "backups" / "settings-backup-1-0000000000000000.json"));
    // The checks above are EXPECT, so a failed one still reaches this undo and the next case
    // starts from the same folder.
    c.undo();
  }
  // The data folder is as the run found it: the repair now goes through.
  EXPECT_EQ(qv::test::error_of(repair(*program)), "");
  EXPECT_FALSE(present(root / "pricing-cache"));
  const auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(RepairProgramTest, KeepsAReadyUpdateAndTheCatalogsOfARunningGateway) {
  const RepairRun run;
  const fs::path root = run.root();
  qv::test::FakeUpstream fake;
  const qv::test::ReleaseSigner signer;
  const std::string file_bytes = "#!/bin/sh\necho new program\n";
  // The manifest is built from the same bytes that /files/new serves, so the announced release and
  // the download agree.
  fake.answer("GET", "/updates/stable/release.json",
              signer.manifest(qv::test::release_payload("1.0.1", fake.url("/files/new"), file_bytes)));
  fake.answer("GET", "/files/new", qv::test::FakeAnswer::text(200, "application/octet-stream", file_bytes));
  qv::test::write_text(root / "update-key.json", signer.key_document());
  std::map<std::string, std::string> env = run.env();
  // The base address ends in a slash and the manifest is served at /updates/stable/release.json,
  // directly below it. RepairRun's own start() has no way to add a variable, so the program is
  // started by hand here.
  env["QEL_VASK_UPDATE_SERVER_URL"] = fake.url("/updates/stable/");

  std::vector<std::string> args = run.args();
  args.insert(args.end(), {"--update-test-key", (root / "update-key.json").string()});
  RunningProgram program(QV_PROGRAM_PATH, args, env);
  ASSERT_NE(qv::test::start_traced_gateway(program), 0);
  EXPECT_EQ(core::json_str(qv::test::result_of(qv::test::ask(program, "checkForUpdates", "[]")), "status"),
            "available");
  qv::test::ask(program, "downloadUpdate", "[]");
  std::string status;
  // The status starts empty, so the state is asked for at least once, then about every 50 ms for
  // up to 60 seconds. On a timeout the last status seen appears in the failure below.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       status != "ready" && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    status = core::json_str(qv::test::result_of(qv::test::ask(program, "getUpdateState", "[]")), "status");
  }
  ASSERT_EQ(status, "ready");
  // Taken once the update is ready, when the download has finished writing. The check for
  // emptiness keeps the later comparison from passing on two empty maps.
  const std::map<std::string, std::string> updates_before = files_under(root / "updates");
  ASSERT_FALSE(updates_before.empty());

  const json::value answer = repair(program);
  ASSERT_EQ(qv::test::error_of(answer), "") << core::write_json(answer);
  const json::value& report = qv::test::result_of(answer);
  EXPECT_EQ(files_under(root / "updates"), updates_before);
  EXPECT_EQ(qv::test::read_text(root / "provider-aaaa-models.json"), "[1]");
  EXPECT_EQ(qv::test::read_text(root / "provider-bbbb-models.json"), "[22]");
  EXPECT_FALSE(present(root / "pricing-cache"));
  EXPECT_FALSE(present(root / "model-capabilities-cache.json"));
  // Only pricing-cache and the capabilities cache go, against 5 paths in the first test: the ready
  // update and the two catalogs of the running gateway stay, and the catalogs are counted as
  // preserved.
  EXPECT_EQ(core::member_or_null(report, "removedCachePaths"), json::value(2));
  EXPECT_EQ(core::member_or_null(report, "preservedModelCatalogs"), json::value(2));
  // traceWarningGB is 1 by default: the store's limit is one GiB.
  EXPECT_EQ(core::write_json(core::member_or_null(core::member_or_null(report, "traceRetention"), "helper")),
            R"({"maxSessions":0,"maxStorageBytes":1073741824,"state":"verified"})");
  const auto result = program.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace qv::app

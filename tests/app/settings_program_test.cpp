// The settings operations as the running program performs them in isolated line
// mode: a failed save leaves no trace in memory, the repair of a settings file that
// failed to load, launch at login refused in isolation, and the dashboard's theme
// events.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/guarded_temp.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/messages.hpp"
#include "core/settings.hpp"
#include "operations/messages.hpp"
#include "support/dashboard_client.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::RunningProgram;
using test::error_of;
using test::result_of;

// Gives each test a data folder the program has already used once, and a one-line-per-request way
// to talk to a later run on that folder.
class SettingsProgram : public ::testing::Test {
 protected:
  // The first run goes to its end so that settings.json exists before a test reads, damages or
  // compares it. A constructor cannot use the ASSERT macros, which return from the function, so
  // this is an EXPECT.
  SettingsProgram() : root(dir / "run") {
    EXPECT_EQ(test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}).exit_code, 0);
  }

  // One answer line per request, parsed.
  json::value answer(RunningProgram& program, const std::string& request) {
    // The newline ends the request; the answer is then read as a single line, so requests and
    // answers stay paired as long as each call reads its own.
    program.write_input(request + "\n");
    auto line = program.read_output_line(30s);
    EXPECT_TRUE(line) << request;
    // No line within 30 seconds, or a line that is not JSON, gives a JSON null, so the caller's
    // own expectation fails as well instead of the test ending here.
    auto parsed = core::parse_json(line.value_or("null"));
    return parsed.value_or(nullptr);
  }


  // Every start uses the same root, so a second program in a test sees the files the first one
  // left or the test changed.
  RunningProgram start() { return RunningProgram(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}); }

  // Declared before `root`, because members are built in this order and `root` is made from it.
  test::TempDir dir;
  fs::path root;
};

// Saves one choice properly, blocks further saves with a leftover temporary, and then checks both
// the state in memory and what a later save writes.
TEST_F(SettingsProgram, AFailedSaveLeavesTheOldChoicesInTheState) {
  RunningProgram program = start();
  ASSERT_TRUE(result_of(answer(program, R"({"method":"setTraceAppearance","args":[{"skin":"clean"}]})")).is_object());
  // Placed while the program is running, because a start would clear it. From here on a save finds
  // its temporary's name taken and fails.
  test::write_text(root / "settings.vorna-tmp", "left by a crash");
  const std::string before = test::read_text(root / "settings.json");
  // Taken after the skin was saved and before the failing requests, so it holds the choices that
  // must survive them.
  const json::value initial = result_of(answer(program, R"({"method":"getState"})"));
  struct Case {
    const char* request;
  } cases[] = {
      {R"({"method":"setTheme","args":["night"]})"},
      {R"({"method":"setTraceAppearance","args":[{"skin":"custom","showThroughput":true}]})"},
      {R"({"method":"clearTraceBackground"})"},
      {R"({"method":"setLanguage","args":["ja"]})"},
  };
  // Each request changes a different choice, and each must be refused with the message naming the
  // file in the way.
  for (const auto& c : cases) EXPECT_EQ(error_of(answer(program, c.request)), core::temp_exists_message(root / "settings.vorna-tmp")) << c.request;

  const json::value state = result_of(answer(program, R"({"method":"getState"})"));
  // The refused request asked for night, so day shows the new value was not kept in memory.
  EXPECT_EQ(core::json_str(state, "theme"), "day");
  EXPECT_EQ(core::member_or_null(state, "traceAppearance"), core::member_or_null(initial, "traceAppearance"));
  EXPECT_EQ(core::member_or_null(state, "language"), core::member_or_null(initial, "language"));

  // Once the leftover is gone, an unrelated save writes only its own change.
  fs::remove(root / "settings.vorna-tmp");
  // This save writes the settings with a change of its own. Had a refused "night" or "custom" skin
  // lingered in memory, it would reach the file now, which is why the old theme and skin are
  // looked for in the saved text.
  EXPECT_TRUE(result_of(answer(program, R"({"method":"setAutomaticUpdates","args":[false]})")).is_object());
  const std::string saved = test::read_text(root / "settings.json");
  EXPECT_NE(saved.find("\"theme\": \"day\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"skin\": \"clean\""), std::string::npos) << saved;
  // Shows that the save took place; without it the checks above would also pass on a file nobody
  // had written.
  EXPECT_NE(saved, before);
  EXPECT_EQ(program.wait().exit_code, 0);
}

// A run killed between writing the settings' temporary and renaming it left the
// temporary behind: the next start clears it rather than refusing every start.
TEST_F(SettingsProgram, ASettingsTemporaryLeftByAKilledRunIsClearedAtTheNextStart) {
  // The text breaks off in the middle of a value, as an interrupted write would. settings.json
  // itself stays whole, so the start must report no error.
  test::write_text(root / "settings.vorna-tmp", "{\"theme\": \"ni");
  RunningProgram program = start();
  EXPECT_EQ(core::json_str(result_of(answer(program, R"({"method":"getState"})")), "lastError"), "");
  // A save needs the temporary's name again, so its success shows that the name is free.
  EXPECT_TRUE(result_of(answer(program, R"({"method":"setTheme","args":["night"]})")).is_object());
  EXPECT_NE(test::read_text(root / "settings.json").find("\"theme\": \"night\""), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "settings.vorna-tmp"));
  EXPECT_EQ(program.wait().exit_code, 0);
}

// Repair is tried on a readable file, then on a damaged one, then once more on the repaired file;
// only the middle call may replace anything.
TEST_F(SettingsProgram, RepairReplacesOnlyASettingsFileThatFailedToLoad) {
  {
    RunningProgram program = start();
    EXPECT_EQ(error_of(answer(program, R"({"method":"repairUnreadableSettings"})")), operations::msg::kSettingsReadable);
    EXPECT_EQ(program.wait().exit_code, 0);
  }
  // The refused repair must not even have made the backup folder.
  EXPECT_FALSE(fs::exists(root / "backups"));

  // Cut off inside a connection entry, so it cannot be parsed although it did hold provider
  // settings.
  const std::string damaged = "{\"connections\": [{\"id\": \"mine\"";
  test::write_text(root / "settings.json", damaged);
  RunningProgram program = start();
  EXPECT_EQ(core::json_str(result_of(answer(program, R"({"method":"getState"})")), "lastError"),
            core::msg::kSettingsDamaged);

  const json::value repaired = result_of(answer(program, R"({"method":"repairUnreadableSettings"})"));
  ASSERT_TRUE(repaired.is_object()) << core::write_json(repaired);
  EXPECT_EQ(core::member_or_null(repaired, "lostProviderSettings"), json::value(true));
  const fs::path backup(core::json_str(repaired, "backupPath"));
  EXPECT_EQ(backup.parent_path(), root / "backups");
  // rfind with position 0 can match only at the start, so a result of 0 means the name begins with
  // this prefix.
  EXPECT_EQ(backup.filename().string().rfind("settings-backup-", 0), 0u);
  // The backup keeps the damaged bytes exactly, since they are all that is left of the user's
  // settings.
  EXPECT_EQ(test::read_text(backup), damaged);
  // The folder and the file are open to their owner only.
  EXPECT_EQ(test::mode_of(root / "backups"), 0700u);
  EXPECT_EQ(test::mode_of(backup), 0600u);
  // The new file is compared with the rendered defaults byte for byte, so nothing salvaged from
  // the damaged text may slip in.
  EXPECT_EQ(test::read_text(root / "settings.json"), core::render_settings_document(core::default_settings()).value());

  const json::value state = result_of(answer(program, R"({"method":"getState"})"));
  EXPECT_NE(core::json_str(state, "lastError"), core::msg::kSettingsDamaged);
  // The file loads now, so a second repair is refused and cannot overwrite it.
  EXPECT_EQ(error_of(answer(program, R"({"method":"repairUnreadableSettings"})")), operations::msg::kSettingsReadable);
  // The repaired file is what later saves compare against.
  EXPECT_TRUE(result_of(answer(program, R"({"method":"setTheme","args":["night"]})")).is_object());
  EXPECT_EQ(program.wait().exit_code, 0);
}

TEST_F(SettingsProgram, LaunchAtLoginIsNotRegisteredInIsolation) {
  // The test never creates this folder, so finding it at the end would mean the program wrote
  // below it.
  const fs::path config = dir / "config";
  RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"},
                         {{"XDG_CONFIG_HOME", config.string()}});
  const std::string before = test::read_text(root / "settings.json");
  EXPECT_EQ(error_of(answer(program, R"({"method":"setStartupEnabled","args":[true]})")),
            core::msg::kIsolatedNoLoginItem);
  const json::value startup = core::member_or_null(result_of(answer(program, R"({"method":"getState"})")), "startup");
  EXPECT_EQ(core::member_or_null(startup, "enabled"), json::value(false));
  EXPECT_EQ(core::member_or_null(startup, "supported"), json::value(false));
  EXPECT_EQ(program.wait().exit_code, 0);
  // Read after the program has exited, so a write made while closing would show too.
  EXPECT_EQ(test::read_text(root / "settings.json"), before);
  EXPECT_FALSE(fs::exists(config));
}

// Opens an event stream as a dashboard page would and follows it through two accepted choices and
// a refused one.
TEST_F(SettingsProgram, DashboardStreamsReceiveTheThemeEvents) {
  RunningProgram program = start();
  const std::string address(core::json_str(answer(program, R"({"method":"getDashboardUrl"})"), "result"));
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  // stoi stops at the first character that is not a digit, so "5123/?token=ab" gives port 5123.
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size())));
  // The 7 is the length of "?token=", so only the token itself remains.
  const std::string token = address.substr(address.find("?token=") + 7);

  traces::test::EventReader events(port, "/events?token=" + token);
  // The greeting must arrive before the first change; otherwise the event could be sent before
  // this stream is listening.
  ASSERT_TRUE(events.wait_for(": connected\n\n", 10s)) << events.received();
  ASSERT_TRUE(result_of(answer(program, R"({"method":"setTheme","args":["night"]})")).is_object());
  EXPECT_TRUE(events.wait_for("event: theme\ndata: {\"theme\":\"night\"}\n\n", 10s)) << events.received();
  ASSERT_TRUE(result_of(answer(program, R"({"method":"setLanguage","args":["en"]})")).is_object());
  // After a language choice the event carries the language beside the theme, which is still the
  // one chosen before.
  EXPECT_TRUE(events.wait_for("event: theme\ndata: {\"language\":\"en\",\"theme\":\"night\"}\n\n", 10s))
      << events.received();
  // A refused choice tells the pages nothing.
  EXPECT_EQ(error_of(answer(program, R"({"method":"setTheme","args":["dark"]})")), operations::msg::kInvalidTheme);
  EXPECT_EQ(program.wait().exit_code, 0);
  // Looks for one more event after the two matched above. The program has ended, so none can still
  // be on its way.
  EXPECT_FALSE(events.wait_for("event: theme", 1s));
}

// Until the user chooses a language the dashboard speaks the system's, as the
// state does; a choice then replaces it there too.
TEST_F(SettingsProgram, TheDashboardSpeaksTheLanguageTheStateNames) {
  // The system language comes from LANG alone here; empty values leave a variable out.
  RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"},
                         {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"QEL_SYSTEM_LANGUAGE_TEST", ""}});
  // Only the language part of de_DE.UTF-8 is used, and no choice has been saved that could
  // override it.
  EXPECT_EQ(core::json_str(result_of(answer(program, R"({"method":"getState"})")), "language"), "de");
  const std::string address(core::json_str(answer(program, R"({"method":"getDashboardUrl"})"), "result"));
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(address.starts_with(prefix)) << address;
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(prefix.size())));
  // The token from the dashboard's address is carried over to the theme request.
  const std::string theme = "/api/theme?token=" + address.substr(address.find("?token=") + 7);

  // Asks the dashboard afresh on every call, so the same helper shows the language before and
  // after the choice.
  auto shown_language = [&] {
    const traces::test::DashReply reply = traces::test::dash_send(port, "GET", theme);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto parsed = core::parse_json(reply.body);
    // A body that is not JSON is returned as text, so the failed comparison prints it.
    return parsed ? core::json_str(*parsed, "language") : std::string("(not JSON) " + reply.body);
  };
  EXPECT_EQ(shown_language(), "de");
  ASSERT_TRUE(result_of(answer(program, R"({"method":"setLanguage","args":["ja"]})")).is_object());
  // The choice takes effect in the running program, without a restart.
  EXPECT_EQ(shown_language(), "ja");
  EXPECT_EQ(program.wait().exit_code, 0);
}

}  // namespace
}  // namespace qv::app

// The carry-over of the previous edition's interface preferences as the running
// program performs it in isolated line mode, over a LevelDB store written by the
// test: the first read through the worker, the backup that later starts read
// instead, and a temporary file an interrupted start left behind.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "core/json_access.hpp"
#include "core/renderer_preferences.hpp"
#include "core/start_up_messages.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::error_of;
using test::result_of;

// The previous web view's local-storage key of the file origin, in its 8-bit form.
std::string storage_key(std::string_view key) { return std::string("_file://") + '\0' + '\x01' + std::string(key); }

class RendererPreferencesProgram : public ::testing::Test {
 protected:
  RendererPreferencesProgram() : root(fs::canonical(dir.path()) / "run") {
    EXPECT_EQ(test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"}).exit_code, 0);
  }

  void write_store(std::string_view theme) {
    const fs::path store = root / "Local Storage" / "leveldb";
    fs::create_directories(store);
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, store.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "VERSION", "1").ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), storage_key("mje-wnnz.theme"), "\x01" + std::string(theme)).ok());
  }

  // One start of the program in line mode, asking for the preferences once.
  json::value ask() {
    test::RunningProgram program(QV_PROGRAM_PATH, {"--vorna-root", root.string(), "--rpc"});
    json::value answer = test::ask(program, "getLegacyRendererPreferences", "[]");
    program.close_input();
    return answer;
  }

  fs::path backup() const { return root / std::string(core::kRendererBackupName); }
  fs::path temp() const { return root / std::string(core::kRendererBackupTempName); }

  test::TempDir dir;
  fs::path root;
};

TEST_F(RendererPreferencesProgram, FirstStartReadsTheStoreLaterStartsTheBackup) {
  write_store("night");
  const json::value first = ask();
  const json::value& status = result_of(first);
  ASSERT_TRUE(status.is_object()) << error_of(first);
  EXPECT_EQ(core::json_str(status, "status"), "read");
  EXPECT_EQ(core::member_or_null(status, "values"), (json::object{{"mje-wnnz.theme", "night"}}));
  EXPECT_NE(core::json_str(status, "initializationScript").find("\"seal\":true"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(backup()));
  EXPECT_FALSE(fs::exists(temp()));

  // A worker would now fail on the damaged store; the backup answers instead.
  test::write_text(root / "Local Storage" / "leveldb" / "CURRENT", "damaged");
  const json::value second = ask();
  ASSERT_TRUE(result_of(second).is_object()) << error_of(second);
  EXPECT_EQ(core::member_or_null(result_of(second), "values"), core::member_or_null(status, "values"));
}

TEST_F(RendererPreferencesProgram, LeftoverTemporaryOfOursNoLongerBlocksTheBackup) {
  write_store("day");
  test::write_text(temp(), "left by an interrupted start");
  const json::value answer = ask();
  ASSERT_TRUE(result_of(answer).is_object()) << error_of(answer);
  EXPECT_EQ(core::json_str(result_of(answer), "status"), "read");
  EXPECT_TRUE(fs::is_regular_file(backup()));
  EXPECT_FALSE(fs::exists(temp()));
}

TEST_F(RendererPreferencesProgram, LinkInPlaceOfTheTemporaryIsLeftAlone) {
  write_store("day");
  const fs::path elsewhere = dir / "elsewhere.txt";
  test::write_text(elsewhere, "not ours");
  fs::create_symlink(elsewhere, temp());
  EXPECT_EQ(error_of(ask()), core::msg::kPreferenceBackupNotCreated);
  EXPECT_TRUE(fs::is_symlink(temp()));
  EXPECT_EQ(test::read_text(elsewhere), "not ours");
  EXPECT_FALSE(fs::exists(backup()));
}

}  // namespace
}  // namespace qv::app

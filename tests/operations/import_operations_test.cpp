// The configuration import's file dialog through the main-window dispatcher, over
// a recording shell: the dialog it asks for, a picked file and a cancel.

#include "operations/import_operations.hpp"

#include <gtest/gtest.h>

#include "operations/window_dispatcher.hpp"
#include "operations_fixture.hpp"
#include "support/fake_shell.hpp"

namespace qv::operations {
namespace {

namespace json = boost::json;
using testing::run_now;

class ImportFileDialog : public testing::OperationsTest {
 protected:
  ImportFileDialog() { add_import_arms(registries, true); }

  OperationResult choose() {
    return run_now(vorna_rpc(registries, shell, "main", core, above, "chooseConfigurationImportFile", {}));
  }

  test::FakeShell shell;
};

TEST_F(ImportFileDialog, AnswersThePickedFileOrNullWhenCancelled) {
  shell.picked_file = "/home/u/.cc-switch/cc-switch.db";
  auto picked = choose();
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, json::value("/home/u/.cc-switch/cc-switch.db"));

  shell.picked_file.reset();
  auto cancelled = choose();
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());

  ASSERT_EQ(shell.file_dialogs.size(), 2u);
  EXPECT_EQ(shell.file_dialogs[0].first, "选择已有配置");
  EXPECT_EQ(shell.file_dialogs[0].second.name, "配置文件");
  EXPECT_EQ(shell.file_dialogs[0].second.extensions,
            (std::vector<std::string>{"json", "toml", "db", "sqlite", "sqlite3"}));
}

}  // namespace
}  // namespace qv::operations

// The three name tables against lists written from the dispatchers' documented
// tables: every name in its dispatcher with its marks, nothing more, and arms
// that land only where their name is.

#include "operations/registry.hpp"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace qv::operations {
namespace {

// "name marks" per line; '#' starts a comment line.
std::map<std::string, std::string> read_fixture(const std::string& file) {
  // QV_FIXTURE_DIR comes from the build, so the lists are found whatever folder the test is run
  // from.
  std::ifstream in(std::string(QV_FIXTURE_DIR) + "/operations/" + file);
  // A check that does not stop, since a function that returns a value cannot use ASSERT. An
  // unreadable file gives an empty map, which the size checks of the calling test then catch.
  EXPECT_TRUE(in) << file;
  std::map<std::string, std::string> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string name, marks;
    // A line holding only a name leaves the marks empty, which is also what core_marks gives for
    // an entry without marks.
    fields >> name >> marks;
    EXPECT_TRUE(rows.emplace(name, marks).second) << "listed twice: " << name;
  }
  return rows;
}

// The letters come out in the fixed order M, G, I, F and are compared as text, so a list must
// write them that way: an entry fresh in settings and a gateway procedure is "MG", never "GM".
std::string core_marks(const CoreMarks& marks) {
  std::string text;
  if (marks.settings_fresh) text += 'M';
  if (marks.gateway_procedure) text += 'G';
  if (marks.isolated_only) text += 'I';
  if (marks.own_freshness_check) text += 'F';
  return text;
}

std::string window_handling(WindowHandling handling) {
  switch (handling) {
    case WindowHandling::kWindow: return "window";
    case WindowHandling::kLock: return "lock";
    case WindowHandling::kCoreAndStep: return "core+step";
    case WindowHandling::kVerification: return "verification";
  }
  // Reached only by a value outside the four cases, which then shows as "?" in the comparison.
  return "?";
}

// Gives a registry the same shape as read_fixture gives a list, so that the two maps compare
// directly and a missing, extra or wrongly marked name fails alike.
template <typename Registry, typename Describe>
std::map<std::string, std::string> table_of(const Registry& registry, Describe describe) {
  std::map<std::string, std::string> rows;
  for (const auto& entry : registry.entries()) {
    EXPECT_TRUE(rows.emplace(std::string(entry.name), describe(entry.marks)).second) << "twice: " << entry.name;
  }
  return rows;
}

TEST(OperationRegistries, EachDispatcherHoldsExactlyItsDocumentedNamesAndMarks) {
  const Registries registries;
  const auto core = read_fixture("core-names.txt");
  const auto window = read_fixture("window-names.txt");
  const auto line = read_fixture("line-names.txt");
  // The sizes are fixed here as well, so a list and a registry that lost the same name together do
  // not pass. A name added to a dispatcher changes its list and its count.
  ASSERT_EQ(core.size(), 85u);
  ASSERT_EQ(window.size(), 67u);
  ASSERT_EQ(line.size(), 16u);

  EXPECT_EQ(table_of(registries.core, core_marks), core);
  EXPECT_EQ(table_of(registries.window, window_handling), window);
  // Line-mode entries are described by an empty text, matching list lines that hold a name alone.
  EXPECT_EQ(table_of(registries.line, [](const LineMarks&) { return std::string(); }), line);

  // The mark sets on their own, so that a wrong mark names itself.
  auto with_mark = [&](char mark) {
    std::set<std::string> names;
    // Reads the list, not the registry; the comparison above ties the two together.
    for (const auto& [name, marks] : core)
      if (marks.find(mark) != std::string::npos) names.insert(name);
    return names;
  };
  EXPECT_EQ(with_mark('M').size(), 27u);
  EXPECT_EQ(with_mark('G'), (std::set<std::string>{"saveProvider", "switchClientProvider", "updateCodexConfig",
                                                    "updateClaudeModels", "updateProviderClientModel",
                                                    "setModelService", "updateCompatibleServiceConfig",
                                                    "updateCodexEnhancements"}));
  EXPECT_EQ(with_mark('I'),
            (std::set<std::string>{"subscriptionTestAuthorizationUrl", "resetApplication", "smokeStorageMigration"}));
}

TEST(OperationRegistries, AnArmLandsOnlyOnANameOfItsTable) {
  Registries registries;
  // The arm is never run here, only its presence is looked at.
  auto arm = blocking_arm([](CoreCall&) -> OperationResult { return boost::json::value(1); });
  EXPECT_TRUE(registries.core.add_arm("getDashboardUrl", arm));
  EXPECT_TRUE(registries.core.find("getDashboardUrl")->arm);
  // A line-mode name is no core name, and names compare exactly.
  EXPECT_FALSE(registries.core.add_arm("getLegacyRendererPreferences", arm));
  EXPECT_FALSE(registries.core.add_arm("getdashboardurl", arm));
  EXPECT_EQ(registries.core.find("GetState"), nullptr);
  // A known name without an arm is still found, with an empty arm, while an unknown name gives a
  // null pointer. The arm added above reached its own entry alone.
  EXPECT_FALSE(registries.core.find("getState")->arm);
}

}  // namespace
}  // namespace qv::operations

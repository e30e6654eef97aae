#include "shell/check_scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/assets.hpp"

namespace qv::shell {
namespace {

// Each suite is evaluated as one classic script in the main page: no module
// syntax may remain, and it must reach the report command itself.
TEST(CheckScripts, EverySuiteIsOneSelfContainedScriptThatReports) {
  auto suites = check_suites();
  ASSERT_FALSE(suites.empty());
  EXPECT_NE(std::find(suites.begin(), suites.end(), "general"), suites.end());
  for (auto suite : suites) {
    SCOPED_TRACE(std::string(suite));
    auto script = check_script(suite);
    ASSERT_TRUE(script.has_value());
    EXPECT_TRUE(script->starts_with("(function")) << script->substr(0, 80);
    EXPECT_EQ(script->find("\nimport "), std::string_view::npos);
    EXPECT_EQ(script->find("\nexport "), std::string_view::npos);
    EXPECT_NE(script->find("vorna_smoke_report"), std::string_view::npos);
  }
}

TEST(CheckScripts, UnknownSuitesAndPagePathsGetNothing) {
  for (std::string_view name : {"", "General", "general.ts", "general.js", "lib/index", "../general"}) {
    EXPECT_FALSE(check_script(name).has_value()) << name;
  }
}

// The scripts are the shell's to evaluate: the pages' scheme must not hand them out.
TEST(CheckScripts, ThePagesSchemeDoesNotServeThem) {
  for (auto suite : check_suites()) {
    for (std::string path : {std::string(suite), std::string(suite) + ".js", "checks/" + std::string(suite) + ".js"}) {
      auto found = find_asset(path);
      ASSERT_TRUE(found.has_value()) << found.error();
      EXPECT_FALSE(found->has_value()) << path;
    }
  }
}

}  // namespace
}  // namespace qv::shell

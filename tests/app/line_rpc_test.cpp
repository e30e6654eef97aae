/*
 * Runs the line-request loop inside the test process, feeding it text through string streams and
 * comparing the answer lines it writes. The fixture opens one App on a fresh isolated folder, and
 * serve() pushes a whole input through the loop until it ends. Requests without an id are answered
 * in the order they come, while those with an id run as tasks and may finish in any order. Some
 * tests skip the loop and call the dispatch functions directly, to look at single errors, the
 * saved settings file or the process-wide operation gate.
 */
#include "app/line_rpc.hpp"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "app/messages.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "operations/operation_gate.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using core::CommandLine;
using core::open_vorna;
using operations::begin_operation;
using operations::end_operation;

// The method name is appended to this text; a request without a usable name gets the text alone.
const std::string kUnsupported = core::msg::kUnsupportedOperation;

class LineRpc : public ::testing::Test {
 protected:
  // Opens the App with the same root in the path and on the command line. Each test gets a fixture
  // of its own, so settings saved by one test are not seen by the next.
  LineRpc() : root(dir / "run") {
    auto opened = App::open(root, CommandLine({"qel-vask", "--vorna-root", root.string(), "--rpc"}));
    EXPECT_TRUE(opened) << opened.error();
    app = std::move(*opened);
  }

  // Serves `input` and gives the answer lines, sorted when `sorted` (tasks finish in any order).
  std::vector<std::string> serve(const std::string& input, bool sorted = false) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    // The loop returns at the end of the input, after the tasks have answered, so `out` is
    // complete when it is read below.
    EXPECT_EQ(run_line_rpc(*app, in, out, err), 0);
    EXPECT_EQ(err.str(), "");
    std::vector<std::string> lines;
    std::istringstream answers(out.str());
    for (std::string line; std::getline(answers, line);) lines.push_back(line);
    if (sorted) std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Order matters: root is built from dir, and app, declared last, is destroyed first, while its
  // folder still exists.
  test::TempDir dir;
  fs::path root;
  std::unique_ptr<App> app;
};

TEST_F(LineRpc, AnswerLinesHaveTheirKeysInByteOrder) {
  auto lines = serve(R"({"method":"getState","args":[]})"
                     "\n"
                     R"({"requestId":7,"method":"frobnicate"})"
                     "\n");
  ASSERT_EQ(lines.size(), 2u);
  // "ok" comes before "result" by byte order; in the second answer "error" comes first and the
  // echoed id last.
  EXPECT_TRUE(lines[0].starts_with(R"({"ok":true,"result":{"activeRequests":0,)")) << lines[0];
  EXPECT_EQ(lines[1], R"({"error":")" + kUnsupported + R"(frobnicate","ok":false,"requestId":7})");
}

TEST_F(LineRpc, MalformedLinesAreAnsweredAndTheLoopGoesOn) {
  // Seven faulty or unusual lines must give seven answers in the same order. An empty line is
  // answered as invalid JSON and not skipped.
  auto lines = serve(std::string("\n") +  // empty line
                     "{not json\n" +      // not JSON
                     "\xff\xfe\n" +       // not UTF-8
                     "[1,2]\n" +          // parses: inline, empty name
                     R"({"method":5})"
                     "\n" +  // method not a text
                     R"({"method":"setTheme","args":{"0":"night"}})"
                     "\r\n" +                                           // args not an array
                     R"({"requestId":null,"method":"getProviders"})");  // last line without break
  ASSERT_EQ(lines.size(), 7u);
  const std::string invalid = R"({"error":")" + std::string(msg::kInvalidRpcJson) + R"(","ok":false})";
  EXPECT_EQ(lines[0], invalid);
  EXPECT_EQ(lines[1], invalid);
  EXPECT_EQ(lines[2], R"({"error":"stream did not contain valid UTF-8","ok":false})");
  // An array is valid JSON but has no method, so it is treated as an unsupported operation with an
  // empty name. The non-text method 5 ends the same way.
  EXPECT_EQ(lines[3], R"({"error":")" + kUnsupported + R"(","ok":false})");
  EXPECT_EQ(lines[4], R"({"error":")" + kUnsupported + R"(","ok":false})");
  // The object given as args is not searched for a theme, so the call fails as an invalid theme.
  // The carriage return before the line break does no harm.
  EXPECT_EQ(lines[5], R"({"error":"无效主题","ok":false})");
  // An id that is null still counts as an id and is echoed, unlike one that is left out.
  EXPECT_EQ(lines[6],
            R"({"ok":true,"requestId":null,"result":{"active":{"claude":null,"codex":null},"connections":[],)"
            R"("identityVersion":2,"selected":{"claude":null,"codex":null},"version":1,"warning":null}})");
}

TEST_F(LineRpc, ConcurrentRequestsAllAnswerBeforeTheCoreIsReleased) {
  std::string input;
  for (int id = 0; id < 8; ++id)
    input += R"({"requestId":)" + std::to_string(id) +
             R"(,"method":"refresh"})"
             "\n";
  input += R"({"requestId":"v","method":"validateProvider","args":[{"providerId":"a"}]})"
           "\n";
  auto lines = serve(input, true);
  // Eight refresh requests and one validateProvider: each gets its own answer, even the failing
  // one.
  ASSERT_EQ(lines.size(), 9u);
  for (int id = 0; id < 8; ++id) {
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) {
                             return l.starts_with(R"({"ok":true,"requestId":)" + std::to_string(id) + ",");
                           }),
              lines.end())
        << id;
  }
  // After sorting, the only failure is in front, because "error" sorts before "ok".
  EXPECT_EQ(lines.front(), R"({"error":"连接不存在","ok":false,"requestId":"v"})");
  // The end of input released the folder.
  EXPECT_TRUE(open_vorna(root, CommandLine({"qel-vask", "--vorna-root", root.string()})));
}

TEST_F(LineRpc, SettingsOperationsSaveAndAnswerTheSnapshot) {
  auto lines = serve(R"({"method":"setLanguage","args":["pt-BR"]})"
                     "\n"
                     R"({"method":"setLanguage","args":["en-US"]})"
                     "\n"
                     R"({"method":"setAutomaticUpdates","args":["true"]})"
                     "\n"
                     R"({"method":"setTraceAppearance","args":[{"skin":"clean","other":2}]})"
                     "\n"
                     R"({"method":"setStartupEnabled","args":[true]})"
                     "\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find(R"("language":"pt-BR")"), std::string::npos);
  // The refused language leaves the earlier choice alone: the saved file below still says pt-BR.
  EXPECT_EQ(lines[1], R"({"error":"无效语言","ok":false})");
  // The text "true" is not accepted in place of the boolean.
  EXPECT_EQ(lines[2], R"({"error":"无效更新设置","ok":false})");
  EXPECT_NE(lines[3].find(R"("skin":"clean")"), std::string::npos);
  EXPECT_EQ(lines[4], R"({"error":")" + std::string(core::msg::kIsolatedNoLoginItem) + R"(","ok":false})");
  const std::string saved = test::read_text(root / "settings.json");
  EXPECT_NE(saved.find("\"language\": \"pt-BR\""), std::string::npos);
  // The unknown member "other" was sent along with a valid skin; the skin is accepted and the
  // extra member is not saved.
  EXPECT_EQ(saved.find("\"other\""), std::string::npos);
  EXPECT_NE(saved.find("\"startupEnabled\": false"), std::string::npos);
}

TEST_F(LineRpc, TraceAppearanceTakesOnlyTheValuesThePageOffers) {
  // A refusal is this text followed by the name of the offending member, or "traceAppearance" when
  // the argument is not an object at all.
  const std::string refused = core::msg::kInvalidTraceAppearance;
  struct Case {
    const char* argument;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"skin":"custom","customImageFit":"contain","customImageOverlay":80,"showThroughput":false})", ""},
      {R"({"customImageOverlay":0.0})", ""},
      {R"({"unknown":{"big":[1,2,3]}})", ""},  // members the page does not set are ignored
      {R"({"skin":"neon"})", refused + "skin"},
      {R"({"skin":{"any":1}})", refused + "skin"},
      {R"({"showThroughput":"yes"})", refused + "showThroughput"},
      {R"({"customImageFit":"stretch"})", refused + "customImageFit"},
      {R"({"customImageOverlay":81})", refused + "customImageOverlay"},
      {R"({"customImageOverlay":-1})", refused + "customImageOverlay"},
      {R"({"customImageOverlay":42.5})", refused + "customImageOverlay"},
      {R"({"customImageOverlay":"42"})", refused + "customImageOverlay"},
      {R"({"skin":null})", refused + "skin"},
      // One bad member refuses the good ones beside it.
      {R"({"skin":"clean","customImageFit":"stretch"})", refused + "customImageFit"},
      {R"("clean")", refused + "traceAppearance"},
      {R"(null)", refused + "traceAppearance"},
  };
  // The cases share one App, so accepted values add up from case to case and their order matters
  // for the checks after the loop.
  for (const auto& c : cases) {
    auto argument = core::parse_json(c.argument);
    ASSERT_TRUE(argument) << c.argument;
    const std::string before = test::read_text(root / "settings.json");
    auto answer = app->dispatch("setTraceAppearance", json::array{*argument});
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << c.argument << ": " << answer.error();
      continue;
    }
    ASSERT_FALSE(answer) << c.argument;
    EXPECT_EQ(answer.error(), c.error) << c.argument;
    // The whole file is compared, so a refused call may not save even the valid members sent with
    // the bad one.
    EXPECT_EQ(test::read_text(root / "settings.json"), before) << c.argument;
  }
  auto state = app->dispatch("getState", {});
  ASSERT_TRUE(state) << state.error();
  // "custom" comes from the first case. The refused call that paired "clean" with a bad image fit
  // must not have changed it.
  EXPECT_EQ(state->at("traceAppearance").at("skin"), json::value("custom"));
  // The first case set 80 and the second replaced it with 0.0, the lowest accepted value.
  EXPECT_EQ(state->at("traceAppearance").at("customImageOverlay"), json::value(0.0));
  EXPECT_FALSE(state->at("traceAppearance").as_object().contains("unknown"));
}

TEST_F(LineRpc, ChangingOperationsRefuseWhenSettingsChangedOnDisk) {
  // The App is already open, so this stands for an edit made behind its back.
  test::write_text(root / "settings.json", "{\"theme\": \"edited\"}");
  auto lines = serve(R"({"method":"setTheme","args":["night"]})"
                     "\n"
                     R"({"method":"getState"})"
                     "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"error":")" + std::string(core::msg::kSettingsChangedOutside) + R"(","ok":false})");
  // Reading the state still works; only the changing operation is refused.
  EXPECT_TRUE(lines[1].starts_with(R"({"ok":true,)"));
  // The outside edit must survive, not be overwritten by the settings the App holds in memory.
  EXPECT_EQ(test::read_text(root / "settings.json"), "{\"theme\": \"edited\"}");
}

TEST_F(LineRpc, WhileAResetIsPendingEveryLineIsHeldBack) {
  {
    // Holding an ordinary operation blocks a reset. The end of this block gives it up, without
    // which the reset below would be refused too.
    auto ordinary = begin_operation("getState");
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(begin_operation("resetApplication").error(), core::msg::kOperationsStillRunning);
  }
  auto reset = begin_operation("resetApplication");
  ASSERT_TRUE(reset);
  auto refused = dispatch_line_rpc(*app, json::object{{"method", "getState"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), core::msg::kResetInProgress);
  // The gate belongs to the process and not to the App, so a reset left pending would hold back
  // requests in later tests as well.
  end_operation(*reset);
  EXPECT_TRUE(dispatch_line_rpc(*app, json::object{{"method", "getState"}}));
}

}  // namespace
}  // namespace qv::app

// The main window's own operations over a recording shell: the title-bar steps
// answer what the window reports, edges and links are checked before the shell is
// asked, folders come from the settings, and a custom Trace background is stored
// once under its content's name, recognised by its bytes, and kept out of memory
// when settings.json refuses the save.

#include "operations/window_operations.hpp"

#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/messages.hpp"
#include "operations/messages.hpp"
#include "operations/window_dispatcher.hpp"
#include "operations_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

namespace qv::operations {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::run_now;

constexpr std::string_view kPng = std::string_view("\x89PNG\r\n\x1a\ntiny-png", 16);

class WindowOperations : public testing::OperationsTest {
 protected:
  // The arms must be registered before the first call, because otherwise the dispatcher answers
  // these names with an error.
  WindowOperations() { add_window_arms(registries); }

  // The caller is fixed to "main", since any other window would be refused before the operation
  // runs.
  OperationResult call(std::string name, json::array args = {}) {
    return run_now(vorna_rpc(registries, shell, "main", core, above, std::move(name), std::move(args)));
  }

  // Reads the appearance through getState, so it shows what the core holds in memory and not what
  // settings.json says. On failure it records the error and returns null instead of dereferencing
  // an empty result.
  json::value appearance() {
    auto state = call("getState");
    EXPECT_TRUE(state) << state.error();
    return state ? state->at("traceAppearance") : json::value();
  }

  test::FakeShell shell;
};

TEST_F(WindowOperations, TitleBarStepsAnswerWhatTheWindowReports) {
  EXPECT_EQ(call("getWindowState").value(), json::parse(R"({"fullscreen":false,"maximized":false,"nativeFrame":false})"));
  // The fake window keeps its state, so the same call maximises now and restores two lines below.
  // The toggles report no nativeFrame, unlike getWindowState.
  EXPECT_EQ(call("toggleMaximize").value(), json::parse(R"({"fullscreen":false,"maximized":true})"));
  EXPECT_EQ(call("getWindowState").value().at("maximized"), json::value(true));
  EXPECT_EQ(call("toggleMaximize").value(), json::parse(R"({"fullscreen":false,"maximized":false})"));
  EXPECT_EQ(call("toggleFullscreen").value(), json::parse(R"({"fullscreen":true})"));
  EXPECT_EQ(call("toggleFullscreen").value(), json::parse(R"({"fullscreen":false})"));
  EXPECT_EQ(call("setManagerView").value(), json::value(true));

  for (const char* name : {"minimizeWindow", "closeWindow", "moveWindowStart", "moveWindow", "moveWindowEnd",
                           "resizeWindowMove", "resizeWindowEnd"}) {
    // Null is a successful answer here; a refusal would have no value at all. Every step gets the
    // same pointer position, whether it uses it or not.
    EXPECT_EQ(call(name, {json::object{{"screenX", 10}, {"screenY", 20}}}).value(), json::value(nullptr)) << name;
  }
  EXPECT_TRUE(shell.minimised.contains("main"));
  // Closing the window only hides it.
  EXPECT_EQ(shell.hidden, std::vector<std::string>{"main"});
  // Of the seven steps only moveWindowStart begins a drag; the move and end steps that follow ask
  // the shell for nothing new.
  EXPECT_EQ(shell.drags, std::vector<std::string>{"move"});
}

TEST_F(WindowOperations, OnlyTheEightEdgesStartAResizeAndAWindowRefusalIsTheAnswer) {
  const char* edges[] = {"n", "s", "e", "w", "ne", "nw", "se", "sw"};
  for (const char* edge : edges) {
    EXPECT_EQ(call("resizeWindowStart", {json::object{{"edge", edge}}}).value(), json::value(nullptr)) << edge;
  }
  ASSERT_EQ(shell.drags.size(), 8u);
  // The fake records the enum's number, so this ties the text "sw" to ResizeEdge::sw and would
  // catch a mixed-up mapping.
  EXPECT_EQ(shell.drags.back(), "resize " + std::to_string(static_cast<int>(ResizeEdge::sw)));

  // Edges are matched exactly and in lower case. An empty text, a number, a bare string instead of
  // an object and a missing argument all get the same refusal.
  const json::array refused[] = {{json::object{{"edge", "SE"}}}, {json::object{{"edge", ""}}}, {json::object{{"edge", 5}}},
                                 {json::value("se")}, {}};
  for (const auto& args : refused) {
    auto answer = call("resizeWindowStart", args);
    ASSERT_FALSE(answer) << core::write_json(json::value(args));
    EXPECT_EQ(answer.error(), msg::kInvalidWindowEdge);
  }
  // Still the eight accepted edges: a bad edge is turned away before the shell is asked.
  EXPECT_EQ(shell.drags.size(), 8u);

  // Stays set for the rest of the test, so each operation has to pass the shell's text on
  // unchanged.
  shell.window_failure = "窗口管理器拒绝";
  for (const char* name : {"minimizeWindow", "toggleMaximize", "toggleFullscreen", "moveWindowStart", "closeWindow"}) {
    auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "窗口管理器拒绝") << name;
  }
  // Reading the state never fails: an unreadable window counts as restored.
  EXPECT_EQ(call("getWindowState").value().at("maximized"), json::value(false));
}

TEST_F(WindowOperations, LinksOpenOnlyHttpsAddressesOfTheBuiltInDocument) {
  ASSERT_TRUE(call("openSetupWebsite", {"claude"}));
  ASSERT_TRUE(call("openSubscriptionUsage"));
  // The argument selects the platform's page; the call above without one falls back to a default.
  ASSERT_TRUE(call("openSubscriptionUsage", {"grok"}));
  ASSERT_EQ(shell.opened.size(), 3u);
  EXPECT_EQ(shell.opened[0], "https://claude.ai/download");
  EXPECT_EQ(shell.opened[1], "https://chatgpt.com/codex/settings/usage");
  EXPECT_TRUE(shell.opened[2].starts_with("https://")) << shell.opened[2];

  // Names are looked up exactly, so different capitals are refused just like an unknown name. A
  // missing or non-text link is refused too and gets no default.
  struct Case {
    const char* name;
    json::array args;
    const char* error;
  } cases[] = {
      {"openSetupWebsite", {"no-such-link"}, msg::kInvalidOfficialLink},
      {"openSetupWebsite", {7}, msg::kInvalidOfficialLink},
      {"openSetupWebsite", {}, msg::kInvalidOfficialLink},
      {"openSubscriptionUsage", {"openai"}, msg::kInvalidUsagePlatform},
      {"openSubscriptionUsage", {"ChatGPT"}, msg::kInvalidUsagePlatform},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    ASSERT_FALSE(answer) << c.name << core::write_json(json::value(c.args));
    EXPECT_EQ(answer.error(), c.error);
  }
  // The count is unchanged, so no refused link reached the shell.
  EXPECT_EQ(shell.opened.size(), 3u);
}

TEST_F(WindowOperations, FoldersDialogsAndTheClipboardGoThroughTheShell) {
  ASSERT_TRUE(call("openDataFolder"));
  ASSERT_TRUE(call("openLogFolder"));
  ASSERT_EQ(shell.folders_opened.size(), 2u);
  EXPECT_EQ(shell.folders_opened[0], root() / "traces");
  EXPECT_EQ(shell.folders_opened[1], root() / "logs");
  shell.explorer_failure = "目标不是文件夹";
  EXPECT_EQ(call("openLogFolder").error(), "目标不是文件夹");

  // No folder is picked yet, which stands for a cancelled dialog: the answer is null, not an
  // error.
  EXPECT_EQ(call("chooseDirectory", {json::object{{"kind", "client"}}}).value(), json::value(nullptr));
  shell.picked_folder = dir / "picked";
  EXPECT_EQ(call("chooseDirectory", {json::object{{"kind", "trace"}}}).value(), json::value((dir / "picked").string()));
  EXPECT_EQ(call("chooseDirectory").value(), json::value((dir / "picked").string()));
  // The cancelled dialog is recorded as well. Only the kind "client" has its own title; "trace"
  // and a missing kind share the general one.
  EXPECT_EQ(shell.folder_dialogs,
            (std::vector<std::string>{msg::kChooseClientDirectoryTitle, msg::kChooseDirectoryTitle, msg::kChooseDirectoryTitle}));

  ASSERT_TRUE(call("copyText", {"你好😀"}));
  EXPECT_EQ(shell.clipboard, "你好😀");
  // A value that is not text still succeeds and replaces the clipboard's content with an empty
  // string.
  ASSERT_TRUE(call("copyText", {42}));
  EXPECT_EQ(shell.clipboard, "");
}

TEST_F(WindowOperations, ABackgroundIsRecognisedByItsBytesAndStoredOnceUnderItsContentName) {
  EXPECT_EQ(call("chooseTraceBackground").value(), json::value(nullptr));  // cancelled
  ASSERT_EQ(shell.file_dialogs.size(), 1u);
  EXPECT_EQ(shell.file_dialogs[0].first, msg::kChooseBackgroundTitle);
  EXPECT_EQ(shell.file_dialogs[0].second.name, msg::kBackgroundFilterName);
  EXPECT_EQ(shell.file_dialogs[0].second.extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "webp"}));

  // A PNG whose name says JPEG is a PNG.
  test::write_text(dir / "photo.jpg", kPng);
  shell.picked_file = dir / "photo.jpg";
  // The second round picks the same file again and must reuse the stored image, which is why the
  // folder holds one entry afterwards.
  for (int round = 0; round < 2; ++round) {
    auto answer = call("chooseTraceBackground");
    ASSERT_TRUE(answer) << answer.error();
    const json::object& shown = answer->at("traceAppearance").get_object();
    // kPng is the 8 signature bytes plus the 8 of "tiny-png". Those 16 bytes become 24 base64
    // characters, the last two of them padding.
    EXPECT_EQ(shown.at("customImageUrl"), json::value("data:image/png;base64,iVBORw0KGgp0aW55LXBuZw=="));
    // The name follows from the content, so changing kPng means changing this name and the base64
    // text above.
    EXPECT_EQ(shown.at("customImageFile"), json::value("6ac3c2c0abf4c213d1b9b2a5-background"));
    EXPECT_EQ(shown.at("skin"), json::value("custom"));
  }
  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(root() / "appearance")) stored.push_back(entry.path().filename());
  EXPECT_EQ(stored, std::vector<fs::path>{"6ac3c2c0abf4c213d1b9b2a5-background"});
  EXPECT_EQ(test::read_text(root() / "appearance" / "6ac3c2c0abf4c213d1b9b2a5-background"), kPng);
  // settings.json keeps the name, never the image.
  const std::string settings = test::read_text(root() / "settings.json");
  EXPECT_NE(settings.find("6ac3c2c0abf4c213d1b9b2a5-background"), std::string::npos);
  EXPECT_EQ(settings.find("base64"), std::string::npos);
}

TEST_F(WindowOperations, KindAndSizeAreCheckedAtTheirBoundaries) {
  // 8 * 1024 * 1024 = 8,388,608 bytes: 3 signature bytes and zeros for the rest, exactly at the
  // limit.
  const std::string at_limit = "\xFF\xD8\xFF" + std::string(8'388'608 - 3, '\0');
  // The file names mislead on purpose, as only the bytes decide: the JPEG content named .png is
  // accepted as image/jpeg. One byte more keeps that valid signature, so size alone causes its
  // refusal. The webp literal needs its length of 16, because it contains zero bytes that would
  // otherwise end the string before "WEBP".
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // the data URL's type, or the refusal
  } cases[] = {
      {"exactly-8-mib.png", at_limit, "image/jpeg"},
      {"one-byte-more.jpg", at_limit + "x", msg::kBackgroundTooLarge},
      {"animation.png", "GIF89a\x01\x00\x01\x00", msg::kBackgroundKindUnsupported},
      {"picture.webp", std::string("RIFF\x04\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"short.webp", "RIFF\x04\x00\x00\x00WEB", msg::kBackgroundKindUnsupported},
      {"empty.png", "", msg::kBackgroundKindUnsupported},
  };
  for (const auto& c : cases) {
    test::write_text(dir / c.name, c.bytes);
    shell.picked_file = dir / c.name;
    auto answer = call("chooseTraceBackground");
    // The expected text also selects the branch: a type starting with "image/" means success,
    // anything else is the exact refusal.
    if (c.expected.starts_with("image/")) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      const std::string url(answer->at("traceAppearance").at("customImageUrl").as_string());
      EXPECT_TRUE(url.starts_with("data:" + c.expected + ";base64,")) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.expected) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(root() / "appearance" / "c583e5e794e6eac51aaf859f-background"));
  // Only the JPEG at the limit and the webp were stored; the refused files left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "appearance"), fs::directory_iterator()), 2);
  shell.picked_file = dir / "missing.png";
  EXPECT_FALSE(call("chooseTraceBackground"));
}

TEST_F(WindowOperations, ARefusedSaveLeavesTheFileAndTheAppearanceInMemoryAsTheyWere) {
  const json::value before = appearance();
  // The added newline leaves the JSON's meaning alone but changes the bytes, and that is enough
  // for the save to be refused as an outside change.
  const std::string outside = test::read_text(root() / "settings.json") + "\n";
  test::write_text(root() / "settings.json", outside);

  test::write_text(dir / "photo.png", kPng);
  shell.picked_file = dir / "photo.png";
  auto answer = call("chooseTraceBackground");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), core::msg::kSettingsChangedOutside);
  EXPECT_EQ(test::read_text(root() / "settings.json"), outside);
  // The new appearance must not remain in memory after a refused save, or the page would show a
  // background that settings.json does not know.
  EXPECT_EQ(appearance(), before);
  // The stored image stays: choosing it again after a restart reuses it.
  EXPECT_TRUE(fs::exists(root() / "appearance" / "6ac3c2c0abf4c213d1b9b2a5-background"));
}

}  // namespace
}  // namespace qv::operations

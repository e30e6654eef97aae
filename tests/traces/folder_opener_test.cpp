// Opening a folder for the user: the session's file manager service when the bus
// has one, else xdg-open with the folder alone, never a shell; a file or a missing
// path is refused before anything starts, and a request that never reports ends
// with the wait's own text. Stand-in programs first on PATH record their arguments.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/io_error.hpp"
#include "support/temp_dir.hpp"
#include "traces/dashboard_api.hpp"
#include "traces/messages.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderOpener : public ::testing::Test {
 protected:
  // `bus`: what the stand-in dbus-send does (exits 0 when the file manager is there);
  // `opener`: the stand-in xdg-open's body after it records its arguments.
  void install(const std::string& bus, const std::string& opener) {
    fs::create_directories(bin);
    write_program("dbus-send", "printf '%s\\n' \"$@\" >> '" + (dir / "bus.log").string() + "'\n" + bus);
    write_program("xdg-open", "printf '%s\\n' \"$@\" >> '" + (dir / "opener.log").string() + "'\n" + opener);
  }

  void write_program(const std::string& name, const std::string& body) {
    test::write_text(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }

  std::string log(const char* name) const { return fs::exists(dir / name) ? test::read_text(dir / name) : ""; }

  test::TempDir dir;
  fs::path bin = dir / "bin";
  test::ScopedEnv path{"PATH", (bin.string() + ":/usr/bin:/bin").c_str()};
};

TEST_F(FolderOpener, WithoutAFileManagerServiceXdgOpenGetsTheCanonicalFolderAlone) {
  install("exit 1", "exit 0");
  fs::create_directories(dir / "data" / "logs");
  ASSERT_TRUE(open_folder_with_desktop(dir / "data" / "." / "logs", 20s));
  EXPECT_EQ(log("opener.log"), fs::canonical(dir / "data" / "logs").string() + "\n");
  // Only the question whether the service is there went to the bus.
  EXPECT_NE(log("bus.log").find("org.freedesktop.DBus.Peer.Ping"), std::string::npos);
  EXPECT_EQ(log("bus.log").find("ShowFolders"), std::string::npos);
}

TEST_F(FolderOpener, TheFileManagerServiceShowsTheFolderByItsEscapedAddress) {
  install("exit 0", "exit 0");
  fs::create_directories(dir / "my logs");
  ASSERT_TRUE(open_folder_with_desktop(dir / "my logs", 20s));
  const std::string bus = log("bus.log");
  EXPECT_NE(bus.find("org.freedesktop.FileManager1.ShowFolders\narray:string:file://" +
                     fs::canonical(dir.path()).string() + "/my%20logs\nstring:\n"),
            std::string::npos)
      << bus;
  EXPECT_EQ(log("opener.log"), "");
}

TEST_F(FolderOpener, RefusalsAndFailuresComeBackInTheirOwnWords) {
  install("exit 1", "exit 4");
  test::write_text(dir / "note.txt", "x");
  fs::create_directories(dir / "folder");
  struct Case {
    fs::path target;
    std::string expected;
  };
  const Case cases[] = {
      {dir / "note.txt", msg::kNotAFolder},
      {dir / "missing", std::string(msg::kFolderUnreachable) + core::io_error_text(ENOENT)},
      {dir / "folder", std::string(msg::kFolderOpenFailed) + "4"},
  };
  for (const auto& c : cases) {
    auto opened = open_folder_with_desktop(c.target, 20s);
    ASSERT_FALSE(opened) << c.target;
    EXPECT_EQ(opened.error(), c.expected) << c.target;
  }
  // Nothing was started for the file or the missing path.
  EXPECT_EQ(log("opener.log"), fs::canonical(dir / "folder").string() + "\n");
}

TEST_F(FolderOpener, AnOpenerThatNeverReportsEndsWithTheWaitText) {
  install("exit 1", "exec sleep 600");
  fs::create_directories(dir / "folder");
  auto opened = open_folder_with_desktop(dir / "folder", 500ms);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), msg::kFolderOpenTimeout);
}

}  // namespace
}  // namespace qv::traces

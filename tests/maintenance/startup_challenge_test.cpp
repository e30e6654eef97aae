/*
 * Checks both ends of the handshake that lets an updated program prove it has started. The
 * starting side puts challenge.json into a folder named after a nonce; the program finds folder
 * and nonce in its environment, compares the challenge with itself and answers with ready.json,
 * which the waiting side reads. The first two tests cover the limits on the receipt file and its
 * folder, the third lets this test process answer a challenge, and the last waits for a child
 * program.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/portable_update.hpp"
#include "core/random_id.hpp"
#include "maintenance/messages.hpp"
#include "maintenance/startup_challenge.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance {
namespace {

namespace fs = std::filesystem;

TEST(StartupReceipt, OnlyASmallRegularJsonFileIsAReceipt) {
  test::TempDir dir;
  // 8190 letters and two quotes make 8192 bytes, which is still read; the file of 8193 blanks is
  // one byte over and is refused for its size before its contents matter.
  test::write_text(dir / "limit", "\"" + std::string(8190, 'a') + "\"");
  test::write_text(dir / "over", std::string(8193, ' '));
  test::write_text(dir / "text", "not json");
  // Points at the file that reads well, so being a link is the only reason to refuse it.
  fs::create_symlink(dir / "limit", dir / "link");
  fs::create_directory(dir / "folder");

  EXPECT_TRUE(read_startup_receipt(dir / "limit").has_value());
  for (const char* name : {"over", "link", "folder"}) {
    EXPECT_EQ(read_startup_receipt(dir / name).error(), msg::kReceiptFileInvalid) << name;
  }
  EXPECT_EQ(read_startup_receipt(dir / "text").error(), msg::kReceiptContentsInvalid);
  EXPECT_FALSE(read_startup_receipt(dir / "missing").has_value());
}

TEST(StartupReceipt, ChallengeFolderIsUpdatesStartupAndTheWholeNonce) {
  test::TempDir dir;
  const auto updates = fs::canonical(dir.path()) / "updates";
  const std::string nonce = core::random_hex(32);
  fs::create_directories(updates / ("startup-" + nonce));
  fs::create_directories(dir / "elsewhere" / ("startup-" + nonce));
  // The folder exists and matches the shortened nonce, so the missing digit alone is what is
  // refused.
  fs::create_directories(updates / ("startup-" + nonce.substr(1)));
  fs::create_directory_symlink(updates / ("startup-" + nonce), dir / "linked");
  fs::create_directories(dir / "via" );
  // The names in the path are right here, but updates is a link; that gives its own message,
  // kReceiptDirNotFolder.
  fs::create_directory_symlink(updates, dir / "via" / "updates");

  EXPECT_TRUE(check_startup_receipt_dir(updates / ("startup-" + nonce), nonce).has_value());
  const struct {
    fs::path folder;
    std::string nonce;
    std::string message;
  } cases[] = {
      {updates / ("startup-" + nonce.substr(1)), nonce.substr(1), msg::kReceiptDirInvalid},
      {fs::canonical(dir.path()) / "elsewhere" / ("startup-" + nonce), nonce, msg::kReceiptDirInvalid},
      {fs::path("updates") / ("startup-" + nonce), nonce, msg::kReceiptDirInvalid},
      {updates / ("startup-" + nonce), std::string(63, 'g') + "a", msg::kReceiptDirInvalid},
      {dir / "via" / "updates" / ("startup-" + nonce), nonce, msg::kReceiptDirNotFolder},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_startup_receipt_dir(c.folder, c.nonce).error(), c.message) << c.folder;
  }
}

// The program confirming here is this test program itself.
TEST(StartupReceipt, ConfirmationIsWrittenOnceAndRefusedForAnotherProcess) {
  test::TempDir dir;
  const std::string nonce = core::random_hex(32);
  const auto folder = fs::canonical(dir.path()) / "updates" / ("startup-" + nonce);
  fs::create_directories(folder);
  auto own = platform::current_executable();
  ASSERT_TRUE(own.has_value());
  auto own_sha = core::file_sha256_hex(*own);
  ASSERT_TRUE(own_sha.has_value());
  // Names this very program and its digest, as a challenge made for another program is refused,
  // which the last step shows.
  test::write_text(folder / "challenge.json",
                   "{\"nonce\":\"" + nonce + "\",\"executable\":\"" + own->string() + "\",\"sha256\":\"" + *own_sha + "\"}");

  {
    test::ScopedEnv no_dir(kReadyDirVariable, nullptr);
    test::ScopedEnv no_nonce(kReadyNonceVariable, nullptr);
    // Neither variable is set: an ordinary start has nothing to answer and counts as success.
    EXPECT_TRUE(confirm_update_startup().has_value());
    // Only one of the two: a challenge that cannot be answered.
    test::ScopedEnv only_dir(kReadyDirVariable, folder.c_str());
    EXPECT_EQ(confirm_update_startup().error(), msg::kIncompleteChallenge);
    EXPECT_FALSE(fs::exists(folder / "ready.json"));
  }
  test::ScopedEnv ready_dir(kReadyDirVariable, folder.c_str());
  test::ScopedEnv ready_nonce(kReadyNonceVariable, nonce.c_str());
  ASSERT_TRUE(confirm_update_startup().has_value());
  const std::string receipt = test::read_text(folder / "ready.json");
  EXPECT_EQ(receipt, "{\"nonce\":\"" + nonce + "\",\"pid\":" + std::to_string(::getpid()) + ",\"sha256\":\"" +
                         *own_sha + "\"}");
  EXPECT_FALSE(fs::exists(folder / "ready.tmp"));
  ASSERT_TRUE(confirm_update_startup().has_value());  // the same program again
  EXPECT_EQ(test::read_text(folder / "ready.json"), receipt);

  // Differs from the receipt written above in the pid alone, so that is enough to count as another
  // program's answer.
  test::write_text(folder / "ready.json", "{\"nonce\":\"" + nonce + "\",\"pid\":1,\"sha256\":\"" + *own_sha + "\"}");
  EXPECT_EQ(confirm_update_startup().error(), msg::kOtherProgramConfirmed);

  // ready.json still carries pid 1 here, yet the mismatch is what is reported: the challenge is
  // checked before an existing answer.
  test::write_text(folder / "challenge.json",
                   "{\"nonce\":\"" + nonce + "\",\"executable\":\"/usr/bin/true\",\"sha256\":\"" + *own_sha + "\"}");
  EXPECT_EQ(confirm_update_startup().error(), msg::kChallengeMismatch);
}

class AwaitReady : public ::testing::Test {
 protected:
  void SetUp() override {
    install = fs::canonical(dir.path());
    fs::create_directories(install / "updates");
    program = install / "qel-vask";
    fs::copy_file(QV_FAKE_NEW_PROGRAM, program);
  }
  // The arguments tell the fake program how to behave: exit with the given code, or answer with a
  // pid that is not its own.
  std::expected<std::uint32_t, std::string> await(std::vector<std::string> args) {
    return await_update_ready(core::UpdateLaunch{program, -1, install, std::move(args)}, program, install / "updates");
  }
  test::TempDir dir;
  fs::path install, program;
};

TEST_F(AwaitReady, ANewProgramThatExitsOrAnswersForAnotherProcessIsNotConfirmed) {
  EXPECT_EQ(await({"exit", "2"}).error(),
            std::string(msg::kNewProgramExitedPrefix) + "exit code: 2" + msg::kNewProgramExitedSuffix);
  EXPECT_EQ(await({"other-pid"}).error(), msg::kReadyMismatch);
  // A failed wait leaves its challenge behind but no confirmed.json, since nothing was confirmed.
  for (const auto& entry : fs::directory_iterator(install / "updates")) {
    EXPECT_TRUE(fs::exists(entry.path() / "challenge.json"));
    EXPECT_FALSE(fs::exists(entry.path() / "confirmed.json"));
  }
}

}  // namespace
}  // namespace qv::maintenance

/*
 * Exercises the guarded file routines: bounded reads that accept regular files alone, writes that
 * go to a temporary beside the target and then replace it, and the modes given to private folders
 * and files. A write reads the target, runs the encrypt hook, fills the temporary and looks at the
 * target again before replacing it. The race tests use that hook to change the target in between.
 * Hooks, file-size limit, signal handling and umask are shared by the whole process, so each test
 * that changes one puts it back before it ends.
 */
#include "core/guarded_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "core/document_hooks.hpp"
#include "core/messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

using test::mode_of;
using test::read_text;
using test::TempDir;
using test::write_text;

// A leading dot does not start an extension, so .bashrc keeps its whole name and gets the suffix
// appended, while .credentials.json loses .json. The temporary stays in the target's folder, which
// keeps the final replacement within one directory.
TEST(GuardedTempPath, ReplacesOnlyTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/settings.json", "/d/settings.vorna-tmp"},
      {"/d/.credentials.json", "/d/.credentials.vorna-tmp"},
      {"/d/.bashrc", "/d/.bashrc.vorna-tmp"},
      {"/d/config", "/d/config.vorna-tmp"},
      {"/d/a.b.toml", "/d/a.b.vorna-tmp"},
  };
  for (auto [target, temp] : cases) EXPECT_EQ(guarded_temp_path(target), fs::path(temp)) << target;
}

// The result has two layers: the outer one tells an error from success, the inner one an absent
// file from a present one. Absence is a success with nothing inside.
TEST(ReadRegularFile, AbsentFileGivesNothingAndAFileItsBytes) {
  TempDir dir;
  auto absent = read_regular_file(dir / "missing.json", kCap8MiB);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // The explicit length of 9 covers the seven characters of JSON, a zero byte and an x. Without it
  // the string would end at the zero byte and the test would not show that reads keep such bytes.
  write_text(dir / "a.json", std::string("{\"a\":1}\0x", 9));
  auto read = read_regular_file(dir / "a.json", kCap8MiB);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, std::string("{\"a\":1}\0x", 9));
}

// The link is judged before its target: a dangling one is refused as a link and not reported as an
// absent file.
TEST(ReadRegularFile, RefusesLinksAndEverythingThatIsNotARegularFile) {
  TempDir dir;
  write_text(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  fs::create_symlink(dir / "nowhere.json", dir / "dangling.json");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dir / "sock").string();
  // Leaves room for the terminating zero byte, which the zeroed address structure already holds.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding is what creates the socket's entry in the folder; nothing has to listen on it for this
  // test.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::pair<fs::path, const char*> cases[] = {
      {dir / "link.json", msg::kLinkRefused},
      {dir / "dangling.json", msg::kLinkRefused},
      // A FIFO in place of settings.json must be refused, not block start-up.
      {dir / "settings.json", msg::kNotRegularFile},
      {dir / "sock", msg::kNotRegularFile},
      {dir / "folder", msg::kNotRegularFile},
      {"/dev/null", msg::kNotRegularFile},
  };
  for (const auto& [path, message] : cases) {
    auto read = read_regular_file(path, kCap8MiB);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error(), message) << path;
  }
  ::close(sock);
}

// A file of 100 bytes passes with a cap of 100 and is refused with 99.
TEST(ReadRegularFile, CapIsInclusive) {
  TempDir dir;
  write_text(dir / "f", std::string(100, 'x'));
  EXPECT_TRUE(read_regular_file(dir / "f", 100).has_value());
  auto over = read_regular_file(dir / "f", 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), msg::kFileTooLarge);
}

TEST(ReadStoreFile, AcceptsExactly64MiBAndRefusesOneByteMore) {
  TempDir dir;
  fs::path file = dir / "store.json";
  write_text(file, "");
  // Sets the length without the test having to build and write 64 MiB of content.
  fs::resize_file(file, kCap64MiB);
  auto exact = read_store_file(file);
  ASSERT_TRUE(exact.has_value() && exact->has_value());
  EXPECT_EQ((*exact)->size(), kCap64MiB);

  fs::resize_file(file, kCap64MiB + 1);
  auto over = read_store_file(file);
  ASSERT_FALSE(over.has_value());
  // This reader has its own messages. It also reports a link and a folder alike, where
  // read_regular_file tells the two apart.
  EXPECT_EQ(over.error(), msg::kStoreFileTooLarge);

  fs::create_symlink(file, dir / "link.json");
  EXPECT_EQ(read_store_file(dir / "link.json").error(), msg::kStorePathNotRegular);
  EXPECT_EQ(read_store_file(dir.path()).error(), msg::kStorePathNotRegular);
}

TEST(WriteFileGuarded, CreatesAndReplacesWithoutLeavingATemporary) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  ASSERT_TRUE(write_file_guarded(target, "first").has_value());
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(write_file_guarded(target, "second").has_value());
  EXPECT_EQ(read_text(target), "second");
  EXPECT_FALSE(fs::exists(dir / "settings.vorna-tmp"));
}

// Outside a registered private root the write fails when its temporary cannot be created, and no
// folder is made on the way. Below such a root missing folders are created, as the PrivateRoot
// test shows.
TEST(WriteFileGuarded, MissingParentFolderIsNotCreatedOutsideAPrivateRoot) {
  TempDir dir;
  auto written = write_file_guarded(dir / "no" / "such" / "file.json", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), msg::kTempCreateFailed);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(WriteFileGuarded, LeftoverTemporaryRefusesTheWriteAndTouchesNeitherFile) {
  TempDir dir;
  // Spelled out in full because the message includes the temporary's path, which tells the user
  // which file to look at.
  const std::string refusal = "临时文件已存在，保留现场：" + (dir / "settings.vorna-tmp").string();
  write_text(dir / "settings.json", "old");
  // Created during this run, so it may belong to a writer that is still at work. The next test
  // covers leftovers from before the run.
  write_text(dir / "settings.vorna-tmp", "leftover");
  auto written = write_file_guarded(dir / "settings.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), refusal);
  EXPECT_EQ(read_text(dir / "settings.json"), "old");
  EXPECT_EQ(read_text(dir / "settings.vorna-tmp"), "leftover");

  // A link in the temporary's place counts as a leftover too and is never written through.
  fs::remove(dir / "settings.vorna-tmp");
  // The link points to a file that does not exist. Opening it for creation through the link would
  // bring that file into being, which the check below rules out.
  fs::create_symlink(dir / "elsewhere", dir / "settings.vorna-tmp");
  EXPECT_EQ(write_file_guarded(dir / "settings.json", "new").error(), refusal);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Gives an entry itself (never a link's target) a modification time long before
// this test program started.
void make_older_than_this_run(const fs::path& path) {
  const timespec old_time{1'577'836'800, 0};  // 2020-01-01
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A leftover is cleared when two things hold together: it is a regular file and it is older than
// this run. Each of the other three cases breaks one of them and has to keep both the target and
// the leftover.
TEST(WriteFileGuarded, ATemporaryLeftBeforeThisRunByADeadWriterIsCleared) {
  enum class Leftover { file, link, folder };
  const struct {
    const char* name;
    Leftover kind;
    bool older;
    bool cleared;
  } cases[] = {
      {"a file from before this run", Leftover::file, true, true},
      {"a file made during this run", Leftover::file, false, false},
      {"a link from before this run", Leftover::link, true, false},
      {"a folder from before this run", Leftover::folder, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir / "opencode.json";
    const fs::path temp = dir / "opencode.vorna-tmp";
    write_text(target, "{\"mine\":1}");
    switch (c.kind) {
      // Cut off in the middle, as a writer that died during its write would leave it. Its content
      // must never reach the target.
      case Leftover::file: write_text(temp, "{\"managed\":"); break;
      case Leftover::link: fs::create_symlink(dir / "elsewhere", temp); break;
      case Leftover::folder: fs::create_directory(temp); break;
    }
    if (c.older) make_older_than_this_run(temp);

    auto written = write_file_guarded(target, "{\"mine\":2}");
    if (c.cleared) {
      EXPECT_TRUE(written.has_value()) << c.name << ": " << written.error();
      EXPECT_EQ(read_text(target), "{\"mine\":2}") << c.name;
      // Looks at the entry itself. A plain existence check follows links, so it would report the
      // dangling link of another case as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.name;
      continue;
    }
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), "临时文件已存在，保留现场：" + temp.string()) << c.name;
    EXPECT_EQ(read_text(target), "{\"mine\":1}") << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(temp))) << c.name;
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.name;
  }
}

TEST(WriteFileGuarded, RefusesWhenTheTargetChangesBehindIt) {
  TempDir dir;
  // The hook's lambda captures nothing, so it reaches the path through a static. The value is
  // assigned on a separate line because a static initialiser runs just once.
  static fs::path target;
  target = dir / "config.json";
  write_text(target, "mine");
  // The encrypt step runs between the first read and the re-read: another
  // program writing the file at that moment is exactly the race to catch.
  install_document_hooks({.decrypt = nullptr,
                          .encrypt = [](const fs::path&, std::string_view) -> SealedDocument {
                            write_text(target, "theirs");
                            // Returning nothing means that no sealed form exists, so the write
                            // goes on with the plain content.
                            return std::nullopt;
                          }});
  auto written = write_file_guarded(target, "new");
  // Taken out before the first assertion: a failed ASSERT leaves the test at once, and the hook
  // would then act on the writes of later tests.
  install_document_hooks({});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), msg::kChangedBeforeReplace);
  EXPECT_EQ(read_text(target), "theirs");
  EXPECT_FALSE(fs::exists(dir / "config.vorna-tmp"));
}

// The file that appears is empty on purpose. A check that treats empty and absent as equal would
// replace it without notice.
TEST(WriteFileGuarded, RefusesWhenTheTargetAppearsBehindIt) {
  TempDir dir;
  static fs::path target;
  target = dir / "new.json";
  install_document_hooks({.decrypt = nullptr,
                          .encrypt = [](const fs::path&, std::string_view) -> SealedDocument {
                            write_text(target, "");
                            return std::nullopt;
                          }});
  auto written = write_file_guarded(target, "new");
  install_document_hooks({});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), msg::kChangedBeforeReplace);
  EXPECT_EQ(read_text(target), "");
}

TEST(WriteFileGuarded, FailedWriteLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_text(target, "original");

  // A file-size limit makes the write into the temporary fail the way a full disk does.
  struct sigaction ignore {};
  struct sigaction previous {};
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write return an error that the code can handle.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // The limit is 1,024 bytes and the content 65,536, so the write cannot complete. Only the soft
  // limit is lowered, because an unprivileged process could not raise a lowered hard limit again.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_file_guarded(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // Assertions wait until the limit and the signal handler are restored, since an early return
  // would leave both in force for the remaining tests.
  ASSERT_FALSE(written.has_value());
  // On Linux error 27 is EFBIG, which shows that the write failed because of the limit and not for
  // some other reason.
  EXPECT_NE(written.error().find("(os error 27)"), std::string::npos) << written.error();
  EXPECT_EQ(read_text(target), "original");
  EXPECT_FALSE(fs::exists(dir / "settings.vorna-tmp"));
  // And the next save goes through.
  EXPECT_TRUE(write_file_guarded(target, "later").has_value());
  EXPECT_EQ(read_text(target), "later");
}

TEST(WriteFileGuarded, RefusesToReplaceALink) {
  TempDir dir;
  write_text(dir / "real.json", "real");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  auto written = write_file_guarded(dir / "link.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), msg::kLinkRefused);
  EXPECT_EQ(read_text(dir / "real.json"), "real");
}

// The expected text is compared at the start, and a difference gets the message for a change
// before the write. A change noticed later, just before the replacement, has a different message.
TEST(ReplaceFileGuarded, ComparesWithTheExpectedContentFirst) {
  TempDir dir;
  // Empty expected content matches an absent file as well as an empty one, so a caller can create
  // a file with the same call.
  EXPECT_TRUE(replace_file_guarded(dir / "absent.json", "", "a").has_value());
  write_text(dir / "empty.json", "");
  EXPECT_TRUE(replace_file_guarded(dir / "empty.json", "", "b").has_value());
  EXPECT_EQ(read_text(dir / "empty.json"), "b");

  write_text(dir / "other.json", "x");
  auto refused = replace_file_guarded(dir / "other.json", "", "c");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), msg::kChangedBeforeWrite);
  EXPECT_EQ(read_text(dir / "other.json"), "x");

  EXPECT_TRUE(replace_file_guarded(dir / "other.json", "x", "d").has_value());
  EXPECT_EQ(read_text(dir / "other.json"), "d");
}

TEST(ReplaceFileGuarded, ByDigestRefusesAnyOtherContentEvenOfTheSameSize) {
  TempDir dir;
  // The digest of empty text matches an absent file, in line with the variant that takes the
  // expected text.
  EXPECT_TRUE(replace_file_guarded(dir / "absent.json", content_digest(""), "a").has_value());
  EXPECT_EQ(read_text(dir / "absent.json"), "a");

  write_text(dir / "held.json", "{\"n\":1}");
  // The three expectations differ from the file in one byte at equal size, in one extra byte at
  // the end, and in being empty. The first cannot be told apart by size.
  for (const char* expected : {"{\"n\":2}", "{\"n\":1} ", ""}) {
    auto refused = replace_file_guarded(dir / "held.json", content_digest(expected), "b");
    ASSERT_FALSE(refused.has_value()) << expected;
    EXPECT_EQ(refused.error(), msg::kChangedBeforeWrite);
    EXPECT_EQ(read_text(dir / "held.json"), "{\"n\":1}");
  }
  EXPECT_TRUE(replace_file_guarded(dir / "held.json", content_digest("{\"n\":1}"), "c").has_value());
  EXPECT_EQ(read_text(dir / "held.json"), "c");
  // A file unchanged since long before is replaced without being read twice.
  fs::last_write_time(dir / "held.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(replace_file_guarded(dir / "held.json", content_digest("c"), "d").has_value());
  EXPECT_EQ(read_text(dir / "held.json"), "d");
}

// Checked by digest, the old text is let go before the write: a change behind the
// write must still be caught, even one of the same size, and an empty file is not
// the same as none.
TEST(ReplaceFileGuarded, ByDigestRefusesWhenTheTargetChangesBehindIt) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: the target does not exist
    std::optional<std::string> behind;  // none: removed behind the write
    // The target was last changed long before the write: only then may its file
    // time stand in for reading it again.
    bool settled = false;
  };
  const Case cases[] = {
      {"same size, other bytes", "{\"n\":1}", "{\"n\":2}"},
      {"same size, other bytes, written long before", "{\"n\":1}", "{\"n\":2}", true},
      {"an empty file appears", std::nullopt, ""},
      {"an empty file goes", "", std::nullopt},
      {"an empty file goes, written long before", "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Statics again because the hook captures nothing. They keep their values between rounds, so
    // both are assigned afresh in each one.
    static fs::path target;
    static std::optional<std::string> behind;
    target = dir / "index.json";
    behind = c.behind;
    if (c.before) write_text(target, *c.before);
    // An hour back puts the last change well before the write, which selects the path where the
    // file time may be relied on. The hook's later change gives the file a new time or removes it.
    if (c.settled) fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(1));
    install_document_hooks({.decrypt = nullptr,
                            .encrypt = [](const fs::path&, std::string_view) -> SealedDocument {
                              if (behind) {
                                write_text(target, *behind);
                              } else {
                                fs::remove(target);
                              }
                              return std::nullopt;
                            }});
    // An absent and an empty target give the same digest here, so the first comparison passes for
    // both. Telling them apart is left to the check before the replacement.
    auto written = replace_file_guarded(target, content_digest(c.before.value_or("")), "new");
    install_document_hooks({});
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), msg::kChangedBeforeReplace) << c.name;
    // Whatever the hook did has to remain: a file it wrote is kept, and a file it removed is not
    // brought back.
    EXPECT_EQ(fs::exists(target), c.behind.has_value()) << c.name;
    if (c.behind) {
      EXPECT_EQ(read_text(target), *c.behind) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "index.vorna-tmp")) << c.name;
  }
}

TEST(GuardedWrite, AUsersFileKeepsItsModeAndANewFileIsOwnerOnly) {
  TempDir dir;
  // Whatever the umask of the test, a new file must not be readable by others.
  const mode_t old_mask = ::umask(022);
  write_text(dir / "config.toml", "a = 1\n");
  fs::permissions(dir / "config.toml", fs::perms(0644));
  ASSERT_TRUE(replace_file_guarded(dir / "config.toml", "a = 1\n", "a = 2\n").has_value());
  EXPECT_EQ(mode_of(dir / "config.toml"), 0644u);
  // A second, less common mode shows that the mode is carried over from the old file and is not a
  // fixed default that happens to be 0644.
  fs::permissions(dir / "config.toml", fs::perms(0640));
  ASSERT_TRUE(write_file_guarded(dir / "config.toml", "a = 3\n").has_value());
  EXPECT_EQ(mode_of(dir / "config.toml"), 0640u);

  // No file exists here, so there is no mode to keep. With a mask of 022 an ordinary creation with
  // 0666 would give 0644; the expected 0600 therefore comes from the writer itself.
  ASSERT_TRUE(replace_file_guarded(dir / "settings.json", "", "{}").has_value());
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  ::umask(old_mask);
}

TEST(PrivateRoot, WritesUnderARegisteredRootAreOwnerOnly) {
  TempDir dir;
  const fs::path root = dir / "data";
  fs::create_directory(root);
  // Gives the root mode 0744, so the later 0700 is a change made by the code under test and not
  // the starting state.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  register_private_root(root);

  // Neither folder below the root exists yet. The write has to create both as owner-only and also
  // tighten the root above them.
  const fs::path file = root / "accounts" / "store" / ".credentials.json";
  ASSERT_TRUE(write_file_guarded(file, "{}").has_value());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root / "accounts" / "store"), 0700u);
  EXPECT_EQ(mode_of(root / "accounts"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);

  // A folder named data2 is not under a root named data.
  fs::create_directory(dir / "data2");
  auto outside = private_root_of(dir / "data2" / "x.json");
  // Lying outside each root is an ordinary answer and not an error: the call succeeds and its
  // content is empty.
  ASSERT_TRUE(outside.has_value());
  EXPECT_FALSE(*outside);
}

// The path looks as if it were below the root, but its accounts folder leads elsewhere. The write
// has to stop before anything is created on the far side of the link.
TEST(PrivateRoot, RefusesAFolderChainThroughALink) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "accounts");
  register_private_root(root);
  auto written = write_file_guarded(root / "accounts" / "a.json", "{}");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), msg::kPrivateFolderThroughLink);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "a.json"));
}

// The absolute path beside the root and the relative path fail with different messages. None of
// these files exist, so their presence is not needed for the refusal.
TEST(CheckPrivatePath, RefusesPathsOutsideTheRoot) {
  TempDir dir;
  EXPECT_EQ(check_private_path(dir / "root", dir / "other" / "f.json").error(), msg::kCredentialPathOutside);
  EXPECT_EQ(check_private_path(dir / "root", "f.json").error(), msg::kCredentialPathInvalid);
}

TEST(RestrictToCurrentUser, SetsOwnerOnlyModesAndChecksTheKind) {
  TempDir dir;
  write_text(dir / "f", "x");
  // Starts at 0604, so the 0600 expected below needs a real change.
  fs::permissions(dir / "f", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(restrict_to_current_user(dir / "f", false).has_value());
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  // Already right: nothing to change, still success.
  ASSERT_TRUE(restrict_to_current_user(dir / "f", false).has_value());

  fs::create_directory(dir / "d");
  ASSERT_TRUE(restrict_to_current_user(dir / "d", true).has_value());
  EXPECT_EQ(mode_of(dir / "d"), 0700u);

  fs::create_symlink(dir / "f", dir / "l");
  // The link leads to a regular file of the right kind, and is still refused because the entry
  // itself is what gets checked.
  EXPECT_EQ(restrict_to_current_user(dir / "l", false).error(), msg::kPrivatePathWrongKind);
  EXPECT_EQ(restrict_to_current_user(dir / "d", false).error(), msg::kPrivatePathWrongKind);
  EXPECT_EQ(restrict_to_current_user(dir / "f", true).error(), msg::kPrivatePathWrongKind);
  EXPECT_FALSE(restrict_to_current_user(dir / "missing", false).has_value());
}

TEST(CreatePrivateFile, CreatesOwnerOnlyAndNeverOverwrites) {
  TempDir dir;
  ASSERT_TRUE(create_private_file(dir / "key", "secret").has_value());
  EXPECT_EQ(mode_of(dir / "key"), 0600u);
  EXPECT_EQ(read_text(dir / "key"), "secret");
  // The second call fails because the name is taken, and the first content stays. A key or record
  // once written cannot be lost by creating it again.
  EXPECT_EQ(create_private_file(dir / "key", "other").error(), msg::kCannotCreateStoreRecord);
  EXPECT_EQ(read_text(dir / "key"), "secret");
}

TEST(IsCanonicalPath, TrueOnlyWithoutLinksOnTheWay) {
  TempDir dir;
  // The temporary folder may itself lie behind a link on some systems. Resolving it first makes
  // sure that the links in the cases below are the only ones.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "folder");
  fs::create_directory_symlink(real / "folder", real / "via-link");
  EXPECT_EQ(is_canonical_path(real / "folder"), true);
  EXPECT_EQ(is_canonical_path(fs::path((real / "folder").string() + "/")), true);
  EXPECT_EQ(is_canonical_path(real / "via-link"), false);
  // Leads to the same folder, but a path with a parent step is not in canonical form, so the
  // answer is false.
  EXPECT_EQ(is_canonical_path(real / "folder" / ".." / "folder"), false);
  // A path that does not exist cannot be resolved, so there is no answer at all, which callers
  // have to tell apart from false.
  EXPECT_FALSE(is_canonical_path(real / "missing").has_value());
}

}  // namespace
}  // namespace qv::core

/*
 * Tests the private work folders made for a command-line client and the ledger in the data folder
 * that lists them. Creating a folder adds its path to the ledger. Releasing its guard removes
 * both, unless the folder is marked to be kept or something else still holds its lease. The
 * start-up check drops entries whose folder is gone and refuses the ones it cannot accept. The
 * fixture points XDG_RUNTIME_DIR at a temporary folder and can write ledgers and folders by hand,
 * which lets a test set up foreign or damaged states.
 */
#include "core/cli_auth_folders.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/credential_messages.hpp"
#include "core/credential_migration.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

using test::mode_of;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// A data folder and a temporary folder of its own, so that the work folders of one
// test are not mixed with anything else on the machine.
struct CliFixture {
  // The order of these members matters: temp needs temp_parent to exist, and runtime needs the
  // finished temp string. The path is canonical because the tests compare it with the parent of
  // the folder that creation returns.
  TempDir temp_parent;
  TempDir data;
  fs::path temp = fs::canonical(temp_parent.path());
  ScopedEnv runtime{"XDG_RUNTIME_DIR", temp.c_str()};

  std::vector<std::string> ledger() const {
    auto parsed = parse_json(read_text(data / kCliLedgerName));
    EXPECT_TRUE(parsed.has_value() && parsed->is_array());
    std::vector<std::string> paths;
    for (const auto& item : parsed->get_array()) paths.emplace_back(item.as_string());
    return paths;
  }
  // Writes the paths unchecked, so a test can list folders that are missing, foreign or badly
  // named.
  void write_ledger(const std::vector<std::string>& paths) const {
    boost::json::array array;
    for (const auto& path : paths) array.emplace_back(path);
    write_text(data / kCliLedgerName, write_json(array));
  }
  // A listed-looking folder made by hand.
  fs::path make_folder(std::string_view name, std::string_view owner_of) const {
    // The owner file holds the hex SHA-256 of the data folder's path, so another path in owner_of
    // makes a folder that belongs to a different data folder. The mode is set in a step of its own
    // because the umask applies to create_directory.
    const fs::path folder = temp / name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    write_text(folder / kCliOwnerName, sha256_hex(std::string(owner_of)));
    write_text(folder / kCliLeaseName, "");
    return folder;
  }
};

// As long as the suffix that creation puts after kCliWorkPrefix; cutting one digit off gives the
// 31-digit case below.
constexpr const char* kHex32 = "0123456789abcdef0123456789abcdef";

TEST(CliWorkFolder, CreatedPrivateListedAndRemovedAgainOnRelease) {
  CliFixture fx;
  fs::path work;
  {
    // The guard lives only in this block, so the checks after it see the state its release leaves
    // behind.
    auto guard = create_cli_work_dir(fx.data.path());
    ASSERT_TRUE(guard.has_value()) << guard.error();
    work = guard->path();
    EXPECT_EQ(work.parent_path(), fx.temp);
    EXPECT_TRUE(work.filename().string().starts_with(kCliWorkPrefix));
    EXPECT_EQ(work.filename().string().size(), kCliWorkPrefix.size() + 32);
    EXPECT_EQ(mode_of(work), 0700u);
    EXPECT_EQ(mode_of(work / kCliLeaseName), 0600u);
    EXPECT_EQ(read_text(work / kCliOwnerName), sha256_hex(fx.data.path().string()));
    EXPECT_EQ(fx.ledger(), std::vector<std::string>{work.string()});

    ASSERT_TRUE(write_cli_auth_file(work, R"({"token":"t"})").has_value());
    EXPECT_EQ(mode_of(work / kCliAuthFileName), 0600u);
    // The auth file is written once per folder: a second write is refused instead of replacing the
    // first.
    auto again = write_cli_auth_file(work, "{}");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), msg::kCannotCreateStoreRecord);

    // While the guard lives, the folder is in use.
    auto check = reclaim_cli_work_dir(work, fx.data.path());
    // A folder in use is not an error: the call succeeds and the result says that the lease was
    // not obtained.
    ASSERT_TRUE(check.has_value()) << check.error();
    EXPECT_FALSE(check->locked());
  }
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fx.ledger().empty());
}

TEST(CliWorkFolder, KeptFolderStaysListedAndAnotherHolderOfItsLeaseKeepsItAlive) {
  CliFixture fx;
  fs::path work;
  {
    auto guard = create_cli_work_dir(fx.data.path());
    ASSERT_TRUE(guard.has_value()) << guard.error();
    work = guard->path();
    // Without this call, the end of the block would delete the folder and its ledger entry, as in
    // the test above.
    guard->keep_on_release();
  }
  ASSERT_TRUE(fs::exists(work));
  EXPECT_EQ(fx.ledger(), std::vector<std::string>{work.string()});

  // A client process still holds the lease; a guard released now must leave the folder.
  auto client = platform::FileLock::try_lock_existing(work / kCliLeaseName);
  ASSERT_TRUE(client.has_value());
  // The guards below get the lock of an unrelated file, so they do not hold the folder's own lease
  // themselves. Whether the folder may go then depends on the client's lock alone.
  write_text(fx.data / "unrelated.lock", "");
  { CliWorkFolder other(*platform::FileLock::try_lock_existing(fx.data / "unrelated.lock"), work, fx.data.path()); }
  // Looking for the owner file, not just the folder, also catches a release that had begun to
  // delete the contents.
  EXPECT_TRUE(fs::exists(work / kCliOwnerName));
  EXPECT_EQ(fx.ledger(), std::vector<std::string>{work.string()});

  // Once it is gone, the next release removes folder and entry.
  client->unlock();
  { CliWorkFolder last(*platform::FileLock::try_lock_existing(fx.data / "unrelated.lock"), work, fx.data.path()); }
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(fx.ledger().empty());
}

TEST(CliWorkLedger, EmptyLedgerCountsAsEmptyOnCreateButStopsTheStart) {
  CliFixture fx;
  // A file of zero bytes is not valid JSON. The start-up check reports it as damaged, while
  // creation below starts a new list in its place.
  write_text(fx.data / kCliLedgerName, "");
  auto pruned = prune_cli_work_ledger(fx.data.path());
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error(), msg::kCliLedgerDamaged);

  auto guard = create_cli_work_dir(fx.data.path());
  ASSERT_TRUE(guard.has_value()) << guard.error();
  EXPECT_EQ(fx.ledger(), std::vector<std::string>{guard->path().string()});
}

TEST(CliWorkLedger, DamagedLedgerRefusesCreationAndRemovesTheNewFolder) {
  CliFixture fx;
  // Valid JSON of the wrong type: the ledger has to be an array.
  write_text(fx.data / kCliLedgerName, R"({"not":"a list"})");
  auto guard = create_cli_work_dir(fx.data.path());
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), msg::kCliLedgerDamagedOnCreate);
  // A work folder that no ledger lists would never be found again, so a failed creation must leave
  // none behind.
  EXPECT_TRUE(fs::is_empty(fx.temp));
  EXPECT_EQ(read_text(fx.data / kCliLedgerName), R"({"not":"a list"})");
}

TEST(CliWorkLedger, StartUpDropsFoldersThatAreGoneAndKeepsTheOthers) {
  CliFixture fx;
  // This guard stays alive through the prune, so its folder is checked while the lease is held.
  auto kept = create_cli_work_dir(fx.data.path());
  ASSERT_TRUE(kept.has_value()) << kept.error();
  const fs::path abandoned = fx.make_folder(std::string(kCliWorkPrefix) + kHex32, fx.data.path().string());
  const std::string gone = (fx.temp / (std::string(kCliWorkPrefix) + "ffffffffffffffffffffffffffffffff")).string();
  // The missing folder comes first, so the expected result also shows that the remaining two keep
  // their order.
  fx.write_ledger({gone, kept->path().string(), abandoned.string()});

  auto pruned = prune_cli_work_ledger(fx.data.path());
  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  EXPECT_EQ(fx.ledger(), (std::vector<std::string>{kept->path().string(), abandoned.string()}));
  // Validation only: an abandoned folder stays until its owner deals with it.
  EXPECT_TRUE(fs::exists(abandoned / kCliOwnerName));
  // The check released the lease it took.
  EXPECT_TRUE(platform::FileLock::try_lock_existing(abandoned / kCliLeaseName).has_value());
}

TEST(CliWorkLedger, StartUpRefusesFoldersItCannotVouchFor) {
  CliFixture fx;
  TempDir elsewhere;
  const std::string name = std::string(kCliWorkPrefix) + kHex32;
  struct Case {
    const char* what;
    // Builds the folder when the case runs, not when the table is made, because several cases use
    // the same name in the same parent.
    std::function<fs::path()> make;
    const char* message;
  };
  const Case cases[] = {
      {"another data folder's", [&] { return fx.make_folder(name, "/other/data"); }, msg::kCliOwnerConflict},
      {"no owner file",
       [&] {
         auto folder = fx.make_folder(name, "");
         fs::remove(folder / kCliOwnerName);
         return folder;
       },
       msg::kCliOwnerConflict},
      {"another parent",
       [&] {
         // The name is valid but there is no owner file or lease. The expected message is still
         // the one about the path, so the parent is judged ahead of them.
         const fs::path folder = fs::canonical(elsewhere.path()) / name;
         fs::create_directory(folder);
         return folder;
       },
       msg::kCliPathInvalid},
      {"31 digits", [&] { return fx.make_folder(std::string(kCliWorkPrefix) + std::string(kHex32).substr(1), fx.data.path().string()); },
       msg::kCliPathInvalid},
      {"a link",
       [&] {
         // The target is a well-formed folder of this data folder, so the link itself is the only
         // reason to refuse the entry.
         const fs::path target = fx.make_folder(std::string(kCliWorkPrefix) + std::string(32, 'e'), fx.data.path().string());
         fs::create_directory_symlink(target, fx.temp / name);
         return fx.temp / name;
       },
       msg::kCliPathInvalid},
      {"no lease",
       [&] {
         auto folder = fx.make_folder(name, fx.data.path().string());
         fs::remove(folder / kCliLeaseName);
         return folder;
       },
       msg::kCliLeaseMissing},
      {"open to others",
       [&] {
         auto folder = fx.make_folder(name, fx.data.path().string());
         ::chmod(folder.c_str(), 0755);
         return folder;
       },
       msg::kCliFolderUnexpected},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, since make_folder would otherwise reuse a folder with
    // the wrong mode or files.
    for (const auto& entry : fs::directory_iterator(fx.temp)) fs::remove_all(entry.path());
    const fs::path folder = c.make();
    fx.write_ledger({folder.string()});
    // A refusal must leave the ledger byte for byte as it was, with the folder still in place.
    const std::string before = read_text(fx.data / kCliLedgerName);
    auto pruned = prune_cli_work_ledger(fx.data.path());
    ASSERT_FALSE(pruned.has_value()) << c.what;
    EXPECT_EQ(pruned.error(), c.message) << c.what;
    EXPECT_TRUE(fs::exists(folder)) << c.what;
    EXPECT_EQ(read_text(fx.data / kCliLedgerName), before) << c.what;
  }
}

TEST(CliWorkLedger, AcceptsAtMostSixtyFourEntriesAtStartUp) {
  CliFixture fx;
  std::vector<std::string> paths;
  // gone-0 to gone-63 make exactly 64 entries. They lack kCliWorkPrefix, yet are dropped without
  // an error because nothing exists at those paths.
  for (int i = 0; i < 64; ++i) paths.push_back((fx.temp / ("gone-" + std::to_string(i))).string());
  fx.write_ledger(paths);
  ASSERT_TRUE(prune_cli_work_ledger(fx.data.path()).has_value());
  EXPECT_TRUE(fx.ledger().empty());

  // The 65th entry. The limit counts listed paths, not existing folders, so the ledger is refused
  // although pruning would have emptied it.
  paths.push_back((fx.temp / "gone-64").string());
  fx.write_ledger(paths);
  auto pruned = prune_cli_work_ledger(fx.data.path());
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error(), msg::kCliLedgerTooLong);
}

TEST(CliWorkLedger, ConflictStopsTheCredentialMigrationFirst) {
  CliFixture fx;
  const fs::path folder = fx.make_folder(std::string(kCliWorkPrefix) + kHex32, "/other/data");
  fx.write_ledger({folder.string()});
  // The ledger's own error comes back unchanged, although this test never opened a credential
  // store for the folder.
  auto migrated = migrate_credentials(fx.data.path());
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error(), msg::kCliOwnerConflict);
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
}  // namespace qv::core

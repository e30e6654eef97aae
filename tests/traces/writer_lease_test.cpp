/*
 * Exercises the trace writer lease against real temporary directories, a forked process and
 * hand-written record files. A successful acquire leaves two files in the root: a JSON record
 * naming the holder, which goes away with the lease object, and an empty lock file that stays.
 * Each test acquires through acquire_trace_writer_lease and then compares the bytes on disk with
 * what the lease or the planted record says they should be. Scopes matter here, because leaving
 * one is what ends a lease.
 */
#include "traces/writer_lease.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"
#include "traces/messages.hpp"

namespace qv::traces {
namespace {

namespace fs = std::filesystem;

using test::mode_of;

TEST(WriterLease, WritesAnOwnerOnlyRecordAndRemovesItAtTheEnd) {
  test::TempDir root;
  {
    auto lease = acquire_trace_writer_lease(root.path());
    ASSERT_TRUE(lease.has_value()) << lease.error();
    const std::string record = test::read_text(root / kLeaseRecordName);
    EXPECT_EQ(record, lease->lease_bytes());
    auto parsed = core::parse_json(record).value();
    EXPECT_EQ(parsed.at("version"), 1);
    EXPECT_EQ(parsed.at("pid"), static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(parsed.at("leaseId").as_string().size(), 32u);
    // rfind with position 0 can only match at the start, so this is a prefix test: it pins leaseId
    // as the first key and rules out leading whitespace.
    EXPECT_EQ(record.rfind("{\"leaseId\":", 0), 0u);
    EXPECT_EQ(mode_of(root / kLeaseRecordName), 0600u);
    EXPECT_EQ(mode_of(root / kNativeLockName), 0600u);
    EXPECT_EQ(test::read_text(root / kNativeLockName), "");
    EXPECT_TRUE(verify_trace_writer_lease(*lease).has_value());
  }
  EXPECT_FALSE(fs::exists(root / kLeaseRecordName));
  EXPECT_TRUE(fs::exists(root / kNativeLockName));
}

TEST(WriterLease, SecondProcessIsRefused) {
  test::TempDir root;
  auto lease = acquire_trace_writer_lease(root.path());
  ASSERT_TRUE(lease.has_value()) << lease.error();
  const std::string before = test::read_text(root / kLeaseRecordName);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent's test run. _exit skips destructors, so the child's inherited copies of the lease
    // and TempDir do not clean up files the parent still uses.
    auto second = acquire_trace_writer_lease(root.path());
    ::_exit(!second && second.error() == msg::kNativeWriterPresent ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_text(root / kLeaseRecordName), before);
}

TEST(WriterLease, ExaminesARecordLeftBehind) {
  struct Case {
    std::string record;
    const char* expected;  // nullptr: replaced
  };
  const std::string alive_pid = std::to_string(::getpid());
  // The pid rows straddle the signed 32-bit maximum: 2147483646 is accepted as a number and its
  // record replaced, while 2147483648 is rejected as invalid. The 4097 spaces are not JSON either,
  // yet must give kLeaseTooLarge instead of kLeaseDamaged, so size takes precedence over parsing.
  const std::vector<Case> cases = {
      {R"({"leaseId":"a","pid":2147483646,"startedAt":"x","version":1})", nullptr},
      {R"({"leaseId":"a","pid":)" + alive_pid + R"(,"startedAt":"x","version":1})", msg::kLeaseHolderAlive},
      {R"({"leaseId":"a","pid":0,"startedAt":"x","version":1})", msg::kLeasePidInvalid},
      {R"({"leaseId":"a","pid":-1,"startedAt":"x","version":1})", msg::kLeasePidInvalid},
      {R"({"leaseId":"a","pid":2147483648,"startedAt":"x","version":1})", msg::kLeasePidInvalid},
      {R"({"leaseId":"a","pid":"12","startedAt":"x","version":1})", msg::kLeasePidInvalid},
      {R"({"leaseId":"a","pid":12,"startedAt":"x","version":2})", msg::kLeaseIdentityInvalid},
      {R"({"leaseId":"a","pid":12,"startedAt":"x","version":"1"})", msg::kLeaseIdentityInvalid},
      {R"({"leaseId":"","pid":12,"startedAt":"x","version":1})", msg::kLeaseIdentityInvalid},
      {R"({"leaseId":"a","pid":12,"sta)", msg::kLeaseDamaged},
      {std::string(4097, ' '), msg::kLeaseTooLarge},
  };
  for (const auto& c : cases) {
    // A fresh root per case keeps the lock file and record of one case from affecting the next.
    test::TempDir root;
    test::write_text(root / kLeaseRecordName, c.record);
    auto lease = acquire_trace_writer_lease(root.path());
    if (c.expected == nullptr) {
      ASSERT_TRUE(lease.has_value()) << c.record << ": " << lease.error();
      EXPECT_EQ(test::read_text(root / kLeaseRecordName), lease->lease_bytes());
    } else {
      ASSERT_FALSE(lease.has_value()) << c.record;
      EXPECT_EQ(lease.error(), c.expected) << c.record;
      // A refusal must leave the record it found byte for byte intact.
      EXPECT_EQ(test::read_text(root / kLeaseRecordName), c.record);
    }
  }
}

TEST(WriterLease, RefusesLinksAndNoticesAnEditedRecord) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  auto through_link = acquire_trace_writer_lease(dir / "link");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), msg::kRootThroughLink);

  fs::create_directory(dir / "real" / kNativeLockName);
  auto odd_lock = acquire_trace_writer_lease(dir / "real");
  ASSERT_FALSE(odd_lock.has_value());
  EXPECT_EQ(odd_lock.error(), msg::kLockNotRegular);

  {
    // The lease is taken on the parent directory because the lock name inside "real" is now
    // occupied by a directory.
    auto lease = acquire_trace_writer_lease(dir.path());
    ASSERT_TRUE(lease.has_value()) << lease.error();
    test::write_text(dir / kLeaseRecordName, "edited by hand");
    auto verified = verify_trace_writer_lease(*lease);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), msg::kLeaseChangedExternally);
  }
  // Ending the lease leaves a record that is no longer ours in place.
  EXPECT_EQ(test::read_text(dir / kLeaseRecordName), "edited by hand");
}

}  // namespace
}  // namespace qv::traces

// The routines every step of the previous edition's recovery shares, on real
// files in a temporary data folder and a real listener on 127.0.0.1.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/vorna.hpp"
#include "migration/legacy_ledgers.hpp"
#include "migration/legacy_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::migration {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The table pins both edges: an https address counts as direct whatever the case of its scheme,
// plain http only in the local-server rows, and there the port decides. 45233 and 45242 are
// refused while 45243, one higher, passes. User information, another scheme, a missing scheme and
// an empty string are all refused.
TEST(LegacyLedgerRoutines, DirectUrls) {
  const struct {
    const char* url;
    bool direct;
  } cases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com/v1", true},
      {"http://127.0.0.1:11434/v1", true},  // a local model server
      {"http://127.0.0.1:45233/v1", false},
      {"http://localhost:45242", false},
      {"http://127.0.0.1:45243", true},
      {"https://user@api.example.com", false},
      {"ftp://api.example.com", false},
      {"api.example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_direct_url(c.url), c.direct) << c.url;
}

// A listener on one of the old proxy's ports, when the machine lets the test have one.
struct OldProxy {
  // Declared ahead of the acceptor, which is constructed from it; members are initialised in
  // declaration order.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  OldProxy() {
    // Walks down from 45242 to 45234 and stops at the first port that can be bound and listened
    // on. If none can, port stays 0, which the test reads as a reason to skip.
    for (std::uint16_t candidate = 45242; candidate >= 45234 && port == 0; --candidate) {
      boost::system::error_code error;
      // A failed bind leaves the socket open, and opening it again would then fail, so each round
      // starts by closing it. The error_code overloads keep a busy port from throwing.
      acceptor.close(error);
      acceptor.open(boost::asio::ip::tcp::v4(), error);
      acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), candidate}, error);
      if (error) continue;
      // Nothing ever accepts: once the socket listens, the system completes connections into the
      // backlog, so a probe gets through without io being run.
      acceptor.listen(16, error);
      if (!error) port = candidate;
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }
};

TEST(LegacyLedgerRoutines, RefusesOnlyWhileALocalGatewayAnswers) {
  OldProxy proxy;
  if (proxy.port == 0) GTEST_SKIP() << "no port of 45234..45242 is free here";
  auto refused = refuse_running_legacy_gateway(proxy.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kLegacyGatewayRunning);
  // The same listener on a port that is not the old edition's is no old gateway.
  boost::asio::ip::tcp::acceptor other(proxy.io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Port 0 let the system choose, so the real number is read back from the socket. This listener
  // answers just as the first one does, and yet its address is let through.
  EXPECT_TRUE(refuse_running_legacy_gateway("http://127.0.0.1:" + std::to_string(other.local_endpoint().port())));
  // The same address passes once nobody listens there, so the refusal depends on a live answer and
  // not on the port number alone.
  proxy.acceptor.close();
  EXPECT_TRUE(refuse_running_legacy_gateway(proxy.url()));
}

// Gives each test its own data folder with a codex directory in it. The ledgers under test must
// name the config.toml in that directory, whether or not the file exists.
class LegacyCodexLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    core.data_root = dir.path();
    core.isolated = true;
    fs::create_directories(dir / "codex");
  }
  std::string config_path() const { return (dir / "codex" / "config.toml").string(); }
  void put(std::string_view name, const std::string& text) { write_text(dir / name, text); }

  test::TempDir dir;
  core::Vorna core;
};

TEST_F(LegacyCodexLedger, ChecksSizeJsonVersionAndPath) {
  // Three outcomes have to be told apart: an error, a success holding an empty optional for a
  // missing file, and a success holding the ledger.
  auto absent = validate_legacy_codex_ledger(core, "record.json", {1});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // The pad string is left open here so that fill can bring the whole text to exactly
  // kLegacyLedgerCap bytes: cap minus the opening part minus the two closing characters.
  const std::string good = R"({"version":2,"configPath":")" + config_path() + R"(","pad":")";
  const std::string closing = "\"}";
  const std::size_t fill = kLegacyLedgerCap - good.size() - closing.size();
  put("record.json", good + std::string(fill, 'x') + closing);
  auto at_cap = validate_legacy_codex_ledger(core, "record.json", {1, 2});
  ASSERT_TRUE(at_cap) << at_cap.error();
  ASSERT_TRUE(*at_cap);
  EXPECT_EQ((*at_cap)->bytes.size(), kLegacyLedgerCap);

  // The first row is one byte above the accepted size. Version 2.0 is refused although it equals
  // 2, because the version must be an integer; 3 is outside the accepted set {1, 2}.
  const struct {
    std::string text;
    const char* message;
  } refusals[] = {
      {good + std::string(fill + 1, 'x') + closing, msg::kCodexLedgerTooLarge},
      {"{", msg::kCodexLedgerCorrupt},
      {R"({"version":2.0,"configPath":")" + config_path() + "\"}", msg::kCodexLedgerMismatch},
      {R"({"version":3,"configPath":")" + config_path() + "\"}", msg::kCodexLedgerMismatch},
      {R"({"version":2,"configPath":"/elsewhere/config.toml"})", msg::kCodexLedgerMismatch},
      {R"({"version":2})", msg::kCodexLedgerMismatch},
  };
  for (const auto& c : refusals) {
    // Each row overwrites the same file, and messages print just 80 characters so that the
    // oversized text does not flood the output.
    put("record.json", c.text);
    auto refused = validate_legacy_codex_ledger(core, "record.json", {1, 2});
    ASSERT_FALSE(refused) << c.text.substr(0, 80);
    EXPECT_EQ(refused.error(), c.message) << c.text.substr(0, 80);
  }
}

// The path in the ledger is spelled exactly as expected and the version is accepted, so the
// symbolic link is the one thing left to cause the refusal.
TEST_F(LegacyCodexLedger, ACodexHomeReachedThroughALinkIsRefused) {
  fs::remove_all(dir / "codex");
  fs::create_directories(dir / "real-codex");
  fs::create_directory_symlink(dir / "real-codex", dir / "codex");
  put("record.json", R"({"version":1,"configPath":")" + config_path() + "\"}");
  auto refused = validate_legacy_codex_ledger(core, "record.json", {1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kCodexLedgerMismatch);
}

TEST_F(LegacyCodexLedger, ArchiveOncePerContentAndRemoveOnlyWhenUnchanged) {
  put("codex-local-proxy-suspension.json", "one");
  ASSERT_TRUE(archive_legacy_ledger(dir.path(), "codex-local-proxy-suspension.json", "one"));
  // The name pins the digest of "one".
  const fs::path first =
      dir / "legacy-recovery-codex-local-proxy-suspension-"
            "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed.json";
  EXPECT_EQ(read_text(first), "one");
  // Marker text in place of the archive shows that a second call with the same content succeeds
  // without rewriting the file already there.
  write_text(first, "kept as it is");
  ASSERT_TRUE(archive_legacy_ledger(dir.path(), "codex-local-proxy-suspension.json", "one"));
  EXPECT_EQ(read_text(first), "kept as it is");
  ASSERT_TRUE(archive_legacy_ledger(dir.path(), "codex-local-proxy-suspension.json", "two"));
  // Four entries: the codex directory from SetUp, the ledger itself, and one archive each for
  // "one" and "two".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);

  put("codex-local-proxy-suspension.json", "rewritten by someone");
  // Removal is given the bytes that were read earlier and compares them with the file, so a ledger
  // rewritten in between survives.
  auto refused = remove_legacy_ledger(dir.path(), "codex-local-proxy-suspension.json", "one");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kCodexLedgerChanged);
  EXPECT_EQ(read_text(dir / "codex-local-proxy-suspension.json"), "rewritten by someone");
  ASSERT_TRUE(remove_legacy_ledger(dir.path(), "codex-local-proxy-suspension.json", "rewritten by someone"));
  EXPECT_FALSE(fs::exists(dir / "codex-local-proxy-suspension.json"));
  // A ledger that has already gone is reported as changed too, not as a successful removal.
  auto gone = remove_legacy_ledger(dir.path(), "codex-local-proxy-suspension.json", "one");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), msg::kCodexLedgerChanged);
}

}  // namespace
}  // namespace qv::migration

/*
 * Runs the retirement and clean-up of an earlier gateway helper against a folder made for each
 * test. The fixture writes the helper's leftover files, real loopback sockets play a helper that
 * still listens, and the cases check the returned message and often which files and backups
 * remain. Retirement leaves the files in place for clean-up, which backs them up and then deletes
 * them. The last tests cover URL classification and the collecting of base URLs from TOML.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/legacy_gateway_helper.hpp"
#include "core/sha256.hpp"
#include "core/start_up_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

// Something the previous helper could have left listening, on 127.0.0.1.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel choose a free one, and getsockname then
    // overwrites the address with the port actually given. Tests can thus run side by side without
    // agreeing on numbers.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  // May run before the destructor, which calls it again: setting fd_ to -1 keeps the second call
  // from closing a descriptor number that may by then belong to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A listener on the IPv6 loopback only (IPV6_V6ONLY), as a helper bound to [::1]
// would be; its port is 0 when the machine has no IPv6 loopback.
class V6OnlyListener {
 public:
  V6OnlyListener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Returning instead of throwing lets the test skip itself, and since the constructor still
      // completes, the destructor closes a socket that was opened.
      return;
    }
    port_ = ntohs(address.sin6_port);
  }
  ~V6OnlyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  V6OnlyListener(const V6OnlyListener&) = delete;
  V6OnlyListener& operator=(const V6OnlyListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on which nothing listens (released right after the kernel picked it).
std::uint16_t free_port() {
  Listener listener;
  return listener.port();
}

// Far above any pid_max the kernel allows by default, so no such process exists.
constexpr std::uint32_t kGonePid = 2147483646;

// The 64-bit parameters let tests write numbers that are out of range, such as pid 2147483648 or
// port 70000, which narrower types would alter before they reached the file.
std::string runtime_json(std::uint64_t pid, int version, std::uint64_t gateway_port, std::uint64_t control_port) {
  return "{\"pid\":" + std::to_string(pid) + ",\"version\":" + std::to_string(version) +
         ",\"gatewayPort\":" + std::to_string(gateway_port) + ",\"controlPort\":" + std::to_string(control_port) + "}";
}

class LegacyGatewayHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(dir.path()) / "data";
    fs::create_directories(root / "gateway");
    fs::create_directories(root / "codex");
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    test::write_text(root / name, text);
  }
  // SetUp creates neither client file, so the clean-ups that succeed below also show that absent
  // client settings count as holding no reference.
  LegacyCleanupPaths paths() const { return {root, root / "codex" / "config.toml", root / "claude-settings.json", {}}; }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with("legacy-recovery-helper-")) found.push_back(entry.path());
    }
    return found;
  }

  test::TempDir dir;
  fs::path root;
};

TEST_F(LegacyGatewayHelper, FolderWithoutHelperFilesPassesAndCleanUpDoesNothing) {
  EXPECT_TRUE(retire_legacy_gateway_helper(root, LegacyPhase::before_store));
  EXPECT_TRUE(retire_legacy_gateway_helper(root, LegacyPhase::after_store));
  EXPECT_TRUE(clean_legacy_gateway_files(paths()));
  EXPECT_TRUE(backups().empty());
}

TEST_F(LegacyGatewayHelper, GoneHelperIsBackedUpAndItsFilesRemoved) {
  const auto runtime = runtime_json(kGonePid, 1, free_port(), free_port());
  put("gateway/runtime.json", runtime);
  put("gateway/control.token", "secret-token");
  put("gateway/bootstrap.json", "{}");

  ASSERT_TRUE(retire_legacy_gateway_helper(root, LegacyPhase::before_store));
  auto cleaned = clean_legacy_gateway_files(paths());
  ASSERT_TRUE(cleaned) << cleaned.error();

  // The expected text is built byte for byte: keys in sorted order, no spaces, and each file held
  // as a JSON string, so the quotes inside the runtime record have to be escaped. The digest of
  // these bytes is part of the backup's name, so a change of layout alone would change the name
  // too.
  const auto expected = std::string("{\"files\":{\"gateway/bootstrap.json\":\"{}\",\"gateway/control.token\":") +
                        "\"secret-token\",\"gateway/runtime.json\":" + write_json(boost::json::string(runtime)) +
                        "},\"version\":1}";
  const auto backup = root / ("legacy-recovery-helper-" + sha256_hex(expected) + ".json");
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(test::read_text(backup), expected);
  EXPECT_EQ(backups().size(), 1u);
  for (auto name : {"runtime.json", "control.token", "bootstrap.json"})
    EXPECT_FALSE(fs::exists(root / "gateway" / name));

  // A second start finds nothing left to do.
  EXPECT_TRUE(clean_legacy_gateway_files(paths()));
}

TEST_F(LegacyGatewayHelper, FileChangedBeforeItsDeletionIsKeptWithTheBackup) {
  put("gateway/runtime.json", runtime_json(kGonePid, 1, free_port(), free_port()));
  put("gateway/bootstrap.json", "{}");
  LegacyCleanupSteps steps;
  // The hook swaps the text of the runtime record just before the deletions, so the file no longer
  // holds what clean-up read earlier. Clean-up must notice the difference and leave the new text,
  // which its backup would not contain.
  steps.before_deletions_for_test = [this] { put("gateway/runtime.json", "{\"rewritten\":true}"); };
  auto refused = clean_legacy_gateway_files(paths(), steps);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kLegacyChangedDuringCleanup);
  EXPECT_EQ(backups().size(), 1u);
  // Files are deleted in name order: bootstrap.json went before runtime.json was found changed.
  EXPECT_FALSE(fs::exists(root / "gateway" / "bootstrap.json"));
  EXPECT_EQ(test::read_text(root / "gateway" / "runtime.json"), "{\"rewritten\":true}");
}

TEST_F(LegacyGatewayHelper, ListenerOnARecordedPortRefusesAndKeepsEveryFile) {
  Listener listener;
  // Only the control port is busy. The gateway port is free and the process is gone, so one
  // listener on either recorded port has to be enough for a refusal.
  put("gateway/runtime.json", runtime_json(kGonePid, 1, free_port(), listener.port()));
  put("gateway/control.token", "t");

  for (auto phase : {LegacyPhase::before_store, LegacyPhase::after_store}) {
    auto refused = retire_legacy_gateway_helper(root, phase);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), msg::kLegacyPortInUse);
  }
  auto cleaned = clean_legacy_gateway_files(paths());
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), msg::kLegacyPortInUse);
  EXPECT_TRUE(fs::exists(root / "gateway" / "runtime.json"));
  EXPECT_TRUE(fs::exists(root / "gateway" / "control.token"));
  // The port check has to come before the backup is written, or a refusal would leave a backup
  // behind.
  EXPECT_TRUE(backups().empty());

  listener.close();
  EXPECT_TRUE(retire_legacy_gateway_helper(root, LegacyPhase::after_store));
}

TEST_F(LegacyGatewayHelper, ClientRecordAddressIsProbedAtItsOwnPort) {
  Listener listener;
  put("gateway/control.token", "t");
  // There is no runtime record here, so the listener's port is known only from the URL in the
  // client's record, which also carries a host name and a path.
  put("trace-client-backups/codex.json",
      "{\"writtenLocalUrl\":\"http://localhost:" + std::to_string(listener.port()) + "/v1\"}");
  auto refused = retire_legacy_gateway_helper(root, LegacyPhase::before_store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kLegacyPortInUse);
}

TEST_F(LegacyGatewayHelper, RecordedPortHeldOnTheIpv6LoopbackOnlyIsInUse) {
  V6OnlyListener listener;
  if (listener.port() == 0) GTEST_SKIP() << "this machine has no IPv6 loopback";
  EXPECT_TRUE(probe_local_port(listener.port()));
  put("gateway/runtime.json", runtime_json(kGonePid, 1, listener.port(), listener.port()));
  auto refused = retire_legacy_gateway_helper(root, LegacyPhase::before_store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kLegacyPortInUse);
}

TEST_F(LegacyGatewayHelper, ControlTokenAloneProbesTheDefaultPorts) {
  // Without a runtime record there is no port to read, so the ten ports 45233 to 45242 are probed
  // instead. One already taken on this machine would rightly cause a refusal, hence the skip.
  for (unsigned port = 45233; port <= 45242; ++port) {
    if (probe_local_port(static_cast<std::uint16_t>(port))) GTEST_SKIP() << "port " << port << " is busy here";
  }
  put("gateway/control.token", "t");
  // Listeners of tests running beside this one take ports of the ephemeral range,
  // the default ports among them, for a moment: a refusal for a busy port (which
  // keeps every file) is tried again.
  auto cleaned = clean_legacy_gateway_files(paths());
  // Five tries at most, counting the one above. Any other error ends the loop at once and is
  // reported by the assertion below.
  for (int attempt = 1; attempt < 5 && !cleaned && cleaned.error() == msg::kLegacyPortInUse; ++attempt) {
    cleaned = clean_legacy_gateway_files(paths());
  }
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_FALSE(fs::exists(root / "gateway" / "control.token"));
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(LegacyGatewayHelper, RuntimeRecordIsCheckedFieldByField) {
  const auto port = free_port();
  // The rows made by runtime_json each change one field of a record that would otherwise pass.
  // 2147483648 is one past the largest signed 32-bit value, while kGonePid lies just below that
  // limit and is accepted; 70000 exceeds the 16-bit port range. The row with a text pid has no
  // ports at all, so the pid must be judged first. The test's own pid serves as a live process.
  const struct {
    std::string runtime;
    const char* message;
  } cases[] = {
      {runtime_json(0, 1, port, port), msg::kLegacyPidInvalid},
      {runtime_json(2147483648ULL, 1, port, port), msg::kLegacyPidInvalid},
      {"{\"pid\":\"12\",\"version\":1}", msg::kLegacyPidInvalid},
      {runtime_json(kGonePid, 2, port, port), msg::kLegacyRuntimeVersion},
      {runtime_json(kGonePid, 1, port, 70000), msg::kLegacyPortInvalid},
      {runtime_json(kGonePid, 1, 0, port), msg::kLegacyPortInvalid},
      {runtime_json(::getpid(), 1, port, port), msg::kLegacyProcessAlive},
      {"{not json", msg::kLegacyLifecycleCorrupt},
  };
  for (const auto& c : cases) {
    put("gateway/runtime.json", c.runtime);
    auto refused = retire_legacy_gateway_helper(root, LegacyPhase::after_store);
    ASSERT_FALSE(refused) << c.runtime;
    EXPECT_EQ(refused.error(), c.message) << c.runtime;
  }
}

TEST_F(LegacyGatewayHelper, UnreliableFilesAreKeptWithTheirMessage) {
  put("elsewhere.json", "{}");
  // The link leads to a regular file with valid JSON, so the refusal must come from the link
  // itself and not from its target.
  fs::create_symlink(root / "elsewhere.json", root / "gateway" / "bootstrap.json");
  auto linked = retire_legacy_gateway_helper(root, LegacyPhase::before_store);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), msg::kLegacyFileNotRegular);
  // Each bad file is removed before the next is written; otherwise the earlier problem could be
  // the one reported.
  fs::remove(root / "gateway" / "bootstrap.json");

  put("trace-client-backups/claude.json", "[broken");
  auto corrupt = retire_legacy_gateway_helper(root, LegacyPhase::before_store);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), msg::kLegacyClientRecordCorrupt);
  fs::remove(root / "trace-client-backups/claude.json");

  // The outer document parses. The broken JSON is the text held inside writtenProfileContent,
  // which has to be parsed in its own right.
  put("claude-desktop-sync-state.json", "{\"writtenProfileContent\":\"{oops\"}");
  auto profile = retire_legacy_gateway_helper(root, LegacyPhase::before_store);
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error(), msg::kLegacyDesktopProfileCorrupt);
}

TEST_F(LegacyGatewayHelper, EncryptedDocumentWaitsForTheSecondPhase) {
  // The record shows no pid or ports in the clear, so the first phase must pass it instead of
  // calling those fields invalid.
  put("gateway/runtime.json", "{\"nativeEncryptedDocument\":1,\"data\":\"...\"}");
  EXPECT_TRUE(retire_legacy_gateway_helper(root, LegacyPhase::before_store));
}

TEST_F(LegacyGatewayHelper, CleanUpKeepsFilesWhileAClientStillPointsAtTheHelper) {
  put("gateway/runtime.json", runtime_json(kGonePid, 1, free_port(), free_port()));
  // The address lies in the default port range and need not match the ports of the runtime record.
  // The base_url of one provider table is enough to count as a reference.
  put("codex/config.toml", "model = \"x\"\n[model_providers.old]\nbase_url = \"http://127.0.0.1:45233/v1\"\n");
  auto refused = clean_legacy_gateway_files(paths());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kLegacyStillReferenced);
  EXPECT_TRUE(fs::exists(root / "gateway" / "runtime.json"));
  EXPECT_TRUE(backups().empty());

  // The Codex file is removed so that the next refusal can only come from the Claude settings.
  fs::remove(root / "codex/config.toml");
  put("claude-settings.json", "{\"env\":{\"ANTHROPIC_BASE_URL\":\"http://localhost:45240\"}}");
  refused = clean_legacy_gateway_files(paths());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kLegacyStillReferenced);

  // Settings that cannot be parsed might still name the helper, so clean-up refuses instead of
  // treating them as free of references.
  put("claude-settings.json", "{nope");
  refused = clean_legacy_gateway_files(paths());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), msg::kClaudeClientJsonCorrupt);
}

TEST_F(LegacyGatewayHelper, FallbackRecordMustNameTheHelper) {
  put("gateway/runtime.json", runtime_json(kGonePid, 1, free_port(), free_port()));
  // The first row has three clients with codex-cli listed twice. The others have a wrong version,
  // a port outside the helper's range and an unknown client name. Two of them have an empty client
  // list, so version and address are checked even when there is no client to judge.
  const struct {
    const char* fallbacks;
    const char* message;
  } cases[] = {
      {"{\"version\":1,\"localBaseUrl\":\"http://127.0.0.1:45233\",\"clients\":[{\"client\":\"codex-cli\"},"
       "{\"client\":\"claude-cli\"},{\"client\":\"codex-cli\"}]}",
       msg::kLegacyFallbackClients},
      {"{\"version\":2,\"localBaseUrl\":\"http://127.0.0.1:45233\",\"clients\":[]}", msg::kLegacyFallbackIdentity},
      {"{\"version\":1,\"localBaseUrl\":\"http://127.0.0.1:8080\",\"clients\":[]}", msg::kLegacyFallbackIdentity},
      {"{\"version\":1,\"localBaseUrl\":\"http://127.0.0.1:45233\",\"clients\":[{\"client\":\"gemini\"}]}",
       msg::kLegacyFallbackIdentity},
  };
  for (const auto& c : cases) {
    put("gateway/client-fallbacks.json", c.fallbacks);
    auto refused = clean_legacy_gateway_files(paths());
    ASSERT_FALSE(refused) << c.fallbacks;
    EXPECT_EQ(refused.error(), c.message) << c.fallbacks;
  }
  EXPECT_TRUE(backups().empty());
}

TEST(LegacyGatewayUrls, LoopbackAndHelperAddresses) {
  const struct {
    const char* url;
    bool loopback;
    bool helper;
  } cases[] = {
      {"http://127.0.0.1:45233/v1", true, true},
      {"https://localhost:45242", true, true},
      {"http://[::1]:45240/", true, true},
      {"http://127.9.9.9:45234", true, true},
      {"http://127.0.0.1:45243", true, false},
      {"http://localhost", true, false},
      {"http://user:pw@127.0.0.1:45233", false, false},
      {"http://user@127.0.0.1:45233", false, false},
      {"http://:pw@127.0.0.1:45233", false, false},
      {"http://@127.0.0.1:45233", true, true},
      {"http://[::ffff:127.0.0.1]:45233", true, true},
      {"http://[::ffff:10.0.0.1]:45233", false, false},
      {"http://[::2]:45233", false, false},
      {"https://127.0.0.1", true, false},
      {"http://127.0.0.1:45232", true, false},
      {"ftp://127.0.0.1:45233", false, false},
      {"http://10.0.0.1:45233", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_url(c.url).has_value(), c.loopback) << c.url;
    EXPECT_EQ(is_local_gateway_url(c.url), c.helper) << c.url;
  }
}

TEST(LegacyGatewayUrls, SpellingsOfOneEndpointGiveTheSameAddress) {
  for (const char* url : {"http://localhost", "http://127.0.0.1:80/", "http://[::ffff:127.0.0.1]"}) {
    auto address = is_loopback_url(url);
    ASSERT_TRUE(address) << url;
    EXPECT_EQ(address->ip, "127.0.0.1") << url;
    EXPECT_EQ(address->port, 80) << url;
  }
}

TEST(LegacyGatewayUrls, CodexTomlAddressesInDocumentOrder) {
  // The two top-level keys do not follow the text: openai_base_url is expected first although
  // chatgpt_base_url is written above it. Provider tables follow in the order written, and the
  // numeric base_url of table two is skipped without failing the whole read.
  auto urls = codex_toml_base_urls(
      "chatgpt_base_url = \"b\"\nopenai_base_url = \"a\"\n[model_providers.one]\nbase_url = \"c\"\n"
      "[model_providers.two]\nbase_url = 3\n[model_providers.three]\nbase_url = \"d\"\n");
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto broken = codex_toml_base_urls("[[[");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), msg::kCodexTomlUnparsable);
}

}  // namespace
}  // namespace qv::core

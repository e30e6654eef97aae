// Signed updates through the running program in line mode: the update service is
// a fake upstream on 127.0.0.1 serving manifests signed with the test's own key,
// which the program trusts through "--update-test-key".

#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "maintenance/messages.hpp"
#include "platform/fs.hpp"
#include "support/dashboard_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/release_signer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace mmsg = maintenance::msg;
using namespace std::chrono_literals;
using qv::test::FakeAnswer;
using qv::test::FakeUpstream;
using qv::test::ReleaseSigner;
using qv::test::RunningProgram;

constexpr std::string_view kManifestPath = "/updates/stable/release.json";
constexpr std::string_view kFilePath = "/files/Mje-Wnnz-linux-x64";
const std::string kFileBytes = "#!/bin/sh\necho new program\n";

// An isolated data folder that already went through a first run, with the test's
// key document inside it, and the environment that points the program at the fake.
class UpdateRun {
 public:
  explicit UpdateRun(const FakeUpstream& fake, const ReleaseSigner& signer) {
    env_ = {{"HOME", (home_ / "home").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"QEL_VASK_UPDATE_SERVER_URL", fake.url("/updates/stable/")}};
    auto first = qv::test::run_program(QV_PROGRAM_PATH, {"--vorna-root", root().string(), "--rpc"}, env_, "");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    qv::test::write_text(key_path(), signer.key_document());
  }

  const fs::path& root() const { return root_.path(); }
  fs::path key_path() const { return root_ / "update-key.json"; }
  fs::path updates() const { return root_ / "updates"; }
  std::vector<std::string> args() const {
    return {"--vorna-root", root().string(), "--rpc", "--update-test-key", key_path().string()};
  }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::unique_ptr<RunningProgram> start() const {
    return std::make_unique<RunningProgram>(QV_PROGRAM_PATH, args(), env_);
  }

  // Names in "updates" that are part files.
  std::vector<std::string> part_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator entry(updates(), ec), end; !ec && entry != end; entry.increment(ec)) {
      const std::string name = entry->path().filename().string();
      if (name.ends_with(".part")) names.push_back(name);
    }
    return names;
  }

 private:
  qv::test::TempDir root_;
  qv::test::TempDir home_;
  std::map<std::string, std::string> env_;
};

json::value ask(RunningProgram& program, std::string_view method) { return qv::test::ask(program, method, "[]"); }

json::object state_of(const json::value& answer) {
  const json::value& result = qv::test::result_of(answer);
  return result.is_object() ? result.get_object() : json::object{};
}

std::string text(const json::object& state, std::string_view key) {
  const json::value* value = state.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Polls getUpdateState until its status is `status`; the last state seen.
json::object wait_for_status(RunningProgram& program, std::string_view status, std::chrono::seconds limit = 30s) {
  json::object state;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    state = state_of(ask(program, "getUpdateState"));
    if (text(state, "status") == status) break;
    std::this_thread::sleep_for(50ms);
  }
  return state;
}

std::size_t requests_to(const FakeUpstream& fake, std::string_view path) {
  std::size_t count = 0;
  for (const auto& request : fake.requests()) count += request.target == path ? 1 : 0;
  return count;
}

json::object with(json::object payload, std::string_view key, json::value value) {
  if (value.is_null()) {
    payload.erase(key);
  } else {
    payload[key] = std::move(value);
  }
  return payload;
}

json::object with_file(json::object payload, std::string_view key, json::value value) {
  payload["files"].as_array()[1].as_object()[key] = std::move(value);
  return payload;
}

// An envelope padded with trailing white space to exactly `size` bytes.
std::string padded(std::string envelope, std::size_t size) {
  envelope.resize(size, ' ');
  return envelope;
}

TEST(UpdateProgramTest, CheckVerifiesTheSignedManifestAndChoosesTheLinuxFile) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const ReleaseSigner other_key("release-ed25519-v2");
  const UpdateRun run(fake, signer);
  const json::object good = qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes);
  const std::string good_envelope = signer.envelope(good);
  std::string flipped = good_envelope;
  const std::size_t payload_at = flipped.find("\"payload\":\"") + 12;
  flipped[payload_at] = flipped[payload_at] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string status;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"valid manifest", signer.manifest(good), "available", ""});
  cases.push_back({"flipped payload byte", FakeAnswer::json(200, flipped), "error", mmsg::kSignatureFailed});
  cases.push_back({"unknown key id", other_key.manifest(good), "error", mmsg::kKeyUntrusted});
  cases.push_back({"unsigned payload on loopback", FakeAnswer::json(200, core::write_json(good)), "error",
                   mmsg::kSignatureMissing});
  cases.push_back({"exactly 1 MiB", FakeAnswer::json(200, padded(good_envelope, 1'048'576)), "available", ""});
  cases.push_back({"1 MiB and one byte", FakeAnswer::json(200, padded(good_envelope, 1'048'577)), "error",
                   mmsg::kManifestTooLarge});
  cases.push_back({"not native-v1", signer.manifest(with(good, "releaseSeries", nullptr)), "up-to-date", ""});
  cases.push_back({"same version", signer.manifest(with(with(good, "version", "1.0.0"), "tag", "v1.0.0")), "up-to-date", ""});
  cases.push_back({"size 0", signer.manifest(with_file(good, "size", 0)), "error", mmsg::kNoVerifiableArtifact});
  cases.push_back({"size 1 GiB and one byte", signer.manifest(with_file(good, "size", 1'073'741'825)), "error",
                   mmsg::kNoVerifiableArtifact});
  cases.push_back({"size 1 GiB, upper-case digest",
                   signer.manifest(with_file(with_file(good, "size", 1'073'741'824), "sha256", json::value(std::string(64, 'A')))),
                   "available", ""});
  cases.push_back({"file on plain http elsewhere",
                   signer.manifest(with_file(good, "url", "http://example.com/Mje-Wnnz-linux-x64")), "error",
                   mmsg::kNoVerifiableArtifact});
  cases.push_back({"server error", FakeAnswer::json(503, "{}"), "error", std::string(mmsg::kManifestHttpStatus) + "503"});
  cases.push_back({"redirect to non-loopback http",
                   FakeAnswer::text(302, "text/plain", "").header("Location", "http://example.com/release.json"), "error",
                   mmsg::kUpdateUrlNotAllowed});
  cases.push_back({"redirect on loopback",
                   FakeAnswer::text(302, "text/plain", "").header("Location", "/moved/release.json"), "available", ""});
  fake.answer("GET", "/moved/release.json", signer.manifest(good));

  auto program = run.start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("GET", std::string(kManifestPath), c.answer);
    const std::size_t before = fake.requests().size();
    const json::object state = state_of(ask(*program, "checkForUpdates"));
    EXPECT_EQ(text(state, "status"), c.status) << core::write_json(state);
    EXPECT_EQ(text(state, "error"), c.error);
    if (c.status == "available") {
      EXPECT_EQ(state.at("updateAvailable"), json::value(true));
      EXPECT_EQ(text(state, "targetVersion"), "1.0.1");
      EXPECT_EQ(state.at("releaseNotes"), json::value("notes"));
    }
    if (c.name == "valid manifest") {
      EXPECT_EQ(state.at("size"), json::value(kFileBytes.size()));
      EXPECT_EQ(text(state, "sha256"), core::sha256_hex(kFileBytes));
    }
    if (c.status == "up-to-date") {
      EXPECT_EQ(state.at("updateAvailable"), json::value(false));
    }
    // A refused redirect target is never asked: the manifest's own request is the only one.
    if (c.name == "redirect to non-loopback http") {
      EXPECT_EQ(fake.requests().size(), before + 1);
    }
  }
  EXPECT_EQ(requests_to(fake, kFilePath), 0U);
  auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(UpdateProgramTest, TestKeyIsRefusedOutsideTheIsolatedRoot) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  qv::test::TempDir elsewhere;
  qv::test::write_text(elsewhere / "key.json", signer.key_document());

  auto outside = qv::test::run_program(
      QV_PROGRAM_PATH, {"--vorna-root", run.root().string(), "--rpc", "--update-test-key", (elsewhere / "key.json").string()},
      run.env(), "");
  EXPECT_EQ(outside.exit_code, 2);
  EXPECT_NE(outside.err.find(mmsg::kTestKeyOutsideIsolated), std::string::npos) << outside.err;

  auto not_isolated = qv::test::run_program(
      QV_PROGRAM_PATH, {"--data-root", run.root().string(), "--update-test-key", run.key_path().string()}, run.env(),
      "");
  EXPECT_EQ(not_isolated.exit_code, 2);
  EXPECT_NE(not_isolated.err.find(mmsg::kTestKeyOutsideIsolated), std::string::npos) << not_isolated.err;

  // Without the test key the build's own document is trusted: it names the same key
  // id with a key whose private half nobody holds.
  fake.answer("GET", std::string(kManifestPath),
              signer.manifest(qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes)));
  auto plain = qv::test::run_program(QV_PROGRAM_PATH, {"--vorna-root", run.root().string(), "--rpc"}, run.env(),
                                     "{\"method\":\"checkForUpdates\",\"args\":[]}\n");
  EXPECT_NE(plain.out.find(mmsg::kSignatureFailed), std::string::npos) << plain.out << plain.err;
}

// Asks without waiting for the answer; `id` names the request.
void send(RunningProgram& program, int id, std::string_view method) {
  program.write_input("{\"requestId\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) +
                      "\",\"args\":[]}\n");
}

// Waits until `done` holds, polling; false when it never does.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(UpdateProgramTest, DownloadKeepsOnlyAVerifiedFileUnderItsFinalName) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  const json::object payload = qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes);
  fake.answer("GET", std::string(kManifestPath), signer.manifest(payload));
  // A part file a crashed run left under the name this run's first download takes.
  fs::create_directories(run.updates());
  qv::test::write_text(run.updates() / "download-2.part", "stale");

  struct Case {
    std::string name;
    FakeAnswer file;
    std::string status;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"extra bytes", FakeAnswer::chunked(200, "application/octet-stream")
                                      .chunk(kFileBytes)
                                      .pause(100ms)
                                      .chunk("more"),
                   "error", mmsg::kDownloadSizeMismatch});
  cases.push_back({"short", FakeAnswer::text(200, "application/octet-stream", kFileBytes.substr(1)), "error",
                   mmsg::kDownloadVerifyFailed});
  cases.push_back({"other bytes", FakeAnswer::text(200, "application/octet-stream", std::string(kFileBytes.size(), 'x')),
                   "error", mmsg::kDownloadVerifyFailed});
  cases.push_back({"missing", FakeAnswer::json(404, "{}"), "error", mmsg::kDownloadHttp});
  cases.push_back({"verified", FakeAnswer::chunked(200, "application/octet-stream")
                                   .chunk(kFileBytes.substr(0, 5))
                                   .pause(50ms)
                                   .chunk(kFileBytes.substr(5)),
                   "ready", ""});

  auto program = run.start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("GET", std::string(kFilePath), c.file);
    ASSERT_EQ(text(state_of(ask(*program, "checkForUpdates")), "status"), "available");
    const json::object started = state_of(ask(*program, "downloadUpdate"));
    EXPECT_EQ(text(started, "status"), "downloading") << core::write_json(started);
    const json::object ended = wait_for_status(*program, c.status);
    EXPECT_EQ(text(ended, "status"), c.status) << core::write_json(ended);
    EXPECT_EQ(text(ended, "error"), c.error);
    EXPECT_EQ(run.part_files(), std::vector<std::string>{});
  }
  const fs::path downloaded = run.updates() / "Mje-Wnnz-1.0.1";
  EXPECT_EQ(text(wait_for_status(*program, "ready"), "downloadPath"), downloaded.string());
  EXPECT_EQ(qv::test::read_text(downloaded), kFileBytes);
  EXPECT_EQ(qv::test::mode_of(downloaded), 0700U);
  const json::object ready = state_of(ask(*program, "getUpdateState"));
  EXPECT_EQ(ready.at("transferred"), json::value(kFileBytes.size()));
  EXPECT_EQ(ready.at("percent"), json::value(100.0));

  // A manifest republished after the check stops the download before the file is asked for.
  const std::size_t file_requests = requests_to(fake, kFilePath);
  fake.answer("GET", std::string(kManifestPath), signer.manifest(with(payload, "changelog", "changed")));
  EXPECT_EQ(text(state_of(ask(*program, "downloadUpdate")), "status"), "downloading");
  const json::object republished = wait_for_status(*program, "error");
  EXPECT_EQ(text(republished, "error"), mmsg::kManifestChanged);
  EXPECT_EQ(requests_to(fake, kFilePath), file_requests);

  // A file under the next part file's name that this download did not create stays
  // as it is when the download fails.
  ASSERT_EQ(text(state_of(ask(*program, "checkForUpdates")), "status"), "available");
  qv::test::write_text(run.updates() / "download-13.part", "not this download's");
  EXPECT_EQ(text(state_of(ask(*program, "downloadUpdate")), "status"), "downloading");
  EXPECT_EQ(text(wait_for_status(*program, "error"), "error"), platform::os_error_message(EEXIST));
  EXPECT_EQ(qv::test::read_text(run.updates() / "download-13.part"), "not this download's");
  auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(UpdateProgramTest, ADeclineDuringADownloadIsFinalAndAFailedDeclineAbandonsNothing) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  fake.answer("GET", std::string(kManifestPath),
              signer.manifest(qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes)));
  fake.answer_sequence("GET", std::string(kFilePath),
                       {FakeAnswer::chunked(200, "application/octet-stream").chunk("#!").wait_for("first"),
                        FakeAnswer::chunked(200, "application/octet-stream").chunk("#!").wait_for("second").chunk(
                            kFileBytes.substr(2))});
  auto program = run.start();
  ASSERT_EQ(text(state_of(ask(*program, "checkForUpdates")), "status"), "available");

  // Declined while the first bytes are written: "available" at once, and the
  // abandoned download removes its part file and writes nothing later.
  EXPECT_EQ(text(state_of(ask(*program, "downloadUpdate")), "status"), "downloading");
  ASSERT_TRUE(eventually([&] { return run.part_files().size() == 1; }));
  const json::object declined = state_of(ask(*program, "cancelUpdate"));
  EXPECT_EQ(text(declined, "status"), "available");
  EXPECT_FALSE(declined.contains("percent"));
  EXPECT_EQ(qv::test::read_text(run.root() / "declined-update.json"), R"({"version":"1.0.1"})");
  fake.open_gate("first");
  EXPECT_TRUE(eventually([&] { return run.part_files().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(text(state_of(ask(*program, "getUpdateState")), "status"), "available");

  // A decline that cannot be recorded changes nothing: the download goes on to the end.
  fs::remove(run.root() / "declined-update.json");
  fs::create_directory(run.root() / "declined-update.json");
  EXPECT_EQ(text(state_of(ask(*program, "downloadUpdate")), "status"), "downloading");
  ASSERT_TRUE(eventually([&] { return run.part_files().size() == 1; }));
  // A check while a download runs leaves it alone and asks nothing.
  const std::size_t manifest_requests = requests_to(fake, kManifestPath);
  EXPECT_EQ(text(state_of(ask(*program, "checkForUpdates")), "status"), "downloading");
  EXPECT_EQ(requests_to(fake, kManifestPath), manifest_requests);
  const json::value refused = ask(*program, "cancelUpdate");
  EXPECT_FALSE(qv::test::error_of(refused).empty()) << core::write_json(refused);
  EXPECT_EQ(text(state_of(ask(*program, "getUpdateState")), "status"), "downloading");
  fake.open_gate("second");
  EXPECT_EQ(text(wait_for_status(*program, "ready"), "status"), "ready");
  auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(UpdateProgramTest, OfTwoOverlappingChecksOnlyTheLaterWrites) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  const json::object newer = qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes);
  fake.answer_sequence("GET", std::string(kManifestPath),
                       {signer.manifest(newer).hold_head_until("first"),
                        signer.manifest(with(with(newer, "version", "1.0.0"), "tag", "v1.0.0"))});
  auto program = run.start();
  send(*program, 1, "checkForUpdates");
  ASSERT_TRUE(fake.wait_for_requests(1, 30s));
  const json::object later = state_of(ask(*program, "checkForUpdates"));
  EXPECT_EQ(text(later, "status"), "up-to-date");
  fake.open_gate("first");
  // The earlier check ends after the later one and answers the state as the later one left it.
  std::optional<json::value> first;
  for (int line = 0; line < 20 && !first; ++line) {
    auto read = program->read_output_line(30s);
    if (!read) break;
    auto parsed = core::parse_json(*read);
    if (parsed && core::member_or_null(*parsed, "requestId") == json::value(1)) first = *parsed;
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(text(state_of(*first), "status"), "up-to-date");
  EXPECT_EQ(text(state_of(ask(*program, "getUpdateState")), "status"), "up-to-date");
  auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(UpdateProgramTest, AutomaticPathSkipsADeclinedVersionAndHonoursTheSetting) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  const json::object first = qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes);
  fake.answer("GET", std::string(kManifestPath), signer.manifest(first));
  fake.answer("GET", std::string(kFilePath), FakeAnswer::text(200, "application/octet-stream", kFileBytes));
  auto program = run.start();

  EXPECT_EQ(text(state_of(ask(*program, "checkForAutomaticUpdates")), "status"), "available");
  // Only an idle state is checked again automatically.
  EXPECT_EQ(text(state_of(ask(*program, "checkForAutomaticUpdates")), "status"), "available");
  EXPECT_EQ(requests_to(fake, kManifestPath), 1U);

  EXPECT_EQ(text(state_of(ask(*program, "cancelUpdate")), "status"), "available");
  EXPECT_EQ(text(state_of(ask(*program, "downloadAutomaticUpdate")), "status"), "available");

  fake.answer("GET", std::string(kManifestPath), signer.manifest(with(with(first, "version", "1.0.2"), "tag", "v1.0.2")));
  EXPECT_EQ(text(state_of(ask(*program, "checkForUpdates")), "targetVersion"), "1.0.2");
  EXPECT_FALSE(qv::test::result_of(qv::test::ask(*program, "setAutomaticUpdates", "[false]")).is_null());
  EXPECT_EQ(text(state_of(ask(*program, "downloadAutomaticUpdate")), "status"), "available");
  EXPECT_EQ(requests_to(fake, kFilePath), 0U);

  EXPECT_FALSE(qv::test::result_of(qv::test::ask(*program, "setAutomaticUpdates", "[true]")).is_null());
  EXPECT_EQ(text(state_of(ask(*program, "downloadAutomaticUpdate")), "status"), "downloading");
  EXPECT_EQ(text(wait_for_status(*program, "ready"), "downloadPath"), (run.updates() / "Mje-Wnnz-1.0.2").string());
  auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The answer to request `id` among the next lines; null when it does not come.
json::value answer_to(RunningProgram& program, int id) {
  for (int line = 0; line < 20; ++line) {
    auto read = program.read_output_line(30s);
    if (!read) break;
    auto parsed = core::parse_json(*read);
    if (parsed && core::member_or_null(*parsed, "requestId") == json::value(id)) return *parsed;
  }
  return nullptr;
}

TEST(UpdateProgramTest, InstallPreparationChecksTheDownloadAgainAndFetchesWithoutHoldingTheCore) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  ASSERT_EQ(qv::test::prepare_data_folder(QV_PROGRAM_PATH, run.root(), fake.url("/v1"), "sk-busy-0123456789"), "");
  const json::object payload = qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes);
  fake.answer("GET", std::string(kManifestPath), signer.manifest(payload));
  fake.answer("GET", std::string(kFilePath), FakeAnswer::text(200, "application/octet-stream", kFileBytes));
  fake.answer("POST", "/v1/responses",
              FakeAnswer::sse({"event: response.created\ndata: {\"type\":\"response.created\"}\n\n"})
                  .hold_head_until("reply"));
  auto program = run.start();
  EXPECT_EQ(qv::test::error_of(ask(*program, "restartAndInstall")), mmsg::kDownloadFirst);
  ASSERT_EQ(text(state_of(ask(*program, "checkForUpdates")), "status"), "available");
  EXPECT_EQ(qv::test::error_of(ask(*program, "restartAndInstall")), mmsg::kDownloadFirst);
  ASSERT_EQ(text(state_of(ask(*program, "downloadUpdate")), "status"), "downloading");
  ASSERT_EQ(text(wait_for_status(*program, "ready"), "status"), "ready");
  const fs::path downloaded = run.updates() / "Mje-Wnnz-1.0.1";

  const json::object prepared = state_of(ask(*program, "restartAndInstall"));
  EXPECT_EQ(text(prepared, "path"), downloaded.string()) << core::write_json(prepared);
  EXPECT_EQ(text(prepared, "status"), "ready");

  auto put_back = [&] {
    fs::remove(downloaded);
    qv::test::write_text(downloaded, kFileBytes);
    fs::permissions(downloaded, fs::perms(0700));
  };
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string error;
  };
  std::string flipped = kFileBytes;
  flipped[3] ^= 1;
  const std::vector<Case> cases = {
      {"one byte flipped", [&] { qv::test::write_text(downloaded, flipped); }, mmsg::kPackageModified},
      {"one byte longer", [&] { qv::test::write_text(downloaded, kFileBytes + "\n"); }, mmsg::kPackageModified},
      {"a link to the same bytes",
       [&] {
         qv::test::write_text(run.root() / "elsewhere", kFileBytes);
         fs::remove(downloaded);
         fs::create_symlink(run.root() / "elsewhere", downloaded);
       },
       mmsg::kPackageNoLinks},
  };
  for (const Case& c : cases) {
    c.tamper();
    EXPECT_EQ(qv::test::error_of(ask(*program, "restartAndInstall")), c.error) << c.name;
    put_back();
  }

  // The manifest is fetched again without the core lock: other operations answer
  // while the update service is slow.
  fake.answer("GET", std::string(kManifestPath), signer.manifest(payload).hold_head_until("manifest"));
  const std::size_t manifest_requests = requests_to(fake, kManifestPath);
  send(*program, 7, "restartAndInstall");
  ASSERT_TRUE(eventually([&] { return requests_to(fake, kManifestPath) > manifest_requests; }));
  EXPECT_EQ(text(state_of(ask(*program, "getUpdateState")), "status"), "ready");
  fake.open_gate("manifest");
  EXPECT_EQ(text(state_of(answer_to(*program, 7)), "path"), downloaded.string());

  // A reply still streaming through the gateway: the stop's refusal, nothing installed.
  ASSERT_FALSE(qv::test::result_of(qv::test::ask(*program, "toggleTracing", "[true]")).is_null());
  const std::uint16_t port = [&] {
    const std::string base =
        text(state_of(qv::test::ask(*program, "getState", "[]")), "localBaseUrl");
    return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }();
  auto reply = std::async(std::launch::async, [port] {
    return traces::test::dash_send(port, "POST", "/v1/responses", {{"content-type", "application/json"}},
                                   R"({"model":"gpt-4.1","input":"hi","stream":true})");
  });
  ASSERT_TRUE(eventually([&] { return requests_to(fake, "/v1/responses") == 1; }));
  EXPECT_EQ(qv::test::error_of(ask(*program, "restartAndInstall")), "1 个回复正在生成或连接仍在使用。");
  EXPECT_EQ(state_of(ask(*program, "getState")).at("tracingEnabled"), json::value(true));
  fake.open_gate("reply");
  (void)reply.get();

  // A release republished since the download: refused, and the new one is offered.
  fake.answer("GET", std::string(kManifestPath), signer.manifest(with(with(payload, "version", "1.0.2"), "tag", "v1.0.2")));
  EXPECT_EQ(qv::test::error_of(ask(*program, "restartAndInstall")), mmsg::kUpdateVersionChanged);
  const json::object offered = state_of(ask(*program, "getUpdateState"));
  EXPECT_EQ(text(offered, "status"), "available");
  EXPECT_EQ(text(offered, "targetVersion"), "1.0.2");
  for (const auto& entry : fs::directory_iterator(run.updates())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("qel-native-update-")) << entry.path();
  }
  auto result = program->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

// The lines of nightly-test-events.jsonl, parsed.
std::vector<json::object> event_lines(const fs::path& root) {
  std::vector<json::object> lines;
  std::error_code ec;
  if (!fs::exists(root / "nightly-test-events.jsonl", ec)) return lines;
  std::istringstream in(qv::test::read_text(root / "nightly-test-events.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto parsed = core::parse_json(line);
    lines.push_back(parsed && parsed->is_object() ? parsed->get_object() : json::object{});
  }
  return lines;
}

TEST(UpdateProgramTest, TestClockDrivesTheChecksAndTheNightInstallUpToTheHandOver) {
  FakeUpstream fake;
  const ReleaseSigner signer;
  const UpdateRun run(fake, signer);
  fake.answer("GET", std::string(kManifestPath),
              signer.manifest(qv::test::release_payload("1.0.1", fake.url(kFilePath), kFileBytes)));
  fake.answer("GET", std::string(kFilePath), FakeAnswer::text(200, "application/octet-stream", kFileBytes));
  const fs::path clock = run.root() / "update-test-clock.json";
  auto set_clock = [&](std::uint64_t elapsed, std::uint64_t hour, std::uint64_t idle) {
    const json::object value{{"elapsedMs", elapsed}, {"hour", hour}, {"idleMs", idle}};
    qv::test::write_text(run.root() / "clock.tmp", core::write_json(value));
    fs::rename(run.root() / "clock.tmp", clock);
    return value;
  };
  const json::object before_first = set_clock(5'999, 12, 0);
  std::vector<std::string> args = run.args();
  args.push_back("--test-nightly-clock");
  args.push_back(clock.string());
  RunningProgram program(QV_PROGRAM_PATH, args, run.env());

  ASSERT_TRUE(eventually([&] { return event_lines(run.root()).size() == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests_to(fake, kManifestPath), 0U);  // 5,999 ms: not yet
  const json::object first_check = set_clock(6'000, 12, 0);
  ASSERT_TRUE(eventually([&] { return event_lines(run.root()).size() == 2; }));
  EXPECT_EQ(requests_to(fake, kManifestPath), 1U);

  // Ignored: an hour that does not exist, and a clock going back; either taken
  // would have made a check due or opened the window.
  set_clock(1'900'000, 24, 900'000);
  std::this_thread::sleep_for(1s);
  set_clock(5'000, 3, 900'000);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(requests_to(fake, kManifestPath), 1U);
  EXPECT_EQ(requests_to(fake, kFilePath), 0U);
  EXPECT_EQ(event_lines(run.root()).size(), 2U);

  const json::object night = set_clock(7'000, 3, 900'000);
  ASSERT_TRUE(eventually([&] {
    const auto lines = event_lines(run.root());
    return !lines.empty() && !lines.back().at("handoff").is_null();
  })) << qv::test::read_text(run.root() / "nightly-test-events.jsonl");
  const auto lines = event_lines(run.root());
  ASSERT_GE(lines.size(), 4U);
  EXPECT_EQ(lines[0].at("clock"), json::value(before_first));
  EXPECT_EQ(text(lines[0].at("state").as_object(), "status"), "idle");
  EXPECT_EQ(lines[1].at("clock"), json::value(first_check));
  EXPECT_EQ(text(lines[1].at("state").as_object(), "status"), "available");
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].at("clock"), json::value(night)) << i;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].at("handoff").is_null()) << i;
  const json::object& handoff = lines.back().at("handoff").as_object();
  EXPECT_EQ(text(handoff, "path"), (run.updates() / "Mje-Wnnz-1.0.1").string());
  EXPECT_EQ(text(handoff, "status"), "ready");
  EXPECT_EQ(text(lines.back().at("state").as_object(), "status"), "ready");
  // The verification run hands over but never installs, and logs nothing after it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(event_lines(run.root()).size(), lines.size());
  for (const auto& entry : fs::directory_iterator(run.updates())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("qel-native-update-")) << entry.path();
  }
  auto result = program.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace qv::app

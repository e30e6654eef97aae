/*
 * Pins down how failed upstream calls become log records and how those records reach the disk. The
 * first tests take the building blocks alone: cutting a URL down to its origin, blanking secrets
 * and formatting times. The DiagnosticRecords tests feed errors, statuses and headers to the
 * record builders and check which fields come out and that credentials do not. The DiagnosticLog
 * tests share a fixture with a temporary folder, a sink and a small record, and check the
 * resulting JSON-lines file: permissions, rotation, refusal of links, and writing through a runner
 * the caller supplies.
 */
#include "gateway/upstream_diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "gateway/upstream_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The host is lowercased, and user info, path, query and fragment are dropped. A port goes only
// when it is the scheme's default, so 443 on https disappears and 8443 stays. A URL with a scheme
// but no host gives "null", while a missing scheme or a port above 65535 gives "[invalid-url]".
TEST(UrlOrigin, KeepsSchemeHostAndNonDefaultPortOnly) {
  struct Case {
    std::string_view url, origin;
  } cases[] = {
      {"https://API.Example.com:8443/v1/x?key=secret#f", "https://api.example.com:8443"},
      {"https://api.example.com:443/v1", "https://api.example.com"},
      {"http://user:pw@10.0.0.1:80/a", "http://10.0.0.1"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"wss://h.example/ws", "wss://h.example"},
      {"mailto:someone@example.com", "null"},
      {"api.example.com/v1", "[invalid-url]"},
      {"", "[invalid-url]"},
      {"http://h.example:99999/", "[invalid-url]"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

// Names such as api_key match in any letter case and with "-", "_" or no separator. Only the value
// is replaced: the name, the delimiters and even the double space after Bearer survive.
TEST(RedactSecrets, RemovesKnownValuesTokensAssignmentsAndUrlDetails) {
  struct Case {
    std::string_view text, expected;
  } cases[] = {
      {"sent Bearer  abc.def to upstream", "sent Bearer  [redacted] to upstream"},
      {"api_key=1&apikey=2;API-KEY=3,token=4 password=5 Secret=6",
       "api_key=[redacted]&apikey=[redacted];API-KEY=[redacted],token=[redacted] password=[redacted] "
       "Secret=[redacted]"},
      {"error sending request for url (https://up.example:8443/v1/responses?key=abc)",
       "error sending request for url (https://up.example:8443)"},
      {"plain value xyz-header-value appears", "plain value [redacted] appears"},
  };
  // Only the last case depends on the list of known values; the others must be caught by their
  // shape alone.
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, {"xyz-header-value", ""}), c.expected) << c.text;

  std::string long_text(5000, 'a');
  EXPECT_EQ(redact_secrets(long_text, {}).size(), 1024u);
  // Each é takes two bytes, so 4000 bytes go in and 2048 come out, which is 1024 characters. The
  // limit therefore counts characters, and a multi-byte character is not cut in half.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xC3\xA9";  // é
  EXPECT_EQ(redact_secrets(wide, {}).size(), 2048u);
}

TEST(FormatRfc3339, WritesMillisecondsInUtc) {
  // 1714550950123 is 08:09:10 on the day plus 123 ms, so the last three digits become the
  // fraction.
  EXPECT_EQ(format_ms_rfc3339(1714550950123), "2024-05-01T08:09:10.123Z");
  EXPECT_EQ(format_ms_rfc3339(0), "1970-01-01T00:00:00.000Z");
  // The last millisecond that fits a four-digit year. One more gives an empty string instead of a
  // five-digit year.
  EXPECT_EQ(format_ms_rfc3339(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(format_ms_rfc3339(253402300800000), "");
}

// Shared, read-only connection for the record tests. Its id may appear in a record only as a hash,
// and its bearerToken not at all.
const UpstreamConnection kConnection{json::parse(R"({"id":"conn-1","bearerToken":"sk-conn-key"})").as_object(),
                                     true, false};

TEST(DiagnosticRecords, TransportErrorCarriesNoSecret) {
  UpstreamHeaderList headers{{"authorization", "Bearer sk-client-key"}, {"cookie", "sid=cookie-secret"}};
  // The chain repeats the secrets outside their usual form: the client key stands without
  // "Bearer", so the token must be taken out of the header value before it can be matched. Ten
  // entries go in and nine come out.
  UpstreamErrorInfo error{.timeout = false, .connect = true, .request_build = false,
                          .chain = {"connect to https://up.example/v1/responses?key=sk-conn-key failed",
                                    "peer said sk-client-key and sid=cookie-secret", "c2", "c3", "c4", "c5", "c6",
                                    "c7", "c8", "c9"}};
  // Starting 50 ms in the past gives elapsedMs a lower bound that holds however fast the test
  // runs.
  auto start = core::now_unix_ms() - 50;
  auto record = upstream_transport_record(error, "https://up.example:8443/v1/responses?key=sk-conn-key", kConnection,
                                          "responses", start, 7, headers);
  auto text = core::write_json(record);
  for (auto secret : {"sk-conn-key", "sk-client-key", "cookie-secret"}) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(record.at("event"), "upstream_transport_error");
  EXPECT_EQ(record.at("upstreamOrigin"), "https://up.example:8443");
  EXPECT_EQ(record.at("connectionHash").as_string(), sha256_hex("conn-1"));
  // The id is built from the start time and the sequence number 7 passed above, so it can be
  // predicted here.
  EXPECT_EQ(record.at("requestId"), json::value("trace-" + std::to_string(start) + "-7"));
  EXPECT_EQ(record.at("errorChain").as_array().size(), 9u);
  EXPECT_EQ(record.at("connect"), true);
  EXPECT_EQ(record.at("httpResponseReceived"), false);
  EXPECT_EQ(record.at("readTimeoutMs"), 90000);
  EXPECT_GE(record.at("elapsedMs").as_uint64(), 50u);

  // A start 60 s in the future, as after a clock change, must give 0 and not a negative or wrapped
  // unsigned number.
  auto future = upstream_transport_record(error, "x", kConnection, "responses", core::now_unix_ms() + 60000, 1, {});
  EXPECT_EQ(future.at("elapsedMs"), 0);
}

TEST(DiagnosticRecords, HttpErrorsByStatusAndRequestIdTokens) {
  // The two builders draw the line differently: a 404 yields no upstream record but does yield a
  // forwarding record, which is missing only for the 399.
  EXPECT_FALSE(upstream_http_record("https://u", kConnection, "responses", 0, 1, 404, {}));
  EXPECT_FALSE(forwarding_http_record("https://u", 0, 399));
  auto forwarded = forwarding_http_record("https://u.example/x", 0, 404);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->at("event"), "forwarding_http_error");
  EXPECT_EQ(forwarded->at("status"), 404);
  EXPECT_EQ(forwarded->at("endpointHash").as_string(), sha256_hex("https://u.example/x"));
  // Forwarding records keep the key with a null value, whereas the upstream transport record
  // carries 90000.
  EXPECT_TRUE(forwarded->at("readTimeoutMs").is_null());

  // Request ids are copied only when they look like plain tokens: 128 characters pass, 129 do not,
  // and a slash disqualifies. A rejected id is left out entirely, not shortened, and accepted
  // names are stored in lower case.
  UpstreamHeaderList answer{{"X-Request-Id", std::string(128, 'a')}, {"x-oai-request-id", std::string(129, 'b')},
                    {"cf-ray", "abc/def"}};
  auto record = upstream_http_record("https://u", kConnection, "responses", 0, 1, 503, answer);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("status"), 503);
  EXPECT_EQ(record->at("x-request-id").as_string(), std::string(128, 'a'));
  EXPECT_FALSE(record->contains("x-oai-request-id"));
  EXPECT_FALSE(record->contains("cf-ray"));
}

// The header name is an arbitrary one that suggests no credential, yet its value must still vanish
// from the error text. The "response-body" phase also marks the HTTP response as received although
// the read timed out.
TEST(DiagnosticRecords, ForwardingErrorRedactsEveryRequestHeaderValue) {
  UpstreamErrorInfo error{.timeout = true, .connect = false, .request_build = false,
                          .chain = {"read of plain-value-123 timed out"}};
  auto record = forwarding_transport_record(error, "https://u.example", 0, "response-body",
                                            {{"x-anything", "plain-value-123"}});
  EXPECT_EQ(record.at("httpResponseReceived"), true);
  EXPECT_EQ(record.at("errorChain").as_array().at(0), "read of [redacted] timed out");
}

// Members are built in this order because logs needs dir and sink needs logs; destruction runs in
// reverse, so the folder outlives the sink.
class DiagnosticLog : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path logs = dir / "logs";
  // With no runner the write happens inside the call, so tests can read the file straight
  // afterwards. Making the sink must not create the folder, since a later test puts a symbolic
  // link at that path.
  std::shared_ptr<UpstreamDiagnosticSink> sink = make_upstream_diagnostic_sink(logs, nullptr);
  // Keys are written in insertion order, which the exact text comparison relies on.
  json::object record{{"event", "upstream_http_error"}, {"version", 1}};
};

TEST_F(DiagnosticLog, AppendsCompactLinesInAPrivateFolder) {
  write_upstream_diagnostic(sink, record);
  write_upstream_diagnostic(sink, record);
  auto text = test::read_text(logs / "upstream-errors.jsonl");
  EXPECT_EQ(text, "{\"event\":\"upstream_http_error\",\"version\":1}\n{\"event\":\"upstream_http_error\",\"version\":1}\n");
  // The mask keeps only the permission bits: the folder is open to its owner alone, and the file
  // is readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((logs / "upstream-errors.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DiagnosticLog, RotatesPastOneMebibyte) {
  fs::create_directories(logs);
  test::write_text(logs / "upstream-errors.previous.jsonl", "older\n");
  // 1048000 + 600 = 1048600 bytes, 24 more than 1 MiB, so the current file is moved aside before
  // the line is written and replaces the "older" one.
  test::write_text(logs / "upstream-errors.jsonl", std::string(1048000, 'x'));
  json::object big{{"pad", std::string(600 - 11, 'p')}};  // {"pad":"..."} + "\n" is 600 bytes
  ASSERT_TRUE(append_upstream_diagnostic(*sink, big));
  EXPECT_EQ(fs::file_size(logs / "upstream-errors.previous.jsonl"), 1048000u);
  EXPECT_EQ(fs::file_size(logs / "upstream-errors.jsonl"), 600u);

  // A line that brings the file to exactly 1 MiB does not rotate.
  test::write_text(logs / "upstream-errors.jsonl", std::string(1048576 - 600, 'y'));
  ASSERT_TRUE(append_upstream_diagnostic(*sink, big));
  EXPECT_EQ(fs::file_size(logs / "upstream-errors.jsonl"), 1048576u);
  // The unchanged size shows that no rotation took place; a rotation would have left 1047976 bytes
  // here.
  EXPECT_EQ(fs::file_size(logs / "upstream-errors.previous.jsonl"), 1048000u);
}

// Three obstacles in turn: the folder is a link, the log file is a link, and the previous file is
// a directory. Each time the append returns false, prints one fixed line that names no path, and
// leaves the link's target untouched.
TEST_F(DiagnosticLog, RefusesLinkedFolderAndNonRegularFiles) {
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", logs);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(append_upstream_diagnostic(*sink, record));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Upstream diagnostic could not be saved.\n");
  EXPECT_TRUE(fs::is_empty(dir / "real"));

  fs::create_directories(dir / "linked");
  test::write_text(dir / "elsewhere.txt", "kept");
  fs::create_symlink(dir / "elsewhere.txt", dir / "linked" / "upstream-errors.jsonl");
  auto linked = make_upstream_diagnostic_sink(dir / "linked", nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(append_upstream_diagnostic(*linked, record));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Upstream diagnostic could not be saved.\n");
  EXPECT_EQ(test::read_text(dir / "elsewhere.txt"), "kept");

  auto other = make_upstream_diagnostic_sink(dir / "other", nullptr);
  // No rotation is due yet, but a directory in the place of the previous file is enough to refuse,
  // and the current file is not even created.
  fs::create_directories(dir / "other" / "upstream-errors.previous.jsonl");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(append_upstream_diagnostic(*other, record));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Upstream diagnostic could not be saved.\n");
  EXPECT_FALSE(fs::exists(dir / "other" / "upstream-errors.jsonl"));
}

TEST_F(DiagnosticLog, WriteGoesThroughTheBlockingRunner) {
  // Declared before the sink because the runner keeps a reference to it.
  std::vector<std::function<void()>> queued;
  auto deferred = make_upstream_diagnostic_sink(logs, [&](std::function<void()> task) { queued.push_back(std::move(task)); });
  write_upstream_diagnostic(deferred, record);
  // Nothing may touch the disk until the runner executes the task, so a slow disk does not hold up
  // the caller.
  EXPECT_FALSE(fs::exists(logs / "upstream-errors.jsonl"));
  ASSERT_EQ(queued.size(), 1u);
  queued.front()();
  EXPECT_TRUE(fs::exists(logs / "upstream-errors.jsonl"));
}

}  // namespace
}  // namespace qv::gateway

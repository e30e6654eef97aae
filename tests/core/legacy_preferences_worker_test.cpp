/*
 * Runs the worker that reads old renderer preferences from a LevelDB store, using real stores
 * built on disk. The fixture writes entries in their stored byte format, passes the wanted keys as
 * base64 JSON on a command line, and captures the exit code and both output streams in the same
 * process. A successful read or an absent store gives code 0 and one JSON line, while a failure
 * gives code 2, no output and one fixed error line.
 */
#include <sodium.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include "core/legacy_preferences_worker.hpp"
#include "core/start_up_messages.hpp"
#include "support/temp_dir.hpp"

namespace qv::core {
namespace {

namespace fs = std::filesystem;

const std::string kFailureLine = std::string(msg::kLegacyPreferencesFailed) + "\n";

// The layout is the origin, a zero byte, an encoding byte, then the key as Latin-1 (1) or
// little-endian UTF-16 (0). The 14 characters of mje-wnnz.theme thus give 24 or 38 bytes. Adding a
// zero after each character is right for ASCII only.
std::string storage_key(std::string_view key, bool latin1) {
  std::string out = std::string("_file://") + '\0' + (latin1 ? '\x01' : '\0');
  for (char c : key) {
    out += c;
    if (!latin1) out += '\0';
  }
  return out;
}
std::string latin1_value(std::string_view text) { return "\x01" + std::string(text); }
std::string utf16_value(std::string_view ascii) {
  std::string out(1, '\0');
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating zero that must not reach the argument: 3 input bytes
  // give a length of 5, of which 4 remain.
  out.pop_back();
  return out;
}

std::string key_list(const std::vector<std::string>& keys) {
  std::string json = "[";
  // Keys are not escaped, so they must not contain quotes or backslashes.
  for (std::size_t i = 0; i < keys.size(); ++i) json += (i ? ",\"" : "\"") + keys[i] + "\"";
  return base64(json + "]");
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename()] = test::read_text(entry.path());
  return files;
}

class LegacyPreferences : public ::testing::Test {
 protected:
  void SetUp() override { store = fs::canonical(dir.path()) / "Local Storage" / "leveldb"; }

  void build(const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(store);
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, store.string(), &raw).ok());
    // Open hands over a raw pointer that the caller owns. Deleting it when build ends closes the
    // store and frees its lock, so that a test can open it again.
    std::unique_ptr<leveldb::DB> db(raw);
    for (const auto& [key, value] : entries) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome run(const std::vector<std::string>& keys, RendererWorkerSteps steps = {}) {
    std::ostringstream out, err;
    CommandLine cl({"qel-vask", "--legacy-renderer-worker", store.string(), "--renderer-keys", key_list(keys)});
    int code = run_legacy_renderer_worker(cl, out, err, steps);
    return {code, out.str(), err.str()};
  }

  test::TempDir dir;
  fs::path store;
};

TEST_F(LegacyPreferences, ReadsBothKeyFormsFromAnInMemoryCopy) {
  // The sidebar is stored under both key forms, which is accepted because the values agree.
  // onboardingProgress is stored but not requested, onboardingSeen is requested but not stored,
  // and theme is requested twice: the result leaves out the first two and lists theme once, with
  // names sorted.
  build({{"VERSION", "1"},
         {storage_key("mje-wnnz.theme", true), latin1_value("night")},
         {storage_key("mje-wnnz.language", false), latin1_value("pt-BR")},
         {storage_key("mje-wnnz.sidebar", true), utf16_value("collapsed")},
         {storage_key("mje-wnnz.sidebar", false), utf16_value("collapsed")},
         {storage_key("mje-wnnz.onboardingProgress.v1", true), latin1_value("3")}});
  const auto before = snapshot(store);
  auto first = read_legacy_renderer_store(store);
  ASSERT_TRUE(first && *first);

  auto result =
      run({"mje-wnnz.theme", "mje-wnnz.language", "mje-wnnz.sidebar", "mje-wnnz.onboardingSeen", "mje-wnnz.theme"});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "{\"sourceSha256\":\"" + hash_renderer_preferences(**first) +
                            "\",\"status\":\"read\",\"values\":{\"mje-wnnz.language\":\"pt-BR\","
                            "\"mje-wnnz.sidebar\":\"collapsed\",\"mje-wnnz.theme\":\"night\"},\"version\":1}\n");
  EXPECT_EQ(snapshot(store), before);  // no lock, log or compaction touched the original
}

TEST_F(LegacyPreferences, StoreChangedBetweenTheTwoReadsFails) {
  build({{"VERSION", "1"}, {storage_key("mje-wnnz.theme", true), latin1_value("day")}});
  RendererWorkerSteps steps;
  // Opening the store here needs its lock, so the worker may not hold it between the two reads.
  // The value night is accepted in the test above, so the failure comes from the reads differing
  // and not from the new value.
  steps.between_reads_for_test = [this] {
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), store.string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), storage_key("mje-wnnz.theme", true), latin1_value("night")).ok());
  };
  auto result = run({"mje-wnnz.theme"}, steps);
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kFailureLine);
}

TEST_F(LegacyPreferences, NoStoreGivesTheAbsentReadout) {
  // The store folder was never created. That is not a failure, and the readout has no sourceSha256
  // because nothing was read.
  auto result = run({"mje-wnnz.theme"});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "{\"status\":\"absent\",\"values\":{},\"version\":1}\n");
}

TEST_F(LegacyPreferences, EveryFailureGivesTheOneFixedLine) {
  const std::string history_key = "qel.missingHistoryProviders./home/u/.codex/config.toml";
  // The odd UTF-16 row leaves 7 bytes after the encoding byte, which cannot form pairs. The
  // surrogate row needs an explicit length because it contains zero bytes: encoding byte 0, then
  // D800 in little-endian order without a partner. The unknown encoding literal is split because
  // the d and a of day would be read as further hex digits. The history row has 1 + 16385 = 16386
  // bytes, one more than the longest value that passes below.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> keys;
  } cases[] = {
      {"version 2", {{"VERSION", "2"}}, {"mje-wnnz.theme"}},
      {"no version", {{"other", "x"}}, {"mje-wnnz.theme"}},
      {"forms differ",
       {{"VERSION", "1"},
        {storage_key("mje-wnnz.theme", true), latin1_value("day")},
        {storage_key("mje-wnnz.theme", false), latin1_value("night")}},
       {"mje-wnnz.theme"}},
      {"value not allowed",
       {{"VERSION", "1"}, {storage_key("mje-wnnz.theme", true), latin1_value("pink")}},
       {"mje-wnnz.theme"}},
      {"empty value", {{"VERSION", "1"}, {storage_key("mje-wnnz.theme", true), ""}}, {"mje-wnnz.theme"}},
      {"unknown encoding",
       {{"VERSION", "1"},
        {storage_key("mje-wnnz.theme", true),
         "\x02"
         "day"}},
       {"mje-wnnz.theme"}},
      {"odd utf-16",
       {{"VERSION", "1"}, {storage_key("mje-wnnz.theme", true), utf16_value("day") + "x"}},
       {"mje-wnnz.theme"}},
      {"unpaired surrogate",
       {{"VERSION", "1"}, {storage_key("mje-wnnz.theme", true), std::string("\0\x00\xd8", 3)}},
       {"mje-wnnz.theme"}},
      {"key not migratable", {{"VERSION", "1"}}, {"mje-wnnz.onboardingProgress.v1"}},
      {"history value 16386 bytes",
       {{"VERSION", "1"}, {storage_key(history_key, true), latin1_value(std::string(16385, 'a'))}},
       {history_key}},
  };
  for (const auto& c : cases) {
    // Entries of an earlier case would otherwise stay; a leftover VERSION would spoil the row that
    // must have none.
    fs::remove_all(store);
    build(c.entries);
    auto result = run(c.keys);
    EXPECT_EQ(result.code, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, kFailureLine) << c.name;
  }
}

TEST_F(LegacyPreferences, KeyListIsCheckedBeforeTheStore) {
  // No store exists in this test, which alone would give code 0, so the 2 must come from the key
  // list.
  std::vector<std::string> many(513, "mje-wnnz.theme");
  EXPECT_EQ(run(many).code, 2);
  std::ostringstream out, err;
  EXPECT_EQ(run_legacy_renderer_worker(CommandLine({"qel-vask", "--legacy-renderer-worker", store.string()}), out, err),
            2);
  EXPECT_EQ(err.str(), kFailureLine);
  EXPECT_EQ(
      run_legacy_renderer_worker(
          CommandLine({"qel-vask", "--legacy-renderer-worker", store.string(), "--renderer-keys", "W10"}), out, err),
      2);
}

TEST_F(LegacyPreferences, LongestStoredValuePasses) {
  // 8192 characters of a history list stored as UTF-16: 16,385 bytes with the encoding byte.
  const std::string history_key = "qel.missingHistoryProviders./home/u/.codex/config.toml";
  std::string big = "[";
  for (int i = 0; i < 16; ++i) big += (i ? ",\"" : "\"") + std::string(508, 'p') + "\"";
  big += "]";
  // Sixteen quoted names of 508 characters take 8160, the commas 15 and the brackets 2, together
  // 8177. The 15 spaces added after the opening bracket reach 8192 and are legal JSON whitespace,
  // so the list stays valid.
  big.insert(1, std::string(8192 - big.size(), ' '));
  ASSERT_EQ(big.size(), 8192u);
  build({{"VERSION", "1"}, {storage_key(history_key, false), utf16_value(big)}});
  ASSERT_EQ(utf16_value(big).size(), 16385u);
  auto result = run({history_key});
  EXPECT_EQ(result.code, 0) << result.err;
}

TEST(RendererPreferenceKeys, WhitelistAndValues) {
  // A history key is a fixed prefix followed by an absolute path without control characters, and
  // its value must be a JSON list of strings.
  EXPECT_TRUE(is_renderer_preference_key("mje-wnnz:settings:trace:expanded:v1"));
  EXPECT_TRUE(is_renderer_preference_key("qel.missingHistoryProviders./home/u/config.toml"));
  EXPECT_FALSE(is_renderer_preference_key("qel.missingHistoryProviders.relative/config.toml"));
  EXPECT_FALSE(is_renderer_preference_key("qel.missingHistoryProviders./home/\x01"));
  EXPECT_FALSE(is_renderer_preference_key("mje-wnnz.onboardingProgress.v1"));
  EXPECT_TRUE(is_valid_renderer_preference("mje-wnnz.onboardingSeen", "true"));
  EXPECT_FALSE(is_valid_renderer_preference("mje-wnnz.onboardingSeen", "false"));
  EXPECT_TRUE(is_valid_renderer_preference("qel.missingHistoryProviders./x", "[\"a\",\"b\"]"));
  EXPECT_FALSE(is_valid_renderer_preference("qel.missingHistoryProviders./x", "[1]"));
}

}  // namespace
}  // namespace qv::core

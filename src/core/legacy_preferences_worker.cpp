/*
 * Reads a fixed set of web-view preferences out of a LevelDB local-storage folder without opening
 * that folder as a database. The files are read into memory, checked for a consistent shape, and
 * copied into an in-memory LevelDB environment where the lookups run. Requested keys and found
 * values each pass an allow-list check, and one refusal fails the whole readout. The folder is
 * then read again and its hash compared, so a result is given only when both reads saw the same
 * bytes. The worker entry point turns this into one JSON line with exit code 0, or one fixed
 * message with exit code 2.
 */
#include "core/legacy_preferences_worker.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/json.hpp>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/start_up_messages.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"

namespace qv::core {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxKeys = 512;
// Leaves 16384 bytes of data after the encoding byte, which is 8192 two-byte UTF-16 units.
constexpr std::size_t kMaxStoredValue = 16385;  // encoding byte included
constexpr std::size_t kMaxReadout = 262144;
constexpr std::size_t kMaxPreferenceValue = 8192;
constexpr std::size_t kMaxStoreFiles = 128;
constexpr std::uint64_t kMaxStoreFile = 16ULL * 1024 * 1024;
// Needed beside the per-file limit: 128 files of 16 MiB would otherwise allow 2 GiB in memory.
constexpr std::uint64_t kMaxStoreTotal = 64ULL * 1024 * 1024;
constexpr std::string_view kHistoryPrefix = "qel.missingHistoryProviders.";
constexpr std::string_view kMemoryFolder = "ui-preferences";

// A key added here also needs a rule in is_valid_renderer_preference. Without one, its stored
// value is refused and the whole readout fails.
constexpr std::array<std::string_view, 7> kFixedKeys = {
    "mje-wnnz.theme",
    "mje-wnnz.language",
    "mje-wnnz.sidebar",
    "mje-wnnz.onboardingSeen",
    "mje-wnnz:settings:application:expanded:v1",
    "mje-wnnz:settings:trace:expanded:v1",
    "mje-wnnz:settings:models:expanded:v1",
};
constexpr std::array<std::string_view, 9> kLanguages = {"zh-CN", "zh-TW", "en", "ja", "ko", "fr", "de", "es", "pt-BR"};

// Code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
  // The input must already be valid UTF-8, because malformed bytes are not reported. The lead byte
  // gives the number of continuation bytes, each adding six bits: C3 A9 gives (3 << 6) | 0x29 =
  // 0xE9.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t point = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
    // The bound on i + k keeps a sequence cut off at the end from reading past the text.
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(point);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Inverse of code_points for one character. Surrogates are not checked here, so the caller has to
// pair or reject them first.
void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

bool is_control(char32_t point) { return point <= 0x1F || (point >= 0x7F && point <= 0x9F); }

// Works on code points, not bytes, because 0x80 to 0x9F also occur as continuation bytes: "À" is
// C3 80 and must not count as a control character.
bool has_control(std::string_view text) { return std::ranges::any_of(code_points(text), is_control); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

// Accepts a JSON array of at most 128 strings, each at most 512 bytes and without control
// characters. An empty array passes.
bool valid_history_list(std::string_view value) {
  auto parsed = parse_json(value);
  if (!parsed || !parsed->is_array() || parsed->get_array().size() > 128) return false;
  return std::ranges::all_of(parsed->get_array(), [](const json::value& item) {
    return item.is_string() && item.get_string().size() <= 512 && !has_control(item.get_string());
  });
}

// The web view's local-storage keys for the "file://" origin.
std::string storage_key_prefix() { return std::string("_file://") + '\0'; }

// The key as stored in Latin-1 form: origin prefix, the byte 1, then one byte per character. A
// character from U+0100 up has no such form, so nullopt tells the caller to skip this lookup.
std::optional<std::string> latin1_key(std::string_view key) {
  std::string out = storage_key_prefix() + '\x01';
  for (char32_t point : code_points(key)) {
    if (point >= 0x100) return std::nullopt;
    out += static_cast<char>(point);
  }
  return out;
}

// The same key in UTF-16 form: origin prefix, a zero byte, then little-endian units.
std::string utf16_key(std::string_view key) {
  std::string out = storage_key_prefix() + '\0';
  auto unit = [&out](char32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
  };
  for (char32_t point : code_points(key)) {
    if (point >= 0x10000) {
      // Splits a character above U+FFFF into a surrogate pair. U+1F600 leaves 0xF600, giving units
      // D83D and DE00, written as 3D D8 00 DE.
      point -= 0x10000;
      unit(0xD800 + (point >> 10));
      unit(0xDC00 + (point & 0x3FF));
    } else {
      unit(point);
    }
  }
  return out;
}

// The stored value as text: its first byte says Latin-1 (1) or UTF-16 little-endian (0).
std::optional<std::string> decode_stored_value(std::string_view stored) {
  if (stored.empty() || stored.size() > kMaxStoredValue) return std::nullopt;
  const auto data = stored.substr(1);
  std::string text;
  if (stored[0] == '\x01') {
    // The unsigned cast matters: where char is signed, byte E9 would otherwise widen to a huge
    // code point instead of U+00E9.
    for (char byte : data) append_utf8(text, static_cast<unsigned char>(byte));
    return text;
  }
  // An unknown encoding byte or half a UTF-16 unit makes the value undecodable.
  if (stored[0] != '\0' || data.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < data.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8);
    // A low surrogate here has no high one before it. Rejecting it, and unpaired high ones below,
    // keeps append_utf8 from producing invalid UTF-8.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= data.size()) return std::nullopt;
      char32_t low = static_cast<unsigned char>(data[i + 2]) | (static_cast<unsigned char>(data[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Reverses the split in utf16_key: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step of i then skips the low unit.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(text, unit);
  }
  return text;
}

// At least one digit must follow the prefix, so "MANIFEST-000004" passes and a bare "MANIFEST-"
// does not.
bool is_manifest_name(std::string_view name) {
  constexpr std::string_view prefix = "MANIFEST-";
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

// Picks the files that hold database content. LevelDB's LOCK and LOG files match none of these and
// are left out of both the copy and the hash.
bool is_store_file_name(std::string_view name) {
  return name == "CURRENT" || is_manifest_name(name) || name.ends_with(".log") || name.ends_with(".ldb") ||
         name.ends_with(".sst");
}

// The argument is base64 over a JSON array of strings. One item of another type rejects the whole
// list; an empty array is accepted and leads to an empty set of values.
std::optional<std::vector<std::string>> decode_requested_keys(std::string_view encoded) {
  auto bytes = decode_base64(encoded);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& item : parsed->get_array()) {
    if (!item.is_string()) return std::nullopt;
    keys.emplace_back(item.get_string());
  }
  return keys;
}

// A throwaway LevelDB built from the file copies. Log replay and other writes made while opening
// land in the memory environment, not in the source folder. Call get only after open has returned
// true, since db_ is null until then.
class MemoryStore {
 public:
  MemoryStore() : env_(leveldb::NewMemEnv(leveldb::Env::Default())) {}
  // The database uses the environment until it is closed, so it has to go first. The member order
  // below gives the same guarantee.
  ~MemoryStore() { db_.reset(); }

  bool open(const RendererStore& files) {
    const std::string folder(kMemoryFolder);
    if (!env_->CreateDir(folder).ok()) return false;
    for (const auto& file : files) {
      leveldb::WritableFile* raw = nullptr;
      if (!env_->NewWritableFile(folder + "/" + file.name, &raw).ok()) return false;
      std::unique_ptr<leveldb::WritableFile> writable(raw);
      // Close is checked as well as Append, so a file that was not completely written stops the
      // open.
      if (!writable->Append(file.bytes).ok() || !writable->Close().ok()) return false;
    }
    leveldb::Options options;
    options.env = env_.get();
    leveldb::DB* db = nullptr;
    // create_if_missing keeps its default of false, so a copy that holds no database is an error
    // rather than a new empty store.
    if (!leveldb::DB::Open(options, folder, &db).ok()) return false;
    db_.reset(db);
    return true;
  }

  // Absent gives nullopt; a read failure gives false in `ok`.
  std::optional<std::string> get(const std::string& key, bool& ok) {
    std::string value;
    auto status = db_->Get(leveldb::ReadOptions(), key, &value);
    if (status.IsNotFound()) return std::nullopt;
    // `ok` is only ever lowered, never set back to true, so a caller can make several lookups and
    // test it once afterwards.
    if (!status.ok()) ok = false;
    if (!ok) return std::nullopt;
    return value;
  }

 private:
  std::unique_ptr<leveldb::Env> env_;
  std::unique_ptr<leveldb::DB> db_;
};

// The readout line, or nothing when any step fails.
std::optional<std::string> read_preferences(const CommandLine& command_line, const RendererWorkerSteps& steps) {
  const auto folder = command_line.arg_value("--legacy-renderer-worker");
  if (!folder) return std::nullopt;
  auto keys = decode_requested_keys(command_line.arg_value("--renderer-keys").value_or(""));
  if (!keys || keys->size() > kMaxKeys) return std::nullopt;
  // Checked before the folder is touched. One key outside the allow-list refuses the whole
  // request, so other local-storage entries cannot be read through this worker.
  if (!std::ranges::all_of(*keys, [](const std::string& key) { return is_renderer_preference_key(key); })) {
    return std::nullopt;
  }

  auto first = read_legacy_renderer_store(*folder);
  if (!first) return std::nullopt;
  // A missing folder is a successful answer with its own status, unlike a folder that exists but
  // cannot be read.
  if (!*first) {
    json::object absent{{"status", "absent"}, {"values", json::object()}, {"version", 1}};
    return write_json(absent);
  }
  // Taken from the very bytes handed to the database, so the hash describes what the values were
  // read from.
  const std::string source_sha = hash_renderer_preferences(**first);

  json::object values;
  {
    MemoryStore store;
    if (!store.open(**first)) return std::nullopt;
    bool ok = true;
    auto version = store.get("VERSION", ok);
    // Stores without the version entry "1" are refused, since the key and value layout used below
    // is tied to it.
    if (!ok || !version || *version != "1") return std::nullopt;

    for (const auto& key : *keys) {
      std::optional<std::string> latin;
      // The same key may be stored in either encoding, so both forms are looked up.
      if (auto latin_key = latin1_key(key)) latin = store.get(*latin_key, ok);
      auto wide = store.get(utf16_key(key), ok);
      if (!ok) return std::nullopt;
      // Two differing entries leave no way to tell which one counts. The raw bytes are compared,
      // so equal text in different encodings is refused too.
      if (latin && wide && *latin != *wide) return std::nullopt;
      const auto& stored = latin ? latin : wide;
      // A key that is not stored is simply missing from the values; it is not a failure.
      if (!stored) continue;
      auto text = decode_stored_value(*stored);
      if (!text || !is_valid_renderer_preference(key, *text)) return std::nullopt;
      values[key] = *text;
    }
  }

  if (steps.between_reads_for_test) steps.between_reads_for_test();
  auto second = read_legacy_renderer_store(*folder);
  // Fails when the folder changed, vanished or became unreadable since the first read, because the
  // values may then mix states or be out of date.
  if (!second || !*second || hash_renderer_preferences(**second) != source_sha) return std::nullopt;

  json::object readout{{"sourceSha256", source_sha}, {"status", "read"}, {"values", std::move(values)}, {"version", 1}};
  auto line = write_json(readout);
  // Measured on the finished JSON, where escaping can make values longer than they were when
  // checked.
  if (line.size() > kMaxReadout) return std::nullopt;
  return line;
}

}  // namespace

bool is_renderer_preference_key(std::string_view key) {
  if (std::ranges::find(kFixedKeys, key) != kFixedKeys.end()) return true;
  if (!key.starts_with(kHistoryPrefix)) return false;
  const auto path = key.substr(kHistoryPrefix.size());
  // The order matters: has_control decodes the text and relies on the UTF-8 check before it. The
  // length limit counts bytes.
  return path.size() <= 4096 && is_valid_utf8(path) && fs::path(path).is_absolute() && !has_control(path);
}

bool is_valid_renderer_preference(std::string_view key, std::string_view value) {
  if (value.size() > kMaxPreferenceValue) return false;
  if (key == "mje-wnnz.theme") return one_of(value, {"day", "night", "system"});
  if (key == "mje-wnnz.language") return std::ranges::find(kLanguages, value) != kLanguages.end();
  if (key == "mje-wnnz.sidebar") return one_of(value, {"collapsed", "expanded"});
  if (key == "mje-wnnz.onboardingSeen") return value == "true";
  // Matches by pattern, so it also accepts settings keys outside kFixedKeys. Whether a key may be
  // read is decided by is_renderer_preference_key, not here.
  if (key.starts_with("mje-wnnz:settings:") && key.ends_with(":expanded:v1")) return one_of(value, {"true", "false"});
  if (key.starts_with(kHistoryPrefix)) return valid_history_list(value);
  return false;
}

// Walks the path from the root down, for /a/b checking /, then /a, then /a/b, and refuses a link
// at any level, the last one included. Success does not mean the folder exists.
std::expected<void, std::string> check_preference_dir(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected(msg::kPreferenceDirNotAbsolute);
  for (const auto& part : path) {
    // Refused up front, because ".." could make the checked prefixes differ from the folder
    // finally opened.
    if (part == "..") return std::unexpected(msg::kPreferenceDirNotAbsolute);
  }
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    auto info = platform::entry_info(prefix);
    if (!info) return std::unexpected(msg::kPreferenceDirUncheckable);
    // Nothing can exist below a missing component, so the walk ends early with success.
    if (info->kind == platform::EntryKind::absent) return {};
    if (info->kind == platform::EntryKind::link) return std::unexpected(msg::kPreferenceDirThroughLink);
  }
  return {};
}

// Has three outcomes: a message on failure, an empty optional when the folder is absent, or the
// files sorted by name.
std::expected<std::optional<RendererStore>, std::string> read_legacy_renderer_store(const fs::path& folder) {
  if (auto checked = check_preference_dir(folder); !checked) return std::unexpected(checked.error());
  auto info = platform::entry_info(folder);
  if (!info) return std::unexpected(msg::kPreferenceDirUncheckable);
  if (info->kind == platform::EntryKind::absent) return std::optional<RendererStore>{};
  if (info->kind != platform::EntryKind::directory) return std::unexpected(msg::kPreferenceStoreInvalid);

  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (!is_valid_utf8(name)) return std::unexpected(msg::kPreferenceStoreInvalid);
    if (is_store_file_name(name)) names.push_back(name);
  }
  // Covers both a failed open and a failed step, as either ends the loop above; without it a
  // partial listing would pass as complete.
  if (error) return std::unexpected(msg::kPreferenceDirUncheckable);
  if (names.size() > kMaxStoreFiles) return std::unexpected(msg::kPreferenceStoreInvalid);
  // Directory order is unspecified. Sorting makes two reads of unchanged files give the same hash.
  std::ranges::sort(names);

  RendererStore store;
  std::uint64_t total = 0;
  for (const auto& name : names) {
    const auto path = folder / name;
    auto entry = platform::entry_info(path);
    if (!entry || entry->kind != platform::EntryKind::regular || entry->size > kMaxStoreFile) {
      return std::unexpected(msg::kPreferenceStoreInvalid);
    }
    auto bytes = platform::read_regular(path, kMaxStoreFile);
    // A size that differs from the listing means the folder is being written.
    if (!bytes || !*bytes || (*bytes)->size() != entry->size) return std::unexpected(msg::kPreferenceStoreInvalid);
    total += entry->size;
    // Tested before the file is kept, so the store itself stays within the limit.
    if (total > kMaxStoreTotal) return std::unexpected(msg::kPreferenceStoreInvalid);
    store.push_back({name, std::move(**bytes)});
  }

  auto current = std::ranges::find(store, std::string_view("CURRENT"), &RendererStoreFile::name);
  // The newline test also rules out an empty file, so the size() - 1 below cannot wrap around.
  if (current == store.end() || !current->bytes.ends_with('\n') || !is_valid_utf8(current->bytes)) {
    return std::unexpected(msg::kPreferenceStoreInvalid);
  }
  const auto manifest = std::string_view(current->bytes).substr(0, current->bytes.size() - 1);
  // CURRENT must name a manifest that was read too: "MANIFEST-000004\n" needs a file
  // MANIFEST-000004 in this store. The view points into the store, so it must not be used after
  // the move below.
  if (!is_manifest_name(manifest) || std::ranges::find(store, manifest, &RendererStoreFile::name) == store.end()) {
    return std::unexpected(msg::kPreferenceStoreInvalid);
  }
  return std::optional<RendererStore>(std::move(store));
}

// Hashes names and contents in store order, so the result depends on the sorting done by the
// reader.
std::string hash_renderer_preferences(const RendererStore& store) {
  Sha256 hash;
  auto feed = [&hash](std::string_view bytes) {
    std::array<char, 8> length{};
    // Each piece is preceded by its length as eight little-endian bytes; 300 becomes 2C 01 and six
    // zeros. This keeps boundaries distinct: "ab" then "c" differs from "a" then "bc".
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<char>((bytes.size() >> (8 * i)) & 0xFF);
    hash.update(std::string_view(length.data(), length.size()));
    hash.update(bytes);
  };
  for (const auto& file : store) {
    feed(file.name);
    feed(file.bytes);
  }
  return hash.hex();
}

int run_legacy_renderer_worker(const CommandLine& command_line, std::ostream& out, std::ostream& err) {
  return run_legacy_renderer_worker(command_line, out, err, {});
}

int run_legacy_renderer_worker(const CommandLine& command_line, std::ostream& out, std::ostream& err,
                               const RendererWorkerSteps& steps) {
  std::optional<std::string> line;
  try {
    line = read_preferences(command_line, steps);
  } catch (const std::exception&) {
    line.reset();  // the database library may throw on allocation failure; still one fixed answer
  }
  // Every failure gives the same message and exit code, and nothing has been written to `out` by
  // then, so no partial readout appears.
  if (!line) {
    err << msg::kLegacyPreferencesFailed << '\n';
    return 2;
  }
  out << *line << '\n';
  return 0;
}

}  // namespace qv::core

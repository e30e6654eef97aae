/*
 * Remembers for a limited time which models a provider has reported as withdrawn, and flags them
 * in catalog entries. The hook placed in the trace store judges answers: a matching error records
 * a mark, a completed answer clears one, and the file work goes to the blocking pool.
 * load_retired_models looks up the same hashed keys and sets or removes "runtimeRetired". Both
 * paths share one JSON file under one mutex, and a process-wide flag spares the disk while there
 * is no mark to clear.
 */
#include "catalog/retired_models.hpp"

#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>

#include <boost/json/object.hpp>
#include <re2/re2.h>

#include "catalog/catalog_identity.hpp"
#include "catalog/messages.hpp"
#include "core/clock.hpp"
#include "core/guarded_file.hpp"
#include "core/json.hpp"
#include "core/json_access.hpp"
#include "core/sha256.hpp"
#include "net/blocking_pool.hpp"
#include "platform/text.hpp"

namespace qv::catalog {
namespace {

// Whether this process has recorded a mark: until one exists there is nothing a
// completed answer could clear, and most answers need not touch the disk.
std::atomic<bool>& marks_recorded() {
  // Goes from false to true in record_retired_model and is not reset, even when the last mark is
  // cleared; the cost of that is only a needless read.
  static std::atomic<bool> recorded{false};
  return recorded;
}

namespace json = boost::json;

// Serialises every read and read-modify-write of retired-models.json, so that
// parallel requests never lose each other's marks. Never held across a network
// call. Left alive at exit for work still finishing on the blocking pool.
std::mutex& retired_models_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// UTF-8 mode, so that the gap between "model" and the verb is counted in characters.
const re2::RE2& retired_message_pattern() {
  static const re2::RE2* const pattern = [] {
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    // The verb phrase must stand directly before the state word: "Model foo-1 has been deprecated"
    // matches, "model foo-1 will be retired" does not. The gap of at most 80 characters cannot
    // cross a line break, because the dot does not match one here.
    return new re2::RE2(
        R"((?i)\bmodel\b.{0,80}\b(?:has been|was|is now|is) (?:deprecated|retired|discontinued|decommissioned|sunset)\b)",
        options);
  }();
  return *pattern;
}

// Any of these as a substring of code, type or message rules out retirement, even beside a retired
// code, since an account problem says nothing about the model. They are written in lower case
// because the text is lower-cased before the search.
constexpr std::array<std::string_view, 13> kBillingWords{
    "quota", "balance", "credit", "billing", "rate_limit", "rate limit", "insufficient",
    "usage limit", "budget", "额度", "余额", "欠费", "限流"};

// Compared as whole strings with lower-cased text, so "ModelDeprecated" matches the first one,
// while a longer code that merely contains one does not.
constexpr std::array<std::string_view, 6> kRetiredCodes{"modeldeprecated",     "model_deprecated",
                                                        "model_retired",       "model_discontinued",
                                                        "model_decommissioned", "model_sunset"};

bool is_retired_code(std::string_view text) {
  for (std::string_view code : kRetiredCodes) {
    if (text == code) return true;
  }
  return false;
}

// The error may sit at the top level or inside "response"; a top-level one wins if it is an
// object.
const json::value* error_object(const json::value& body) {
  if (const json::value* error = core::member(body, "error"); error != nullptr && error->is_object()) return error;
  return core::at_path(body, {"response", "error"});
}

// The document as stored; an absent file is the empty document.
std::expected<json::value, std::string> read_document(const std::filesystem::path& path) {
  auto read = core::read_regular_file(path, core::kCap64MiB);
  if (!read) return std::unexpected(read.error());
  if (!read->has_value()) {
    json::object empty;
    empty["version"] = 1;
    empty["entries"] = json::object();
    return json::value(std::move(empty));
  }
  // A damaged file is an error, not an empty document. record_retired_model therefore stops before
  // its write and leaves the file as it is.
  auto parsed = core::parse_json(**read);
  if (!parsed) return std::unexpected(std::string(msg::kRetiredModelsCorrupt));
  return std::move(*parsed);
}

// The pointer leads into the given document, so changes made through it are part of what is
// written back later.
json::object* entries_of(json::value& document) {
  if (!document.is_object()) return nullptr;
  json::value* entries = document.get_object().if_contains("entries");
  return entries != nullptr && entries->is_object() ? &entries->get_object() : nullptr;
}

// A mark expires at the very millisecond it names, and one without a readable expiry is treated as
// lapsed.
bool is_live(const json::value& entry, std::uint64_t now) {
  const std::optional<std::uint64_t> expires = core::as_unsigned(core::member(entry, "expiresAt"));
  return expires && *expires > now;
}

void drop_lapsed(json::object& entries, std::uint64_t now) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (is_live(it->value(), now)) {
      ++it;
    } else {
      // Erasing moves the last element into the freed place, so the returned iterator has to be
      // examined before moving on.
      it = entries.erase(it);
    }
  }
}

}  // namespace

std::filesystem::path retired_models_path(const std::filesystem::path& data_folder) {
  return data_folder / "retired-models.json";
}

// The null bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give the
// same key. Recording and loading must both build keys here, or marks would not be found.
std::string retired_model_key(std::string_view connection_id, std::string_view catalog_identity,
                              std::string_view model_id) {
  std::string text;
  text.reserve(connection_id.size() + catalog_identity.size() + model_id.size() + 2);
  text.append(connection_id);
  text.push_back('\0');
  text.append(catalog_identity);
  text.push_back('\0');
  text.append(model_id);
  return core::sha256_hex(text);
}

bool is_retired_model_error(unsigned status, const json::value& body) {
  // Other statuses, such as 429 or 500, are refused before the body is looked at, whatever its
  // message says.
  if (status != 400 && status != 404 && status != 410 && status != 422) return false;
  const json::value* error = error_object(body);
  if (error == nullptr) return false;
  const std::string code = platform::lower_ascii(core::json_str(*error, "code"));
  const std::string type = platform::lower_ascii(core::json_str(*error, "type"));
  const std::string message = platform::lower_ascii(core::json_str(*error, "message"));
  const std::string joined = code + " " + type + " " + message;
  for (std::string_view word : kBillingWords) {
    if (joined.find(word) != std::string::npos) return false;
  }
  if (is_retired_code(code) || is_retired_code(type)) return true;
  return re2::RE2::PartialMatch(message, retired_message_pattern());
}

std::expected<void, std::string> record_retired_model(const std::filesystem::path& data_folder,
                                                      std::string_view connection_id,
                                                      std::string_view catalog_identity, std::string_view model_id,
                                                      unsigned status, const json::value& body, bool clear) {
  if (connection_id.empty() || catalog_identity.empty() || model_id.empty()) return {};
  // Decided before the lock is taken, so ordinary errors neither wait for other requests nor read
  // the file. Clearing skips the test, because a completed answer carries no error to judge.
  if (!clear && !is_retired_model_error(status, body)) return {};

  std::lock_guard lock(retired_models_mutex());
  const std::filesystem::path path = retired_models_path(data_folder);
  auto document = read_document(path);
  if (!document) return std::unexpected(document.error());
  json::object* entries = entries_of(*document);
  if (entries == nullptr) return std::unexpected(std::string(msg::kRetiredModelsInvalid));

  const std::uint64_t now = core::now_unix_ms();
  // Each write also sheds lapsed marks, which keeps the file from growing with models nobody asks
  // for again.
  drop_lapsed(*entries, now);
  const std::string key = retired_model_key(connection_id, catalog_identity, model_id);
  if (clear) {
    // With no mark to remove there is no write, so lapsed marks just dropped from memory stay in
    // the file until a later write.
    if (entries->erase(key) == 0) return {};
  } else {
    json::object entry;
    // A repeated error replaces the mark and so starts its full term again.
    entry["expiresAt"] = now + kRetiredMarkMs;
    (*entries)[key] = std::move(entry);
    marks_recorded().store(true);
  }
  // Written while the lock is still held; releasing it earlier would let another request read the
  // old document and lose this change.
  return core::write_file_guarded(path, core::write_json(*document));
}

std::expected<json::value, std::string> load_retired_models(const std::filesystem::path& data_folder,
                                                            std::string_view connection_id,
                                                            std::string_view catalog_identity, json::value entries) {
  std::lock_guard lock(retired_models_mutex());
  auto document = read_document(retired_models_path(data_folder));
  if (!document) return std::unexpected(document.error());
  const json::value* version = core::member(*document, "version");
  const bool version_one = version != nullptr && core::as_number(version) == 1.0;
  const json::object* marks = entries_of(*document);
  if (!version_one || marks == nullptr) return std::unexpected(std::string(msg::kRetiredModelsInvalid));
  // The marks file is checked first, so a damaged one is reported even when there are no entries
  // to flag.
  if (!entries.is_array()) return entries;

  const std::uint64_t now = core::now_unix_ms();
  for (json::value& entry : entries.get_array()) {
    const std::string key = retired_model_key(connection_id, catalog_identity, core::json_str(entry, "id"));
    const json::value* mark = marks->if_contains(key);
    if (mark != nullptr && is_live(*mark, now)) {
      if (entry.is_object()) entry.get_object()["runtimeRetired"] = true;
    } else if (entry.is_object()) {
      // A flag left from an earlier load is removed once its mark has lapsed or been cleared, so
      // the result reflects only the current marks.
      entry.get_object().erase("runtimeRetired");
    }
  }
  return entries;
}

std::expected<json::value, std::string> load_retired_models(const std::filesystem::path& data_folder,
                                                            const core::Provider& connection, json::value entries) {
  // The identity is part of the key, so marks recorded under a different identity of the same
  // connection no longer apply.
  return load_retired_models(data_folder, connection.id, catalog_identity(connection), std::move(entries));
}

void attach_retired_model_records(traces::TraceStore& store) {
  // Read once here, on the program's own thread: a file left by an earlier run
  // may hold marks that completed answers clear.
  std::error_code ignored;
  const bool file_existed = std::filesystem::exists(retired_models_path(store.data_root), ignored);
  // The hook holds the start-up check by value. If no file existed then, completed answers return
  // at once until this process records its first mark; if one did, they go on to look for a mark
  // to clear.
  auto hook = [file_existed](const std::filesystem::path& data_folder, std::string_view connection_id,
                             std::string_view identity, std::string_view model_id, unsigned status,
                             const json::value& body, bool completed) -> std::string {
    if (connection_id.empty() || identity.empty() || model_id.empty()) return {};
    // Only an answer that clears an existing mark or may set one reaches the disk.
    if (completed && !file_existed && !marks_recorded().load()) return {};
    if (!completed && !is_retired_model_error(status, body)) return {};
    // The strings and the body are copied into the job, so it does not depend on the caller's
    // views staying valid.
    net::run_blocking([data_folder, connection = std::string(connection_id), identity = std::string(identity),
                       model = std::string(model_id), status, body, completed] {
      auto recorded = record_retired_model(data_folder, connection, identity, model, status, body, completed);
      // A failed update is only logged; the hook returns an empty string either way, so the
      // failure does not reach its caller.
      if (!recorded) std::cerr << recorded.error() << '\n';
    });
    return {};
  };
  std::lock_guard lock(store.answer_path_mutex);
  store.record_retired_model = std::move(hook);
}

}  // namespace qv::catalog

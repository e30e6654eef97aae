#pragma once

// What every reader's test looks at in an item: the fields the page sees, and
// that no secret of the source reached them.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "migration/import_endpoint.hpp"

namespace qv::migration {

// The visible part of an item, compared whole so that a failure prints it.
struct Seen {
  std::string name;
  std::string base_url;
  std::string adapter;
  std::string status;
  std::string reason;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{" << seen.name << " | " << seen.base_url << " | " << seen.adapter << " | " << seen.status << " | "
       << seen.reason << "}";
}

inline Seen seen(const ImportItem& item) {
  return Seen{item.name, item.base_url, item.adapter, item.status, item.reason};
}

inline std::vector<Seen> seen(const std::vector<ImportItem>& items) {
  std::vector<Seen> out;
  for (const ImportItem& item : items) out.push_back(seen(item));
  return out;
}

// The message of a refused read, or "(read)" when it succeeded, so that a test
// that expects a refusal fails instead of stopping on an empty answer.
template <typename T>
std::string error_of(const std::expected<T, std::string>& answer) {
  return answer ? std::string("(read)") : answer.error();
}

inline bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// No secret in what the page or a log could show: the names, addresses, reasons
// and the registration of a login.
inline void expect_secret_kept_out(const std::vector<ImportItem>& items, std::string_view secret) {
  for (const ImportItem& item : items) {
    EXPECT_TRUE(is_hex_digest(item.fingerprint)) << item.fingerprint;
    for (const std::string* field : {&item.name, &item.base_url, &item.reason}) {
      EXPECT_EQ(field->find(secret), std::string::npos) << *field;
    }
    if (item.registration) {
      const auto& r = *item.registration;
      for (const std::string* field : {&r.id, &r.label, &r.email, &r.identity, &r.path, &r.user, &r.clientId}) {
        EXPECT_EQ(field->find(secret), std::string::npos) << *field;
      }
    }
  }
}

}  // namespace qv::migration

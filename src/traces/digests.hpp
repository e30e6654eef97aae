#pragma once

// Digest and time routines shared by the whole trace store (and beyond it): file
// names, content keys and identities are lowercase SHA-256 digests; record times
// are RFC 3339 texts in UTC with milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sha256.hpp"

namespace qv::traces {

using core::sha256_hex;

// The last millisecond that the calendar routines below can write (9999-12-31T23:59:59.999Z).
inline constexpr std::uint64_t kLastCalendarMs = 253402300799999ULL;

// "2023-11-14T22:13:20.123Z"; the empty text past kLastCalendarMs.
std::string format_ms_rfc3339(std::uint64_t ms);

// Unix milliseconds of an RFC 3339 date and time (offset applied, fraction cut to
// milliseconds); nothing for any other text. Times before 1970 are negative.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// Weekday of a Unix millisecond in UTC, Sunday 0 to Saturday 6.
int utc_weekday(std::int64_t ms);

// "%Y-%m-%d" of a Unix millisecond in UTC; nothing outside the years 0 to 9999.
std::optional<std::string> format_utc_date(std::int64_t ms);

}  // namespace qv::traces

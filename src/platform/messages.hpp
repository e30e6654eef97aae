#pragma once

// User-facing texts of the operating-system layer.

namespace qv::platform::msg {

// An operating-system error the C library has no text for.
inline constexpr const char* kUnknownOsError = "Unknown error";
// Written before the process stops: it never runs without secure random bytes.
inline constexpr const char* kNoSecureRandom = "getrandom failed; refusing to continue without secure random bytes\n";

}  // namespace qv::platform::msg

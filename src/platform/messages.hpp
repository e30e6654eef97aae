#pragma once

// User-facing texts of the operating-system layer.

namespace qv::platform::msg {

// An operating-system error the C library has no text for.
inline constexpr const char* kUnknownOsError = "Unknown error";
// Written before the process stops: it never runs without secure random bytes.
inline constexpr const char* kNoSecureRandom = "getrandom failed; refusing to continue without secure random bytes\n";

// Looking up who owns the other end of a loopback connection.
inline constexpr const char* kPeerAddressUnreadable = "connection address unreadable";
inline constexpr const char* kPeerNotTcp = "connection is not TCP over IPv4 or IPv6";
inline constexpr const char* kPeerLookupUnavailable = "socket diagnostics unavailable";
inline constexpr const char* kPeerNotFound = "peer socket not found";

// Launch at login.
inline constexpr const char* kAutostartNoHome = "无法确定用户配置目录，未设置登录项";
inline constexpr const char* kAutostartNotRegular = "登录项位置不是普通文件，原位置已保留";

}  // namespace qv::platform::msg

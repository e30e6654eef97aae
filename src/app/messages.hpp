#pragma once

// User-facing texts of the program's start-up and its line-request mode, kept in
// one place so that tests compare against the same constants the code returns.

#include "shell/recovery_messages.hpp"

namespace qv::app::msg {

// Start-up.
inline constexpr const char* kVerificationRequiresRoot = "Verification requires --vorna-root.";
inline constexpr const char* kOsCredentialsRequireRoot = "系统凭据验证需要显式 --vorna-root 隔离目录。";
inline constexpr const char* kNoAppDataFolder = "无法读取 Windows 应用数据目录";
inline constexpr const char* kIsolatedPackageRefused = shell::msg::kIsolatedPackageRefused;
// Followed directly by the reason the local bridge to this instance could not start.
inline constexpr const char* kNativeAuthStartFailed = "原生认证入口启动失败：";
// The headless start's status line: the data folder, the gateway, how to stop it.
inline constexpr const char* kHeadlessDataFolder = "Qel Vask runs without a display. Data folder: ";
inline constexpr const char* kHeadlessGatewayAt = "; gateway on ";
inline constexpr const char* kHeadlessGatewayStopped = "; gateway not running";
inline constexpr const char* kHeadlessHowToStop = "; SIGINT (Ctrl+C) or SIGTERM stops it.";

// Line-request mode.
inline constexpr const char* kInvalidRpcJson = "无效 RPC JSON";
inline constexpr const char* kStreamNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kStreamReadFailed = "标准输入读取失败";

}  // namespace qv::app::msg

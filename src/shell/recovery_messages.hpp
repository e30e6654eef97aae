#pragma once

// Texts of the start-up recovery window and its only command.

namespace qv::shell::msg {

inline constexpr const char* kInvalidRecoveryWindow = "无效恢复窗口";
inline constexpr const char* kInvalidRecoveryAction = "无效恢复操作";
inline constexpr const char* kRecoveryMissingRoot = "缺少隔离目录";
inline constexpr const char* kRecoveryMissingReport = "缺少报告";
inline constexpr const char* kRecoveryReportTooLarge = "报告过大";
inline constexpr const char* kRecoveryTitle = "Qel Vask 无法启动";
// A verification build started without its isolated root: shown in the recovery
// window and written to standard error.
inline constexpr const char* kIsolatedPackageRefused =
    "此隔离验证包不能直接启动，请使用源码仓库中的隔离启动命令或可直接安装的验收包。原数据未修改。"
    "Verification requires --vorna-root.";

}  // namespace qv::shell::msg

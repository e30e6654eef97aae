#pragma once

// Texts of the desktop shell: its refusals of invoke commands, the isolated
// windows and the clearing of browsing data.

namespace qv::shell::msg {

inline constexpr const char* kOnlyFromTrayMenu = "托盘操作只允许在托盘菜单发起";
inline constexpr const char* kInvalidTrayAction = "无效托盘操作";
inline constexpr const char* kMissingTraceTarget = "缺少 Trace 目标状态";
inline constexpr const char* kNoTrayMonitor = "无法确定托盘所在显示器";
inline constexpr const char* kTrayMenuFailed = "托盘菜单无法打开";
inline constexpr const char* kTrayMenuTitle = "Qel Vask 托盘菜单";
// The tray icon's menu, translated through the interface's tables.
inline constexpr const char* kTrayShowMain = "显示主窗口";
inline constexpr const char* kTrayStartTrace = "开启 Trace";
inline constexpr const char* kTrayStopTrace = "关闭 Trace";
inline constexpr const char* kTrayExit = "退出";
// Evidence of an isolated verification run.
inline constexpr const char* kSmokeProgressInvalid = "无效隔离验证进度";
inline constexpr const char* kSmokeProgressEncodeFailed = "验证进度序列化失败";
inline constexpr const char* kSmokeProgressWriteFailed = "验证进度保存失败";
inline constexpr const char* kSmokeReportRefused = "仅隔离 smoke 启动可保存验证证据";
inline constexpr const char* kTrayReportMissing = "缺少托盘验证报告";
inline constexpr const char* kTrayReportTooLarge = "托盘验证报告过大";
// A command no handler knows, and an argument object that is not what the command reads.
inline constexpr const char* kUnknownCommand = "未知的原生命令：";
inline constexpr const char* kBadInvoke = "无效的原生调用";
inline constexpr const char* kBadArgument = "原生命令 {} 的参数 {} 无效";

inline constexpr const char* kIsolatedPersistentCreate = "无法创建隔离持久窗口";
inline constexpr const char* kIsolatedCreate = "无法创建隔离窗口";
inline constexpr const char* kWebviewDirUnusable = "隔离 WebView 目录不可用：";
inline constexpr const char* kShellStopped = "窗口事件循环已结束";
inline constexpr const char* kCheckScriptMissing = "程序未内置验证脚本：";

inline constexpr const char* kClearNotStarted = "无法启动浏览器缓存清理";
inline constexpr const char* kClearNotConfirmed = "浏览器清理未确认完成，应用数据与备份保留";
inline constexpr const char* kClearNoAnswer = "浏览器缓存清理未返回结果";
inline constexpr const char* kClearTimedOut = "浏览器清理仍未确认完成，应用数据与备份保留";

inline constexpr const char* kBuildFailed = "failed to build Qel Vask native host";
inline constexpr const char* kSetupFailed = "Qel Vask native host setup failed: ";

}  // namespace qv::shell::msg

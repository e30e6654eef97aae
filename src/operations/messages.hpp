#pragma once

// User-facing texts of the operation dispatchers, kept in one place so that tests
// compare against the same constants the code returns. The gate's refusals and the
// unsupported-name answer stay with the core's texts, which other folders share.

namespace qv::operations::msg {

// Followed by the operation name: a window operation that only the desktop shell performs.
inline constexpr const char* kNeedsDesktopWindow = "此操作需要桌面窗口，未做任何修改：";
inline constexpr const char* kOnlyFromMainWindow = "操作只允许在主窗口发起";
inline constexpr const char* kMainWindowMissing = "主窗口不存在";

// The isolated storage trial.
inline constexpr const char* kMissingIsolatedDestination = "缺少隔离目标目录";
inline constexpr const char* kTrialOutsideIsolatedRoot = "迁移试验只能使用隔离根目录";

// Settings operations.
inline constexpr const char* kInvalidLanguage = "无效语言";
inline constexpr const char* kInvalidTheme = "无效主题";
inline constexpr const char* kInvalidUpdateSetting = "无效更新设置";
inline constexpr const char* kInvalidStartupSetting = "无效启动设置";

}  // namespace qv::operations::msg

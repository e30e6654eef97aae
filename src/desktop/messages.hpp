#pragma once

// Texts of the desktop host.

namespace qv::desktop::msg {

inline constexpr const char* kNoDisplay = "无法打开图形显示";
// Followed by the system loader's own text.
inline constexpr const char* kWindowLibrariesUnavailable = "无法加载窗口组件：";
inline constexpr const char* kNoSuchWindow = "窗口不存在：";
inline constexpr const char* kWindowExists = "窗口已存在：";
inline constexpr const char* kHostStopped = "窗口事件循环已结束";
inline constexpr const char* kNoClipboard = "无法写入剪贴板";
inline constexpr const char* kScriptFailed = "页面脚本无法执行：";
// Written to standard error when a session-lock source cannot be watched; the
// windows then count as active whenever the toolkit says so.
inline constexpr const char* kSessionWatchFailed = "无法订阅窗口会话状态：";

inline constexpr const char* kBadWindowSize = "窗口尺寸无效";

}  // namespace qv::desktop::msg

#pragma once

// Message texts of the platform sign-ins, as the person sees them.

namespace qv::signin::msg {

// The official client's app server.
inline constexpr const char* kAppServerStartFailed = "无法启动官方账号服务";
inline constexpr const char* kAppServerNoInput = "官方登录通道不可用";
inline constexpr const char* kAppServerNoOutput = "官方登录响应通道不可用";
inline constexpr const char* kAppServerChannelClosed = "官方登录通道已关闭";
inline constexpr const char* kAppServerReadBroken = "官方登录响应中断";
inline constexpr const char* kAppServerUnreadable = "官方登录响应无法读取";
inline constexpr const char* kAppServerUnrecognised = "官方登录响应无法识别";
// Followed by the error code, then kAppServerCallFailedTail.
inline constexpr const char* kAppServerCallFailedHead = "官方账号操作未完成（";
inline constexpr const char* kAppServerCallFailedTail = "），请重试；若持续失败，请更新官方客户端";
inline constexpr const char* kAppServerTimeout = "官方账号操作超时，请重试";
// Sent to the app server, which shows it to nobody but its own log.
inline constexpr const char* kAppServerRefusal = "Refresh credentials in the official client, then retry";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

// The official ChatGPT account store.
inline constexpr const char* kOfficialStoreChangedOutside = "官方账号库已在外部修改，原文件已保留，请重新打开应用后重试";
inline constexpr const char* kOfficialAccountMissing = "官方账号不存在";
inline constexpr const char* kOfficialAccountSignedOut = "官方账号已退出，请重新登录";
inline constexpr const char* kOfficialIdentityChanged = "官方账号身份发生变化，请重新登录";
inline constexpr const char* kOfficialAuthUnrecognised = "官方登录文件无法识别";
inline constexpr const char* kOfficialAuthNotSaved = "官方登录尚未保存，请重新登录";

}  // namespace qv::signin::msg

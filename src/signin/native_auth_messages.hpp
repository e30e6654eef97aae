#pragma once

// Texts of the native-auth binding, its token command and the local bridge.

#include <string_view>

namespace qv::signin::msg {

inline constexpr std::string_view kNoNativeAuth = "此订阅连接没有可用的客户端原生认证接口";
inline constexpr std::string_view kBindingMissing = "请重新选择订阅连接以启用原生认证";
inline constexpr std::string_view kBindingInvalid = "原生认证绑定无效";
inline constexpr std::string_view kSettingsAbsent = "订阅配置不存在";
inline constexpr std::string_view kSettingsDamaged = "订阅配置损坏，原文件已保留";
inline constexpr std::string_view kConnectionRemoved = "订阅连接已移除，请重新选择服务";
inline constexpr std::string_view kConnectionChanged = "订阅连接已变化，请重新加载客户端；不会改用其他账号";
inline constexpr std::string_view kBindingChangedBefore = "订阅地址或身份已变化，请重新选择服务；不会发送其他账号的凭据";
inline constexpr std::string_view kBindingChangedAfter = "续期后订阅地址已变化，请重新选择服务";
inline constexpr std::string_view kTokenUnusable = "订阅没有返回可用的访问令牌";
// The token command's own check of an answer that came from a running instance.
inline constexpr std::string_view kInstanceTokenUnusable = "订阅没有返回可用访问令牌";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

inline constexpr std::string_view kNeedsDataFolder = "原生认证需要已有的 Vask 数据目录";
inline constexpr std::string_view kEndpointInvalid = "原生认证入口无效";
inline constexpr std::string_view kEndpointUnavailable = "原生认证入口暂不可用";
inline constexpr std::string_view kRenewalTimedOut = "订阅续期超时，请重试";
inline constexpr std::string_view kAnswerTooLarge = "原生认证响应过大";
inline constexpr std::string_view kAnswerInvalid = "原生认证响应无效";
inline constexpr std::string_view kInstanceUnavailable = "Vask 的认证入口暂不可用，请重新打开 Vask 后重试";
inline constexpr std::string_view kPeerRefused = "原生认证入口属于其他用户";

}  // namespace qv::signin::msg

namespace qv::signin::msg {

inline constexpr std::string_view kRequestTimedOut = "认证请求超时";
inline constexpr std::string_view kRequestTooLarge = "认证请求过大";
inline constexpr std::string_view kRequestInvalid = "认证请求无效";
inline constexpr std::string_view kRequestUnauthorised = "认证请求未授权";
inline constexpr std::string_view kNoWindow = "此进程没有应用窗口";
// The server shares the core's account stores; a core opened without them has none to share.
inline constexpr std::string_view kStoresNotLoaded = "订阅账号尚未载入，原生认证入口无法启动";

}  // namespace qv::signin::msg

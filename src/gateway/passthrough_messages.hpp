/*
 * Keeps the texts as compile-time string views over literals, so reading one allocates nothing and
 * depends on no start-up order. As inline constants they have one definition shared by each source
 * that includes the header.
 */
#pragma once

// Texts of the pass-through to a client's original service and of the table that
// says where that service is.

#include <string_view>

namespace qv::gateway::msg {

inline constexpr std::string_view kOriginalUpstreamUnknown =
    "无法确定此接口的原始上游，请检查客户端 API 地址或停止 Trace 恢复直连后重试";
inline constexpr std::string_view kForwardTraceOff = "此客户端未开启 Trace，请在客户端列表中开启后重试";
inline constexpr std::string_view kForwardBadPath = "无效接口路径，请检查客户端 API 地址";
inline constexpr std::string_view kForwardLoop = "原始上游仍指向当前 Gateway，请停止 Trace 并修复客户端 API 地址";
// Concerns a credential carried in the query string. kForwardForeignCredential below is the text
// that names the current model service's credential instead, and advises restoring the original
// login.
inline constexpr std::string_view kForwardQueryCredential =
    "此接口的查询凭据不属于原始服务，请恢复原服务配置或停止 Trace 后重试";
inline constexpr std::string_view kForwardBadCredential = "原始服务凭据无效，请重新登录";
inline constexpr std::string_view kForwardForeignCredential =
    "此接口属于客户端原始服务，当前模型服务的凭据不能用于该服务；请恢复原服务登录或停止 Trace 后重试";
inline constexpr std::string_view kForwardStopped = "Gateway 已停止，请恢复直连后重试";
inline constexpr std::string_view kForwardConnectFailed = "原始上游连接失败，请检查客户端 API 地址或网络后重试";
// The same words as kWebSocketStopped, and shorter than kForwardStopped, which also tells the user
// to restore the direct connection.
inline constexpr std::string_view kForwardBodyStopped = "Gateway 已停止";
inline constexpr std::string_view kForwardBodyBroken = "上游传输中断";
inline constexpr std::string_view kWebSocketBadTarget = "无效 WebSocket 上游";
inline constexpr std::string_view kWebSocketNoTransport = "WebSocket 传输不可用";
inline constexpr std::string_view kWebSocketStopped = "Gateway 已停止";
inline constexpr std::string_view kWebSocketConnectFailed = "WebSocket 上游连接失败";
inline constexpr std::string_view kWebSocketBadHandshake = "无效 WebSocket 上游握手";
inline constexpr std::string_view kWebSocketUpgradeFailed = "WebSocket 升级失败";
inline constexpr std::string_view kWebSocketBadUpgrade = "Invalid WebSocket upgrade request.";

}  // namespace qv::gateway::msg

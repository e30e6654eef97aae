#pragma once

// Texts of the Responses WebSocket: the upgrade bridge's refusals and the
// session's error frames.

namespace qv::gateway::msg {

// Upgrade bridge.
inline constexpr const char* kCodexRouteDisabled = "Codex route is disabled";
inline constexpr const char* kUnknownWebSocketRoute = "Unknown WebSocket route";
inline constexpr const char* kUseHttpResponsesTransport = "当前协议请使用 HTTP Responses 传输";
inline constexpr const char* kSubscriptionUseHttpResponses = "订阅账号请使用 HTTP Responses 流式请求";
inline constexpr const char* kInvalidWebSocketUpstream = "无效 WebSocket 上游";
inline constexpr const char* kInvalidWebSocketRequest = "无效 WebSocket 请求";
inline constexpr const char* kWebSocketUpstreamFailed = "WebSocket 上游连接失败";
inline constexpr const char* kWebSocketUnavailable = "此服务的 WebSocket 不可用，请使用 HTTP Responses 传输";

// Session error frames: codes and texts.
inline constexpr const char* kContextUnavailableCode = "context_unavailable";
inline constexpr const char* kGatewayStoppingCode = "gateway_stopping";
inline constexpr const char* kServiceChangedCode = "service_changed";
inline constexpr const char* kServiceChanged = "模型或协议已变化，请重新连接；协议转换使用 HTTP Responses";
// Recorded in the trace when a finished turn's answer could not be put together.
inline constexpr const char* kTurnOutputUnfinished = "上游 Responses 输出项未完整结束，未发布续接缓存";

}  // namespace qv::gateway::msg

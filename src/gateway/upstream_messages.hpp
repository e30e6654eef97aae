#pragma once

// Texts of the gateway's upstream road: refusals the client sees and the texts of
// the upstream diagnostics log.

namespace qv::gateway::msg {

// The connection's upstream address is this gateway itself; sending would recurse.
inline constexpr const char* kUpstreamPointsAtGateway = "连接的上游地址指向 Gateway 自身，已拒绝转发，请检查服务地址";
// A client path would change which upstream endpoint a credentialed request reaches.
inline constexpr const char* kUnsafeUpstreamPath = "请求路径包含不允许的路径段或编码分隔符，已拒绝转发";

inline constexpr const char* kClientRouteDisabled = "Client route is disabled";
inline constexpr const char* kUnknownGatewayRoute = "Unknown Gateway route";
inline constexpr const char* kOauthTruncation =
    "当前官方订阅不支持自动截断；请在客户端关闭自动截断，或使用支持该参数的 API 连接";

// Transport failures, in English for every client.
inline constexpr const char* kUpstreamTimedOut = "Timed out waiting for the upstream service. Please try again.";
inline constexpr const char* kUpstreamRequestNotBuilt =
    "Could not prepare the upstream request. Please check the service configuration.";
inline constexpr const char* kUpstreamConnectFailed = "Could not connect to the upstream service. Please try again.";

// Answers read whole before they are converted.
inline constexpr const char* kWholeAnswerTooLarge = "上游转换响应超过 32 MB 上限";
inline constexpr const char* kUpstreamStreamBroken = "上游响应流中断";
inline constexpr const char* kGatewayStopped = "Gateway 正在停止，响应已中断";

// Upstream diagnostics log.
inline constexpr const char* kDiagnosticNotSaved = "Upstream diagnostic could not be saved.\n";
inline constexpr const char* kDiagnosticDirNotPhysical = "Diagnostic directory is not a physical path";
inline constexpr const char* kDiagnosticPathNotRegular = "Diagnostic path is not a regular file";
inline constexpr const char* kInvalidUrl = "[invalid-url]";
inline constexpr const char* kRedacted = "[redacted]";

}  // namespace qv::gateway::msg

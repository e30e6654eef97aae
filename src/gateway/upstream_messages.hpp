#pragma once

// Texts of the gateway's upstream road: refusals the client sees and the texts of
// the upstream diagnostics log.

namespace qv::gateway::msg {

// The connection's upstream address is this gateway itself; sending would recurse.
inline constexpr const char* kUpstreamPointsAtGateway = "连接的上游地址指向 Gateway 自身，已拒绝转发，请检查服务地址";
// A client path would change which upstream endpoint a credentialed request reaches.
inline constexpr const char* kUnsafeUpstreamPath = "请求路径包含不允许的路径段或编码分隔符，已拒绝转发";

// Upstream diagnostics log.
inline constexpr const char* kDiagnosticNotSaved = "Upstream diagnostic could not be saved.\n";
inline constexpr const char* kDiagnosticDirNotPhysical = "Diagnostic directory is not a physical path";
inline constexpr const char* kDiagnosticPathNotRegular = "Diagnostic path is not a regular file";
inline constexpr const char* kInvalidUrl = "[invalid-url]";
inline constexpr const char* kRedacted = "[redacted]";

}  // namespace qv::gateway::msg

#pragma once

// User-facing texts of the subscription accounts and their routing, kept in one
// place so that tests compare against the same constants the code returns.

namespace qv::accounts::msg {

// Opening the account stores: each damaged store names itself and stays as it was.
inline constexpr const char* kVaultDamaged = "订阅账号文件损坏，原文件已保留";
inline constexpr const char* kTestEndpointRefused = "订阅测试端点仅允许隔离 RPC 的 IPv4 回环服务";
inline constexpr const char* kGrokStoreDamaged = "Grok 账号文件损坏，原文件已保留";
inline constexpr const char* kGrokIdInvalid = "Grok 账号标识无效，原文件已保留";
inline constexpr const char* kGrokTestCliRefused = "Grok 测试命令仅允许隔离订阅 RPC 回归";
inline constexpr const char* kCopilotStoreDamaged = "Copilot 账号文件损坏，原文件已保留";
inline constexpr const char* kClaudeStoreDamaged = "Claude 账号文件损坏，原文件已保留";
inline constexpr const char* kClaudeDirectoryInvalid = "Claude 账号目录无效，原文件已保留";
inline constexpr const char* kCursorStoreDamaged = "Cursor 账号文件损坏，原文件已保留";
inline constexpr const char* kOfficialStoreDamaged = "官方账号库无法读取，原文件已保留";
inline constexpr const char* kRoutingStoreDamaged = "账号策略文件损坏，原文件已保留";

// Account choice.
inline constexpr const char* kFixedAccountUnavailable = "固定账号不可用，请重新登录或调整账号策略";
inline constexpr const char* kNoRoutableAccount = "此订阅暂无可用账号，请检查登录和套餐用量";

// Cooldown reasons, shown in the accounts view.
inline constexpr const char* kReasonSignInNeeded = "需重新登录";
inline constexpr const char* kReasonQuotaUsedUp = "额度已用完";
inline constexpr const char* kReasonRateLimited = "暂时限流";

}  // namespace qv::accounts::msg

/*
 * Holds the Chinese texts as compile-time constants, so the same failure reads alike wherever it
 * is reported.
 */
#pragma once

// User-facing texts of the continuation store, local compaction and tool waits.

namespace qv::gateway::msg {

// Continuation store.
inline constexpr const char* kContinuationCorrupt = "续接上下文损坏";
// Promises that the original context was kept, so it fits only a failure that has not replaced it.
inline constexpr const char* kLocalCheckpointCorrupt = "本地压缩摘要损坏，原上下文已保留";
inline constexpr const char* kForeignReasoning = "无法转换原服务的 reasoning 内容，请回到原服务继续";
// The 16 MB is plain text: a changed limit does not alter it.
inline constexpr const char* kContinuationTooLarge = "续接上下文超过 16 MB 上限";
inline constexpr const char* kOpaqueStateFull = "会话不透明状态记录超过上限，已保留历史";
inline constexpr const char* kPreviousResponseMissing =
    "previous_response_id 上下文不存在或已过期，请重新发送完整上下文";
inline constexpr const char* kCompactionContextMissing =
    "缺少可恢复的压缩上下文，请回到原服务生成明文摘要或重新发送完整上下文";
inline constexpr const char* kForeignCompactionUnrecoverable =
    "无法恢复原服务的加密压缩上下文，请回到原服务继续或发送完整上下文";
inline constexpr const char* kInvalidRequest = "无效请求";

// Local compaction.
inline constexpr const char* kNoCompactionSummary = "上游未返回压缩摘要";

}  // namespace qv::gateway::msg

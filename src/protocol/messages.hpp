#pragma once

// User-facing texts of the protocol converters. Converter refusals reach the
// client as an HTTP error in its own protocol; tests compare against these.

namespace qv::protocol::msg {

// Tool definitions offered to a Chat Completions or Messages upstream.
inline constexpr const char* kToolWithoutName = "工具缺少名称";
// Composed: kBuiltinToolPrefix + tool type + kBuiltinToolSuffix.
inline constexpr const char* kBuiltinToolPrefix = "当前转换协议不支持内置工具 ";
inline constexpr const char* kBuiltinToolSuffix = "；请在客户端关闭该工具，或选择明确支持此工具的 Responses 服务";

// Request conversion.
inline constexpr const char* kToolResultUnconvertible = "工具结果包含当前协议无法转换的内容，原输入已保留";
inline constexpr const char* kForeignCompaction = "当前上游无法解密其他 Provider 的 compaction，请恢复完整上下文后继续";
inline constexpr const char* kFileInputUnsupported = "所选 Chat 协议尚未支持文件输入，未删除原输入";
// Composed: kContentUnsupportedPrefix + part type + kContentUnsupportedSuffix.
inline constexpr const char* kContentUnsupportedPrefix = "当前转换尚未支持 ";
inline constexpr const char* kContentUnsupportedSuffix = " 内容，原输入已保留";
// Composed: kMessagesContentUnsupportedPrefix + block type + kMessagesContentUnsupportedSuffix.
inline constexpr const char* kMessagesContentUnsupportedPrefix = "当前转换尚未支持 Messages ";
inline constexpr const char* kMessagesContentUnsupportedSuffix = " 内容，原请求已保留";
inline constexpr const char* kInvalidImageFormat = "无效图像格式";
// Prefix of the user message that carries a local context checkpoint.
inline constexpr const char* kCheckpointPrefix = "Continue from this context checkpoint without repeating completed work:\n";

// Final-answer completeness.
inline constexpr const char* kUpstreamError = "上游返回错误，任务未完成";
inline constexpr const char* kAnswerUnfinished = "上游回复未完成";
inline constexpr const char* kChatToolCallBroken = "工具调用未完整返回，未执行残缺工具";
inline constexpr const char* kMessagesToolCallBroken = "工具调用未完整返回";
inline constexpr const char* kToolArgumentsIncomplete = "工具参数 JSON 不完整";

// Upstream stream assembly.
inline constexpr const char* kSseJsonCorrupt = "上游 SSE JSON 损坏";
inline constexpr const char* kStreamEmpty = "上游返回空或不可解析的流";
inline constexpr const char* kResponsesOutputIndexMissing = "Responses output_index 缺失";
inline constexpr const char* kResponsesOutputItemInvalid = "无效 Responses output item";
inline constexpr const char* kResponsesOutputItemUnfinished = "Responses output item 未完整结束";
inline constexpr const char* kResponsesOutputItemGap = "Responses output item 顺序不完整";
inline constexpr const char* kResponsesFailed = "上游 Responses 失败";
inline constexpr const char* kResponsesStreamUnfinished = "上游 Responses 流未完成";
inline constexpr const char* kChatStreamUnfinished = "上游 Chat 流未完成，未将残缺回复标记为成功";
inline constexpr const char* kMessagesFailed = "上游 Messages 流失败";
inline constexpr const char* kMessagesStreamUnfinished = "上游 Messages 流未完成，未将残缺回复标记为成功";

// Live conversion to Responses events: the "type" and "message" of the one
// "response.failed" event that ends a stream which cannot be completed.
inline constexpr const char* kFailGatewayStopped = "gateway_stopped";
inline constexpr const char* kGatewayStopped = "Gateway 已停止，响应未完成";
inline constexpr const char* kFailUpstreamStreamError = "upstream_stream_error";
inline constexpr const char* kUpstreamStreamBroken = "上游响应流中断，未自动重发任务";
inline constexpr const char* kFailResponseTooLarge = "response_too_large";
inline constexpr const char* kResponseTooLarge = "转换响应超过上限";
inline constexpr const char* kFailInvalidStream = "invalid_stream";
inline constexpr const char* kStreamEncodingInvalid = "上游流编码无效";
inline constexpr const char* kFailUpstreamError = "upstream_error";
// The message of upstream_error is kUpstreamError.
inline constexpr const char* kFailIncompleteStream = "incomplete_stream";
inline constexpr const char* kFailInvalidResponse = "invalid_response";
inline constexpr const char* kFailInconsistentStream = "inconsistent_stream";
inline constexpr const char* kStreamedItemMissing = "上游流与最终回复不一致";
inline constexpr const char* kStreamedArgumentsDiffer = "工具参数增量与最终回复不一致";
inline constexpr const char* kFinalArgumentsInvalid = "最终工具参数无效";
inline constexpr const char* kStreamedTextDiffers = "上游增量与最终回复不一致";
inline constexpr const char* kBodyNotUtf8 = "上游流不是有效 UTF-8";

// Live conversion to Anthropic Messages events: the "message" of the one "error"
// event (of error type kLiveMessagesErrorType) that ends a stream which cannot be completed.
inline constexpr const char* kLiveMessagesErrorType = "api_error";
// The gateway stop reads as kGatewayStopped.
inline constexpr const char* kMessagesUpstreamBroken = "上游响应流中断";
inline constexpr const char* kMessagesResponseTooLarge = "转换响应超过 32 MB 上限";
inline constexpr const char* kMessagesSseNotUtf8 = "上游 SSE 不是有效 UTF-8";
inline constexpr const char* kMessagesUpstreamError = "上游返回错误，响应未完成";
inline constexpr const char* kMessagesAnswerUnparsable = "上游响应无法解析";
inline constexpr const char* kMessagesFinalTextDiffers = "上游最终文本与流不一致";

}  // namespace qv::protocol::msg

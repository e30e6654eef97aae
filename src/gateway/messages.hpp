#pragma once

// User-facing texts of the local gateway, kept in one place so that tests compare
// against the same constants the code returns.

namespace qv::gateway::msg {

// Lifecycle.
inline constexpr const char* kPortUnavailable = "Gateway 端口 {} 无法监听，请完全退出旧版或检查端口占用后重试：{}";
inline constexpr const char* kTraceIndexCorrupt = "Trace 索引损坏，请先手动检查并修复";
inline constexpr const char* kTraceIndexInvalid = "Trace 索引无效，未开始写入";
inline constexpr const char* kActiveReplies = "{} 个回复正在生成或连接仍在使用。";
inline constexpr const char* kWaitingTools =
    "{} 个工具调用仍在等待客户端执行或返回结果。请继续等待；如已放弃该任务，可明确强制停止。";
inline constexpr const char* kRestoreIncomplete = "恢复直连未完成：{}";
inline constexpr const char* kTakeoverAndStopFailed = "{}；{}";
inline constexpr const char* kDesktopRefreshFailed = "Claude Desktop 模型连接刷新失败：{}";

// Dispatch and request activity.
inline constexpr const char* kActivityUnavailable = "请求状态不可用";
inline constexpr const char* kGatewayStopping = "Gateway 正在停止，请恢复直连后重试";
inline constexpr const char* kRoutingUnavailable = "路由暂不可用";
inline constexpr const char* kRoutingUnavailableRetry = "路由暂不可用，请重试";
// A request that did not come from a client on this machine (foreign Host, or sent by a web page).
inline constexpr const char* kForeignRequest = "Gateway 只接受本机客户端的请求";
// A route whose handling this build does not contain yet.
inline constexpr const char* kNotAvailable = "此版本尚未提供该请求的处理";
// Cursor's agent service address, from its configuration call.
inline constexpr const char* kCursorAgentAddressInvalid = "Cursor 请求地址无效";
inline constexpr const char* kCursorAgentAddressUntrusted = "Cursor 返回了不受信任的请求地址";

// Client ingress.
inline constexpr const char* kInvalidClientEntry = "无效客户端入口";
inline constexpr const char* kInvalidClientId = "无效客户端身份";
inline constexpr const char* kChooseModelService = "请先为客户端选择模型服务";
inline constexpr const char* kRequestTooLarge = "请求过大";
// A body that ended before its declared length or whose chunked framing is broken.
inline constexpr const char* kRequestBodyMalformed = "请求正文不完整或分块格式错误";
inline constexpr const char* kInvalidRequestJson = "无效请求 JSON";
inline constexpr const char* kInvalidRequestPath = "无效请求路径";
inline constexpr const char* kModelListUnreadable = "模型目录无法读取";
inline constexpr const char* kModelListUnparsable = "模型目录无法解析";
inline constexpr const char* kAnswerNotConvertible = "上游响应无法转换";
inline constexpr const char* kGeminiCountUnavailable = "当前上游未提供 Gemini 原生计数，不返回估算值";
inline constexpr const char* kModelServiceMissing = "模型服务未配置";
inline constexpr const char* kInvalidCountJson = "无效 Token 计数请求 JSON";
inline constexpr const char* kNoNativeCount = "当前上游没有可用的原生 Token 计数接口";
inline constexpr const char* kCountFailed = "上游计数失败";

// Reasoning policy.
inline constexpr const char* kPolicyInvalidRequestJson = "无效请求 JSON";
inline constexpr const char* kPolicyUnknownProtocol = "未知协议";

// Notes of a Gemini request's trace record on what its conversion could not carry over.
inline constexpr const char* kGeminiTopKNote = "topK 无跨协议等价项，使用上游采样规则";
inline constexpr const char* kGeminiThoughtsNote = "展示上游提供的思考摘要，不生成或估算隐藏思考内容";

// Tools on the way to a Grok subscription; followed by the tool's type.
inline constexpr const char* kGrokToolTypeUnsupported = "Grok 订阅暂不支持该工具类型：";

// Original upstream table.
inline constexpr const char* kClaudeSettingsDamaged = "Claude 配置损坏，原文件已保留";
inline constexpr const char* kCodexTomlUnparsable = "Codex TOML 无法解析，原文件已保留；请在设置中修复配置";

// The listener's own refusals, before any handler sees the request.
// The owner of a connection could not be looked up (the program may be short of descriptors).
inline constexpr const char* kConnectionOwnerUnknown = "Gateway 暂时无法确认连接来自当前系统用户，请稍后重试";
inline constexpr const char* kMalformedRequestHead = "无效 HTTP 请求";
inline constexpr const char* kRequestHeadTooLarge = "请求头过大";

// Bodies held in memory.
inline constexpr const char* kBodyOverLimit = "body exceeds limit";
inline constexpr const char* kBodyUnreadable = "body no longer readable";
inline constexpr const char* kAnswerOverLimit = "answer exceeds limit";

// Request body decoding.
inline constexpr const char* kUnsupportedEncoding = "不支持的请求压缩格式";
inline constexpr const char* kInvalidZstdBody = "无效 zstd 请求正文";
inline constexpr const char* kDecodedTooLarge = "解压后的请求超过 16 MB 上限";

// Automatic service switching.
inline constexpr const char* kSwitchingNeedsHttp = "自动切换使用 HTTP 流式传输，请继续同一会话";
inline constexpr const char* kNoFallbackService = "没有可用的备用服务，请检查额度、模型和切换顺序后重试";
inline constexpr const char* kFallbackModelMissing = "备用服务尚未配置对应模型，请在增强功能中选择模型";
inline constexpr const char* kUpstreamRefusalUnreadable = "上游拒绝请求，请重试";
inline constexpr const char* kSwitchingSettingsInvalid = "服务切换配置格式错误，请检查设置文件后重试";
// Followed by the display name of the service that answered.
inline constexpr const char* kSwitchedNoticePrefix = "额度用尽，已切换到 ";
// The entry reader's texts.
inline constexpr const char* kEntryShape = "switching entry: expected an object or an array of at most two values";
inline constexpr const char* kEntryEnabledType = "switching entry: \"enabled\" must be a boolean";
inline constexpr const char* kEntryProviderIdsType = "switching entry: \"providerIds\" must be an array of strings";

}  // namespace qv::gateway::msg

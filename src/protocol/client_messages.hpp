#pragma once

// User-facing texts of the conversions for Chat Completions and Gemini clients.
// Refusals reach the client as an HTTP 400 error; stream texts as an error frame.

namespace qv::protocol::msg {

// Chat Completions client requests.
inline constexpr const char* kOneAnswerOnly = "当前 Gateway 每次支持一个回答，请将 n 设为 1";
inline constexpr const char* kMessagesNotArray = "messages 必须是数组";
// Composed: kRoleUnsupportedPrefix + role + kRoleUnsupportedSuffix.
inline constexpr const char* kRoleUnsupportedPrefix = "不支持 ";
inline constexpr const char* kRoleUnsupportedSuffix = " 消息角色，未删除原输入";
inline constexpr const char* kInvalidMessageContent = "无效消息内容";
inline constexpr const char* kChatPartUnsupported = "当前转换不支持此内容类型，原输入已保留";
inline constexpr const char* kFunctionToolsOnly = "仅支持 function 工具，未删除原工具";
inline constexpr const char* kInvalidToolDefinition = "无效工具定义，未删除原工具";
inline constexpr const char* kStreamOptionsUnsupported = "此流式选项尚不能跨协议转换，未删除原参数";

// Gemini client requests.
inline constexpr const char* kGeminiSystemUnsupported = "不支持的 Gemini 系统内容";
inline constexpr const char* kGeminiContentsNotArray = "contents 必须是数组";
inline constexpr const char* kGeminiInvalidParts = "无效 Gemini parts";
inline constexpr const char* kGeminiMediaUnsupported = "暂不支持此 Gemini 媒体类型，未删除原输入";
inline constexpr const char* kGeminiPartUnsupported = "不支持此 Gemini 内容或签名，未删除原输入";
inline constexpr const char* kGeminiThoughtSignature = "跨协议不能携带 Gemini thoughtSignature，原上下文已保留";
inline constexpr const char* kGeminiResultWithoutCall = "Gemini 工具结果缺少对应调用";
inline constexpr const char* kGeminiResultMismatch = "Gemini 工具结果与调用不匹配";
inline constexpr const char* kGeminiBuiltinTool = "暂不支持 Gemini 内置工具，未删除原工具";
inline constexpr const char* kGeminiToolModeUnsupported = "不支持的 Gemini 工具策略";
inline constexpr const char* kGeminiAdvancedParameter = "此 Gemini 高级参数尚未支持跨协议转换，未删除原参数";

// Streams converted for Chat Completions and Gemini clients.
inline constexpr const char* kClientFrameTooLarge = "响应帧超过上限";
inline constexpr const char* kClientStreamInconsistent = "上游最终内容与流不一致，未覆盖已显示内容";
inline constexpr const char* kClientStreamUnfinished = "响应流未完成，请保留当前上下文后重试";

}  // namespace qv::protocol::msg

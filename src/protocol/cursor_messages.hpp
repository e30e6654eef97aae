#pragma once

// User-facing texts of the Cursor agent adapter: its protobuf codec, Connect
// framing, conversation building and error mapping. Tests compare against these.

namespace qv::protocol::msg {

// Protobuf field reading.
inline constexpr const char* kPbTruncated = "Cursor protobuf 截断";
inline constexpr const char* kPbVarintOverflow = "Cursor protobuf 整数溢出";
inline constexpr const char* kPbFieldLimit = "Cursor protobuf field limit exceeded";
inline constexpr const char* kPbFieldInvalid = "Cursor protobuf 字段无效";
inline constexpr const char* kPbWireTypeInvalid = "Cursor protobuf 字段类型无效";
inline constexpr const char* kPbLengthOverflow = "Cursor protobuf 长度溢出";

// google.protobuf.Value reading.
inline constexpr const char* kPbValueTooDeep = "Cursor 工具参数嵌套过深";
inline constexpr const char* kPbValueNumberInvalid = "Cursor 数值参数无效";
inline constexpr const char* kPbValueKindInvalid = "Cursor 参数类型无效";
// Composed: kPbValueStringInvalidPrefix + byte offset + kPbValueStringInvalidMiddle
// + the invalid bytes in hexadecimal + kPbValueStringInvalidSuffix.
inline constexpr const char* kPbValueStringInvalidPrefix = "Cursor 字符串参数不是有效 UTF-8：第 ";
inline constexpr const char* kPbValueStringInvalidMiddle = " 字节起的序列 ";
inline constexpr const char* kPbValueStringInvalidSuffix = " 无效";

// Connect framing of the answer.
inline constexpr const char* kConnectFrameTooLarge = "Cursor 响应帧过大";
inline constexpr const char* kConnectCompressedFrame = "Cursor 返回了未协商的压缩帧";
inline constexpr const char* kConnectAnswerTooLarge = "Cursor 响应超过 32 MB 上限";

// Conversation building.
inline constexpr const char* kCursorConversationInvalid = "Cursor 对话内容无效";
inline constexpr const char* kCursorToolArgumentsInvalid = "工具参数不是有效 JSON";
inline constexpr const char* kCursorAttachmentUnsupported = "Cursor 暂不支持此附件格式";
inline constexpr const char* kCursorImageNotInline = "Cursor 图片需要以内嵌图片形式发送";
inline constexpr const char* kCursorImageEncodingInvalid = "图片编码无效";

// The agent run and its answer stream.
inline constexpr const char* kCursorStreamBroken = "Cursor 响应流中断";
inline constexpr const char* kCursorAnswerInterrupted = "Cursor 响应中断";
inline constexpr const char* kCursorEndFrameInvalid = "Cursor 结束帧无效";
inline constexpr const char* kCursorAnswerIncomplete = "Cursor 没有返回完整回答";
inline constexpr const char* kCursorUnknownToolCall = "Cursor 返回了未提供的工具调用";
inline constexpr const char* kCursorAnswerTooLarge = "Cursor 回答超过 32 MB 上限";
inline constexpr const char* kCursorUploadClosed = "Cursor 请求流已关闭";
inline constexpr const char* kCursorConnectFailed = "Cursor 流式连接失败";
inline constexpr const char* kCursorErrorUnreadable = "Cursor 错误响应读取失败";
inline constexpr const char* kCursorErrorTooLarge = "Cursor 错误响应过大";

}  // namespace qv::protocol::msg

#pragma once

// User-facing texts of the core, kept in one place so that tests compare against
// the same constants the code returns.

namespace qv::core::msg {

// Guarded reads and writes.
inline constexpr const char* kLinkRefused = "隔离目录内不允许符号链接";
inline constexpr const char* kNotRegularFile = "路径不是普通文件，原文件已保留";
inline constexpr const char* kFileTooLarge = "文件超过读取上限，原文件已保留";
inline constexpr const char* kChangedBeforeWrite = "配置在写入前被其他软件修改，用户文件已保留";
inline constexpr const char* kTempExists = "临时文件已存在，保留现场";
inline constexpr const char* kTempCreateFailed = "无法创建写入临时文件，已保留原文件和现有现场";
inline constexpr const char* kChangedBeforeReplace = "配置在准备替换时被其他软件修改，用户文件已保留";
inline constexpr const char* kCredentialStoreUnavailable = "凭据存储暂不可用";
inline constexpr const char* kCredentialPathInvalid = "凭据路径无效";
inline constexpr const char* kCredentialPathOutside = "凭据路径不在应用目录内";
inline constexpr const char* kPrivateFolderThroughLink = "应用私有目录经过符号链接，原位置已保留";
inline constexpr const char* kCannotCreateStoreRecord = "无法创建安全存储记录，原文件已保留";
inline constexpr const char* kStorePathNotRegular = "安全存储路径不是普通文件，原位置已保留";
inline constexpr const char* kStoreFileTooLarge = "安全存储文件超过读取上限，原文件已保留";
inline constexpr const char* kPrivatePathWrongKind = "应用私有路径不是预期的普通文件或目录，原位置已保留";
// Composed: kPermissionSetPrefix + code + kPermissionSetMiddle + length + kPermissionSetSuffix.
inline constexpr const char* kPermissionSetPrefix = "无法设置应用私有文件权限（Windows 错误码 ";
inline constexpr const char* kPermissionSetMiddle = "，路径长度 ";
inline constexpr const char* kPermissionSetSuffix = "），未写入凭据";

// JSON.
inline constexpr const char* kJsonInvalid = "JSON 格式无效";
inline constexpr const char* kJsonTooDeep = "JSON 嵌套层级过深";
inline constexpr const char* kJsonDuplicateKey = "JSON 含有重复的键";
inline constexpr const char* kJsonInvalidUtf8 = "JSON 不是有效 UTF-8";

// TOML documents. Parse errors are followed by kTomlLineBefore, the line number and
// kTomlLineAfter.
inline constexpr const char* kTomlInvalid = "TOML 格式无效";
inline constexpr const char* kTomlNotUtf8 = "TOML 不是有效 UTF-8";
inline constexpr const char* kTomlBadString = "TOML 字符串无效";
inline constexpr const char* kTomlBadNumber = "TOML 数值无效";
inline constexpr const char* kTomlBadDatetime = "TOML 日期时间无效";
inline constexpr const char* kTomlDuplicateKey = "TOML 含有重复的键";
inline constexpr const char* kTomlTableRedefined = "TOML 表被重复定义";
inline constexpr const char* kTomlTooDeep = "TOML 嵌套层级过深";
inline constexpr const char* kTomlLineBefore = "（第 ";
inline constexpr const char* kTomlLineAfter = " 行）";
// TOML edits.
inline constexpr const char* kTomlEmptyKeyPath = "TOML 配置字段为空";
inline constexpr const char* kTomlPathNotTable = "TOML 配置字段类型不匹配，原文件已保留";

// Embedded texts.
inline constexpr const char* kResourceTooLarge = "内置资源超过 16 MiB 上限";
inline constexpr const char* kResourceBadFormat = "内置资源压缩格式无效";
inline constexpr const char* kResourceWindowLimit = "无法限制内置资源解压窗口";
inline constexpr const char* kResourceDecodeFailed = "内置资源解压或校验失败";
inline constexpr const char* kResourceLengthMismatch = "内置资源解压长度不一致";
inline constexpr const char* kResourceNotUtf8 = "内置资源不是有效 UTF-8";

// Program entry.
inline constexpr const char* kVerificationRequiresRoot = "Verification requires --vorna-root.";
inline constexpr const char* kOsCredentialsRequireRoot = "系统凭据验证需要显式 --vorna-root 隔离目录。";
inline constexpr const char* kNoAppDataFolder = "无法读取 Windows 应用数据目录";
inline constexpr const char* kIsolatedPackageRefused =
    "此隔离验证包不能直接启动，请使用源码仓库中的隔离启动命令或可直接安装的验收包。原数据未修改。"
    "Verification requires --vorna-root.";
// Modes whose subsystems this build does not contain yet; followed by the switch.
inline constexpr const char* kModeNotAvailable = "此版本尚未提供该模式，未做任何修改：";

}  // namespace qv::core::msg

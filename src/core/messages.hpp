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

// Composed: operating-system text + kOsErrorBefore + code + kOsErrorAfter.
inline constexpr const char* kOsErrorBefore = " (os error ";
inline constexpr const char* kOsErrorAfter = ")";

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

// Core state and data folder.
inline constexpr const char* kDataRootNotAbsolute = "必须指定绝对路径的隔离试验目录 --vorna-root";
inline constexpr const char* kDataRootThroughLink = "试验目录不能经过符号链接";
inline constexpr const char* kDataRootTooBroad = "应用数据目录不能是主目录或根目录，原目录及其权限均未修改";
inline constexpr const char* kMarkerMismatch = "隔离目录标记不匹配";
inline constexpr const char* kIsolatedRootNotEmpty = "首次试验必须使用空目录";
inline constexpr const char* kSubfolderThroughLink = "隔离子目录不能经过符号链接";
inline constexpr const char* kLockThroughLink = "目录锁不能经过符号链接";
inline constexpr const char* kLeaseThroughLink = "认证目录锁标记不能经过符号链接";
inline constexpr const char* kLeaseNotRegular = "认证目录锁标记不是普通文件";
inline constexpr const char* kDataRootInUse =
    "应用数据目录正由另一个 Qel Vask 进程使用。请等待原窗口完成启动；如果原窗口一直无响应，"
    "请在任务管理器中结束该 Qel Vask 进程后重试。原配置和历史记录已保留";
inline constexpr const char* kLiveMetadataMixed = "真实元数据只允许独立真实凭据验收，不能混用模拟服务";
inline constexpr const char* kMetadataEndpointInvalid = "元数据测试地址无效";
inline constexpr const char* kMetadataEndpointNotLoopback = "元数据测试只允许隔离 RPC 的回环服务";
inline constexpr const char* kSetupUpdateFailed = "Setup 更新失败，配置与数据保留";
inline constexpr const char* kRecoveryLedgerDamaged = "恢复账本损坏";

// Settings.
inline constexpr const char* kSettingsDamaged = "设置文件损坏，原文件已保留；修复前不会覆盖连接与选择";
inline constexpr const char* kSettingsForeignOwner = "设置文件不属于当前用户，原文件已保留";
inline constexpr const char* kSettingsChangedOutside =
    "设置已被外部修改，外部文件与本次输入已保留；请重新打开应用读取最新设置后重试";
// The settings document on disk no longer reads as the settings in memory.
inline constexpr const char* kSettingsDocumentChanged = "配置文件已在外部修改，请重新打开应用；未覆盖原文件";
inline constexpr const char* kSettingsNotObject = "expected a Settings object";
inline constexpr const char* kSettingsConnectionNotObject = "connection: expected an object";
// Followed by the field name.
inline constexpr const char* kSettingsDuplicateField = "duplicate settings field ";
// Composed: kSettingsFieldPrefix + field name + kSettingsFieldExpected + one of the kinds below.
inline constexpr const char* kSettingsFieldPrefix = "settings field ";
inline constexpr const char* kSettingsFieldExpected = ": expected ";
inline constexpr const char* kExpectedString = "a string";
inline constexpr const char* kExpectedBoolean = "a boolean";
inline constexpr const char* kExpectedNonNegativeInteger = "a non-negative integer";
inline constexpr const char* kExpectedStringOrNull = "a string or null";
inline constexpr const char* kExpectedNumber = "a number";
inline constexpr const char* kExpectedArray = "an array";

// Client routes and connections.
inline constexpr const char* kConnectionMissing = "连接不存在";
inline constexpr const char* kInvalidModelName = "无效模型名称";
// The display name of a client that reaches the gateway through its plain API.
inline constexpr const char* kApiClientName = "API 客户端";

// Operations and the gate they pass.
inline constexpr const char* kResetInProgress = "正在重置，请等待应用重新启动";
inline constexpr const char* kOperationsStillRunning = "后台操作仍在运行，请完成或取消后再次重置";
// Followed by the operation name.
inline constexpr const char* kUnsupportedOperation = "当前原生版本不支持操作 ";
// Operations whose subsystems this build does not contain yet; followed by the name.
inline constexpr const char* kOperationNotAvailable = "此版本尚未提供该操作，未做任何修改：";

// State snapshot.
inline constexpr const char* kIsolatedNoLoginItem = "隔离验证不注册系统登录项";

// Settings operations. The appearance refusal is followed by the member that was refused.
inline constexpr const char* kInvalidTraceAppearance = "无效 Trace 外观设置，未做任何修改：";

// Reading another tool's configuration file.
inline constexpr const char* kImportFileUnreadable = "无法读取配置文件";
inline constexpr const char* kImportFileNotRegular = "配置文件超过 8 MB 或不是普通文件";
inline constexpr const char* kImportJsonInvalid = "配置 JSON 无法解析，原文件已保留";

// http(s) addresses.
inline constexpr const char* kUrlInvalid = "地址无效";
inline constexpr const char* kUrlNotHttp = "地址必须使用 http 或 https";
inline constexpr const char* kUrlHostNotAscii = "地址主机名只能包含 ASCII 字符";

// Checks of a configured folder.
inline constexpr const char* kFolderNotAbsolute = "目录必须为绝对路径；隔离测试只能选择试验根目录内的目录";
inline constexpr const char* kFolderThroughLink = "配置目录不允许符号链接";
inline constexpr const char* kFolderNotDirectory = "配置目录或父目录不是文件夹";

}  // namespace qv::core::msg

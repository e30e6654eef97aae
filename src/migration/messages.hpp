/*
 * Defines the Chinese texts that the import shows beside an entry or returns when a source cannot
 * be read. Some become the reason of a single item, as kReusedLogin does in register_reused_login,
 * while others end the reading of a source, as kTooManyItems does in read_tolvan_logins. The
 * wording has to match that reach: "此条目" speaks of one entry, so it does not suit a failure of the
 * source as a whole.
 */
#pragma once

// User-facing texts of the configuration import's readers, kept in one place so
// that tests compare against the same constants the code returns. "原库未修改"
// and "原文件已保留" tell the user that the other tool's store was left as it was.

namespace qv::migration::msg {

// Statuses and their reasons.
inline constexpr const char* kPausedInSource = "来源中已停用";
// Set on new and paused logins alike once the source check succeeds. It promises that the original
// application goes on renewing the login and that removal only drops the link, so the import must
// not take over either task.
inline constexpr const char* kReusedLogin = "复用来源登录，原应用继续负责续期；移除仅解除关联";

// Endpoint and key checks.
inline constexpr const char* kKeyIsReference = "密钥来自环境变量、文件或命令，请手动配置";
// This text and the two after it keep apart an invalid address, one with unsupported credentials
// or parameters, and one that points to a local proxy.
inline constexpr const char* kAddressInvalid = "API 地址无效";
inline constexpr const char* kAddressHasCredentials = "API 地址包含不支持的认证或参数";
inline constexpr const char* kLocalProxy = "指向配置管理器本地代理，不能作为上游导入";
inline constexpr const char* kNeedsSubscriptionLogin = "此条目需要重新登录订阅账号";
inline constexpr const char* kNoApiKey = "没有可迁移的 API Key，请重新登录订阅或手动配置";
// Differs from kNoApiKey: a key is present but is only the local proxy's placeholder.
inline constexpr const char* kPlaceholderKey = "只有本地代理占位密钥，不能导入";

// Entry mapping.
inline constexpr const char* kRequestOverrides = "含自定义请求覆盖，暂不支持完整导入";
inline constexpr const char* kAuthModeUnsupported = "此认证方式暂不支持导入";
inline constexpr const char* kProtocolUnsupported = "此接口协议暂不支持导入";
inline constexpr const char* kEntryTomlInvalid = "此条目 TOML 无法解析";
inline constexpr const char* kCustomHeaders = "含自定义请求头，暂不支持完整导入";
inline constexpr const char* kKeyFromEnvironment = "密钥来自环境变量，请手动配置";
inline constexpr const char* kGeminiUnsupported = "原生 Gemini 协议暂不支持导入";
inline constexpr const char* kGrokModelMissing = "没有找到 Grok Build 自定义模型，请重新登录或手动配置";
inline constexpr const char* kGrokKeyMissing = "密钥来自环境变量或未配置，请手动配置";
inline constexpr const char* kKeyFromEnvOrCommand = "密钥来自环境变量或命令，请手动配置";
inline constexpr const char* kClientFormatUnsupported = "此客户端配置格式暂不支持导入";
inline constexpr const char* kEntryJsonInvalid = "此条目 JSON 无法解析";

// Stores.
inline constexpr const char* kTooManyItems = "配置条目超过 1000 个上限";
inline constexpr const char* kTooManyKeys = "单个服务商的 Key 超过 100 个上限";
inline constexpr const char* kCcSwitchDatabaseUnreadable = "无法读取 CC Switch 数据库";
inline constexpr const char* kCcSwitchDatabaseTooLarge = "CC Switch 数据库超过 128 MB 上限";
inline constexpr const char* kCcSwitchOpenFailed = "无法只读打开 CC Switch 数据库";
// The user has to open the other tool so that it finishes its own recovery; kCcSwitchBusy asks
// only for whatever holds the database to be closed.
inline constexpr const char* kCcSwitchHotJournal =
    "CC Switch 数据库有未完成的事务，请先打开 CC Switch 完成恢复后重新检测；原库未修改";
inline constexpr const char* kCcSwitchBusy = "CC Switch 数据库暂不可读，请关闭占用后重新检测；原库未修改";
inline constexpr const char* kCcSwitchNoTransaction = "CC Switch 数据库暂不可读";
inline constexpr const char* kCcSwitchSchemaUnsupported = "CC Switch 数据库格式不受支持";
inline constexpr const char* kCcSwitchListUnreadable = "无法读取 CC Switch 服务列表";
inline constexpr const char* kCcSwitchRowUnsupported = "CC Switch 条目格式不受支持";
inline constexpr const char* kCcSwitchConfigUnsupported = "CC Switch 配置格式不受支持";
inline constexpr const char* kCustomHeadersOrBody = "含自定义请求头或请求体，暂不支持完整导入";
inline constexpr const char* kTolvanProvidersMissing = "没有找到 Tolvan providers 列表";
// Returned when the root of the login file is not an array; an empty array gives an empty result
// instead.
inline constexpr const char* kTolvanLoginsMissing = "没有找到 Tolvan 账号列表";

// The coding clients' own files and the previous edition's settings.
inline constexpr const char* kClientConfigUnreadable = "无法读取客户端配置";
inline constexpr const char* kClientProvidersUnsupported = "客户端 providers 格式不受支持";
inline constexpr const char* kDroidModelsUnsupported = "Droid customModels 格式不受支持";
inline constexpr const char* kClientModelsMissing = "没有找到客户端 models 列表";
inline constexpr const char* kQwenProvidersUnsupported = "Qwen modelProviders 格式不受支持";
inline constexpr const char* kQwenEntryUnsupported = "Qwen modelProviders 条目格式不受支持";
inline constexpr const char* kClaudeSettingsUnsupported = "Claude 配置格式不受支持，原文件已保留";
inline constexpr const char* kCodexConfigUnreadable = "无法读取 Codex 配置";
inline constexpr const char* kCodexTomlInvalid = "Codex TOML 无法解析，原文件已保留";
// An isolated run may read only inside its own folder; this text is for authentication files, and
// two more below cover source files and account files.
inline constexpr const char* kIsolatedAuthOutside = "隔离验收只能读取隔离目录中的认证文件";
inline constexpr const char* kPreviousConnectionsMissing = "没有找到 Qel Vask 模型服务配置";
inline constexpr const char* kPreviousFormatUnsupported = "旧版 Vask 配置格式不受支持，原文件已保留";

// The scan of every source and its preview.
inline constexpr const char* kInvalidImportSources = "无效导入来源";
inline constexpr const char* kIsolatedSourceOutside = "隔离验收只能读取隔离目录中的来源文件";
inline constexpr const char* kIsolatedAccountFileOutside = "隔离验收不能读取外部账号文件";
inline constexpr const char* kFormatUnrecognised = "无法识别配置格式，原文件已保留";
inline constexpr const char* kAlreadyInVask = "已在 Qel Vask 中";
inline constexpr const char* kLoginAlreadyReused = "已在 Qel Vask 中复用此登录";
// A display name, not a reason or an error.
inline constexpr const char* kClientConfigName = "客户端配置";

}  // namespace qv::migration::msg

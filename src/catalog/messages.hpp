#pragma once

// User-facing texts of the model catalog, kept in one place so that tests compare
// against the same constants the code returns.

namespace qv::catalog::msg {

// retired-models.json exists but is not JSON.
inline constexpr const char* kRetiredModelsCorrupt = "模型下线记录损坏，原文件已保留";
// retired-models.json is JSON of the wrong shape (or, when read, of another version).
inline constexpr const char* kRetiredModelsInvalid = "模型下线记录格式无效，原文件已保留";

// A connection's model cache file is not JSON.
inline constexpr const char* kModelCacheCorrupt = "模型缓存损坏，原文件已保留";
// A model cache file written for this connection whose "entries" is not a list.
inline constexpr const char* kModelCacheInvalid = "模型缓存目录格式无效";
// The vendor of a model id imported from another tool's configuration.
inline constexpr const char* kImportedVendor = "导入配置";

// Model list fetches.
inline constexpr const char* kModelListFailedPrefix = "模型列表刷新失败：";
inline constexpr const char* kModelListJoin = "；";
inline constexpr const char* kCatalogNetworkFailed = "目录网络请求失败";
inline constexpr const char* kCatalogTooLarge = "模型目录超过 8 MB";
inline constexpr const char* kCatalogJsonInvalid = "模型目录 JSON 无效";
inline constexpr const char* kCatalogShapeInvalid = "模型目录格式无效";
inline constexpr const char* kSubscriptionCatalogInvalid = "订阅模型目录格式无效";

// Fetching and applying a connection's catalog.
inline constexpr const char* kConnectionSwitched = "连接已切换，请重新加载模型目录";
inline constexpr const char* kConnectionDeletedReload = "连接已删除，请重新加载";
inline constexpr const char* kConnectionDeleted = "连接已删除";
inline constexpr const char* kCacheRepairedLate = "模型缓存已修复，未应用修复前的迟到目录；请重新加载";
inline constexpr const char* kConnectionDeletedLate = "连接已删除，未应用迟到目录";
inline constexpr const char* kConnectionChangedLate = "连接已更改，未应用迟到目录；请重新加载";

// The metadata refresh: messages that end it.
inline constexpr const char* kMetadataOff = "当前隔离验证未启用元数据网络服务";
inline constexpr const char* kMetadataTopicsInvalid = "元数据刷新类别无效";
inline constexpr const char* kMetadataStopped = "元数据刷新已停止";
// The metadata refresh: messages it collects and goes on.
inline constexpr const char* kMetadataClientUnavailable = "元数据客户端不可用";
inline constexpr const char* kMetadataNetworkFailed = "元数据网络读取失败";
inline constexpr const char* kMetadataHttpPrefix = "元数据 HTTP ";
inline constexpr const char* kMetadataTooLarge = "元数据超过 32 MB";
inline constexpr const char* kMetadataReadInterrupted = "元数据读取中断";
inline constexpr const char* kMetadataJsonInvalid = "元数据 JSON 无效";
inline constexpr const char* kRegistryNoCapabilities = "parvex 未提供有效能力";
inline constexpr const char* kRegistryNoPrices = "parvex 未提供有效价格";

// The metadata event stream: why one connection ended (never shown; it reconnects).
inline constexpr const char* kStreamClientUnavailable = "元数据推送客户端不可用";
inline constexpr const char* kStreamNotConnected = "元数据推送未连接";
inline constexpr const char* kStreamHttpFailed = "元数据推送 HTTP 失败";
inline constexpr const char* kStreamTypeInvalid = "元数据推送类型无效";
inline constexpr const char* kStreamEventTooLarge = "元数据事件超过上限";
inline constexpr const char* kStreamInterrupted = "元数据推送中断";
inline constexpr const char* kStreamSubscriptionStopped = "元数据订阅已停止";

}  // namespace qv::catalog::msg

namespace qv::catalog::msg {

// The official catalogue's source changed while it was fetched.
inline constexpr const char* kOfficialChangedLate = "连接或模型已更改，未应用迟到的官方目录；请重新加载";

}  // namespace qv::catalog::msg

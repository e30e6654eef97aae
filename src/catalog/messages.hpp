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

}  // namespace qv::catalog::msg

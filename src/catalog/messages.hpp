#pragma once

// User-facing texts of the model catalog, kept in one place so that tests compare
// against the same constants the code returns.

namespace qv::catalog::msg {

// retired-models.json exists but is not JSON.
inline constexpr const char* kRetiredModelsCorrupt = "模型下线记录损坏，原文件已保留";
// retired-models.json is JSON of the wrong shape (or, when read, of another version).
inline constexpr const char* kRetiredModelsInvalid = "模型下线记录格式无效，原文件已保留";

}  // namespace qv::catalog::msg

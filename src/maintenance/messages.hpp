#pragma once

// User-facing texts of the updates and the installation routines, kept in one
// place so that tests compare against the same constants the code returns.

namespace qv::maintenance::msg {

// The update address.
inline constexpr const char* kUpdateUrlInvalid = "更新地址无效";
inline constexpr const char* kUpdateUrlNotAllowed = "更新地址不符合当前版本的来源规则";

// Fetching the release manifest.
inline constexpr const char* kManifestRequestFailed = "更新信息请求失败";
// Followed by the decimal status code.
inline constexpr const char* kManifestHttpStatus = "更新信息 HTTP ";
inline constexpr const char* kManifestTooLarge = "更新信息过大";
inline constexpr const char* kManifestFormat = "更新信息格式错误";

// The signed envelope.
inline constexpr const char* kSignatureFormat = "更新签名格式错误";
inline constexpr const char* kSignatureMissing = "更新缺少可信签名";
inline constexpr const char* kKeyUntrusted = "更新签名密钥未受信任；尚未配置正式发布公钥";
inline constexpr const char* kSignatureBase64 = "更新签名 Base64 编码无效";
inline constexpr const char* kSignatureData = "更新签名数据无效";
inline constexpr const char* kSignatureFailed = "更新签名验证失败";

// Candidate builds and the payload.
inline constexpr const char* kCandidateOnlyIsolated = "候选更新仅限对应来源的显式隔离目录";
inline constexpr const char* kCandidateFilesInvalid = "候选制品列表无效";
inline constexpr const char* kCandidateFilesCount = "候选制品必须覆盖当前三个发行身份";
inline constexpr const char* kCandidateIdentity = "候选制品身份无效";
inline constexpr const char* kCandidateNotOwnSource = "候选制品不属于当前隔离来源";
inline constexpr const char* kCandidateMissingSource = "候选更新缺少来源标识";
inline constexpr const char* kManifestVersionChannel = "更新清单版本或频道不一致";

// The check's choice of file.
inline constexpr const char* kNoVerifiableArtifact = "缺少当前平台可校验的制品";

// Decline and download.
inline constexpr const char* kChooseValidUpdate = "请先检查并选择有效更新";
inline constexpr const char* kUpdateInstalling = "更新正在安装，请等待完成";
inline constexpr const char* kManifestChanged = "更新源或版本已更改，请重新检查；未继续下载";
inline constexpr const char* kDownloadCancelled = "下载已取消";
inline constexpr const char* kDownloadFailed = "更新下载失败";
inline constexpr const char* kDownloadHttp = "更新下载 HTTP 错误";
inline constexpr const char* kInvalidUpdateSize = "无效更新大小";
inline constexpr const char* kDownloadSizeMismatch = "下载大小不匹配";
inline constexpr const char* kDownloadInterrupted = "更新下载中断";
inline constexpr const char* kDownloadVerifyFailed = "下载 SHA-256 或大小校验失败";

// The verification runs' own release key ("--update-test-key").
inline constexpr const char* kTestKeyOutsideIsolated = "更新测试密钥仅限显式隔离目录";
inline constexpr const char* kTestKeyUnreadable = "更新测试密钥无法读取";

// The installation and the setup file.
inline constexpr const char* kSetupNoVersion = "安装包缺少有效版本信息";
inline constexpr const char* kSetupIdentityMismatch = "Setup 的产品、版本或按用户安装范围不匹配";
inline constexpr const char* kRegistrationMissing = "安装登记不存在";
inline constexpr const char* kRegistrationMismatch = "程序与当前用户安装不匹配";

// The setup program's checks of a folder, an uninstall and the menu entry.
inline constexpr const char* kInvalidSetupTarget = "无效安装目标";
inline constexpr const char* kSetupTargetRunning =
    "此目录中的 Qel Vask 仍在运行，请从托盘退出后再次点击安装；配置和数据保留。";
inline constexpr const char* kInvalidSetupLocation = "无效安装位置";
// Around the path of a file that may not be the product's.
inline constexpr const char* kForeignFilePrefix = "无法确认 ";
inline constexpr const char* kForeignFileSuffix = " 属于 Qel Vask，请选择其他安装文件夹；原文件保留。";
// Followed by the system's error text.
inline constexpr const char* kErrorFileUnwritable = "无法记录安装检查结果：";
inline constexpr const char* kProgramStillRunning = "程序仍在运行";
inline constexpr const char* kKeepOtherShortcut = "保留已有的其他开始菜单入口";

// The previous edition's Windows Installer registration and its removal.
inline constexpr const char* kLegacyProductCodeUnknown = "无法确认旧版产品编号";
inline constexpr const char* kLegacyPathMissing = "旧版安装路径不存在";
inline constexpr const char* kLegacyRegistrationUnavailable = "旧版 Windows Installer 登记不可用";
inline constexpr const char* kLegacyProductMismatch = "旧版产品与安装路径不匹配";
inline constexpr const char* kLegacyStillRunning = "请先从托盘退出旧版 Qel Vask，再继续升级；配置和数据保留";
inline constexpr const char* kLegacyStillRegistered = "旧版仍在登记中，请重试升级";
// Around the installer's exit code.
inline constexpr const char* kLegacyRemovalPrefix = "旧版卸载未完成（Windows Installer：";
inline constexpr const char* kLegacyRemovalSuffix = "），请重试升级";

// The setup updater.
inline constexpr const char* kMissingUpdateTarget = "缺少更新目标";
inline constexpr const char* kMissingChecksum = "缺少校验值";
inline constexpr const char* kMissingVersion = "缺少版本";
inline constexpr const char* kMissingParent = "缺少旧进程";
inline constexpr const char* kSetupUpdatePathMismatch = "Setup 更新路径不匹配";
inline constexpr const char* kInvalidUpdateProcess = "无效更新进程";
inline constexpr const char* kParentExitUnknown = "无法确认旧程序已退出";
inline constexpr const char* kSetupParentStillRunning = "旧程序仍运行，未执行 Setup 更新";
inline constexpr const char* kSetupPackageModified = "Setup 安装包已被修改";
// Followed by the system's error text.
inline constexpr const char* kBackupUnkeepable = "无法保留恢复备份：";
inline constexpr const char* kBackupVerifyFailed = "恢复备份校验失败";
// Around the setup's exit code, then followed by the setup log's path.
inline constexpr const char* kSetupFailedPrefix = "Setup 更新失败（";
inline constexpr const char* kSetupFailedSuffix = "）；现有配置与数据保留，安装日志：";
inline constexpr const char* kSetupResultMismatch = "Setup 更新后版本或程序文件不匹配";
inline constexpr const char* kInstalledDigestMissing = "缺少安装文件摘要";
inline constexpr const char* kBackupChangedDuringSetup = "安装前恢复备份校验失败";
inline constexpr const char* kInvalidInstallFolder = "无效安装目录";
inline constexpr const char* kIsolatedRestartInvalid = "隔离重启目录无效";

// The new program's start-up confirmation after an update.
inline constexpr const char* kReceiptFileInvalid = "Invalid startup receipt file";
inline constexpr const char* kReceiptContentsInvalid = "Invalid startup receipt contents";
inline constexpr const char* kReceiptDirInvalid = "Invalid startup receipt directory";
inline constexpr const char* kReceiptDirNotFolder = "Startup receipt directory must be a regular directory";
inline constexpr const char* kStartupExecutableMissing = "Missing startup executable";
inline constexpr const char* kChallengeMismatch = "Update startup challenge does not match this application";
inline constexpr const char* kOtherProgramConfirmed = "A different application already acknowledged startup";
// Followed by the system's error text.
inline constexpr const char* kUpdateStartFailed = "自动启动失败：";
// Around "exit code: <code>".
inline constexpr const char* kNewProgramExitedPrefix = "新版启动未完成，进程已退出（";
inline constexpr const char* kNewProgramExitedSuffix = "）。新文件与恢复备份均保留，请手动检查。";
inline constexpr const char* kReadyTimeout = "等待新版就绪超时。新程序可能仍在运行，新文件与恢复备份均保留，请手动检查。";
inline constexpr const char* kReadyMismatch = "新版启动确认不匹配。新文件与恢复备份均保留，请手动检查。";
inline constexpr const char* kChangedDuringStart = "新版文件在启动期间发生变化，已保留恢复备份。";
inline constexpr const char* kChangedAfterConfirm = "启动确认后的文件校验失败，已保留恢复备份。";

// Handing over to an updater.
// Followed by the system's error text.
inline constexpr const char* kKeepDataFolderFailed = "无法保留数据目录：";
inline constexpr const char* kSetupShaMissing = "缺少 Setup 校验值";
inline constexpr const char* kSetupVersionMissing = "缺少 Setup 版本";
inline constexpr const char* kNotRegisteredSetup = "当前程序不是已登记的 Setup 安装，未自动安装";
inline constexpr const char* kSetupShaMismatch = "Setup SHA-256 不匹配";
inline constexpr const char* kInvalidUpdateFolder = "无效更新目录";
inline constexpr const char* kInstalledNeedsSetup = "安装版必须通过 Setup 更新，不能替换为便携版文件";
inline constexpr const char* kInvalidDownloadFolder = "无效下载目录";
inline constexpr const char* kUpdaterCannotReplaceItself = "临时验证程序不能替换自身";

// Preparing the install of a verified download.
inline constexpr const char* kDownloadFirst = "请先下载并校验更新";
inline constexpr const char* kUpdateVersionChanged = "更新版本已变化，请重新确认并下载";
inline constexpr const char* kPackagePathMismatch = "安装包路径不匹配";
inline constexpr const char* kPackageNoLinks = "安装包不允许符号链接";
inline constexpr const char* kPackageModified = "安装包已被修改，未打开";
inline constexpr const char* kPackageInvalid = "无效安装包";
inline constexpr const char* kIncompleteChallenge = "Incomplete update startup challenge";

}  // namespace qv::maintenance::msg

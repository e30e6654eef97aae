/*
 * Supplies the fixed texts of the update, installation, repair and reset routines, grouped by the
 * operation they belong to. Some are whole messages, others are pieces that the caller joins with
 * a path, a number or a system error, so the spaces, brackets, colons and line breaks at their
 * ends are part of the sentence. A Prefix and its Suffix have to be edited together. The constants
 * are plain pointers, so compare them as std::string or std::string_view, because comparing two
 * pointers compares addresses.
 */
#pragma once

// User-facing texts of the updates and the installation routines, kept in one
// place so that tests compare against the same constants the code returns.

namespace qv::maintenance::msg {

// The update address.
inline constexpr const char* kUpdateUrlInvalid = "更新地址无效";
// Means an address that breaks the source rules of the current version, while kUpdateUrlInvalid
// means an address that is invalid in itself.
inline constexpr const char* kUpdateUrlNotAllowed = "更新地址不符合当前版本的来源规则";

// Fetching the release manifest.
inline constexpr const char* kManifestRequestFailed = "更新信息请求失败";
// Followed by the decimal status code.
inline constexpr const char* kManifestHttpStatus = "更新信息 HTTP ";
// Size and format have separate texts, so a report shows whether the release information was too
// large or malformed.
inline constexpr const char* kManifestTooLarge = "更新信息过大";
inline constexpr const char* kManifestFormat = "更新信息格式错误";

// The signed envelope.
inline constexpr const char* kSignatureFormat = "更新签名格式错误";
inline constexpr const char* kSignatureMissing = "更新缺少可信签名";
// The second half says that no official release public key is configured yet, so the wording holds
// only as long as that is true.
inline constexpr const char* kKeyUntrusted = "更新签名密钥未受信任；尚未配置正式发布公钥";
inline constexpr const char* kSignatureBase64 = "更新签名 Base64 编码无效";
inline constexpr const char* kSignatureData = "更新签名数据无效";
// Means that verification itself failed; bad Base64 and invalid signature data have their own
// texts above.
inline constexpr const char* kSignatureFailed = "更新签名验证失败";

// Candidate builds and the payload.
inline constexpr const char* kCandidateOnlyIsolated = "候选更新仅限对应来源的显式隔离目录";
inline constexpr const char* kCandidateFilesInvalid = "候选制品列表无效";
// The number three is written into the sentence, so it has to change together with the number of
// release identities required.
inline constexpr const char* kCandidateFilesCount = "候选制品必须覆盖当前三个发行身份";
inline constexpr const char* kCandidateIdentity = "候选制品身份无效";
inline constexpr const char* kCandidateNotOwnSource = "候选制品不属于当前隔离来源";
// Means that the source identifier is absent; a candidate that names a different source fits
// kCandidateNotOwnSource.
inline constexpr const char* kCandidateMissingSource = "候选更新缺少来源标识";
// One text covers both version and channel, so it does not tell the user which of them differed.
inline constexpr const char* kManifestVersionChannel = "更新清单版本或频道不一致";

// The check's choice of file.
inline constexpr const char* kNoVerifiableArtifact = "缺少当前平台可校验的制品";

// Decline and download.
inline constexpr const char* kChooseValidUpdate = "请先检查并选择有效更新";
inline constexpr const char* kUpdateInstalling = "更新正在安装，请等待完成";
// Promises that the download was not continued, so it fits only where the operation stops at this
// point.
inline constexpr const char* kManifestChanged = "更新源或版本已更改，请重新检查；未继续下载";
inline constexpr const char* kDownloadCancelled = "下载已取消";
inline constexpr const char* kDownloadFailed = "更新下载失败";
// Complete as it stands, with no place for a status code, unlike kManifestHttpStatus, which ends
// in a space for the number.
inline constexpr const char* kDownloadHttp = "更新下载 HTTP 错误";
inline constexpr const char* kInvalidUpdateSize = "无效更新大小";
inline constexpr const char* kDownloadSizeMismatch = "下载大小不匹配";
inline constexpr const char* kDownloadInterrupted = "更新下载中断";
// Names SHA-256 and size together, while kDownloadSizeMismatch speaks of the size alone.
inline constexpr const char* kDownloadVerifyFailed = "下载 SHA-256 或大小校验失败";

// The verification runs' own release key ("--update-test-key").
inline constexpr const char* kTestKeyOutsideIsolated = "更新测试密钥仅限显式隔离目录";
inline constexpr const char* kTestKeyUnreadable = "更新测试密钥无法读取";

// The installation and the setup file.
inline constexpr const char* kSetupNoVersion = "安装包缺少有效版本信息";
// check_setup_identity returns this for a relative path, a folder, a link or a wrong extension as
// well as for a differing version string.
inline constexpr const char* kSetupIdentityMismatch = "Setup 的产品、版本或按用户安装范围不匹配";
inline constexpr const char* kRegistrationMissing = "安装登记不存在";
// Also the answer to an empty registered Path; kRegistrationMissing is returned only when the
// value is absent.
inline constexpr const char* kRegistrationMismatch = "程序与当前用户安装不匹配";

// The setup program's checks of a folder, an uninstall and the menu entry.
inline constexpr const char* kInvalidSetupTarget = "无效安装目标";
// Tells the user to quit from the tray and click install again, and promises that configuration
// and data are kept.
inline constexpr const char* kSetupTargetRunning =
    "此目录中的 Qel Vask 仍在运行，请从托盘退出后再次点击安装；配置和数据保留。";
inline constexpr const char* kInvalidSetupLocation = "无效安装位置";
// Around the path of a file that may not be the product's.
inline constexpr const char* kForeignFilePrefix = "无法确认 ";
// The path stands between the two halves, and the spaces at their inner ends set it apart from the
// Chinese text.
inline constexpr const char* kForeignFileSuffix = " 属于 Qel Vask，请选择其他安装文件夹；原文件保留。";
// Followed by the system's error text.
inline constexpr const char* kErrorFileUnwritable = "无法记录安装检查结果：";
inline constexpr const char* kProgramStillRunning = "程序仍在运行";
inline constexpr const char* kKeepOtherShortcut = "保留已有的其他开始菜单入口";

// The previous edition's Windows Installer registration and its removal.
inline constexpr const char* kLegacyProductCodeUnknown = "无法确认旧版产品编号";
// Returned when the registration has no Path value; a Path that leads to another program gives
// kLegacyProductMismatch.
inline constexpr const char* kLegacyPathMissing = "旧版安装路径不存在";
// Returned when the installer gives no InstallLocation for the product code.
inline constexpr const char* kLegacyRegistrationUnavailable = "旧版 Windows Installer 登记不可用";
inline constexpr const char* kLegacyProductMismatch = "旧版产品与安装路径不匹配";
// Returned before the installer is started, so the old installation is still untouched when the
// user reads it.
inline constexpr const char* kLegacyStillRunning = "请先从托盘退出旧版 Qel Vask，再继续升级；配置和数据保留";
// Returned after a successful exit code, when the installer still knows the product's name.
inline constexpr const char* kLegacyStillRegistered = "旧版仍在登记中，请重试升级";
// Around the installer's exit code.
inline constexpr const char* kLegacyRemovalPrefix = "旧版卸载未完成（Windows Installer：";
// Exit code 1603, for example, gives "旧版卸载未完成（Windows Installer：1603），请重试升级".
inline constexpr const char* kLegacyRemovalSuffix = "），请重试升级";

// The setup updater.
inline constexpr const char* kMissingUpdateTarget = "缺少更新目标";
// Target, checksum, version and old process each have their own text, so a report names the input
// that was absent.
inline constexpr const char* kMissingChecksum = "缺少校验值";
inline constexpr const char* kMissingVersion = "缺少版本";
inline constexpr const char* kMissingParent = "缺少旧进程";
inline constexpr const char* kSetupUpdatePathMismatch = "Setup 更新路径不匹配";
inline constexpr const char* kInvalidUpdateProcess = "无效更新进程";
// Says that the old program's exit could not be confirmed; kSetupParentStillRunning states that it
// does run and that the update was not carried out.
inline constexpr const char* kParentExitUnknown = "无法确认旧程序已退出";
inline constexpr const char* kSetupParentStillRunning = "旧程序仍运行，未执行 Setup 更新";
inline constexpr const char* kSetupPackageModified = "Setup 安装包已被修改";
// Followed by the system's error text.
inline constexpr const char* kBackupUnkeepable = "无法保留恢复备份：";
inline constexpr const char* kBackupVerifyFailed = "恢复备份校验失败";
// Around the setup's exit code, then followed by the setup log's path.
inline constexpr const char* kSetupFailedPrefix = "Setup 更新失败（";
// Closes the bracket that the prefix opens and ends in a colon, so the log path has to follow
// directly.
inline constexpr const char* kSetupFailedSuffix = "）；现有配置与数据保留，安装日志：";
inline constexpr const char* kSetupResultMismatch = "Setup 更新后版本或程序文件不匹配";
inline constexpr const char* kInstalledDigestMissing = "缺少安装文件摘要";
// Concerns the backup check before the installation, and so is kept apart from the general
// kBackupVerifyFailed.
inline constexpr const char* kBackupChangedDuringSetup = "安装前恢复备份校验失败";
inline constexpr const char* kInvalidInstallFolder = "无效安装目录";
inline constexpr const char* kIsolatedRestartInvalid = "隔离重启目录无效";

// The new program's start-up confirmation after an update.
inline constexpr const char* kReceiptFileInvalid = "Invalid startup receipt file";
inline constexpr const char* kReceiptContentsInvalid = "Invalid startup receipt contents";
inline constexpr const char* kReceiptDirInvalid = "Invalid startup receipt directory";
// Names the requirement, a regular directory, where kReceiptDirInvalid only says that the
// directory is invalid.
inline constexpr const char* kReceiptDirNotFolder = "Startup receipt directory must be a regular directory";
inline constexpr const char* kStartupExecutableMissing = "Missing startup executable";
inline constexpr const char* kChallengeMismatch = "Update startup challenge does not match this application";
// Says that another application confirmed the start first, while kChallengeMismatch is about a
// challenge that does not fit this application.
inline constexpr const char* kOtherProgramConfirmed = "A different application already acknowledged startup";
// Followed by the system's error text.
inline constexpr const char* kUpdateStartFailed = "自动启动失败：";
// Around "exit code: <code>".
inline constexpr const char* kNewProgramExitedPrefix = "新版启动未完成，进程已退出（";
// With exit code 1 the two halves read "新版启动未完成，进程已退出（exit code: 1）。" and then the note that the
// new files and the backup are kept.
inline constexpr const char* kNewProgramExitedSuffix = "）。新文件与恢复备份均保留，请手动检查。";
// Only the waiting has ended: the text says that the new program may still be running, so it does
// not fit a process known to have exited.
inline constexpr const char* kReadyTimeout = "等待新版就绪超时。新程序可能仍在运行，新文件与恢复备份均保留，请手动检查。";
inline constexpr const char* kReadyMismatch = "新版启动确认不匹配。新文件与恢复备份均保留，请手动检查。";
// For a file that changed while the new version was starting; a file check that fails after the
// confirmation has the next text.
inline constexpr const char* kChangedDuringStart = "新版文件在启动期间发生变化，已保留恢复备份。";
inline constexpr const char* kChangedAfterConfirm = "启动确认后的文件校验失败，已保留恢复备份。";

// The application repair.
inline constexpr const char* kRepairCacheTooLarge = "修复缓存目录超过检查上限，原目录已保留";
// Followed by the path of the link or special file.
inline constexpr const char* kRepairCacheHasLink = "修复缓存包含链接或特殊文件，原路径已保留：";
// Promises that nothing was deleted, so it may be used only before the removal begins.
inline constexpr const char* kRepairCacheChanged = "缓存路径已变化，未删除";
// Asks for a restart because the newest settings have to be read before the repair can go on.
inline constexpr const char* kRepairSettingsChanged = "设置已被外部修改，未修复应用缓存；请重启读取最新设置后继续";
inline constexpr const char* kRepairMetadataSkipped = "隔离验证未启用元数据网络服务";

// The application reset: the job, its preparation and the start-up reader.
inline constexpr const char* kResetPathType = "重置路径类型已变化，保留原文件与恢复现场";
inline constexpr const char* kResetFileTooLarge = "重置文件超过校验上限，保留原文件";
inline constexpr const char* kResetDirNotAbsolute = "重置目录必须是绝对路径";
// Covers a symbolic link on the way to the folder as well as a folder whose type has changed.
inline constexpr const char* kResetDirLinked = "重置目录经过符号链接或类型已变化，原数据保留";
inline constexpr const char* kResetFilesystemRoot = "不能重置文件系统根目录";
inline constexpr const char* kResetJobInvalid = "无效重置任务，原数据保留";
inline constexpr const char* kResetBackupMismatch = "重置备份目录不匹配，原数据保留";
inline constexpr const char* kResetRootIdentity = "重置数据目录身份已变化，原数据保留";
inline constexpr const char* kResetJobLimits = "重置任务超过上限";
inline constexpr const char* kResetInvalidSource = "无效重置来源";
inline constexpr const char* kResetInvalidDestination = "无效备份目标";
inline constexpr const char* kResetForeignDestination = "重置目标不属于本次备份";
inline constexpr const char* kResetSourceCoversRecovery = "重置来源覆盖恢复现场";
inline constexpr const char* kResetOauthPending = "授权尚未完成；请完成授权，或取消后退出并重启应用，再重置";
// Here the authorization process is not confirmed to have exited, while kResetOauthPending means
// an authorization that is not finished; the advice to the user is the same.
inline constexpr const char* kResetSigninPending = "授权进程尚未确认退出；请完成授权，或取消后退出并重启应用，再重置";
inline constexpr const char* kResetUpdateRunning = "更新操作仍在运行，请先取消或完成后再次重置，数据保留";
inline constexpr const char* kResetAlreadyPending = "已有重置恢复任务，请先完成恢复";
// The direction matters: here a client or extension folder covers the application's data, while
// kResetCustomCoversData is about a trace or log folder that covers the application folder.
inline constexpr const char* kResetClientFolderCoversData = "客户端或扩展目录覆盖应用数据；请先调整目录后重置，历史未修改";
// An overlap between the trace or log folder and a client or extension folder; the text promises
// that the history is kept.
inline constexpr const char* kResetCustomOverlapsClient = "Trace 或日志目录与客户端/扩展目录重叠，历史保留；请调整目录后重置";
inline constexpr const char* kResetCustomCoversData = "Trace 或日志目录覆盖应用目录，数据保留";
inline constexpr const char* kResetScopeTooWide = "自定义数据目录范围过大，数据保留";
inline constexpr const char* kResetInvalidDataFolder = "无效数据目录";
inline constexpr const char* kResetInvalidClientFolder = "无效客户端目录";
inline constexpr const char* kResetClientFileChanged = "客户端文件已变化";
inline constexpr const char* kResetClientChangedDuringBackup = "客户端配置在备份时变化，原文件保留";
inline constexpr const char* kResetRecoveryDamaged = "重置恢复记录损坏，原数据保留";
inline constexpr const char* kResetRecoveryRootMismatch = "重置恢复目录不匹配，原数据保留";
inline constexpr const char* kResetRecoveryNoJobPath = "缺少重置恢复路径";
inline constexpr const char* kResetRecoveryJobMissing = "重置恢复任务不存在，原数据保留";
inline constexpr const char* kResetJobIdentity = "重置任务身份不匹配，原数据保留";
// Followed by the data folder, "\n备份：" and the backup folder.
inline constexpr const char* kResetRecoveryRequiredPrefix =
    "重置回退遇到外部修改，原目录和备份都已保留。请先比较并恢复需要的文件，再重试；不要删除两个版本。\n原目录：";
// The leading line break puts the backup folder on a line of its own below the data folder.
inline constexpr const char* kResetRecoveryRequiredBackup = "\n备份：";
// Says that the newer record was not deleted, so it fits only where the changed record is left in
// place.
inline constexpr const char* kResetRecoveryChanged = "重置恢复记录已变化，未删除较新记录";
// The reader of job.json; followed by the field's name and "`".
inline constexpr const char* kResetJobMissingField = "missing field `";
// Ends in an opening backquote like kResetJobMissingField, so the caller has to add the closing
// one after the field's name.
inline constexpr const char* kResetJobInvalidField = "invalid type for field `";

// The reset worker and its starter.
inline constexpr const char* kResetRecoveryExists = "重置恢复记录已存在，现场保留";
inline constexpr const char* kResetPathEncoding = "重置路径编码无效";
inline constexpr const char* kResetWorkerStartFailed = "无法启动重置进程";
inline constexpr const char* kResetWorkerNoReady = "重置进程未返回就绪状态";
inline constexpr const char* kResetWorkerStartIncomplete = "重置进程启动未完成，原数据保留";
inline constexpr const char* kResetJobMissing = "重置任务不存在";
inline constexpr const char* kResetRecoveryJobMismatch = "重置恢复任务不匹配";
inline constexpr const char* kResetWorkerRunning = "重置进程仍在运行";
inline constexpr const char* kResetManagerRunning = "原应用未完全退出，重置未执行；原数据保留";
// Concerns another process that uses the data, while kResetManagerRunning means that the original
// application has not fully exited.
inline constexpr const char* kResetDataInUse = "数据仍被另一个进程使用，重置未执行";
inline constexpr const char* kResetCliLedgerUnavailable = "临时授权账本暂不可用";
inline constexpr const char* kResetCliLedgerDamaged = "临时授权恢复记录损坏，未重置";
inline constexpr const char* kResetCliLedgerTooLong = "临时授权恢复记录超出上限，未重置";
inline constexpr const char* kResetCliInUse = "授权 CLI 仍在使用临时目录，请结束授权后重新重置；原数据保留";
// Says that the exit of the authorization child process is not verified on this platform, and that
// the temporary folder and recovery record are therefore kept.
inline constexpr const char* kResetCliUnverified = "此平台尚未验证授权子进程退出，临时目录与恢复记录保留";
// This text and the two after it separate an outside change by stage: before the reset starts,
// while archiving, and during the reset itself.
inline constexpr const char* kResetChangedBeforeStart = "重置前文件或备份已被外部修改，两个版本保留，请检查后重试";
inline constexpr const char* kResetChangedWhileArchiving = "归档时文件发生变化，保留恢复现场";
inline constexpr const char* kResetChangedDuringMove = "重置过程中有外部修改，原文件保留";
inline constexpr const char* kResetPauseTimeout = "隔离重置暂停超时";
inline constexpr const char* kResetInvalidClientPath = "无效客户端路径";
inline constexpr const char* kResetInvalidClientName = "无效客户端文件名";
inline constexpr const char* kResetClientEdited = "客户端配置已被外部修改，原文件与暂存版本保留";
inline constexpr const char* kResetClientChangedWhileArchiving = "客户端配置在归档时变化，原文件与恢复现场保留";
// Reports an unfinished cleanup, with both the backup and the staged files still on disk.
inline constexpr const char* kResetClientStagingLeft = "客户端配置暂存清理未完成，备份与暂存文件保留";
inline constexpr const char* kResetResultMissing = "缺少重置结果";
// Tells the user where the two versions are, in the original folder and in the backup, so neither
// may be removed when this is reported.
inline constexpr const char* kResetRollbackConflict = "重置回退遇到较新外部文件，两个版本均已保留在原目录与备份中";
// The reset itself has ended and only the relaunch failed, so this must not be shown for a reset
// that did not finish.
inline constexpr const char* kResetRelaunchFailed = "重置结束，但重新启动失败；备份与结果记录保留";
// Written by a start that hands a pending reset to a new worker.
inline constexpr const char* kResetResuming = "正在恢复上次重置，原数据与备份保留；完成后会重新打开应用。";
inline constexpr const char* kResetResumeFailed = "无法恢复重置工作进程，备份与原目录保留";
inline constexpr const char* kResetReadyLine = "qelvask-reset-ready";
// The final line break is part of this constant, while kResetReadyLine has none, so an exact
// comparison has to respect the difference.
inline constexpr const char* kResetPauseFixture = "isolated reset crash fixture\n";

// Handing over to an updater.
// Followed by the system's error text.
inline constexpr const char* kKeepDataFolderFailed = "无法保留数据目录：";
inline constexpr const char* kSetupShaMissing = "缺少 Setup 校验值";
inline constexpr const char* kSetupVersionMissing = "缺少 Setup 版本";
inline constexpr const char* kNotRegisteredSetup = "当前程序不是已登记的 Setup 安装，未自动安装";
inline constexpr const char* kSetupShaMismatch = "Setup SHA-256 不匹配";
inline constexpr const char* kInvalidUpdateFolder = "无效更新目录";
// Says that an installed edition must be updated through Setup and cannot be replaced with the
// portable edition's files.
inline constexpr const char* kInstalledNeedsSetup = "安装版必须通过 Setup 更新，不能替换为便携版文件";
inline constexpr const char* kInvalidDownloadFolder = "无效下载目录";
inline constexpr const char* kUpdaterCannotReplaceItself = "临时验证程序不能替换自身";

// Preparing the install of a verified download.
inline constexpr const char* kDownloadFirst = "请先下载并校验更新";
// Asks the user to confirm and download again, because the earlier confirmation was for another
// version.
inline constexpr const char* kUpdateVersionChanged = "更新版本已变化，请重新确认并下载";
inline constexpr const char* kPackagePathMismatch = "安装包路径不匹配";
inline constexpr const char* kPackageNoLinks = "安装包不允许符号链接";
// Says that the package was not opened, so the check behind it has to come before the package is
// started.
inline constexpr const char* kPackageModified = "安装包已被修改，未打开";
inline constexpr const char* kPackageInvalid = "无效安装包";
// Worded in English like the start-up confirmation texts, which also speak of the challenge.
inline constexpr const char* kIncompleteChallenge = "Incomplete update startup challenge";

}  // namespace qv::maintenance::msg

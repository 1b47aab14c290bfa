#pragma once
// Every fixed text the installer shows a user, in one place. The failure texts
// that wrap a system error are prefixes: Error::wrap adds ": " and the system
// error's own text.
#include <string_view>

namespace quev::texts {

// The failure dialog's caption, whatever the failure.
inline constexpr std::string_view kFailureCaption = "Mirelo数据台 QUEV 安装失败";

inline constexpr std::string_view kNoLocalAppData = "LOCALAPPDATA 未设置";
inline constexpr std::string_view kMakeDirFailed = "创建安装目录失败";  // + ": <mkdir error>"
inline constexpr std::string_view kBackupFailed = "备份旧客户端失败";   // + ": <rename error>"
inline constexpr std::string_view kWriteFailed = "写入客户端失败";      // + ": <open|read|write|close error>"
// Why the installer's own file cannot give the client; they follow
// "写入客户端失败: read <installer path>: ". Missing: the file ends before the
// header, what follows the program is no header, or the stamp's or the image's
// bytes differ from the header's SHA-256 (damaged); incomplete: the file is
// shorter than the header promises (the byte counts follow in full-width brackets).
inline constexpr std::string_view kPayloadMissing = "安装程序文件不完整或已损坏，找不到客户端数据，请重新下载";
inline constexpr std::string_view kPayloadIncomplete = "安装程序文件不完整，请重新下载";
// The byte counts after kPayloadIncomplete: "（有 <size> 字节，应有 <needed> 字节）".
inline constexpr std::string_view kBytesHave = "（有 ";
inline constexpr std::string_view kBytesNeed = " 字节，应有 ";
inline constexpr std::string_view kBytesEnd = " 字节）";
inline constexpr std::string_view kStartFailed = "启动失败";
inline constexpr std::string_view kRolledBack = "新版本健康检查失败，已回滚";
// The previous client could not be put back after the failed health check.
inline constexpr std::string_view kRollbackFailed = "新版本健康检查失败，回滚失败";  // + ": <rename error>"
// Another run for the same install folder did not end within the wait bound.
inline constexpr std::string_view kAnotherRun = "另一个安装程序正在运行，请稍后再试";

// The notice shown after a rollback, before the failure dialog.
inline constexpr std::string_view kRollbackCaption = "Mirelo数据台";
inline constexpr std::string_view kRollbackNotice = "新版本启动失败，已回退到旧版本";

}  // namespace quev::texts

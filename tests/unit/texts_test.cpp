// The texts a user sees are fixed: each one pinned here byte for byte, so that
// the other tests can take them from texts.h.
#include <gtest/gtest.h>

#include <string_view>

#include "texts.h"

namespace {

namespace texts = quev::texts;

TEST(Texts, EveryTextIsTheFixedOne) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"failure caption", texts::kFailureCaption, "Mirelo数据台 QUEV 安装失败"},
        {"no LOCALAPPDATA", texts::kNoLocalAppData, "LOCALAPPDATA 未设置"},
        {"mkdir failed", texts::kMakeDirFailed, "创建安装目录失败"},
        {"backup failed", texts::kBackupFailed, "备份旧客户端失败"},
        {"write failed", texts::kWriteFailed, "写入客户端失败"},
        {"payload missing", texts::kPayloadMissing, "安装程序文件不完整或已损坏，找不到客户端数据，请重新下载"},
        {"payload incomplete", texts::kPayloadIncomplete, "安装程序文件不完整，请重新下载"},
        {"start failed", texts::kStartFailed, "启动失败"},
        {"rolled back", texts::kRolledBack, "新版本健康检查失败，已回滚"},
        {"rollback failed", texts::kRollbackFailed, "新版本健康检查失败，回滚失败"},
        {"another run", texts::kAnotherRun, "另一个安装程序正在运行，请稍后再试"},
        {"rollback caption", texts::kRollbackCaption, "Mirelo数据台"},
        {"rollback notice", texts::kRollbackNotice, "新版本启动失败，已回退到旧版本"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

}  // namespace

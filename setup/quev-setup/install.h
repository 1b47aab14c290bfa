#pragma once
// The install sequence: layout, install folder, deployment, shortcuts, verification.
#include "error.h"
#include "layout.h"
#include "payload/payload.h"
#include "system.h"

namespace quev {

inline constexpr std::string_view kFailureCaption = "Mirelo数据台 QUEV 安装失败";

Error install(System& sys, const Payload& payload, bool noLaunch, bool update);

// Phases, in the order install runs them.
Error deploy(System& sys, const Layout& layout, const Payload& payload, bool update);
void placeShortcuts(System& sys, const Layout& layout);
Error verify(System& sys, const Layout& layout, std::string_view versionStamp, bool update);

}  // namespace quev

#pragma once
// The client image and its version stamp, fixed when the installer is built.
#include <cstddef>
#include <string_view>

namespace quev {

struct Payload {
    const void* clientImage = nullptr;
    size_t clientImageSize = 0;
    std::string_view versionStamp;
};

// The image and stamp linked into this executable (payload.S); the image is
// written from the executable's own mapped pages, never copied.
Payload embeddedPayload();

}  // namespace quev

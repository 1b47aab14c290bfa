#include "payload.h"

extern "C" {
extern const unsigned char quev_client_image_begin[];
extern const unsigned char quev_client_image_end[];
extern const char quev_version_stamp_begin[];
extern const char quev_version_stamp_end[];
}

namespace quev {

Payload embeddedPayload() {
    Payload p;
    p.clientImage = quev_client_image_begin;
    p.clientImageSize = static_cast<size_t>(quev_client_image_end - quev_client_image_begin);
    p.versionStamp = std::string_view(quev_version_stamp_begin,
                                      static_cast<size_t>(quev_version_stamp_end - quev_version_stamp_begin));
    return p;
}

}  // namespace quev

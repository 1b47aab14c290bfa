#pragma once
// The client image and its version stamp, carried in the installer's own file
// (the layout is in format.h). The stamp is read into memory before anything
// else happens; the image stays in the file and is copied from there to its
// place when it is written.
#include <cstdint>
#include <string>

#include "error.h"
#include "system.h"

namespace quev {

struct Payload {
    FileRange clientImage;  // the image's bytes within the installer's file
    std::string versionStamp;
};

// Random access to the installer's file, for readPayload.
class PayloadFile {
public:
    virtual ~PayloadFile() = default;
    virtual uint64_t size() = 0;
    // Exactly `count` bytes at `offset` into `out`. Failure: "read <path>: <message>",
    // also when the file ends first.
    virtual Error readAt(uint64_t offset, size_t count, char* out) = 0;
};

// Finds the payload in the installer file at `path` and reads its stamp. The
// file must hold the whole stamp and image the header promises, and their bytes
// must have the SHA-256 digests the header gives (the whole image is read for
// that, through a fixed buffer). Failure: the read error, or "read <path>: <why>"
// with texts::kPayloadMissing (no header where the program ends, or a stamp or
// image whose digest differs) or texts::kPayloadIncomplete (the file is too
// short for what the header promises).
Error readPayload(PayloadFile& file, const std::string& path, Payload& out);

}  // namespace quev

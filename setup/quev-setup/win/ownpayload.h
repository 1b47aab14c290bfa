#pragma once
// The installer's own file as the source of the client it carries: held open
// for the whole run, read at offsets by the payload reader.
#include <cstdint>
#include <string>

#include "error.h"
#include "payload/payload.h"
#include "win/handle.h"

namespace quev {

// The running installer's own file, opened once at the start and held for the
// whole run. It is opened sharing reading only: while the installer runs nobody
// can rename it, put another file under its name or change it, so the client is
// copied from the very bytes whose header and stamp were checked.
class OwnFile final : public PayloadFile {
public:
    // Opens the program's file (GetModuleFileNameW). Failure: "read <path>: <message>".
    Error open();
    const std::string& path() const { return path_; }
    const UniqueFile& file() const { return f_; }

    uint64_t size() override { return size_; }
    Error readAt(uint64_t offset, size_t count, char* out) override;

private:
    std::string path_;
    UniqueFile f_;
    uint64_t size_ = 0;
};

// The payload of the opened file, checked for completeness and with its stamp
// read (see readPayload).
Error readOwnPayload(OwnFile& own, Payload& out);

}  // namespace quev

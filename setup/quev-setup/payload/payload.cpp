#include "payload/payload.h"

#include <memory>

#include "payload/format.h"
#include "payload/sha256.h"
#include "texts.h"

namespace quev {

namespace {
// The image is hashed through a buffer of this size, so memory stays the same
// whatever the client's size.
constexpr size_t kHashChunk = 1 << 20;
}  // namespace

Error readPayload(PayloadFile& file, const std::string& path, Payload& out) {
    const uint64_t size = file.size();
    char head[package::kPeHeadSize];
    const size_t headSize = size < sizeof head ? size_t(size) : sizeof head;
    if (Error e = file.readAt(0, headSize, head)) return e;
    const std::optional<uint64_t> start = package::endOfSections(std::string_view(head, headSize));
    char headerBytes[package::kHeaderSize];
    std::optional<package::Header> header;
    if (start && *start <= size && size - *start >= package::kHeaderSize) {
        if (Error e = file.readAt(*start, package::kHeaderSize, headerBytes)) return e;
        header = package::parseHeader(std::string_view(headerBytes, package::kHeaderSize));
    }
    if (!header) return pathError("read", path, texts::kPayloadMissing);

    // What the file must hold. The sizes have at most 16 digits, so the sum
    // cannot overflow.
    const uint64_t stampAt = *start + package::kHeaderSize;
    const uint64_t need = stampAt + header->stampSize + header->imageSize;
    if (need > size) {
        std::string why(texts::kPayloadIncomplete);
        why += texts::kBytesHave;
        why += decimal(size);
        why += texts::kBytesNeed;
        why += decimal(need);
        why += texts::kBytesEnd;
        return pathError("read", path, why);
    }

    out.versionStamp.assign(size_t(header->stampSize), '\0');
    if (Error e = file.readAt(stampAt, out.versionStamp.size(), out.versionStamp.data())) {
        out.versionStamp.clear();
        return e;
    }
    // The bytes themselves: a file of the right length can still be damaged (a
    // download tool that set the length first and was cut off, a bad copy).
    const auto damaged = [&] {
        out.versionStamp.clear();
        return pathError("read", path, texts::kPayloadMissing);
    };
    if (sha256(out.versionStamp.data(), out.versionStamp.size()) != header->stampSha256) return damaged();
    Sha256 image;
    const size_t chunk = header->imageSize < kHashChunk ? size_t(header->imageSize) : kHashChunk;
    const std::unique_ptr<char[]> buffer(new char[chunk ? chunk : 1]);
    for (uint64_t at = stampAt + header->stampSize, left = header->imageSize; left > 0;) {
        const size_t n = left < chunk ? size_t(left) : chunk;
        if (Error e = file.readAt(at, n, buffer.get())) {
            out.versionStamp.clear();
            return e;
        }
        image.update(buffer.get(), n);
        at += n;
        left -= n;
    }
    if (image.finish() != header->imageSha256) return damaged();

    out.clientImage.path = path;
    out.clientImage.offset = stampAt + header->stampSize;
    out.clientImage.size = header->imageSize;
    return Error::none();
}

}  // namespace quev

#include "payload.h"

#include "format.h"
#include "texts.h"

namespace quev {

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
        why += "（有 ";
        why += decimal(size);
        why += " 字节，应有 ";
        why += decimal(need);
        why += " 字节）";
        return pathError("read", path, why);
    }

    out.versionStamp.assign(size_t(header->stampSize), '\0');
    if (Error e = file.readAt(stampAt, out.versionStamp.size(), out.versionStamp.data())) {
        out.versionStamp.clear();
        return e;
    }
    out.clientImage.path = path;
    out.clientImage.offset = stampAt + header->stampSize;
    out.clientImage.size = header->imageSize;
    return Error::none();
}

}  // namespace quev

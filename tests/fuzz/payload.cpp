// Reading the installer's own file: for any bytes as the file, the reader either
// refuses or returns a stamp and an image range that lie inside the file where
// the header says, never asks for a byte outside it, and never takes a failed
// read for success; a file laid out as the packing tool writes it, from any
// program, stamp and image, is always accepted with exactly those parts; and
// such a file with any one byte of its stamp or image changed is refused.
// Input: a first byte (bit 0: build a packed file from the rest instead of
// taking the rest as the file; bits 1-2: which read fails, 0 for none; bit 3:
// change one byte of the packed stamp or image, bits 4-7 or'ed with 1 being
// what it is xor'ed with), then the rest. For a packed file with a changed byte
// the rest starts with two bytes, the byte's place modulo the stamp's and
// image's size; then the PE headers' fields, then the stamp, the image and bytes
// appended later, separated by NUL bytes.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "payload/format.h"
#include "payload/payload.h"
#include "payload/sha256.h"

namespace {

using namespace quev::package;

class BytesFile : public quev::PayloadFile {
public:
    BytesFile(std::string_view bytes, int failingRead) : bytes_(bytes), failingRead_(failingRead) {}
    uint64_t size() override { return bytes_.size(); }
    quev::Error readAt(uint64_t offset, size_t count, char* out) override {
        FUZZ_CHECK(offset <= bytes_.size() && count <= bytes_.size() - offset);
        if (++reads_ == failingRead_) {
            failed_ = true;
            return quev::Error::failure("read installer.exe: the device is not ready", 21);
        }
        if (count) std::memcpy(out, bytes_.data() + offset, count);
        return quev::Error::none();
    }
    bool failed() const { return failed_; }

private:
    std::string_view bytes_;
    int failingRead_;
    int reads_ = 0;
    bool failed_ = false;
};

// Takes the input's bytes in order; zeros once it runs out.
struct Reader {
    std::string_view in;
    unsigned next(int bytes) {
        unsigned v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= unsigned(in.empty() ? 0 : uint8_t(in[0])) << (8 * i);
            if (!in.empty()) in.remove_prefix(1);
        }
        return v;
    }
};

void put(std::string& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

struct Packed {
    std::string file;
    uint64_t programSize;
    std::string stamp;
    uint64_t imageSize;
};

// A PE program whose file ends where its furthest section ends (what the
// packing tool accepts), then the header, the stamp, the image and a tail.
Packed pack(std::string_view rest) {
    Reader r{rest};
    const uint32_t pe = 0x40 + 4 * r.next(1);
    const uint32_t sections = 1 + r.next(1) % 4;
    const uint32_t optional = r.next(1);
    const uint32_t table = pe + 24 + optional;
    const uint32_t headersEnd = table + 40 * sections;
    std::vector<std::pair<uint32_t, uint32_t>> raw;  // offset, size
    uint32_t end = 0;
    for (uint32_t i = 0; i < sections; ++i) {
        raw.emplace_back(r.next(2) % 0x2000, r.next(2) % 0x2000);
        if (raw.back().second) end = std::max(end, raw.back().first + raw.back().second);
    }
    if (end < headersEnd) {
        raw[0] = {headersEnd, raw[0].second ? raw[0].second : 1};
        end = std::max(end, headersEnd + raw[0].second);
    }
    const uint8_t fill = uint8_t(r.next(1));
    std::string program(end, char(fill));
    program.replace(0, 2, "MZ");
    put(program, 0x3C, pe, 4);
    program.replace(pe, 4, std::string_view("PE\0\0", 4));
    put(program, pe + 6, sections, 2);
    put(program, pe + 20, optional, 2);
    for (uint32_t i = 0; i < sections; ++i) {
        put(program, table + 40 * i + 16, raw[i].second, 4);
        put(program, table + 40 * i + 20, raw[i].first, 4);
    }
    const std::vector<std::string_view> parts = fuzz::fields(r.in, 3);
    const std::string_view stamp = parts[0], image = fuzz::field(parts, 1), tail = fuzz::field(parts, 2);
    Packed p;
    p.programSize = program.size();
    Header h;
    h.stampSize = stamp.size();
    h.imageSize = image.size();
    h.stampSha256 = quev::sha256(stamp.data(), stamp.size());
    h.imageSha256 = quev::sha256(image.data(), image.size());
    p.file = program + formatHeader(h);
    p.file.append(stamp).append(image).append(tail);
    p.stamp = std::string(stamp);
    p.imageSize = image.size();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    const bool packed = mode & 1;
    const int failingRead = (mode >> 1) & 3;

    const bool changeOne = packed && (mode & 8);
    std::string_view fields = rest;
    unsigned place = 0;
    if (changeOne) {
        Reader r{fields};
        place = r.next(2);
        fields = r.in;
    }
    std::optional<Packed> made;
    if (packed) made = pack(fields);
    bool changed = false;
    if (made && changeOne && made->stamp.size() + made->imageSize > 0) {
        const uint64_t at = made->programSize + kHeaderSize + place % (made->stamp.size() + made->imageSize);
        made->file[at] = char(uint8_t(made->file[at]) ^ ((mode >> 4) | 1));
        changed = true;
    }
    const std::string_view file = made ? std::string_view(made->file) : rest;

    BytesFile f(file, failingRead);
    quev::Payload out;
    const std::string path = "installer.exe";
    (void)quev::readPayload(f, path, out);
    const bool accepted = out.clientImage.path == path;

    if (f.failed() || changed) FUZZ_CHECK(!accepted);
    if (made && !f.failed() && !changed) {
        FUZZ_CHECK(endOfSections(file.substr(0, kPeHeadSize)) == made->programSize);
        FUZZ_CHECK(accepted);
        FUZZ_CHECK(out.versionStamp == made->stamp);
        FUZZ_CHECK(out.clientImage.offset == made->programSize + kHeaderSize + made->stamp.size());
        FUZZ_CHECK(out.clientImage.size == made->imageSize);
    }
    if (accepted) {
        // The image lies inside the file, right after the stamp, which follows
        // a header that says both sizes, where the program's sections end.
        const uint64_t at = out.clientImage.offset, n = out.clientImage.size;
        FUZZ_CHECK(at <= file.size() && n <= file.size() - at);
        const uint64_t stampSize = out.versionStamp.size();
        FUZZ_CHECK(at >= kHeaderSize + stampSize);
        const uint64_t headerAt = at - stampSize - kHeaderSize;
        FUZZ_CHECK(file.substr(at - stampSize, stampSize) == out.versionStamp);
        const std::optional<Header> h = parseHeader(file.substr(headerAt, kHeaderSize));
        FUZZ_CHECK(h && h->stampSize == stampSize && h->imageSize == n);
        FUZZ_CHECK(h->stampSha256 == quev::sha256(out.versionStamp.data(), stampSize));
        FUZZ_CHECK(h->imageSha256 == quev::sha256(file.data() + at, n));
        FUZZ_CHECK(endOfSections(file.substr(0, kPeHeadSize)) == headerAt);
    }
    return 0;
}

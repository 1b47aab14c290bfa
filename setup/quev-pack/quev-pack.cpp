// quev-pack: makes an installer from the installer program, a client image and a
// version stamp, and shows what an installer file holds. Built for the build
// machine (not for Windows) with the standard library only; the layout is in
// setup/quev-setup/payload/format.h.
//
//   quev-pack pack PROGRAM IMAGE STAMP_FILE OUTPUT
//       OUTPUT = PROGRAM, header, the stamp file's bytes, IMAGE. The program is
//       copied unchanged and must end where its last section ends. An existing
//       OUTPUT is overwritten in place and then cut to its new length: replacing
//       a large file costs the file system about as much again as writing it
//       (the old file's blocks are freed), so a rebuild would take twice the time
//       of the copy. A failed run removes OUTPUT, so no half installer is left
//       to look up to date.
//   quev-pack info INSTALLER
//       Prints where the program, header, stamp and image lie in the file and
//       whether the file holds all of them; exit status 1 when it does not.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payload/format.h"

namespace {

using quev::package::Header;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr size_t kChunk = 1 << 20;

int fail(const std::string& what) {
    std::fprintf(stderr, "quev-pack: %s\n", what.c_str());
    return 1;
}

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

// Unbuffered: the large copies go straight from one buffer to the system.
File open(const std::string& path, const char* mode) {
    File f(std::fopen(path.c_str(), mode));
    if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
    return f;
}

std::optional<uint64_t> fileSize(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
    const long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return std::nullopt;
    return uint64_t(size);
}

// Up to `count` bytes from the current position.
std::string readSome(std::FILE* f, size_t count) {
    std::string out(count, '\0');
    out.resize(std::fread(out.data(), 1, count, f));
    return out;
}

std::optional<std::string> readWhole(const std::string& path) {
    File f = open(path, "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
    if (std::ferror(f.get())) return std::nullopt;
    return out;
}

int pack(const std::string& programPath, const std::string& imagePath, const std::string& stampPath,
         const std::string& outputPath) {
    const std::optional<std::string> program = readWhole(programPath);
    if (!program) return fail(systemError(programPath));
    const std::optional<uint64_t> end =
        quev::package::endOfSections(std::string_view(*program).substr(0, quev::package::kPeHeadSize));
    if (!end) return fail(programPath + ": not a PE program");
    // The installer looks for its header where the last section ends.
    if (*end != program->size())
        return fail(programPath + ": " + std::to_string(program->size()) + " bytes, but its last section ends at " +
                    std::to_string(*end) + " (symbols or a signature after the sections?)");
    const std::optional<std::string> stamp = readWhole(stampPath);
    if (!stamp) return fail(systemError(stampPath));

    File image = open(imagePath, "rb");
    if (!image) return fail(systemError(imagePath));
    const std::optional<uint64_t> imageSize = fileSize(image.get());
    if (!imageSize) return fail(systemError(imagePath));

    File out = open(outputPath, "r+b");
    if (!out) out = open(outputPath, "wb");
    if (!out) return fail(systemError(outputPath));
    const auto abandon = [&](const std::string& what) {
        out.reset();
        std::remove(outputPath.c_str());
        return fail(what);
    };
    const std::string header = quev::package::formatHeader(Header{stamp->size(), *imageSize});
    for (const std::string* part : {&*program, &header, &*stamp})
        if (std::fwrite(part->data(), 1, part->size(), out.get()) != part->size())
            return abandon(systemError(outputPath));
    const std::unique_ptr<char[]> buf(new char[kChunk]);
    uint64_t copied = 0;
    for (size_t n; (n = std::fread(buf.get(), 1, kChunk, image.get())) > 0; copied += n)
        if (std::fwrite(buf.get(), 1, n, out.get()) != n) return abandon(systemError(outputPath));
    if (std::ferror(image.get())) return abandon(systemError(imagePath));
    if (copied != *imageSize) return abandon(imagePath + ": changed while it was read");
    if (std::fclose(out.release()) != 0) return abandon(systemError(outputPath));
    // Cut to the new length (a longer earlier installer leaves its tail), and
    // executable like the program it starts with.
    std::error_code ec;
    std::filesystem::resize_file(outputPath, program->size() + header.size() + stamp->size() + copied, ec);
    if (!ec)
        std::filesystem::permissions(outputPath, std::filesystem::status(programPath, ec).permissions(), ec);
    if (ec) return abandon(outputPath + ": " + ec.message());
    return 0;
}

int info(const std::string& path) {
    File f = open(path, "rb");
    if (!f) return fail(systemError(path));
    const std::optional<uint64_t> size = fileSize(f.get());
    if (!size) return fail(systemError(path));
    const std::optional<uint64_t> end = quev::package::endOfSections(readSome(f.get(), quev::package::kPeHeadSize));
    std::printf("file     %s, %llu bytes\n", path.c_str(), (unsigned long long)*size);
    if (!end) return fail(path + ": not a PE program");
    std::printf("program  bytes 0 to %llu (where its last section ends)\n", (unsigned long long)*end);
    std::optional<Header> header;
    if (*end <= *size && std::fseek(f.get(), long(*end), SEEK_SET) == 0)
        header = quev::package::parseHeader(readSome(f.get(), quev::package::kHeaderSize));
    if (!header) return fail(path + ": no payload header at byte " + std::to_string(*end));
    const uint64_t stampAt = *end + quev::package::kHeaderSize;
    const uint64_t imageAt = stampAt + header->stampSize;
    const uint64_t imageEnd = imageAt + header->imageSize;
    std::printf("header   bytes %llu to %llu\n", (unsigned long long)*end, (unsigned long long)stampAt);
    std::string stamp = readSome(f.get(), size_t(header->stampSize < 4096 ? header->stampSize : 4096));
    std::printf("stamp    bytes %llu to %llu: \"%s\"\n", (unsigned long long)stampAt, (unsigned long long)imageAt,
                stamp.c_str());
    std::printf("image    bytes %llu to %llu (%llu bytes)\n", (unsigned long long)imageAt,
                (unsigned long long)imageEnd, (unsigned long long)header->imageSize);
    if (imageEnd > *size) return fail(path + ": incomplete, " + std::to_string(imageEnd - *size) + " bytes missing");
    std::printf("after    %llu bytes (a signature, or nothing)\n", (unsigned long long)(*size - imageEnd));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "pack" && argc == 6) return pack(argv[2], argv[3], argv[4], argv[5]);
    if (command == "info" && argc == 3) return info(argv[2]);
    std::fprintf(stderr,
                 "usage: quev-pack pack PROGRAM IMAGE STAMP_FILE OUTPUT\n"
                 "       quev-pack info INSTALLER\n");
    return 2;
}

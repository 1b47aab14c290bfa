#pragma once
// The headers of a PE file (a program or DLL as it lies on disk), read from its
// bytes: the COFF header, the optional header with its data directories, and the
// section table. Portable (no <windows.h>), so that checks of the built programs
// can run on the build machine too. A field the bytes end before reads as zero:
// a check that relies on an offset tests it against the file's size itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pe {

// Field values under the names Windows' headers give them (without IMAGE_).
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kPe32Plus = 0x20b;  // the optional header's magic of a 64-bit image
constexpr uint16_t kSubsystemWindowsGui = 2;
// DllCharacteristics bits.
constexpr uint16_t kHighEntropyVa = 0x0020;
constexpr uint16_t kDynamicBase = 0x0040;
constexpr uint16_t kNxCompat = 0x0100;
// Data directory indices.
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kResourceDirectory = 2;
constexpr uint32_t kDelayImportDirectory = 13;
// Section characteristics bits.
constexpr uint32_t kMemExecute = 0x20000000;
constexpr uint32_t kMemWrite = 0x80000000;

// The little-endian value at the offset; zero when the bytes end first.
inline uint32_t le(std::string_view bytes, size_t at, size_t width) {
    if (at > bytes.size() || bytes.size() - at < width) return 0;
    uint32_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}
inline uint16_t le16(std::string_view bytes, size_t at) { return static_cast<uint16_t>(le(bytes, at, 2)); }
inline uint32_t le32(std::string_view bytes, size_t at) { return le(bytes, at, 4); }

struct Directory {
    uint32_t rva = 0;  // address relative to the image base
    uint32_t size = 0;
    bool operator==(const Directory&) const = default;
};

struct Section {
    std::string name;  // the 8-byte field up to its first NUL
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
    uint32_t characteristics = 0;
};

struct Image {
    size_t signature = 0;       // file offset of "PE\0\0" (the DOS header's e_lfanew)
    size_t optionalHeader = 0;  // file offset of the optional header
    size_t sectionTable = 0;    // file offset of the section table
    uint16_t machine = 0;
    uint16_t magic = 0;
    uint16_t subsystem = 0;
    uint16_t dllCharacteristics = 0;
    uint32_t sizeOfImage = 0;            // the address range the image is loaded into
    uint32_t directoryCount = 0;         // NumberOfRvaAndSizes as written
    std::vector<Directory> directories;  // the first directoryCount of them, 16 at most
    std::vector<Section> sections;

    // The directory at the index; zero beyond those the image has.
    Directory directory(uint32_t index) const { return index < directories.size() ? directories[index] : Directory{}; }

    // Where the byte at the address lies in the file; nothing when no section holds it.
    std::optional<size_t> fileOffset(uint32_t rva) const {
        for (const Section& s : sections) {
            const uint32_t size = std::max(s.virtualSize, s.rawSize);
            if (rva >= s.virtualAddress && rva - s.virtualAddress < size) return s.rawOffset + size_t(rva - s.virtualAddress);
        }
        return std::nullopt;
    }

    // Where the last of the sections' bytes ends in the file.
    size_t sectionsEnd() const {
        size_t end = 0;
        for (const Section& s : sections) end = std::max(end, size_t(s.rawOffset) + s.rawSize);
        return end;
    }
};

// The headers of the file; nothing when no "PE\0\0" stands where the DOS header points.
inline std::optional<Image> read(std::string_view file) {
    Image image;
    image.signature = le32(file, 0x3C);
    if (image.signature > file.size() || file.substr(image.signature, 4) != std::string_view("PE\0\0", 4))
        return std::nullopt;
    const size_t coff = image.signature + 4;
    image.machine = le16(file, coff);
    const uint16_t sectionCount = le16(file, coff + 2);
    image.optionalHeader = coff + 20;
    image.sectionTable = image.optionalHeader + le16(file, coff + 16);

    const size_t opt = image.optionalHeader;
    image.magic = le16(file, opt);
    image.sizeOfImage = le32(file, opt + 56);
    image.subsystem = le16(file, opt + 68);
    image.dllCharacteristics = le16(file, opt + 70);
    // The directories follow the count, which sits 16 bytes further in a 64-bit image.
    const size_t count = opt + (image.magic == kPe32Plus ? 108 : 92);
    image.directoryCount = le32(file, count);
    for (uint32_t i = 0; i < std::min<uint32_t>(image.directoryCount, 16); ++i)
        image.directories.push_back({le32(file, count + 4 + 8 * i), le32(file, count + 8 + 8 * i)});

    for (uint16_t i = 0; i < sectionCount; ++i) {
        const size_t s = image.sectionTable + 40u * i;
        Section section;
        const std::string_view name = s < file.size() ? file.substr(s, 8) : std::string_view();
        section.name = std::string(name.substr(0, name.find('\0')));
        section.virtualSize = le32(file, s + 8);
        section.virtualAddress = le32(file, s + 12);
        section.rawSize = le32(file, s + 16);
        section.rawOffset = le32(file, s + 20);
        section.characteristics = le32(file, s + 36);
        image.sections.push_back(section);
    }
    return image;
}

}  // namespace pe

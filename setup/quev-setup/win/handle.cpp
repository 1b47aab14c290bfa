/*
 * Reads an exact byte range by positioned reads, looping because one ReadFile may return fewer
 * bytes than asked.
 */
#include "win/handle.h"

namespace quev {

bool UniqueFile::readAt(uint64_t offset, size_t count, char* out) const {
    for (size_t done = 0; done < count;) {
        OVERLAPPED at{};
        // The 64-bit position is split into two halves: 0x100000010 gives Offset 0x10 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(offset + done);
        at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
        const size_t left = count - done;
        DWORD got = 0;
        // Each call asks for at most 1 MiB, so a count above the DWORD range is still read in
        // pieces.
        if (!ReadFile(unsafeGet(), out + done, left > (1u << 20) ? (1u << 20) : DWORD(left), &got, &at))
            return false;
        // A successful read of zero bytes means the file ended before count bytes came.
        if (got == 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace quev

// The product's SHA-256 over a file, read through 1 MiB as the installer reads
// its own: prints "<seconds> <hex digest>" for the path the processor takes, or
// for the portable code with --portable. For bench/payload-bench, built with the
// installer's optimisation for size (-Oz).
#include <cstdio>
#include <cstring>
#include <chrono>
#include <memory>

#include "payload/sha256.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2 && std::strcmp(argv[2], "--portable") == 0) quev::sha256_detail::usePortable(true);
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) return 1;
    const std::size_t chunk = 1 << 20;
    const std::unique_ptr<char[]> buf(new char[chunk]);
    const auto t0 = std::chrono::steady_clock::now();
    quev::Sha256 h;
    for (std::size_t n; (n = std::fread(buf.get(), 1, chunk, f)) > 0;) h.update(buf.get(), n);
    const quev::Sha256Digest d = h.finish();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fclose(f);
    std::printf("%.6f %s\n", s, quev::toHex(d).c_str());
    return 0;
}

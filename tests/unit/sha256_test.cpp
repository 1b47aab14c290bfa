// SHA-256 on both of its paths (the SHA instructions and the portable code):
// the published test vectors, digests made by sha256sum of generated inputs at
// every block-boundary size, data fed in pieces of any size, and (natively)
// sha256sum itself for random inputs of many sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "payload/sha256.h"

namespace {

using quev::Sha256;
using quev::sha256;
using quev::toHex;
namespace detail = quev::sha256_detail;

enum class Path { Portable, ShaInstructions };

// Each test runs once per path; the SHA one is skipped on a processor without them.
class Sha256Paths : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (GetParam() == Path::ShaInstructions && !detail::hasShaInstructions())
            GTEST_SKIP() << "this processor has no SHA instructions";
        detail::usePortable(GetParam() == Path::Portable);
        // The switch took: each instance tests the path it names.
        ASSERT_EQ(detail::usesShaInstructions(), GetParam() == Path::ShaInstructions);
    }
    void TearDown() override { detail::usePortable(false); }
};

std::string hexOf(const std::string& bytes) { return toHex(sha256(bytes.data(), bytes.size())); }

// The bytes of a 64-bit LCG (Knuth's MMIX constants), the top byte of each state.
std::string generated(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = char(seed >> 56);
    }
    return out;
}

TEST_P(Sha256Paths, PublishedVectors) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexOf(c.message), c.digest) << c.message.size() << " bytes";
}

TEST_P(Sha256Paths, GeneratedInputsAtTheBlockBoundariesMatchSha256sum) {
    // sha256sum's digests of generated(size, size): the padding's edge cases
    // (55/56 bytes: the length still fits in the last block or not), whole
    // blocks, and sizes of many blocks.
    const struct {
        size_t size;
        const char* digest;
    } cases[] = {
        {55, "2c2bc644d674041ad458ca4b8e798e82580b789b60275c66edd5dd97b006de3d"},
        {56, "176ff635dcfe59cab1aa43b138f7fd6881ef2582706d44ceac2d11eab733192e"},
        {63, "b83e3aae5c5ab2f4e94fd7ff2cd0c6411f93136f4bb150d40f63e0016a8c7c76"},
        {64, "4c108cb98eb7aa3b35c6befdbb9c4255e965e12b485042b81abf95f043914740"},
        {65, "49cd3d141f2aa86b2b078ac6b6276f0c76c4606d0caa504ae6a5c36919bedf6f"},
        {119, "1cb1151f5be63cefc898408d7bc0fde3b09f0d33311c35fe8ca7a4b6eb4ffb68"},
        {120, "02498029296489fee53770a3e6e2961256d8101a083d7342ff3bddad280b307c"},
        {127, "b5e024815e2715b8962632f0dfbfc5f95048ed5d5c3e18d8e7172db4cf19b8cb"},
        {128, "7ca3bb28656a5bb964fe717ffb63f8f852ff1efaedb452b36ebbdd2c4dddc38f"},
        {1000, "216dd78be67c926c41d8f51a963c9abbd8e618b3b6a7342b87fd572458eb4e7e"},
        {65553, "c7252fb24efee40cc9fa64fd48825b40d8e9b05b2a2ee6e6ddde2ebee56a6195"},
        {1048576, "dc9f4e84e44ac49ce70de1d22591fb6f0e5eb02eacce99916b58d4eac93fb918"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexOf(generated(c.size, c.size)), c.digest) << c.size << " bytes";
}

TEST_P(Sha256Paths, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    const std::string data = generated(5000, 7);
    const std::string whole = hexOf(data);
    std::mt19937 random(26);
    for (int round = 0; round < 200; ++round) {
        Sha256 h;
        size_t at = 0;
        while (at < data.size()) {
            // Mostly small pieces, so that every offset within a block is met.
            const size_t piece = std::min<size_t>(data.size() - at, random() % (round % 2 ? 200 : 9));
            h.update(data.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(toHex(h.finish()), whole) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(, Sha256Paths, testing::Values(Path::Portable, Path::ShaInstructions),
                         [](const testing::TestParamInfo<Path>& info) {
                             return info.param == Path::Portable ? "Portable" : "ShaInstructions";
                         });

TEST(Sha256, BothPathsAgreeOnRandomInputsOfManySizes) {
    if (!detail::hasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
    std::mt19937_64 random(180);
    for (size_t size = 0; size < 3000; size += 1 + random() % 37) {
        const std::string data = generated(size, random());
        detail::usePortable(true);
        const std::string portable = hexOf(data);
        detail::usePortable(false);
        ASSERT_EQ(hexOf(data), portable) << size << " bytes";
    }
}

TEST(Sha256, RandomInputsOfManySizesMatchSha256sum) {
#ifdef _WIN32
    GTEST_SKIP() << "sha256sum is a tool of the build machine";
#else
    // The inputs as files, and one sha256sum run over all of them.
    std::mt19937_64 random(2026);
    std::vector<size_t> sizes = {0, 1, 3, 31, 32, 33, 4095, 4096, 4097, 300000};
    for (int i = 0; i < 40; ++i) sizes.push_back(random() % 20000);
    std::vector<std::string> inputs, files;
    std::string command = "sha256sum";
    for (size_t i = 0; i < sizes.size(); ++i) {
        inputs.push_back(generated(sizes[i], random()));
        files.push_back(testing::TempDir() + "quev-sha256-" + std::to_string(i));
        FILE* f = std::fopen(files.back().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(inputs.back().data(), 1, inputs.back().size(), f), inputs.back().size());
        std::fclose(f);
        command += " '" + files.back() + "'";
    }
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> digests;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) digests.emplace_back(line, 64);
    pclose(p);
    for (const std::string& file : files) std::remove(file.c_str());
    ASSERT_EQ(digests.size(), inputs.size()) << "sha256sum gave no digest for some inputs";
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (bool portable : {true, false}) {
            detail::usePortable(portable);
            EXPECT_EQ(hexOf(inputs[i]), digests[i]) << inputs[i].size() << " bytes, portable " << portable;
        }
    }
    detail::usePortable(false);
#endif
}

TEST(Sha256, HexIsSixtyFourLowerCaseDigitsInByteOrder) {
    quev::Sha256Digest d{};
    d[0] = 0xAB;
    d[1] = 0x09;
    d[31] = 0xF0;
    EXPECT_EQ(toHex(d), "ab09" + std::string(58, '0') + "f0");
}

}  // namespace

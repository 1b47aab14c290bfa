#include "handshake.h"

#include <gtest/gtest.h>

namespace {

using quev::isConfirmed;
using quev::trimWhiteSpace;

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"0.8.156", "0.8.156"},
        {" \t\r\n\v\f0.8.156\r\n", "0.8.156"},
        {"\xC2\x85\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},                     // U+0085, U+00A0 / U+3000
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A" "x" "\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+1680, U+2000, U+200A / U+2028/9
        {"\xE2\x80\xAF" "x" "\xE2\x81\x9F", "x"},                                // U+202F / U+205F
        {"\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},                                // U+FEFF is not white space
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                                // nor U+200B
        {std::string("x\0", 2), std::string("x\0", 2)},                          // nor NUL
        {"   ", ""},
        {"", ""},
        {"\xC2", "\xC2"},                                                        // a cut sequence stays
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.in), c.out) << c.in;
}

TEST(IsConfirmed, OnlyTheStampItself) {
    const struct {
        std::string content;
        bool confirmed;
    } cases[] = {
        {"0.8.156", true},
        {"0.8.156\r\n", true},
        {"  0.8.156  ", true},
        {"\t0.8.156\xE3\x80\x80", true},
        {"v0.8.156", false},
        {"0.8.1566", false},
        {"0.8.15", false},
        {"\xEF\xBB\xBF" "0.8.156", false},
        {std::string("0.8.156\0", 8), false},
        {std::string("0\0.\0008\0.\0001\0005\0006\0", 14), false},  // UTF-16
        {"0.8.156 0.8.156", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isConfirmed(c.content, "0.8.156"), c.confirmed) << c.content;
}

// The most of update-health.txt the installer reads, which bounds the stamp
// (quev-pack) and check-client's read: 64 KiB, as the installer's polls read it
// (verify_test.cpp shows a confirmation of that size taken and one byte more not).
TEST(HandshakeFile, AtMost64KiBIsRead) { EXPECT_EQ(quev::kMaxHandshakeFileSize, 65536u); }

}  // namespace

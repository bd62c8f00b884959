#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvam {
namespace {

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

// The White_Space property of Unicode (PropList.txt), all 25 code points.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

TEST(TextTest, WhiteSpaceSetIsExact) {
    int count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (IsUnicodeSpace(c)) ++count;
    }
    EXPECT_EQ(count, 25);
    for (char32_t c : kWhiteSpace) {
        EXPECT_TRUE(IsUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
        const std::string s = "a" + utf8(c) + "b";
        EXPECT_TRUE(ContainsSpace(s)) << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(TrimSpace(utf8(c) + "x" + utf8(c)), "x") << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {0x200B, 0x180E, 0xFEFF, 0x00}) EXPECT_FALSE(IsUnicodeSpace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TextTest, TrimKeepsInnerAndInvalidBytes) {
    EXPECT_EQ(TrimSpace(""), "");
    EXPECT_EQ(TrimSpace(" \t\n"), "");
    EXPECT_EQ(TrimSpace("\u3000a b\u00a0"), "a b");
    EXPECT_EQ(TrimSpace(" \xff "), "\xff");
    // A lone lead byte of a space character is not a space.
    EXPECT_EQ(TrimSpace("\xe3\x80 x"), "\xe3\x80 x");
    EXPECT_FALSE(ContainsSpace("中文\xe3\x80"));
}

TEST(TextTest, CountAndOffset) {
    EXPECT_EQ(CountCodePoints(""), 0u);
    EXPECT_EQ(CountCodePoints("a中😀"), 3u);
    EXPECT_EQ(CountCodePoints("\xff\xfe"), 2u);
    EXPECT_EQ(CountCodePoints("\xe4\xb8"), 2u);
    EXPECT_EQ(CodePointOffset("a中😀", 2), 4u);
    EXPECT_EQ(CodePointOffset("a中😀", 9), 8u);
    std::size_t i = 0;
    EXPECT_EQ(DecodeUTF8("\xf0\x9f\x98\x80", i), char32_t{0x1F600});
    EXPECT_EQ(i, 4u);
    i = 0;
    EXPECT_EQ(DecodeUTF8("\xf0\x9f", i), char32_t{0xFFFD});
    EXPECT_EQ(i, 1u);
}

}  // namespace
}  // namespace kelvam

#include "core/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace kelvam {
namespace {

TEST(JSONStringTest, EscapesTable) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", R"("")"},
        {"plain text 123", R"("plain text 123")"},
        {"\"q\" \\b", R"("\"q\" \\b")"},
        {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"中文 默认服务", "\"中文 默认服务\""},
        {"😀é", "\"😀é\""},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"\u2027\u202a", "\"\u2027\u202a\""},
        {"/", R"("/")"},
        // Each byte outside well-formed UTF-8 becomes one U+FFFD.
        {"a\xff" "b", "\"a\uFFFD" "b\""},
        {"\xe4\xb8", "\"\uFFFD\uFFFD\""},
        {"\xc0\xaf", "\"\uFFFD\uFFFD\""},
        {"\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
        {"\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        {"\x80中", "\"\uFFFD中\""},
        {"\xe2\x80", "\"\uFFFD\uFFFD\""},
        {"\uFFFD", "\"\uFFFD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONString(c.in), c.want) << c.in;
}

TEST(JSONStringTest, AppendsToExistingText) {
    std::string out = "{\"k\":";
    AppendJSONString(out, "v&");
    EXPECT_EQ(out, R"({"k":"v\u0026")");
}

// Whatever the bytes, the output parses as JSON and round-trips well-formed
// text exactly.
TEST(JSONStringTest, AlwaysValidJSON) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string s(rng() % 40, '\0');
        for (char& c : s) c = static_cast<char>(rng() % 256);
        const std::string out = JSONString(s);
        const auto parsed = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << out;
        ASSERT_TRUE(parsed.is_string());
        EXPECT_EQ(out.find('<'), std::string::npos);
        EXPECT_EQ(out.find("\u2028"), std::string::npos);
    }
    const std::string valid = "名称 <a href=\"x\">&amp;</a>\u2028\n\x01😀";
    EXPECT_EQ(nlohmann::json::parse(JSONString(valid)).get<std::string>(), valid);
}

TEST(JSONDepthTest, CountsOnlyStructure) {
    EXPECT_TRUE(JSONDepthWithin("", 0));
    EXPECT_TRUE(JSONDepthWithin("{}", 1));
    EXPECT_FALSE(JSONDepthWithin("{}", 0));
    EXPECT_TRUE(JSONDepthWithin(R"({"a":[1,{"b":[]}]})", 4));
    EXPECT_FALSE(JSONDepthWithin(R"({"a":[1,{"b":[]}]})", 3));
    EXPECT_TRUE(JSONDepthWithin(R"(["[[[[", "\"[[[["])", 1));
    EXPECT_TRUE(JSONDepthWithin("[][][][]", 1));
    EXPECT_FALSE(JSONDepthWithin(std::string(100000, '['), kMaxJSONDepth));
    EXPECT_TRUE(JSONDepthWithin(std::string(kMaxJSONDepth, '[')));
    EXPECT_FALSE(JSONDepthWithin(std::string(kMaxJSONDepth + 1, '[')));
}

}  // namespace
}  // namespace kelvam

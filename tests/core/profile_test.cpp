#include "core/profile.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kelvam {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

const std::string kBadHost = "请输入有效的 IP 地址或主机名";
const std::string kBadPort = "端口必须在 1 到 65535 之间";
const std::string kNoScheme = "无法自动识别本地服务是 HTTP 还是 HTTPS";

std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

Profile withHostPort(std::string host, std::string port) {
    Profile p = NewProfile("svc");
    p.Host = std::move(host);
    p.PortText = std::move(port);
    return p;
}

TEST(NewIDTest, ShapeVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = NewID();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        // 13th hex digit is the version, 17th carries the variant.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

TEST(NewIDTest, DistinctAcrossThreads) {
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&r] {
            for (int i = 0; i < 500; ++i) r.push_back(NewID());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& r : results) all.insert(r.begin(), r.end());
    EXPECT_EQ(all.size(), 2000u);
}

TEST(ISOTimeTest, FractionTrimmedAndUTC) {
    const auto base = sys_days{year{2026} / 3 / 5} + hours{8} + minutes{9} + seconds{10};
    struct Case {
        system_clock::duration offset;
        std::string want;
    } cases[] = {
        {{}, "2026-03-05T08:09:10Z"},
        {duration_cast<system_clock::duration>(milliseconds{500}), "2026-03-05T08:09:10.5Z"},
        {duration_cast<system_clock::duration>(milliseconds{120}), "2026-03-05T08:09:10.12Z"},
        {duration_cast<system_clock::duration>(nanoseconds{1}), "2026-03-05T08:09:10.000000001Z"},
        {duration_cast<system_clock::duration>(nanoseconds{999999999}), "2026-03-05T08:09:10.999999999Z"},
        {duration_cast<system_clock::duration>(seconds{51} + milliseconds{500}), "2026-03-05T08:10:01.5Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(ISOTime(base + c.offset), c.want);
    EXPECT_EQ(ISOTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    // Before the epoch the fraction still counts forward from the whole second.
    EXPECT_EQ(ISOTime(system_clock::time_point{} - duration_cast<system_clock::duration>(milliseconds{250})),
              "1969-12-31T23:59:59.75Z");
}

TEST(ISOTimeTest, NowIsCurrentUTC) {
    const auto now = ISOTimeNow();
    ASSERT_GE(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    const auto before = ISOTime(floor<seconds>(system_clock::now()) - seconds{5});
    EXPECT_GT(now, before);
}

TEST(TruncateTest, CodePointsAndBytes) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string want;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"中文字符", 2, "中文"},
        {"a😀b", 2, "a😀"},
        {"😀", 0, ""},
        // Invalid bytes count one each and are kept unchanged, never merged
        // with the character after them.
        {"\xff\xfe中", 2, "\xff\xfe"},
        {"\xff\xfe中", 3, "\xff\xfe中"},
        // A truncated sequence: the lead byte counts alone, the rest follow.
        {"\xe4\xb8" "a", 1, "\xe4"},
        {"\xe4\xb8" "a", 5, "\xe4\xb8" "a"},
        {"a\xc0\xaf" "b", 2, "a\xc0"},  // overlong form: two separate bytes
    };
    for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.n), c.want) << c.in << " n=" << c.n;
    // Short enough: byte for byte unchanged, invalid bytes included.
    const std::string odd = "x\x80\xed\xa0\x80y";
    EXPECT_EQ(truncate(odd, 100), odd);
    EXPECT_EQ(truncate(repeat("中", 80), 80), repeat("中", 80));
    EXPECT_EQ(truncate(repeat("中", 81), 80), repeat("中", 80));
}

TEST(ProfileTest, NewProfileDefaults) {
    const Profile p = NewProfile("默认服务");
    EXPECT_EQ(p.ID.size(), 36u);
    EXPECT_EQ(p.Name, "默认服务");
    EXPECT_EQ(p.Provider, "Cloudflare");
    EXPECT_EQ(p.Scheme, "自动");
    EXPECT_EQ(p.Host, "127.0.0.1");
    EXPECT_EQ(p.PortText, "3000");
    EXPECT_FALSE(p.SkipTLSVerification);
}

TEST(ProfileTest, ValidSchemeIsExact) {
    EXPECT_TRUE(ValidScheme("HTTP"));
    EXPECT_TRUE(ValidScheme("HTTPS"));
    EXPECT_TRUE(ValidScheme("自动"));
    for (const char* s : {"", "http", "https", "Https", "HTTP ", " HTTP", "AUTO", "自动 "}) {
        EXPECT_FALSE(ValidScheme(s)) << s;
    }
}

TEST(NormalizeLooseTest, DefaultsAndLimits) {
    Profile in;
    in.ID = " \t";
    in.Provider = "Other";
    in.Scheme = "https";
    in.SkipTLSVerification = true;
    const Profile out = NormalizeLoose(in);
    EXPECT_EQ(out.ID.size(), 36u);
    EXPECT_EQ(out.Name, "未命名服务");
    EXPECT_EQ(out.Provider, "Cloudflare");
    EXPECT_EQ(out.Scheme, "自动");
    EXPECT_EQ(out.Host, "127.0.0.1");
    EXPECT_EQ(out.PortText, "3000");
    EXPECT_TRUE(out.SkipTLSVerification);

    Profile kept;
    kept.ID = " my-id ";
    kept.Name = "   ";
    kept.Scheme = "HTTPS";
    kept.Host = " host ";
    kept.PortText = "123456";
    const Profile k = NormalizeLoose(kept);
    EXPECT_EQ(k.ID, " my-id ");  // not trimmed
    EXPECT_EQ(k.Name, "   ");
    EXPECT_EQ(k.Scheme, "HTTPS");
    EXPECT_EQ(k.Host, " host ");
    EXPECT_EQ(k.PortText, "12345");

    Profile longer = NewProfile(repeat("名", 81));
    longer.Host = repeat("h", 300);
    const Profile l = NormalizeLoose(longer);
    EXPECT_EQ(l.Name, repeat("名", 80));
    EXPECT_EQ(l.Host, repeat("h", 255));
    EXPECT_EQ(NormalizeLoose(NewProfile(repeat("名", 80))).Name, repeat("名", 80));
}

TEST(ApplyPatchTest, AppliesWithoutDefaults) {
    const Profile base = NewProfile("base");
    ProfilePatch patch;
    patch.Name = "";
    patch.Host = "";
    patch.PortText = "abc";
    patch.Scheme = "https";  // invalid: ignored silently
    patch.SkipTLSVerification = true;
    Profile p = base;
    p.Provider = "x";
    p = ApplyPatch(p, patch);
    EXPECT_EQ(p.ID, base.ID);
    EXPECT_EQ(p.Name, "");
    EXPECT_EQ(p.Host, "");
    EXPECT_EQ(p.PortText, "");
    EXPECT_EQ(p.Scheme, "自动");
    EXPECT_TRUE(p.SkipTLSVerification);
    EXPECT_EQ(p.Provider, "Cloudflare");
    // Empty port text validates as the default port.
    auto v = ValidateProfile(p);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->Port, 3000);
    EXPECT_EQ(v->profile.Host, "127.0.0.1");

    EXPECT_EQ(ApplyPatch(base, ProfilePatch{}), base);
}

TEST(ApplyPatchTest, PortDigits) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"80a81b", "8081"}, {"1234567", "12345"}, {"abc", ""},   {" +443", "443"},
        {"-8080", "8080"},  {"８０80", "80"},      {"0012", "0012"}, {"\xff" "1", "1"},
    };
    for (const auto& c : cases) {
        ProfilePatch patch;
        patch.PortText = c.in;
        EXPECT_EQ(ApplyPatch(NewProfile("p"), patch).PortText, c.want) << c.in;
    }
}

TEST(ApplyPatchTest, NameAndSchemeAndSpaces) {
    ProfilePatch patch;
    patch.Name = repeat("字", 81);
    patch.Scheme = "HTTPS";
    Profile p = ApplyPatch(NewProfile("p"), patch);
    EXPECT_EQ(p.Name, repeat("字", 80));
    EXPECT_EQ(p.Scheme, "HTTPS");

    ProfilePatch spaces;
    spaces.Name = "   ";
    p = ApplyPatch(p, spaces);
    EXPECT_EQ(p.Name, "   ");
    EXPECT_EQ(NormalizeLoose(p).Name, "   ");
    auto v = ValidateProfile(p);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->profile.Name, "未命名服务");
}

TEST(ValidateProfileTest, HostRules) {
    struct Case {
        std::string host;
        std::optional<std::string> want;  // trimmed host, or nullopt for the host error
    } cases[] = {
        {"my host", std::nullopt},
        {" example.com ", "example.com"},
        {"a/b", std::nullopt},
        {"a\\b", std::nullopt},
        {"a?b", std::nullopt},
        {"a#b", std::nullopt},
        {"\u3000", std::nullopt},  // not empty, so no default, but trims to nothing
        {"a\u00a0b", std::nullopt},
        {"a\u0085b", std::nullopt},
        {"a\u3000b", std::nullopt},
        {"a\u2009b", std::nullopt},
        {"\u3000host\u00a0\u0085\u2028", "host"},
        {"a\u200bb", "a\u200bb"},  // zero width space is not White_Space
        {"::1", "::1"},
        {"主机", "主机"},
        {"", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto v = ValidateProfile(withHostPort(c.host, "80"));
        if (c.want) {
            ASSERT_TRUE(v) << c.host << ": " << v.error().message;
            EXPECT_EQ(v->profile.Host, *c.want);
        } else {
            ASSERT_FALSE(v) << c.host;
            EXPECT_EQ(v.error().message, kBadHost) << c.host;
        }
    }
}

TEST(ValidateProfileTest, PortRules) {
    struct Case {
        std::string port;
        int want;  // 0 for the port error
    } cases[] = {
        {"0", 0},      {"65536", 0},  {"65535", 65535}, {"+443", 443}, {" 8080", 8080},
        {"08080", 8080}, {"-1", 0},   {"-0", 0},        {"+", 0},      {"1 2", 0},
        {"\u30008080", 8080}, {"12a", 0}, {"１", 0},   {"123456", 12345}, {"++1", 0},
        {"00001", 1},  {"\t80\n", 80},
    };
    for (const auto& c : cases) {
        auto v = ValidateProfile(withHostPort("localhost", c.port));
        if (c.want) {
            ASSERT_TRUE(v) << c.port << ": " << v.error().message;
            EXPECT_EQ(v->Port, c.want) << c.port;
            EXPECT_EQ(v->profile.PortText, std::to_string(c.want)) << c.port;
        } else {
            ASSERT_FALSE(v) << c.port;
            EXPECT_EQ(v.error().message, kBadPort) << c.port;
        }
    }
}

TEST(ValidateProfileTest, HostErrorWinsAndFieldsNormalised) {
    auto bad = ValidateProfile(withHostPort("a b", "0"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, kBadHost);

    Profile p = withHostPort(" 10.0.0.1 ", "+0443");
    p.Scheme = "http";
    p.Provider = "";
    p.Name = " 名 ";
    p.SkipTLSVerification = true;
    auto v = ValidateProfile(p);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->profile.ID, p.ID);
    EXPECT_EQ(v->profile.Name, " 名 ");
    EXPECT_EQ(v->profile.Scheme, "自动");
    EXPECT_EQ(v->profile.Provider, "Cloudflare");
    EXPECT_EQ(v->profile.Host, "10.0.0.1");
    EXPECT_EQ(v->profile.PortText, "443");
    EXPECT_TRUE(v->profile.SkipTLSVerification);
}

TEST(OriginURLTest, SchemesAndHosts) {
    Profile p = NewProfile("p");
    auto automatic = OriginURL("", p);
    ASSERT_FALSE(automatic);
    EXPECT_EQ(automatic.error().message, kNoScheme);
    EXPECT_EQ(OriginURL("HTTPS", p).value(), "https://127.0.0.1:3000");
    EXPECT_EQ(OriginURL("HTTP", p).value(), "http://127.0.0.1:3000");
    EXPECT_EQ(OriginURL("https", p).error().message, kNoScheme);

    p.Scheme = "HTTP";
    p.Host = "::1";
    p.PortText = "08080";
    EXPECT_EQ(OriginURL("", p).value(), "http://[::1]:8080");
    EXPECT_EQ(OriginURL("HTTPS", p).value(), "https://[::1]:8080");
    EXPECT_EQ(HostHeader(p).value(), "[::1]:8080");

    p.Host = "bad host";
    EXPECT_EQ(OriginURL("HTTP", p).error().message, kBadHost);
    EXPECT_EQ(HostHeader(p).error().message, kBadHost);
    EXPECT_EQ(HostHeader(NewProfile("d")).value(), "127.0.0.1:3000");
    p = withHostPort("x", "99999");
    EXPECT_EQ(OriginURL("HTTP", p).error().message, kBadPort);
    EXPECT_EQ(HostHeader(p).error().message, kBadPort);
}

TEST(FormattedHostTest, BracketsOnlyBareIPv6) {
    EXPECT_EQ(FormattedHost("::1"), "[::1]");
    EXPECT_EQ(FormattedHost("fe80::1%eth0"), "[fe80::1%eth0]");
    EXPECT_EQ(FormattedHost("[::1]"), "[::1]");
    EXPECT_EQ(FormattedHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(FormattedHost("example.com"), "example.com");
    EXPECT_EQ(FormattedHost(""), "");
}

TEST(DecodeProfilePatchTest, FieldsNullsAndUnknownKeys) {
    auto p = DecodeProfilePatch(
        R"({"name":"名<&>","host":null,"portText":"8080","scheme":"HTTPS","skipTLSVerification":true,"id":"x","provider":"y","extra":[1,{}]})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Name, "名<&>");
    EXPECT_FALSE(p->Host);
    EXPECT_EQ(p->PortText, "8080");
    EXPECT_EQ(p->Scheme, "HTTPS");
    EXPECT_EQ(p->SkipTLSVerification, true);

    auto empty = DecodeProfilePatch("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ProfilePatch{});
    auto nulls = DecodeProfilePatch(
        R"({"name":null,"host":null,"portText":null,"scheme":null,"skipTLSVerification":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, ProfilePatch{});
    auto f = DecodeProfilePatch(R"({"skipTLSVerification":false, "host": ""})");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->SkipTLSVerification, false);
    EXPECT_EQ(f->Host, "");
}

TEST(DecodeProfilePatchTest, BadInputIsAnError) {
    const std::string cases[] = {
        "",
        "null",
        "[]",
        "\"name\"",
        "42",
        "{",
        R"({"name":1})",
        R"({"portText":8080})",
        R"({"host":["a"]})",
        R"({"scheme":{}})",
        R"({"skipTLSVerification":"true"})",
        R"({"skipTLSVerification":1})",
        "{\"name\":\"\xff\"}",
        R"({"name":"a"} trailing)",
        repeat("[", 100000) + repeat("]", 100000),
        "{\"name\":" + repeat("[", 1000000),
    };
    for (const auto& c : cases) {
        auto p = DecodeProfilePatch(c);
        ASSERT_FALSE(p) << c.substr(0, 40);
        EXPECT_FALSE(p.error().message.empty());
    }
}

}  // namespace
}  // namespace kelvam

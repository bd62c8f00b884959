#include "core/tunnel_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvam {
namespace {

using namespace std::string_literals;

// The tables are written for the default quick-tunnel domain.
class TunnelText : public ::testing::Test {
protected:
    void SetUp() override {
        if (QuickTunnelDomain() != "trycloudflare.com") GTEST_SKIP() << "built for another domain";
    }
};

TEST_F(TunnelText, FindsTheLeftmostPublicAddress) {
    struct Case {
        std::string line;
        std::optional<std::string> url;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        // The real client's banner line.
        {"2026-09-07T04:57:09Z INF |  https://induction-requiring-pointing-bay.trycloudflare.com"
         "                                |",
         "https://induction-requiring-pointing-bay.trycloudflare.com"},
        // Nothing after the domain is part of the address.
        {"https://abc.trycloudflare.com/path?x=1", "https://abc.trycloudflare.com"},
        {"https://abc.trycloudflare.com:443", "https://abc.trycloudflare.com"},
        {"https://abc.trycloudflare.community", "https://abc.trycloudflare.com"},
        // Capitals in the label are accepted; in the scheme or domain they are not.
        {"https://ABC-def-09.trycloudflare.com", "https://ABC-def-09.trycloudflare.com"},
        {"HTTPS://abc.trycloudflare.com", none},
        {"https://abc.TRYCLOUDFLARE.COM", none},
        {"https://abc.Trycloudflare.com", none},
        // Exactly one label.
        {"https://a.b.trycloudflare.com", none},
        {"https://trycloudflare.com", none},
        {"https://.trycloudflare.com", none},
        {"https://abc_def.trycloudflare.com", none},
        {"https://abctrycloudflare.com", none},
        {"https://abc.trycloudflare.co", none},
        {"https://abc.trycloudflare", none},
        {"http://abc.trycloudflare.com", none},
        {"", none},
        {"https://", none},
        // Not anchored; the leftmost match wins; a failed candidate does not
        // end the search.
        {"xhttps://abc.trycloudflare.com", "https://abc.trycloudflare.com"},
        {"https://https://abc.trycloudflare.com", "https://abc.trycloudflare.com"},
        {"see https://one.trycloudflare.com and https://two.trycloudflare.com", "https://one.trycloudflare.com"},
        {"https://a.b.trycloudflare.com https://c.trycloudflare.com", "https://c.trycloudflare.com"},
        // The service's API host is never a public address, in any letter
        // case, while labels that merely contain "api" are.
        {"failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: "
         "lookup api.trycloudflare.com: no such host",
         none},
        {"https://API.trycloudflare.com", none},
        {"https://Api.trycloudflare.com/tunnel then https://real-one.trycloudflare.com",
         "https://real-one.trycloudflare.com"},
        {"https://apis.trycloudflare.com", "https://apis.trycloudflare.com"},
        {"https://my-api.trycloudflare.com", "https://my-api.trycloudflare.com"},
        {"https://api-x.trycloudflare.com", "https://api-x.trycloudflare.com"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindPublicURL(c.line), c.url) << c.line;
    }
}

TEST_F(TunnelText, ScansMegabyteLinesOfNearMisses) {
    // Lines of 1,048,575 bytes made of candidates that fail late; a
    // backtracking matcher would take far too long on them.
    constexpr std::size_t kLine = 1'048'575;
    const std::string address = "https://found-it.trycloudflare.com";
    for (const std::string& unit : {"https://a.trycloudflare.co "s, "https://api.trycloudflare.com/"s,
                                    "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"s, "https:/"s, "h"s}) {
        std::string line;
        while (line.size() + unit.size() + address.size() < kLine) line += unit;
        line.append(kLine - line.size(), ' ');
        EXPECT_EQ(FindPublicURL(line), std::nullopt) << unit;
        line.replace(line.size() - address.size(), address.size(), address);
        ASSERT_EQ(line.size(), kLine);
        EXPECT_EQ(FindPublicURL(line), address) << unit;
    }
    // One label as long as the whole line.
    std::string longLabel = "https://" + std::string(kLine - 40, 'a') + ".trycloudflare.com";
    EXPECT_EQ(FindPublicURL(longLabel), longLabel);
}

TEST_F(TunnelText, ShortensLogLinesForTheActivityLog) {
    const std::pair<std::string, std::string> cases[] = {
        // error=: everything after it, quotes at both ends removed; quotes
        // inside and fields after the quoted part stay.
        {"2026-09-07T04:58:02Z ERR  error=\"Unable to reach the origin service. The service may be down or it "
         "may not be responding to traffic from cloudflared: dial tcp 127.0.0.1:3000: connect: connection "
         "refused\" cfRay=8f1c0d2e3a4b5c6d-FRA connIndex=0 event=1 ingressRule=0 originService=http://127.0.0.1:3000",
         "Unable to reach the origin service. The service may be down or it may not be responding to traffic "
         "from cloudflared: dial tcp 127.0.0.1:3000: connect: connection refused\" cfRay=8f1c0d2e3a4b5c6d-FRA "
         "connIndex=0 event=1 ingressRule=0 originService=http://127.0.0.1:3000"},
        {"2026-09-07T04:57:09Z WRN ICMP proxy feature is disabled error=\"cannot create ICMPv4 proxy: ICMP "
         "proxy is not implemented\"",
         "cannot create ICMPv4 proxy: ICMP proxy is not implemented"},
        {"x error=\"a \"quoted\" b\"", "a \"quoted\" b"},
        {"x error=\"\"\"\"", ""},
        {"x error=", ""},
        {"2026-09-07T04:58:02Z ERR Request failed error=first error=second", "first error=second"},
        // Then the text after " ERR ", else after " WRN ", not trimmed again.
        {"2026-09-07T04:58:10Z ERR Connection terminated connIndex=0", "Connection terminated connIndex=0"},
        {"2026-09-07T04:58:10Z WRN  the connection is slow", " the connection is slow"},
        {"2026 WRN a ERR b", "b"},
        {"2026 ERR a WRN b", "a WRN b"},
        // Markers need their blanks; otherwise the trimmed line comes back.
        {"ERR no blank before the marker", "ERR no blank before the marker"},
        {"  \t plain line \r\n", "plain line"},
        {"\u3000\u00a0wide spaces\u2003", "wide spaces"},
        {"", ""},
        {" \t ", ""},
    };
    for (const auto& [line, readable] : cases) {
        EXPECT_EQ(ReadableCloudflaredLine(line), readable) << line;
    }
}

TEST_F(TunnelText, AcceptsOnlyHttpsAddressesOfTheQuickTunnelDomain) {
    const std::pair<std::string, bool> cases[] = {
        {"https://trycloudflare.com", true},
        {"https://abc.trycloudflare.com", true},
        {"https://a.b.trycloudflare.com", true},
        {"https://abc.trycloudflare.com:8443/path?q=1#frag", true},
        {"https://trycloudflare.com:443", true},
        {"HTTPS://abc.trycloudflare.com", true},
        {"hTTpS://abc.trycloudflare.com", true},
        {"https://ABC.trycloudflare.com", true},
        {"https://user:secret@abc.trycloudflare.com/", true},
        {"http://abc.trycloudflare.com", false},
        {"ftp://abc.trycloudflare.com", false},
        {"https://example.com", false},
        {"https://eviltrycloudflare.com", false},
        {"https://abc.TRYCLOUDFLARE.COM", false},
        {"https://abc.Trycloudflare.com", false},
        {"https://trycloudflare.com.", false},
        {"https://abc.trycloudflare.com.evil.example", false},
        {"https://abc.trycloudflare.com@evil.example", false},
        {"https://evil.example\\@abc.trycloudflare.com", false},  // a browser would open evil.example
        {"https://evil.example\\.trycloudflare.com", false},
        {"https://[::1]/", false},
        {"abc.trycloudflare.com", false},
        {"//abc.trycloudflare.com", false},
        {"javascript:alert(1)//abc.trycloudflare.com", false},
        {"https://abc.trycloudflare.com/ x", false},
        {" https://abc.trycloudflare.com", false},
        {"https://abc.trycloudflare.com\n", false},
        {"https://abc.trycloudflare.com\0.evil.example"s, false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [text, accepted] : cases) {
        EXPECT_EQ(IsTryCloudflareURL(text), accepted) << text;
    }
}

}  // namespace
}  // namespace kelvam

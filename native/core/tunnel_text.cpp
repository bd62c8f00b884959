#include "core/tunnel_text.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/text.hpp"

#ifndef KELVAM_QUICK_TUNNEL_DOMAIN
#error "KELVAM_QUICK_TUNNEL_DOMAIN must be defined by the build"
#endif

namespace kelvam {
namespace {

constexpr std::string_view kScheme = "https://";
// The quick-tunnel service's own API host: the client names it in errors
// (with no network it prints `Post "https://api.<domain>/tunnel": ...`), but it
// is never the address of a tunnel.
constexpr std::string_view kApiLabel = "api";

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

}  // namespace

std::string_view QuickTunnelDomain() { return KELVAM_QUICK_TUNNEL_DOMAIN; }

// The address is "https://", one label of [A-Za-z0-9-], ".", the domain, found
// anywhere in the line. A label can hold no dot, so from each "https://" the
// only candidate is the longest run of label characters, which must be
// followed by "." and the domain: each candidate is decided without
// backtracking, and runs of different candidates share at most the five
// letters of a following "https", which keeps the scan linear.
std::optional<std::string> FindPublicURL(std::string_view line) {
    const std::string_view domain = QuickTunnelDomain();
    std::size_t from = 0;
    while (true) {
        const std::size_t at = line.find(kScheme, from);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t labelStart = at + kScheme.size();
        std::size_t labelEnd = labelStart;
        while (labelEnd < line.size() && isLabelChar(line[labelEnd])) ++labelEnd;
        const std::size_t domainStart = labelEnd + 1;
        if (labelEnd > labelStart && labelEnd < line.size() && line[labelEnd] == '.' &&
            line.substr(domainStart, domain.size()) == domain) {
            // Host names ignore letter case, so "API" is the API host as well.
            if (!equalsIgnoringCase(line.substr(labelStart, labelEnd - labelStart), kApiLabel)) {
                return std::string(line.substr(at, domainStart + domain.size() - at));
            }
        }
        from = at + 1;
    }
}

std::string ReadableCloudflaredLine(std::string_view line) {
    const std::string_view text = TrimSpace(line);
    if (auto at = text.find("error="); at != std::string_view::npos) {
        std::string_view value = text.substr(at + 6);
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        return std::string(value);
    }
    for (std::string_view marker : {std::string_view(" ERR "), std::string_view(" WRN ")}) {
        if (auto at = text.find(marker); at != std::string_view::npos) {
            return std::string(text.substr(at + marker.size()));
        }
    }
    return std::string(text);
}

bool IsTryCloudflareURL(std::string_view text) {
    // Characters that RFC 3986 never allows in a URL are refused before
    // parsing. Browsers read a backslash as a path separator where curl reads
    // it as part of the user information, so "https://evil.example\@x.<domain>"
    // would pass curl's check and open evil.example.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '\\') return false;
    }
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url) return false;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return false;

    auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme || !equalsIgnoringCase(*scheme, "https")) return false;

    auto host = urlPart(url.get(), CURLUPART_HOST);
    if (!host) return false;
    std::string_view h = *host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);

    const std::string_view domain = QuickTunnelDomain();
    if (h == domain) return true;
    return h.size() > domain.size() && h.substr(h.size() - domain.size()) == domain &&
           h[h.size() - domain.size() - 1] == '.';
}

}  // namespace kelvam

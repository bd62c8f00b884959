/*
 * Backs the bridge's website, clipboard and document calls. The two web addresses combine the host
 * macro with a fixed query and go to the shell's openExternal. Copied text is cut to kCopyLimit
 * code points first. Documents are served only under the names in a fixed allow-list, each mapped
 * to its embedded path.
 */
#include "cmd/kelvam/shell.hpp"

#include <array>

#include "cmd/kelvam/embedded.hpp"

namespace kelvam {
namespace {

constexpr std::string_view kWebsiteQuery =
    "utm_source=fenlor_kelvam&utm_medium=desktop_app&utm_campaign=official_website";
constexpr std::string_view kServiceWebsiteQuery =
    "utm_source=fenlor_kelvam&utm_medium=desktop_app&utm_campaign=service_contact&utm_content=sidebar_card";

struct Document {
    std::string_view name;
    std::string_view file;
};

// Fixed for the life of the program; the fifth embedded document is left out
// on purpose and cannot be read through the bridge.
constexpr std::array<Document, 4> kDocuments{{
    {"TERMS_OF_USE.md", "docs/TERMS_OF_USE.md"},
    {"PRIVACY.md", "docs/PRIVACY.md"},
    {"THIRD_PARTY_NOTICES.md", "docs/THIRD_PARTY_NOTICES.md"},
    {"PUBLIC_RELEASE_GUIDE.md", "docs/PUBLIC_RELEASE_GUIDE.md"},
}};

// Length of the UTF-8 sequence starting at text[i]; 1 for a byte that does
// not start a well-formed sequence.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    // The ranges follow UTF-8's rules: after 0xE0 and 0xF0 the second byte's floor is raised to
    // reject overlong forms, after 0xED its ceiling is lowered to reject surrogates, and after
    // 0xF4 it is lowered to stay at or below U+10FFFF.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // A sequence cut off by the end of the text counts as one stray byte.
    if (i + n > text.size()) return 1;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 1;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 1;
    }
    return n;
}

}  // namespace

std::string WebsiteURL() {
    return "https://" KELVAM_WEBSITE_HOST "/?" + std::string(kWebsiteQuery);
}

std::string ServiceWebsiteURL() {
    return "https://" KELVAM_WEBSITE_HOST "/?" + std::string(kServiceWebsiteQuery);
}

Result<> openWebsite(const ShellServices& shell) {
    return shell.openExternal(WebsiteURL());
}

Result<> openServiceWebsite(const ShellServices& shell) {
    return shell.openExternal(ServiceWebsiteURL());
}

std::string FirstCodePoints(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    // A malformed byte counts as one code point, so the cut never splits a valid sequence; a limit
    // of 0 gives "".
    for (std::size_t count = 0; count < limit && i < text.size(); ++count) {
        i += sequenceLength(text, i);
    }
    return std::string(text.substr(0, i));
}

Result<> copyLimitedText(const ShellServices& shell, const std::string& text) {
    return shell.copyText(FirstCodePoints(text, kCopyLimit));
}

Result<std::string> readDocument(std::string_view name) {
    for (const Document& doc : kDocuments) {
        // Exact, case-sensitive match on the short name; the embedded path itself is not accepted.
        if (doc.name == name) {
            return ReadEmbeddedFile(doc.file);
        }
    }
    return Fail("不允许读取该文档");
}

}  // namespace kelvam

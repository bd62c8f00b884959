/*
 * Decodes UTF-8 one code point at a time through decodeAt, and builds trimming, white-space
 * search, counting and offset helpers on it. Each malformed byte becomes one U+FFFD and advances
 * exactly one byte, so every loop makes progress and none reads past the end.
 */
#include "core/text.hpp"

#include <cstdint>

namespace kelvam {
namespace {

// Decodes one code point at `i`; an invalid or truncated sequence yields
// U+FFFD and advances by one byte, so every invalid byte counts on its own.
char32_t decodeAt(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // The remaining length is checked before any continuation byte is read, so an E4 at the very
    // end yields U+FFFD.
    if (len > static_cast<int>(s.size() - i)) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length to reject overlong forms: C0 80 decodes to 0, which is below
    // 0x80, and so gives U+FFFD.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

}  // namespace

bool IsUnicodeSpace(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!IsUnicodeSpace(decodeAt(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    std::size_t i = start;
    while (i < text.size()) {
        const bool space = IsUnicodeSpace(decodeAt(text, i));
        // end moves to just after each non-space code point and is never moved by trailing space.
        // For "a  ", end stays at 1.
        if (!space) end = i;
    }
    return text.substr(start, end - start);
}

bool ContainsSpace(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (IsUnicodeSpace(decodeAt(text, i))) return true;
    }
    return false;
}

std::size_t CountCodePoints(std::string_view text) {
    std::size_t count = 0;
    // Each decodeAt call counts once: C3 A9 counts as one, and a lone A9 also counts as one.
    for (std::size_t i = 0; i < text.size(); ++count) decodeAt(text, i);
    return count;
}

char32_t DecodeUTF8(std::string_view text, std::size_t& i) { return decodeAt(text, i); }

std::size_t CodePointOffset(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count) decodeAt(text, i);
    return i;
}

}  // namespace kelvam

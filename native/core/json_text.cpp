/*
 * Writes texts as JSON string literals that also escape < > & and line separators: a 256-entry
 * class table decides per byte whether to copy, escape or validate a UTF-8 sequence, and unchanged
 * runs are appended in one piece. JSONDepthWithin separately scans JSON text for bracket nesting
 * without parsing it.
 */
#include "core/json_text.hpp"

#include <array>
#include <cstdint>

namespace kelvam {
namespace {

// What to do with each byte value: copy it, escape it, or look at the
// multi-byte sequence it begins.
enum : std::uint8_t { kCopy = 0, kEscape = 1, kMulti = 2 };

constexpr std::array<std::uint8_t, 256> makeClasses() {
    std::array<std::uint8_t, 256> t{};
    // JSON forbids raw control characters, so every byte below 0x20 is escaped.
    for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
    t['"'] = kEscape;
    t['\\'] = kEscape;
    t['<'] = kEscape;
    t['>'] = kEscape;
    t['&'] = kEscape;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
    return t;
}
constexpr auto kClasses = makeClasses();

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
    }
    }
}

// Length of the well-formed UTF-8 sequence at s[i] (which is >= 0x80), or 0.
// Follows the table of well-formed byte sequences in the Unicode standard, so
// overlong forms, surrogates and values above U+10FFFF are rejected.
std::size_t sequenceLength(const unsigned char* s, std::size_t left) {
    const unsigned char b0 = s[0];
    // A byte past the end counts as malformed, so a truncated sequence yields 0.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && s[k] >= lo && s[k] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    // After 0xE0 the second byte must be at least 0xA0, so E0 9F BF is rejected.
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    // runStart is the first byte not yet written; copied and valid multi-byte bytes only advance i
    // and are flushed together.
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t cls = kClasses[s[i]];
        if (cls == kCopy) {
            ++i;
            continue;
        }
        if (cls == kMulti) {
            const std::size_t len = sequenceLength(s + i, n - i);
            // U+2028 and U+2029 end lines in JavaScript source.
            if (len == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
                out.append(text.data() + runStart, i - runStart);
                out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
                runStart = i;
            } else if (len != 0) {
                i += len;
            } else {
                // An invalid byte is replaced alone and scanning resumes at the next one, so C3
                // followed by 'A' yields the replacement, then A.
                out.append(text.data() + runStart, i - runStart);
                out += kReplacement;
                ++i;
                runStart = i;
            }
            continue;
        }
        out.append(text.data() + runStart, i - runStart);
        appendEscape(out, s[i]);
        ++i;
        runStart = i;
    }
    // Flushes the final run; an empty text gives just the two quotes.
    out.append(text.data() + runStart, n - runStart);
    out += '"';
}

std::string JSONString(std::string_view text) {
    std::string out;
    AppendJSONString(out, text);
    return out;
}

// Counts only [ and { outside strings, skipping the byte after each backslash; stray closers never
// take depth below zero. For [[1]] the depth peaks at 2, passing any limit of 2 or more.
bool JSONDepthWithin(std::string_view json, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

}  // namespace kelvam

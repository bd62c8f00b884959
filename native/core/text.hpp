#pragma once

#include <cstddef>
#include <string_view>

namespace kelvam {

// UTF-8 helpers shared by the profile rules, the tunnel output helpers and the
// host. Invalid bytes count as one code point each and are never split from
// or joined to their neighbours in a way that could crash.

// True for a code point with the Unicode White_Space property.
bool IsUnicodeSpace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);

// True when the text contains Unicode white space anywhere.
bool ContainsSpace(std::string_view text);

// Number of code points.
std::size_t CountCodePoints(std::string_view text);

// Decodes the code point that starts at byte `i` and advances `i` past it.
// A byte that does not begin a well-formed sequence (stray continuation byte,
// truncated or overlong sequence, surrogate, value above U+10FFFF) yields
// U+FFFD and advances by exactly one byte. `i` must be below text.size().
char32_t DecodeUTF8(std::string_view text, std::size_t& i);

// Byte offset just past the first `n` code points, or text.size() when the
// text is shorter. Never lands inside a well-formed multi-byte character.
std::size_t CodePointOffset(std::string_view text, std::size_t n);

}  // namespace kelvam

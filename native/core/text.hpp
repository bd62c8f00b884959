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

}  // namespace kelvam

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvam {

// Appends a JSON string literal (with quotes) for `text`, escaping the
// quotation mark, the backslash and control characters, and writing <, >, &,
// U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028 and \u2029, so the text
// is safe inside an HTML script element. Everything else, Chinese included,
// stays as it is. Each byte that is not part of well-formed UTF-8 is replaced
// by one U+FFFD (written as the character itself), so the result is always
// valid JSON in valid UTF-8.
void AppendJSONString(std::string& out, std::string_view text);
std::string JSONString(std::string_view text);

// Nesting depth limit for JSON texts that come from outside (files, the
// page). Our own documents nest three levels at most.
inline constexpr std::size_t kMaxJSONDepth = 256;

// True when no array or object in `json` nests deeper than `limit` levels.
// A linear scan without recursion, run before handing outside text to a
// parser so that a hostile document cannot exhaust the stack. Brackets inside
// string literals are not counted; malformed text is left for the parser to
// reject.
bool JSONDepthWithin(std::string_view json, std::size_t limit = kMaxJSONDepth);

}  // namespace kelvam

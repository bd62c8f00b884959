#pragma once

#include <string>
#include <string_view>

namespace kelvam {

// Appends a JSON string literal (with quotes) for `text`, escaping the
// quotation mark, the backslash and control characters, and writing <, >, &,
// U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028 and \u2029, so the text
// is safe inside an HTML script element. Everything else, Chinese included,
// stays as it is. Invalid UTF-8 is replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view text);
std::string JSONString(std::string_view text);

}  // namespace kelvam

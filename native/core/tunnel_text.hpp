#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvam {

// The quick-tunnel domain, a build setting (without scheme or dots).
std::string_view QuickTunnelDomain();

// The leftmost public address in a line of tunnel client output:
// "https://" + one label of [A-Za-z0-9-] + "." + the quick-tunnel domain.
// Linear time, no recursion; the domain's own API host is not an address.
std::optional<std::string> FindPublicURL(std::string_view line);

// Shortens a tunnel client log line for the activity log.
std::string ReadableCloudflaredLine(std::string_view line);

// True for an https address whose host is the quick-tunnel domain or below it.
bool IsTryCloudflareURL(std::string_view text);

}  // namespace kelvam

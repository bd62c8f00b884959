#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvam {

// The operating-system services the page may use. Each returns an error value
// whose message goes to the page unchanged; none logs or shows anything.
//
// Thread contract: called on the window thread (the clipboard belongs to it).
struct ShellServices {
    // Opens an address with the user's default handler for its scheme.
    std::function<Result<>(const std::string& address)> openExternal;
    // Places the text on the clipboard as its only (Unicode text) content.
    std::function<Result<>(const std::string& text)> copyText;
};

// The system's services: GIO for addresses, the GTK clipboard.
ShellServices SystemShell();

inline constexpr std::size_t kCopyLimit = 2048;  // code points

// The two links to the maker's website; they differ only in their query.
std::string WebsiteURL();
std::string ServiceWebsiteURL();

// The services behind the bridge functions.
Result<> openWebsite(const ShellServices& shell);
Result<> openServiceWebsite(const ShellServices& shell);
// Only https addresses of the quick-tunnel domain are handed to the system.
Result<> openPublicURL(const ShellServices& shell, const std::string& address);
// Copies the first kCopyLimit code points of the text.
Result<> copyLimitedText(const ShellServices& shell, const std::string& text);
// One of the four readable documents, by its exact name.
Result<std::string> readDocument(std::string_view name);

// The first `limit` code points of a UTF-8 text; an invalid byte counts as one.
std::string FirstCodePoints(std::string_view text, std::size_t limit);

}  // namespace kelvam

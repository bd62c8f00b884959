#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvam {

// The policy the page files carry for development, and the one the loaded
// page gets: inline style and script and data images, nothing else.
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
inline constexpr std::string_view kLoadedPagePolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

inline constexpr std::string_view kStylesheetLink = "<link rel=\"stylesheet\" href=\"styles.css\">";
inline constexpr std::string_view kRendererElement = "<script src=\"renderer.js\"></script>";
inline constexpr std::string_view kAppImageRef = "../assets/app.png";
inline constexpr std::string_view kProductLogoRef = "../assets/product-logo.png";

// Standard Base64 alphabet with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// The page-side half of the native bridge: the state receiver, its callback
// slot and window.kelVam with one member per native function. Every statement
// ends with ";\n".
std::string BridgeScript();

using PageFileReader = std::function<Result<std::string>(std::string_view name)>;

// Turns the page files into one self-contained HTML text: the stylesheet and
// the renderer inline, the images as data addresses, the loaded-page policy
// in place of the development one, the bridge script ahead of the renderer.
// The files are read through `read` by their embedded names ("src/index.html").
Result<std::string> AssemblePage(const PageFileReader& read);

// AssemblePage over the files compiled into the program. Pure: the same text
// every time, from any thread.
Result<std::string> assembledPage();

}  // namespace kelvam

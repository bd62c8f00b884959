/*
 * Builds the single HTML text the window loads. AssemblePage reads five files through the reader
 * it is given, swaps the content policy, inlines the stylesheet, turns both image paths into
 * Base64 data addresses and inlines the renderer behind the bridge script. BridgeScript is
 * generated from the forwarder table, whose order and names set the members of window.kelVam and
 * the native functions they call.
 */
#include "cmd/kelvam/page.hpp"

#include <array>

#include "cmd/kelvam/embedded.hpp"

namespace kelvam {
namespace {

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
}

// Builds a new string and resumes the search in the original text after each match, so replacement
// text is never searched again; an empty pattern would match everywhere and is left alone.
void replaceEvery(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Member name, native function, parameter list; in the order of window.kelVam.
// onStateChanged sits between the first and the second entry.
struct Forwarder {
    const char* member;
    const char* native;
    const char* params;
};

// Nineteen entries, the same count of native functions that bindNativeAPI's comment names.
constexpr std::array<Forwarder, 19> kForwarders{{
    {"getState", "nativeGetState", ""},
    {"selectProfile", "nativeSelectProfile", "id"},
    {"addProfile", "nativeAddProfile", ""},
    {"updateProfile", "nativeUpdateProfile", "id, patch"},
    {"removeProfile", "nativeRemoveProfile", "id"},
    {"startTunnel", "nativeStartTunnel", "id"},
    {"stopTunnel", "nativeStopTunnel", "id"},
    {"startAll", "nativeStartAll", ""},
    {"stopAll", "nativeStopAll", ""},
    {"refreshHealth", "nativeRefreshHealth", "id"},
    {"clearActivity", "nativeClearActivity", "id"},
    {"acceptLegal", "nativeAcceptLegal", ""},
    {"getLegalVersion", "nativeGetLegalVersion", ""},
    {"openWebsite", "nativeOpenWebsite", ""},
    {"openServiceContactWebsite", "nativeOpenServiceWebsite", ""},
    {"openPublicUrl", "nativeOpenPublicURL", "url"},
    {"copyText", "nativeCopyText", "text"},
    {"readDocument", "nativeReadDocument", "name"},
    {"quit", "nativeQuit", ""},
}};

// The selectProfile entry gives "  selectProfile: (id) => nativeSelectProfile(id)," and a newline;
// the last entry drops the comma.
std::string forwarderLine(const Forwarder& f, bool last) {
    std::string line = "  ";
    line += f.member;
    line += ": (";
    line += f.params;
    line += ") => ";
    line += f.native;
    line += "(";
    line += f.params;
    line += ")";
    line += last ? "\n" : ",\n";
    return line;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters per started group of three bytes, so 4 bytes reserve (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes becomes 24 bits split into four 6-bit indexes; "Man" gives
    // "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte yields two characters and "==" ("M" gives "TQ=="); two leftover bytes
    // yield three characters and "=" ("Ma" gives "TWE=").
    if (rest == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string BridgeScript() {
    std::string script;
    // A single callback slot: a later onStateChanged replaces the earlier callback, and states
    // arriving while the slot is null are dropped.
    script += "window.__kelvamStateCallback = null;\n";
    script +=
        "window.__kelvamReceiveState = (state) => { const callback = window.__kelvamStateCallback; "
        "if (callback) { callback(state); } };\n";
    script += "window.kelVam = {\n";
    script += forwarderLine(kForwarders[0], false);
    script += "  onStateChanged: (callback) => {\n";
    script += "    window.__kelvamStateCallback = callback;\n";
    // The returned unsubscribe clears the slot only if it still holds this callback, so an old
    // unsubscribe cannot remove a newer subscriber.
    script +=
        "    return () => { if (window.__kelvamStateCallback === callback) { "
        "window.__kelvamStateCallback = null; } };\n";
    script += "  },\n";
    for (std::size_t i = 1; i < kForwarders.size(); ++i) {
        script += forwarderLine(kForwarders[i], i + 1 == kForwarders.size());
    }
    script += "};\n";
    return script;
}

// Every file is read before any edit, so a missing one fails the whole page with that reader's
// error and nothing partial is returned.
Result<std::string> AssemblePage(const PageFileReader& read) {
    auto skeleton = read("src/index.html");
    if (!skeleton) return tl::unexpected(skeleton.error());
    auto stylesheet = read("src/styles.css");
    if (!stylesheet) return tl::unexpected(stylesheet.error());
    auto renderer = read("src/renderer.js");
    if (!renderer) return tl::unexpected(renderer.error());
    auto appImage = read("assets/app.png");
    if (!appImage) return tl::unexpected(appImage.error());
    auto productLogo = read("assets/product-logo.png");
    if (!productLogo) return tl::unexpected(productLogo.error());

    std::string page = std::move(*skeleton);
    // replaceFirst inserts nothing when its marker is absent, so an index.html without the exact
    // link or script element silently loses the stylesheet or renderer.
    replaceEvery(page, kDevelopmentPolicy, kLoadedPagePolicy);
    replaceFirst(page, kStylesheetLink, "<style>" + *stylesheet + "</style>");
    // After the stylesheet went in, so image references inside it are
    // rewritten too; before the renderer goes in, so its text never is.
    replaceEvery(page, kAppImageRef, "data:image/png;base64," + Base64Encode(*appImage));
    replaceEvery(page, kProductLogoRef, "data:image/png;base64," + Base64Encode(*productLogo));
    replaceFirst(page, kRendererElement, "<script>\n" + BridgeScript() + *renderer + "</script>");
    return page;
}

Result<std::string> assembledPage() {
    // ReadEmbeddedFile converts to the PageFileReader function type.
    return AssemblePage(ReadEmbeddedFile);
}

}  // namespace kelvam

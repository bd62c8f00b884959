/*
 * Binds the page's native functions on a window. It builds a table of entries, each with a name,
 * the kinds of its parameters and a handler, and then binds them in order. Each handler returns
 * JSON text: null for operations with nothing to report, a JSON string for an id or a document,
 * and the encoded app state for nativeGetState. Errors from the manager, the profile decoder or
 * the shell services pass through unchanged as the Result's error. The manager and window are
 * captured by raw pointer, so both must outlive the bound functions.
 */
#include "cmd/kelvam/bridge.hpp"

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "core/profile.hpp"

namespace kelvam {
namespace {

using Param = Window::Param;
using Args = std::vector<std::string>;

constexpr const char* kNull = "null";

std::string jsonText(const std::string& text) {
    // The dump is compact (indent -1) and keeps non-ASCII characters as they are. Invalid UTF-8 is
    // replaced with U+FFFD rather than throwing an exception.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Turns a result that carries no value into the JSON text null on success, and keeps the error
// otherwise.
Result<std::string> nothingOr(const Result<>& outcome) {
    if (!outcome) return tl::unexpected(outcome.error());
    return std::string(kNull);
}

}  // namespace

Result<> bindNativeAPI(Window& window, Manager& manager, ShellServices shell) {
    Manager* m = &manager;
    Window* w = &window;
    // A single const ShellServices is shared by every handler that captures sh, so copying a
    // handler copies only the pointer.
    auto sh = std::make_shared<const ShellServices>(std::move(shell));

    struct Entry {
        const char* name;
        std::vector<Param> params;
        Window::Function function;
    };
    // Each handler reads its arguments by index in the order of its params list: a[0] is the first
    // text, and a[1] is the object where one is declared.
    const Entry entries[] = {
        {"nativeGetState", {}, [m](const Args&) -> Result<std::string> { return EncodeAppState(m->State()); }},
        {"nativeSelectProfile", {Param::Text},
         [m](const Args& a) { return nothingOr(m->Select(a[0])); }},
        {"nativeAddProfile", {},
         [m](const Args&) -> Result<std::string> {
             auto id = m->Add();
             if (!id) return tl::unexpected(id.error());
             // The new id goes back as a JSON string, so abc reaches the page as "abc".
             return jsonText(*id);
         }},
        {"nativeUpdateProfile", {Param::Text, Param::Object},
         [m](const Args& a) -> Result<std::string> {
             // The patch is decoded before Update is called. If decoding fails, that error is
             // returned and the profile is left untouched.
             auto patch = DecodeProfilePatch(a[1]);
             if (!patch) return tl::unexpected(patch.error());
             return nothingOr(m->Update(a[0], *patch));
         }},
        {"nativeRemoveProfile", {Param::Text}, [m](const Args& a) { return nothingOr(m->Remove(a[0])); }},
        {"nativeStartTunnel", {Param::Text},
         [m](const Args& a) -> Result<std::string> {
             // This call and the other manager calls below have no result to report, so the page
             // always gets null back.
             m->Start(a[0]);
             return kNull;
         }},
        {"nativeStopTunnel", {Param::Text},
         [m](const Args& a) -> Result<std::string> {
             m->Stop(a[0]);
             return kNull;
         }},
        {"nativeStartAll", {},
         [m](const Args&) -> Result<std::string> {
             m->StartAll();
             return kNull;
         }},
        {"nativeStopAll", {},
         [m](const Args&) -> Result<std::string> {
             m->StopAll();
             return kNull;
         }},
        {"nativeRefreshHealth", {Param::Text},
         [m](const Args& a) -> Result<std::string> {
             m->Refresh(a[0]);
             return kNull;
         }},
        {"nativeClearActivity", {Param::Text},
         [m](const Args& a) -> Result<std::string> {
             m->ClearActivity(a[0]);
             return kNull;
         }},
        {"nativeAcceptLegal", {}, [m](const Args&) { return nothingOr(m->AcceptLegal(kLegalVersion)); }},
        {"nativeGetLegalVersion", {},
         [](const Args&) -> Result<std::string> { return std::to_string(kLegalVersion); }},
        {"nativeOpenWebsite", {}, [sh](const Args&) { return nothingOr(openWebsite(*sh)); }},
        {"nativeOpenServiceWebsite", {}, [sh](const Args&) { return nothingOr(openServiceWebsite(*sh)); }},
        {"nativeOpenPublicURL", {Param::Text}, [sh](const Args& a) { return nothingOr(openPublicURL(*sh, a[0])); }},
        {"nativeCopyText", {Param::Text}, [sh](const Args& a) { return nothingOr(copyLimitedText(*sh, a[0])); }},
        {"nativeReadDocument", {Param::Text},
         [](const Args& a) -> Result<std::string> {
             // A failed read returns its error; a successful read returns the text as a JSON
             // string, escaped in the same way as ids.
             auto text = readDocument(a[0]);
             if (!text) return tl::unexpected(text.error());
             return jsonText(*text);
         }},
        {"nativeQuit", {},
         [m, w](const Args&) -> Result<std::string> {
             // Every tunnel is stopped before the loop ends; the shutdown
             // path's own Dispose then does nothing.
             m->Dispose();
             w->Terminate();
             return kNull;
         }},
    };
    // Binding stops at the first failure, and the entries bound before it stay bound. The error
    // reads "bind " followed by the entry's name and the window's message.
    for (const Entry& entry : entries) {
        auto bound = window.Bind(entry.name, entry.params, entry.function);
        if (!bound) {
            return Fail(std::string("bind ") + entry.name + ": " + bound.error().message);
        }
    }
    return {};
}

}  // namespace kelvam

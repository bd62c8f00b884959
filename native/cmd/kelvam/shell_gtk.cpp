// Shell services on GTK: GIO opens addresses, the GTK CLIPBOARD selection
// holds copied text.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "cmd/kelvam/gtk_display.hpp"
#include "cmd/kelvam/shell.hpp"

namespace kelvam {
namespace {

Result<> openExternalGio(const std::string& address) {
    // GIO takes a C string; an embedded NUL would silently cut the address.
    if (address.find('\0') != std::string::npos) {
        return Fail("invalid argument");
    }
    if (!EnsureGtk()) {
        return Fail(fmt::format("系统无法打开该链接（代码 {}）", 0));
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
        return {};
    }
    const int code = error ? error->code : 0;
    g_clear_error(&error);
    return Fail(fmt::format("系统无法打开该链接（代码 {}）", code));
}

void provideText(GtkClipboard*, GtkSelectionData* selection, guint, gpointer owner) {
    const auto* text = static_cast<const std::string*>(owner);
    gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void releaseText(GtkClipboard*, gpointer owner) {
    delete static_cast<std::string*>(owner);
}

Result<> copyTextGtk(const std::string& text) {
    // A text with U+0000 is refused before the clipboard is touched, so what
    // the user had there stays.
    if (text.find('\0') != std::string::npos) {
        return Fail("invalid argument");
    }
    if (!EnsureGtk()) {
        return Fail("无法打开剪贴板：cannot open display");
    }
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) {
        return Fail("无法打开剪贴板：no clipboard on this display");
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* owned = new std::string(text);
    const gboolean ok = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                                    provideText, releaseText, owned);
    gtk_target_table_free(targets, count);
    if (!ok) {
        delete owned;
        return Fail("无法保存剪贴板内容：the display refused the clipboard ownership");
    }
    // Hand the text to a clipboard manager, where one runs, so it survives
    // the program.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
    return {};
}

}  // namespace

ShellServices SystemShell() {
    return ShellServices{openExternalGio, copyTextGtk};
}

}  // namespace kelvam

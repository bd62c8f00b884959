/*
 * Shows a blocking GTK message dialog, or prints to standard error when no display is available.
 */
#include <gtk/gtk.h>

#include <cstdio>

#include "cmd/kelvam/gtk_display.hpp"
#include "cmd/kelvam/message.hpp"

namespace kelvam {

void showMessage(const std::string& title, const std::string& text, bool error) {
    if (!EnsureGtk()) {
        // Same title and text, as "title: text".
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return;
    }
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                               error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK,
                                               "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Blocks in a nested loop until the dialog is answered or closed.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the display see the dialog go before the program moves on or ends.
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kelvam

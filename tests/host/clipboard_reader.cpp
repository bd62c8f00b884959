// Prints the text of the CLIPBOARD selection, asked for as UTF8_STRING the
// way another program would. Exit status 2 when the clipboard holds no text.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return 3;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (text == nullptr) return 2;
    std::fwrite(text, 1, strlen(text), stdout);
    g_free(text);
    return 0;
}

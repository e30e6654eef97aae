// Prints the X clipboard's text as another program on the display would read it:
// the window tests check what a copy really left there. Usage: qel-clipboard
#include <cstdio>

#include <gtk/gtk.h>

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return 1;
  std::fputs(text, stdout);
  g_free(text);
  return 0;
}

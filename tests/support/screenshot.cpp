// Saves the whole X screen as a PNG: the window tests keep what a person would
// have seen. Usage: qel-screenshot <file.png>
#include <cstdio>

#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) return 2;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return 1;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
  if (!saved) std::fprintf(stderr, "%s\n", error->message);
  g_object_unref(shot);
  return saved ? 0 : 1;
}

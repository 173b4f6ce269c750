// Build-time renderer of the application icon: the logo drawn at one size
// and written as PNG, for the desktop's icon theme.
//
//   pz_render_icon <logo.svg> <pixels> <output.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pz_render_icon <logo.svg> <pixels> <output.png>\n");
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0 || size > 4096) {
    std::fprintf(stderr, "pz_render_icon: bad size %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
  if (icon && (gdk_pixbuf_get_width(icon) != size || gdk_pixbuf_get_height(icon) != size)) {
    std::fprintf(stderr, "pz_render_icon: %s did not render at %d x %d\n", argv[1], size, size);
    g_object_unref(icon);
    return 1;
  }
  if (icon && gdk_pixbuf_save(icon, argv[3], "png", &error, nullptr)) {
    g_object_unref(icon);
    return 0;
  }
  // Without librsvg's loader gdk-pixbuf cannot read SVG at all.
  std::fprintf(stderr, "pz_render_icon: %s\n", error ? error->message : "rendering failed");
  if (error) g_error_free(error);
  if (icon) g_object_unref(icon);
  return 1;
}

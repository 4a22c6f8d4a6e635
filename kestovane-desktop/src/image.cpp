// PNG decoding and encoding through gdk-pixbuf, which needs no display.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "kestovane_desktop/types.hpp"

namespace kestovane_desktop {

namespace {

// Takes over the error: the text is copied out before g_error_free releases it, so the caller must
// not touch the pointer again. A null error, or one without a message, gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

Expected<Image> Image::from_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) return std::unexpected(take_error(error, "no PNG loader"));
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) != FALSE;
  // The loader must be closed before its last reference goes, and closing is also what reports
  // data that ends too early. After a failed write `error` is already set and GLib does not allow
  // setting it twice, so close then gets null and the write's error is kept.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  if (!written || !closed) {
    g_object_unref(loader);
    return std::unexpected(take_error(error, "the image is not a PNG"));
  }
  GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (loaded == nullptr) {
    g_object_unref(loader);
    return std::unexpected(std::string("the image is not a PNG"));
  }
  // Both branches yield a reference of our own, so the pixels outlive the loader and one unref at
  // the end fits either case. FALSE means that no colour is turned transparent: an image without
  // alpha becomes fully opaque.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(loaded)
                          ? GDK_PIXBUF(g_object_ref(loaded))
                          : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  Image img;
  img.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  img.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  // Rows are copied one by one because the pixbuf may pad them, while `rgba` is packed: at width
  // 3, row 2 starts at byte 24 here but at 2 * stride there.
  for (std::uint32_t row = 0; row < img.height; ++row)
    std::memcpy(img.rgba.data() + static_cast<std::size_t>(row) * img.width * 4,
                pixels + static_cast<std::size_t>(row) * stride,
                static_cast<std::size_t>(img.width) * 4);
  g_object_unref(pixbuf);
  return img;
}

Expected<std::vector<std::uint8_t>> Image::to_png() const {
  // The encoder reads through a bare pointer, so the byte count must match exactly: 2 by 3 pixels
  // need 24 bytes.
  if (width == 0 || height == 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return std::unexpected(std::string("the image has no pixels or a wrong size"));
  // The pixbuf borrows `rgba` without copying or freeing it, so it must be released before this
  // image changes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(width), static_cast<int>(height),
                                               static_cast<int>(width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok =
      gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!ok) return std::unexpected(take_error(error, "PNG encoding failed"));
  std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer),
                                reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return out;
}

}  // namespace kestovane_desktop

// The themed icon on a real main window: "system" follows the desktop's light or dark theme.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_harness.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/appearance.hpp"

namespace kestovane_client_lib::appearance {
namespace {

using kestovane_desktop::App;
using kestovane_desktop::AppHandle;
using kestovane_desktop::Image;

// The pixel in the tile's corner area, where the two icons differ most.
std::array<std::uint8_t, 4> sample(const Image& img) {
  // The decoded pixels are packed without row padding, four bytes each, so in a 256-pixel-wide
  // icon row 128, column 20 starts at byte (128 * 256 + 20) * 4 = 131152.
  const std::size_t at = (static_cast<std::size_t>(128) * img.width + 20) * 4;
  return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

// Walks the live GTK windows, so it has to run on the main thread, which is why the test calls it
// through on_main. The result is empty when no window has both the title and an icon 256 pixels
// wide.
std::optional<std::array<std::uint8_t, 4>> main_window_icon_sample() {
  GList* all = gtk_window_list_toplevels();
  std::optional<std::array<std::uint8_t, 4>> out;
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title == nullptr || std::string_view(title) != "Kestovane 智能语音鼠标") continue;
    GdkPixbuf* icon = gtk_window_get_icon(w);
    if (icon == nullptr || gdk_pixbuf_get_width(icon) != 256) continue;
    // Rows of a GdkPixbuf can be padded, so the row offset comes from the rowstride and not from
    // width * 4. The 20 * 4 relies on an icon with an alpha channel.
    const guint8* p = gdk_pixbuf_read_pixels(icon) + 128 * gdk_pixbuf_get_rowstride(icon) + 20 * 4;
    out = std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  }
  // GTK hands over the list but keeps the windows, so just the links are freed.
  g_list_free(all);
  return out;
}

TEST(AppearanceOnGtk, SystemFollowsTheWindowsLightAndDarkTheme) {
  kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("appearance");
  auto built = kestovane_desktop::Builder{}.build(
      make_context(),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();
  const auto dark = sample(*Image::from_png(dark_icon_png()));
  const auto light = sample(*Image::from_png(light_icon_png()));
  // With equal samples the comparisons below would pass for the wrong icon too.
  ASSERT_NE(dark, light);

  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    // Ending on light again shows that the icon follows the theme in both directions.
    for (bool prefer_dark : {false, true, false}) {
      SCOPED_TRACE(prefer_dark ? "dark desktop" : "light desktop");
      kestovane_desktop::gtk_test::on_main(app, [&](App&) {
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita",
                     "gtk-application-prefer-dark-theme", prefer_dark ? TRUE : FALSE, nullptr);
        return true;
      });
      sync_app_icon(app, kestovane_core::config::ThemeMode::System);
      auto seen =
          kestovane_desktop::gtk_test::on_main(app, [](App&) { return main_window_icon_sample(); });
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(*seen, prefer_dark ? dark : light);
    }
  });
}

}  // namespace
}  // namespace kestovane_client_lib::appearance

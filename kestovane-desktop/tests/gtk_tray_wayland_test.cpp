// The tray on a Wayland display (headless sway) whose session has no tray host: the indicator
// waits for one and never falls back to the X11 status icon, which has no image widget there
// and printed a GTK critical for every icon it was given.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>

#include "gtk_harness.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/wayland/compositor_test.hpp"

namespace kestovane_desktop {
namespace {

using kestovane_base::test_support::eventually;
using kestovane_platform::compositor_test::ClientBackend;
using kestovane_platform::compositor_test::Compositor;
using kestovane_platform::compositor_test::HeadlessCompositor;

std::atomic<int> gtk_criticals{0};

TEST(GtkTrayOnWayland, NoStatusIconFallbackWithoutATrayHost) {
  if (!HeadlessCompositor::installed(Compositor::sway)) GTEST_SKIP() << "sway is not installed";
  auto sway = HeadlessCompositor::start(Compositor::sway);
  ASSERT_TRUE(sway) << sway.error();
  // Its private bus has no StatusNotifierWatcher.
  (*sway)->apply_to_this_process(ClientBackend::wayland);
  g_log_set_handler(
      "Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      +[](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        ADD_FAILURE() << message;
        ++gtk_criticals;
      },
      nullptr);

  kestovane_base::test_support::TempDir dir("tray-wayland");
  gtk_test::PageFiles pages;
  pages.files["index.html"] = "<!doctype html><title>tray</title>";
  Context ctx;
  ctx.identity = {"Tray Test", "0.1.0", "com.kestovane.traywayland"};
  ctx.assets = pages.assets();
  Builder builder;
  builder.setup([](App& app) -> Result {
    TraySpec spec;
    spec.id = "kestovane-wayland-tray";
    spec.tooltip = "Tray";
    spec.icon = Image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    spec.menu = {MenuEntry::item("quit", "Quit")};
    auto tray = app.create_tray(std::move(spec));
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  auto built = std::move(builder).build(ctx, gtk::backend(gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();
  gtk_test::run_scenario(**built, [](AppHandle app) {
    // The fallback comes 100 ms after the indicator has found no host on the bus, and with
    // it the first critical; a new icon brought another one each time.
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(eventually([] { return gtk_criticals.load() > 0; },
                              std::chrono::milliseconds(300), std::chrono::milliseconds(10)));
      (void)gtk_test::on_main(app, [i](App& a) {
        Tray* tray = a.tray_by_id("kestovane-wayland-tray");
        const auto shade = static_cast<std::uint8_t>(0x40 * i);
        return tray != nullptr &&
               tray->set_icon(Image{2, 2, std::vector<std::uint8_t>(16, shade)}).has_value();
      });
    }
  });
  EXPECT_EQ(gtk_criticals.load(), 0);
}

}  // namespace
}  // namespace kestovane_desktop

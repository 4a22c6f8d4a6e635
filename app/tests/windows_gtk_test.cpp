// The window table on real windows: what the user sees at start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_harness.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/windows.hpp"

namespace kestovane_client_lib {
namespace {

using kestovane_base::test_support::eventually;
using kestovane_desktop::App;
using kestovane_desktop::AppHandle;

using kestovane_desktop::gtk_test::toplevel;

// Plain values read on the main thread and checked outside it. Each default is the opposite of
// what the test expects, or zero for the sizes, so a field that was never filled in fails its
// check.
struct Seen {
  bool main_visible = false, hud_exists = false, hud_visible = true, hud_resizable = true;
  bool main_resizable = false, hud_focus = true;
  int main_w = 0, main_h = 0;
};

TEST(WindowsOnGtk, MainShownAtItsSizeHudHiddenAndFixed) {
  kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("windows");
  auto built = kestovane_desktop::Builder{}.build(
      make_context(),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();
  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    // Waits until the window is mapped, not just marked visible, because its size is read next.
    // Each question goes through on_main, since GTK may be used only from the thread that runs its
    // main loop.
    ASSERT_TRUE(eventually(
        [&] {
          return kestovane_desktop::gtk_test::on_main(app, [](App&) {
            GtkWindow* main = toplevel("Kestovane 智能语音鼠标");
            return main != nullptr && gtk_widget_get_mapped(GTK_WIDGET(main));
          });
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    // Reads everything in one visit to the main thread, so the values describe the same moment.
    Seen seen = kestovane_desktop::gtk_test::on_main(app, [](App&) {
      Seen s;
      GtkWindow* main = toplevel("Kestovane 智能语音鼠标");
      GtkWindow* hud = toplevel("Kestovane Voice HUD");
      s.main_visible = gtk_widget_get_visible(GTK_WIDGET(main));
      s.main_resizable = gtk_window_get_resizable(main);
      gtk_window_get_size(main, &s.main_w, &s.main_h);
      s.hud_exists = hud != nullptr;
      // A missing HUD must show up as a failed hud_exists check, not as GTK calls on a null
      // window.
      if (hud != nullptr) {
        s.hud_visible = gtk_widget_get_visible(GTK_WIDGET(hud));
        s.hud_resizable = gtk_window_get_resizable(hud);
        s.hud_focus = gtk_window_get_accept_focus(hud);
      }
      return s;
    });
    EXPECT_TRUE(seen.main_visible);
    EXPECT_TRUE(seen.main_resizable);
    EXPECT_EQ(seen.main_w, 1020);
    EXPECT_EQ(seen.main_h, 700);
    EXPECT_TRUE(seen.hud_exists);
    EXPECT_FALSE(seen.hud_visible);
    EXPECT_FALSE(seen.hud_resizable);
    EXPECT_FALSE(seen.hud_focus);

    // Asked to shrink below its minimum, the main window stops at 840 x 580.
    kestovane_desktop::gtk_test::on_main(app, [](App&) {
      // Both lengths are below the minimum, so width and height are each tested against their own
      // limit.
      gtk_window_resize(toplevel("Kestovane 智能语音鼠标"), 300, 200);
      return true;
    });
    int w = 0, h = 0;
    // A resize is only a request that takes effect later, so the size is polled. Any width below
    // 1020 ends the wait, and the exact size is checked afterwards.
    EXPECT_TRUE(eventually(
        [&] {
          auto size = kestovane_desktop::gtk_test::on_main(app, [](App&) {
            int sw = 0, sh = 0;
            gtk_window_get_size(toplevel("Kestovane 智能语音鼠标"), &sw, &sh);
            return std::pair(sw, sh);
          });
          // Copied out so that the last size seen is still there for the checks after the wait.
          w = size.first;
          h = size.second;
          return w < 1020;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
    EXPECT_EQ(w, 840);
    EXPECT_EQ(h, 580);
  });
}

// The HUD placed on the real screen (no panels, scale 1): bottom centre, 20 above the edge.
TEST(WindowsOnGtk, TheHudShowsPlacedAtTheBottomCentre) {
  kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("hud");
  auto built = kestovane_desktop::Builder{}.build(
      make_context(),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();
  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    // The expected place comes from the actual work area, so the test doesn't rely on one screen
    // size. At 1920 x 1080 from the origin it is x = (1920 - 172) / 2 = 874 and y = 1080 - 52 - 20
    // = 1008. The lengths are unscaled, which holds at scale 1 only.
    const auto expected = kestovane_desktop::gtk_test::on_main(app, [](App&) {
      GdkRectangle wa;
      gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &wa);
      return std::pair(wa.x + (wa.width - 172) / 2, wa.y + wa.height - 52 - 20);
    });
    sync_hud_window(app, true);
    std::pair<int, int> where;
    EXPECT_TRUE(eventually(
        [&] {
          where = kestovane_desktop::gtk_test::on_main(app, [](App&) {
            GtkWindow* hud = toplevel("Kestovane Voice HUD");
            // Null until the widget is realized, so it is checked before the position is asked
            // for.
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(hud));
            // Stays at -1, -1 while the HUD isn't mapped, which keeps the wait going until it is
            // really on screen.
            int x = -1, y = -1;
            if (gw != nullptr && gtk_widget_get_mapped(GTK_WIDGET(hud)))
              gdk_window_get_root_origin(gw, &x, &y);
            return std::pair(x, y);
          });
          return where == expected;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)));
    // Repeats the comparison so that a failure prints both positions; the wait alone reports only
    // that it ran out.
    EXPECT_EQ(where, expected);
  });
}

}  // namespace
}  // namespace kestovane_client_lib

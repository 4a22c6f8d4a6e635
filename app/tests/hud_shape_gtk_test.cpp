// The HUD on an X screen without a compositor (Xvfb has none): its transparent pixels would
// show black around the capsule, so the window is shaped to what it draws. Read back from the
// server: the window's shape and the pixels on the screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "gtk_harness.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/windows.hpp"

// Last, and this file is built on its own: Xlib's macros would reach into other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kestovane_client_lib {
namespace {

using kestovane_base::test_support::eventually;
using kestovane_desktop::App;
using kestovane_desktop::AppHandle;

using kestovane_desktop::gtk_test::toplevel;

// The page draws a capsule as the HUD page does; what lies beneath must show around it.
constexpr const char* kCapsulePage =
    "<!doctype html><html><body style='margin:0;background:transparent'>"
    "<div style='position:absolute;left:10px;top:8px;width:152px;height:36px;"
    "border-radius:18px;background:#00ff00'></div></body></html>";

TEST(WindowsOnGtk, WithoutACompositorTheHudIsShapedToItsCapsule) {
  const std::string display = kestovane_desktop::gtk_test::display();
  kestovane_base::test_support::TempDir dir("hud-shape");
  // A desk of one colour under everything, so that black cannot pass for what lies beneath.
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  constexpr unsigned long kDesk = 0x3050a0;
  const int screen = DefaultScreen(x);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = kDesk;
  ::Window desk = XCreateWindow(x, RootWindow(x, screen), 0, 0, DisplayWidth(x, screen),
                                DisplayHeight(x, screen), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapWindow(x, desk);
  XSync(x, False);

  kestovane_desktop::gtk_test::PageFiles pages;
  pages.files["index.html"] = kCapsulePage;
  auto context = make_context();
  context.assets = pages.assets();
  for (auto& w : context.windows)
    if (w.label == kMainWindow) w.visible = false;
  auto built = kestovane_desktop::Builder{}.build(
      std::move(context),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();
  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    sync_hud_window(app, true);
    struct Placed {
      ::Window xid = 0;
      int x = 0, y = 0;
    };
    Placed hud;
    ASSERT_TRUE(eventually(
        [&] {
          hud = kestovane_desktop::gtk_test::on_main(app, [](App&) {
            Placed p;
            GtkWindow* w = toplevel("Kestovane Voice HUD");
            GdkWindow* gw = w != nullptr ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
            if (gw == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w))) return p;
            p.xid = GDK_WINDOW_XID(gw);
            gdk_window_get_origin(gw, &p.x, &p.y);
            return p;
          });
          return hud.xid != 0;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    // Whether a point of the window (its own coordinates) is inside its shape.
    auto inside = [&](int px, int py) {
      int count = 0, ordering = 0;
      XRectangle* r = XShapeGetRectangles(x, hud.xid, ShapeBounding, &count, &ordering);
      bool in = false;
      for (int i = 0; i < count; ++i)
        in = in || (px >= r[i].x && py >= r[i].y && px < r[i].x + r[i].width &&
                    py < r[i].y + r[i].height);
      if (r != nullptr) XFree(r);
      return in;
    };
    // What the screen shows at a point of the window.
    auto shown = [&](int px, int py) {
      XImage* image =
          XGetImage(x, RootWindow(x, screen), hud.x + px, hud.y + py, 1, 1, AllPlanes, ZPixmap);
      if (image == nullptr) return 0ul;
      const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
      XDestroyImage(image);
      return pixel;
    };
    // The page draws its capsule a moment after the window maps.
    ASSERT_TRUE(eventually([&] { return inside(86, 26) && shown(86, 26) == 0x00ff00; },
                           std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << "capsule centre: inside " << inside(86, 26) << ", shown " << std::hex << shown(86, 26);
    struct Point {
      const char* where;
      int x, y;
      bool in_capsule;
    };
    const Point points[] = {
        {"window corner", 0, 0, false},
        {"beside the capsule", 4, 26, false},
        {"below the capsule", 86, 48, false},
        {"inside the capsule's rounded corner cut", 13, 10, false},
        {"capsule's top edge", 86, 9, true},
        {"capsule's left end", 12, 26, true},
        {"capsule's right end", 159, 26, true},
    };
    for (const Point& p : points) {
      EXPECT_EQ(inside(p.x, p.y), p.in_capsule) << p.where;
      EXPECT_EQ(shown(p.x, p.y), p.in_capsule ? 0x00ff00ul : kDesk) << p.where;
    }
  });
  XDestroyWindow(x, desk);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace kestovane_client_lib

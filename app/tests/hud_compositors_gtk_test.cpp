// The HUD on real Wayland compositors (headless sway, mutter, kwin, each test its own): a
// native Wayland GTK entry window of the test's own holds the focus, the HUD shows, and the
// entry keeps the focus (and the typing, where the compositor can type) while the HUD sits at
// the bottom centre. The main window still comes up afterwards.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "gtk_harness.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_client_lib/windows.hpp"
#include "kestovane_platform/wayland/compositor_test.hpp"
#include "kestovane_platform/x11/x11_test.hpp"

namespace kestovane_client_lib {
namespace {
namespace on_compositors {

using kestovane_base::test_support::eventually;
using kestovane_desktop::App;
using kestovane_desktop::AppHandle;
using kestovane_desktop::gtk_test::on_main;
using kestovane_platform::compositor_test::ClientBackend;
using kestovane_platform::compositor_test::Compositor;
using kestovane_platform::compositor_test::EntryWindow;
using kestovane_platform::compositor_test::HeadlessCompositor;

// Both windows paint themselves magenta, so the HUD can be found on the screen.
constexpr const char* kPage =
    "<!doctype html><html><body style='margin:0;background:#ff00ff'></body></html>";
constexpr int kOutputWidth = 1280, kOutputHeight = 800;
// Bottom centre of the 1280 x 800 output, 20 above its edge.
constexpr int kHudX = (kOutputWidth - 172) / 2, kHudY = kOutputHeight - 52 - 20;

using kestovane_desktop::gtk_test::toplevel;

bool mapped(const AppHandle& app, std::string_view title) {
  return on_main(app, [title](App&) {
    GtkWindow* w = toplevel(title);
    return w != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w));
  });
}

struct Box {
  int x = -1, y = -1, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

// Where the magenta pixels are on sway's output.
Box magenta_on_screen(const HeadlessCompositor& sway) {
  auto shot = sway.screenshot();
  if (!shot) return {};
  int x0 = shot->width, y0 = shot->height, x1 = -1, y1 = -1;
  for (int y = 0; y < shot->height; ++y)
    for (int x = 0; x < shot->width; ++x) {
      const unsigned char* p = &shot->rgb[(static_cast<std::size_t>(y) * shot->width + x) * 3];
      if (p[0] > 240 && p[1] < 16 && p[2] > 240) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The node sway has focused, by its name.
std::string sway_focused(const HeadlessCompositor& sway) {
  auto tree = sway.swaymsg({"-t", "get_tree"});
  if (!tree) return "swaymsg: " + tree.error();
  auto json = kestovane_base::json::parse(*tree);
  if (!json) return "get_tree: " + json.error();
  std::vector<const kestovane_base::json::Json*> todo{&*json};
  while (!todo.empty()) {
    const auto* node = todo.back();
    todo.pop_back();
    if (node->value("focused", false)) return node->value("name", std::string("?"));
    for (const char* kids : {"nodes", "floating_nodes"})
      if (node->contains(kids))
        for (const auto& k : (*node)[kids]) todo.push_back(&k);
  }
  return "";
}

class HudOnCompositors : public ::testing::TestWithParam<Compositor> {};

TEST_P(HudOnCompositors, KeepsTheFocusWhereItWasAndSitsAtTheBottomCentre) {
  const Compositor kind = GetParam();
  if (!HeadlessCompositor::installed(kind))
    GTEST_SKIP() << kestovane_platform::compositor_test::name_of(kind) << " is not installed";
  auto compositor = HeadlessCompositor::start(kind);
  ASSERT_TRUE(compositor) << compositor.error();
  const HeadlessCompositor& c = **compositor;
  // The client finds its own way to the display, as in the user's session.
  c.apply_to_this_process(ClientBackend::wayland);
  ::unsetenv("GDK_BACKEND");
  auto entry =
      EntryWindow::start(c, ClientBackend::wayland, KESTOVANE_ENTRY_WINDOW, "kestovane-entry");
  ASSERT_TRUE(entry) << entry.error();

  kestovane_base::test_support::TempDir dir("hud-compositor");
  kestovane_desktop::gtk_test::PageFiles pages;
  pages.files["index.html"] = kPage;
  auto context = make_context();
  context.assets = pages.assets();
  // Shown later: at start it would take the focus, as a new window should.
  for (auto& w : context.windows)
    if (w.label == kMainWindow) w.visible = false;
  auto built = kestovane_desktop::Builder{}.build(
      std::move(context),
      kestovane_desktop::gtk::backend(kestovane_desktop::gtk_test::test_options(dir)));
  ASSERT_TRUE(built) << built.error();

  kestovane_desktop::gtk_test::run_scenario(**built, [&](AppHandle app) {
    const bool wayland = on_main(app, [](App&) {
      return std::string_view(G_OBJECT_TYPE_NAME(gdk_display_get_default())) != "GdkX11Display";
    });
    // Without a layer shell (mutter) the windows go through XWayland.
    EXPECT_EQ(wayland, kind != Compositor::mutter);

    // The focus the entry had lost before (a compositor may flicker it while a window maps,
    // and a virtual keyboard's end takes the keyboard focus with it).
    auto losses = [&] {
      auto st = (*entry)->state();
      return st ? st->focus_lost : -1;
    };
    int lost_before = losses();
    auto entry_kept_the_focus = [&](const char* when) {
      auto st = (*entry)->state();
      ASSERT_TRUE(st) << st.error();
      EXPECT_TRUE(st->focused) << when;
      EXPECT_EQ(st->focus_lost, lost_before) << when;
      if (kind == Compositor::sway) {
        EXPECT_EQ(sway_focused(c), "kestovane-entry") << when;
      }
    };

    sync_hud_window(app, true);
    ASSERT_TRUE(eventually([&] { return mapped(app, "Kestovane Voice HUD"); },
                           std::chrono::seconds(20), std::chrono::milliseconds(20)));
    switch (kind) {
      case Compositor::sway: {
        Box seen;
        EXPECT_TRUE(eventually(
            [&] {
              seen = magenta_on_screen(c);
              return seen == Box{kHudX, kHudY, 172, 52};
            },
            std::chrono::seconds(10), std::chrono::milliseconds(50)))
            << seen;
        break;
      }
      case Compositor::mutter: {
        // The HUD is an X11 window on mutter's XWayland: its place on the root window.
        std::pair<int, int> where;
        EXPECT_TRUE(eventually(
            [&] {
              where = on_main(app, [](App&) {
                GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(toplevel("Kestovane Voice HUD")));
                int x = -1, y = -1;
                if (gw != nullptr) gdk_window_get_root_origin(gw, &x, &y);
                return std::pair(x, y);
              });
              return where == std::pair(kHudX, kHudY);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20)))
            << where.first << "," << where.second;
        break;
      }
      case Compositor::kwin: {
        // kwin offers no screen copy to clients: its own view of the panel, without a caption.
        Box seen;
        EXPECT_TRUE(eventually(
            [&] {
              auto windows = c.kwin_windows();
              seen = {};
              if (windows)
                for (const auto& w : *windows)
                  if (w.caption.empty()) seen = {w.x, w.y, w.width, w.height};
              return seen == Box{kHudX, kHudY, 172, 52};
            },
            std::chrono::seconds(10), std::chrono::milliseconds(100)))
            << seen;
        break;
      }
    }
    entry_kept_the_focus("after the HUD showed");
    if (kind == Compositor::sway) {
      // Typing goes on into the entry, through sway's virtual keyboard. wtype makes a new
      // keyboard each time, and keys sent right after a keyboard appears can be lost on a
      // headless seat: it waits a moment first.
      auto typed = kestovane_platform::x11_test::run_with_display(c.x11_display(), "/usr/bin/wtype",
                                                                  {"-s", "200", "hud"});
      ASSERT_TRUE(typed) << typed.error();
      std::string text;
      EXPECT_TRUE(eventually(
          [&] {
            auto st = (*entry)->state();
            text = st ? st->text : st.error();
            return text == "hud";
          },
          std::chrono::seconds(10), std::chrono::milliseconds(20)))
          << text;
    }

    // Hidden and shown again for the next utterance: still no focus taken.
    sync_hud_window(app, false);
    ASSERT_TRUE(eventually([&] { return !mapped(app, "Kestovane Voice HUD"); },
                           std::chrono::seconds(10), std::chrono::milliseconds(20)));
    lost_before = losses();
    sync_hud_window(app, true);
    ASSERT_TRUE(eventually([&] { return mapped(app, "Kestovane Voice HUD"); },
                           std::chrono::seconds(10), std::chrono::milliseconds(20)));
    if (kind == Compositor::sway) {
      Box seen;
      EXPECT_TRUE(eventually(
          [&] {
            seen = magenta_on_screen(c);
            return seen == Box{kHudX, kHudY, 172, 52};
          },
          std::chrono::seconds(10), std::chrono::milliseconds(50)))
          << seen;
    }
    entry_kept_the_focus("after the HUD showed again");

    // The main window keeps working either way: it comes up when asked.
    show_main_window(app);
    EXPECT_TRUE(eventually([&] { return mapped(app, "Kestovane 智能语音鼠标"); },
                           std::chrono::seconds(20), std::chrono::milliseconds(20)));
    if (kind == Compositor::sway) {
      EXPECT_TRUE(eventually([&] { return sway_focused(c) == "Kestovane 智能语音鼠标"; },
                             std::chrono::seconds(10), std::chrono::milliseconds(20)));
    }
  });
  EXPECT_TRUE(c.running()) << "the compositor ended during the test";
}

INSTANTIATE_TEST_SUITE_P(Compositors, HudOnCompositors,
                         ::testing::Values(Compositor::sway, Compositor::mutter, Compositor::kwin),
                         [](const auto& info) {
                           return std::string(
                               kestovane_platform::compositor_test::name_of(info.param));
                         });

}  // namespace on_compositors
}  // namespace
}  // namespace kestovane_client_lib

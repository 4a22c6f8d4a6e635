/*
 * Chooses a monitor for the HUD, works out its place there, and shows or hides the HUD and main
 * windows. position_hud_window() collects facts step by step and runs choose_hud_monitor() again
 * after each step until one is found; hud_position() then turns that monitor into physical
 * coordinates. The arithmetic is done in 64 bits and clamped to 32 at the end. show_main_window()
 * and sync_hud_window() post their work to the application, whereas position_hud_window() acts at
 * once on its caller's thread.
 */
#include "kestovane_client_lib/windows.hpp"

#include <cmath>
#include <limits>

namespace kestovane_client_lib {

using kestovane_desktop::App;
using kestovane_desktop::AppHandle;
using kestovane_desktop::Monitor;
using kestovane_desktop::PhysicalPosition;
using kestovane_desktop::Window;

// The range is checked before the cast, because casting an out-of-range double to an integer is
// undefined. NaN gives 0, and fractions drop toward zero: 33 at scale 1.25 is 41.25, so 41.
std::int32_t scaled_length(double logical, double scale) {
  const double v = logical * scale;
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(v));
}

namespace {

// The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 1919 but not
// 1920, so side-by-side monitors never both claim a point.
bool holds(const Monitor& m, PhysicalPosition c) {
  // Widened, so a monitor at the edge of the coordinate range cannot overflow the sum.
  const std::int64_t x = m.rect.position.x, y = m.rect.position.y;
  return c.x >= x && c.y >= y && c.x < x + static_cast<std::int64_t>(m.rect.size.width) &&
         c.y < y + static_cast<std::int64_t>(m.rect.size.height);
}

std::int32_t clamp32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// The order of the tests is the priority. A cursor that lies on none of the listed monitors falls
// through to the window rules.
std::optional<Monitor> choose_hud_monitor(const ScreenFacts& f) {
  if (f.cursor && f.monitors) {
    for (const Monitor& m : *f.monitors)
      if (holds(m, *f.cursor)) return m;
  }
  if (f.main_window_monitor) return f.main_window_monitor;
  if (f.hud_window_monitor) return f.hud_window_monitor;
  if (f.primary) return f.primary;
  return std::nullopt;
}

PhysicalPosition hud_position(const Monitor& m) {
  const double s = m.scale_factor;
  const std::int64_t w = scaled_length(kHudWidth, s);
  const std::int64_t h = scaled_length(kHudHeight, s);
  const std::int64_t bottom = scaled_length(kHudBottomMargin, s);
  const std::int64_t top = scaled_length(kHudTopMargin, s);
  const std::int64_t x0 = m.work_area.position.x, y0 = m.work_area.position.y;
  const std::int64_t wa = m.work_area.size.width, ha = m.work_area.size.height;
  // Integer division truncates toward zero, as the placement wants for a narrow work area.
  const std::int64_t x = x0 + (wa - w) / 2;
  // The top margin wins when the work area is too short. With y0 0, height 100, HUD 80, bottom
  // margin 40 and top margin 10, the bottom rule gives -20 and the result is 10.
  const std::int64_t y = std::max(y0 + top, y0 + ha - h - bottom);
  return {clamp32(x), clamp32(y)};
}

namespace {

template <class T>
std::optional<T> answer(kestovane_desktop::Expected<T> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A failed query and a query that found no monitor both come out as empty, so the next rule is
// tried.
std::optional<Monitor> flatten(kestovane_desktop::Expected<std::optional<Monitor>> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

void position_hud_window(App& app, Window& hud) {
  ScreenFacts facts;
  // Each question is asked only when the rules before it gave nothing, as a person would.
  facts.cursor = answer(app.cursor_position());
  if (facts.cursor) facts.monitors = answer(app.available_monitors());
  auto chosen = choose_hud_monitor(facts);
  if (!chosen) {
    if (Window* main = app.window(kMainWindow))
      facts.main_window_monitor = flatten(main->current_monitor());
    chosen = choose_hud_monitor(facts);
  }
  if (!chosen) {
    facts.hud_window_monitor = flatten(hud.current_monitor());
    chosen = choose_hud_monitor(facts);
  }
  if (!chosen) {
    facts.primary = flatten(app.primary_monitor());
    chosen = choose_hud_monitor(facts);
  }
  // With no monitor known, the HUD stays where it is.
  if (!chosen) return;
  (void)hud.set_outer_position(hud_position(*chosen));
}

void show_main_window(const AppHandle& app) {
  (void)app->post([](App& a) {
    Window* main = a.window(kMainWindow);
    if (main == nullptr) return;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  });
}

void sync_hud_window(const AppHandle& app, bool visible) {
  (void)app->post([visible](App& a) {
    Window* hud = a.window(kHudWindow);
    if (hud == nullptr) return;
    // An unknown visibility counts as hidden when showing, but does not lead to a hide.
    auto shown = hud->is_visible();
    if (visible) {
      if (!shown || !*shown) {
        // Placed before it is shown, so it does not appear at its old spot first. A HUD already on
        // screen is not moved.
        position_hud_window(a, *hud);
        (void)hud->show();
      }
    } else if (shown && *shown) {
      (void)hud->hide();
    }
  });
}

}  // namespace kestovane_client_lib

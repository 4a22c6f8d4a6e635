// The shell's window operations: bring the main window forward, make the HUD window follow
// the engine's HUD state, and place the HUD at the bottom centre of the screen in use.
//
// Each may be called from any thread: it posts its work to the main thread, tolerates a
// missing window and drops failed requests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestovane_desktop/app.hpp"

namespace kestovane_client_lib {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kHudWindow = "hud";

// Un-minimise, show and focus window `main`.
void show_main_window(const kestovane_desktop::AppHandle& app);
// Shows (placed first) or hides window `hud` to match `visible`; an already visible HUD is
// neither moved nor shown again.
void sync_hud_window(const kestovane_desktop::AppHandle& app, bool visible);
// Main thread: moves `hud` to the bottom centre of the chosen monitor.
void position_hud_window(kestovane_desktop::App& app, kestovane_desktop::Window& hud);

// -- the arithmetic, for tests

// HUD size and margins in logical pixels.
inline constexpr double kHudWidth = 172;
inline constexpr double kHudHeight = 52;
inline constexpr double kHudBottomMargin = 20;
inline constexpr double kHudTopMargin = 12;

// What the screen choice can ask; each answer may be missing (the question failed).
struct ScreenFacts {
  std::optional<kestovane_desktop::PhysicalPosition> cursor;
  std::optional<std::vector<kestovane_desktop::Monitor>> monitors;
  std::optional<kestovane_desktop::Monitor> main_window_monitor;
  std::optional<kestovane_desktop::Monitor> hud_window_monitor;
  std::optional<kestovane_desktop::Monitor> primary;
};

// The monitor under the cursor (left/top edges inside, right/bottom outside), else the main
// window's, the HUD's, the primary; nullopt when there is none.
std::optional<kestovane_desktop::Monitor> choose_hud_monitor(const ScreenFacts& facts);
// The HUD's outer position on `monitor`.
kestovane_desktop::PhysicalPosition hud_position(const kestovane_desktop::Monitor& monitor);
// A logical length times the scale, as a 32-bit integer: fraction cut off toward zero, out of
// range to the nearest limit, not a number to 0.
std::int32_t scaled_length(double logical, double scale);

}  // namespace kestovane_client_lib

/*
 * Checks how the HUD is placed and shown, how the main window is brought up, and the window table
 * and application context both are built from. The placement tests call pure functions: one scales
 * a length, one picks a monitor from known facts, one computes the position on it. The window
 * tests run the same rules through a desktop double, where calls only post work; nothing reaches a
 * window until run_posted is called, and the recorded requests then show the order of steps. The
 * last tests pin the configured values, among them the HUD size that the expected positions rest
 * on.
 */
#include "kestovane_client_lib/windows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_desktop/testing.hpp"

namespace kestovane_client_lib {
namespace {

using kestovane_desktop::Monitor;
using kestovane_desktop::PhysicalPosition;
using kestovane_desktop::PhysicalRect;
using kestovane_desktop::testing::FakeDesktop;

// The scale defaults to 1, so cases that don't pass one work in unscaled lengths.
Monitor monitor(std::string name, PhysicalRect rect, PhysicalRect work, double scale = 1.0) {
  return Monitor{std::move(name), rect, work, scale};
}

PhysicalRect rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return {{x, y}, {w, h}};
}

// The position is centred across the work area and sits a scaled margin above its bottom. For the
// second monitor at 1.5, 172, 52 and 20 become 258, 78 and 30, giving x = 1920 + (2560 - 258) / 2
// = 3071 and y = 1400 - 78 - 30 = 1292. With a height of 60, y would be -12, so the limit of 12
// below the top applies. With a width of 101, -71 / 2 is cut toward zero to -35.
TEST(HudPlacement, BottomCentreOfTheWorkArea) {
  struct Case {
    const char* name;
    PhysicalRect work;
    double scale;
    PhysicalPosition expected;
  };
  const Case cases[] = {
      {"second monitor at scale 1.5", rect(1920, 0, 2560, 1400), 1.5, {3071, 1292}},
      {"full HD at scale 1", rect(0, 0, 1920, 1040), 1.0, {874, 968}},
      {"work area too short: 12 below the top", rect(0, 0, 800, 60), 1.0, {314, 12}},
      {"work area narrower than the HUD", rect(0, 0, 101, 1000), 1.0, {-35, 928}},
      {"offset work area (panel on the left and top)", rect(64, 32, 1856, 1048), 1.0, {906, 1008}},
      {"scale 2", rect(0, 0, 3840, 2160), 2.0, {1748, 2016}},
      {"scale 1.25 truncates each length", rect(0, 0, 1536, 824), 1.25, {660, 734}},
      {"monitor left of the primary", rect(-1280, 0, 1280, 1024), 1.0, {-726, 952}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The work area is passed as the full area too, so these cases don't show which of the two is
    // used.
    EXPECT_EQ(hud_position(monitor("m", c.work, c.work, c.scale)), c.expected);
  }
}

TEST(HudPlacement, LengthsAreCutTowardZeroAndClamped) {
  EXPECT_EQ(scaled_length(172, 1.5), 258);
  EXPECT_EQ(scaled_length(52, 1.25), 65);
  // The product is 26.6; rounding to nearest would give 27.
  EXPECT_EQ(scaled_length(20, 1.33), 26);
  EXPECT_EQ(scaled_length(12, -1.5), -18);
  // The product is far outside 32 bits, and converting such a double directly to an integer is
  // undefined in C++, so the limit has to be applied first.
  EXPECT_EQ(scaled_length(172, 1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(scaled_length(172, -1e12), std::numeric_limits<std::int32_t>::min());
  // NaN compares false with both limits, so clamping alone would let it through to the conversion.
  EXPECT_EQ(scaled_length(172, std::nan("")), 0);
}

// The order is the monitor holding the cursor, then the main window's, the HUD's and the primary.
// A monitor owns its left and top edges but not its right and bottom ones: the right one covers x
// from 1920 to 4479, so 4480 falls through to the next rule. In most cases the later facts name a
// different monitor, so a wrong order would change the result.
TEST(HudScreenChoice, RulesInOrder) {
  const Monitor left = monitor("left", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1040));
  const Monitor right = monitor("right", rect(1920, 0, 2560, 1440), rect(1920, 0, 2560, 1400), 1.5);
  const Monitor other = monitor("other", rect(0, 1080, 800, 600), rect(0, 1080, 800, 600));
  // Covers the same area as the left monitor, so only list order can decide between them.
  const Monitor mirror = monitor("mirror", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1080));
  struct Case {
    const char* name;
    ScreenFacts facts;
    std::optional<std::string> expected;
  };
  // Leaves out the monitor below, so a cursor at y = 1080 is on none of the listed ones.
  const std::vector<Monitor> both{left, right};
  const Case cases[] = {
      {"cursor on the second monitor",
       {PhysicalPosition{1920, 0}, both, left, left, left},
       "right"},
      {"cursor on the left edge of a monitor belongs to it",
       {PhysicalPosition{1920, 500}, both, {}, {}, {}},
       "right"},
      {"cursor on the right edge does not",
       {PhysicalPosition{4480, 500}, both, other, {}, {}},
       "other"},
      {"cursor on the bottom edge does not",
       {PhysicalPosition{100, 1080}, both, {}, right, {}},
       "right"},
      {"first listed monitor that holds the cursor",
       {PhysicalPosition{10, 10}, std::vector<Monitor>{other, left, mirror}, {}, {}, {}},
       "left"},
      {"cursor unknown: the main window's monitor",
       {std::nullopt, both, right, left, left},
       "right"},
      {"monitor list unknown: the main window's monitor",
       {PhysicalPosition{10, 10}, std::nullopt, right, left, left},
       "right"},
      {"no main window monitor: the HUD's",
       {std::nullopt, std::nullopt, std::nullopt, other, left},
       "other"},
      {"then the primary",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, right},
       "right"},
      {"nothing at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_hud_monitor(c.facts);
    // Compared by name and as an optional, so that finding no monitor is an expected result like
    // the others.
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->name) : std::nullopt, c.expected);
  }
}

// A double with the real window table, two monitors and the cursor on the first pixel of the right
// one. A HUD shown here therefore lands at 3071, 1292 unless a test changes the facts.
struct Shell {
  std::shared_ptr<FakeDesktop> fake = FakeDesktop::create(make_context());
  Shell() {
    fake->set_monitors(
        {monitor("left", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1040)),
         monitor("right", rect(1920, 0, 2560, 1440), rect(1920, 0, 2560, 1400), 1.5)});
    fake->set_cursor({1920, 0});
    // Drops what the preparation recorded, so a test sees only its own requests.
    fake->clear_requests();
  }
  // Only what changes windows, not the questions asked on the way.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    // Matches on the request text, so a new kind of query has to be added here or it would count
    // as a change.
    for (const auto& r : fake->requests())
      if (r.find("is_visible") == std::string::npos && !r.starts_with("app.") &&
          r.find("current_monitor") == std::string::npos)
        out.push_back(r);
    return out;
  }
};

TEST(SyncHudWindow, ShowsPlacedOnceAndHidesOnlyWhenShown) {
  Shell s;
  sync_hud_window(s.fake->handle(), true);
  sync_hud_window(s.fake->handle(), true);
  // Nothing happens off the main thread.
  EXPECT_TRUE(s.fake->requests().empty());
  // Both posted calls run now. The second finds the HUD already visible and neither moves nor
  // shows it again.
  s.fake->run_posted();
  EXPECT_EQ(s.changes(),
            (std::vector<std::string>{"hud.set_outer_position(3071,1292)", "hud.show"}));

  s.fake->clear_requests();
  sync_hud_window(s.fake->handle(), false);
  sync_hud_window(s.fake->handle(), false);
  s.fake->run_posted();
  // Two calls, one hide: the second finds the HUD hidden.
  EXPECT_EQ(s.changes(), (std::vector<std::string>{"hud.hide"}));
}

// An unanswered question counts as "not visible". Hiding then has nothing to do, while showing
// goes ahead, so a lost answer can't keep the HUD from appearing.
TEST(SyncHudWindow, AFailedVisibilityQuestionShowsButNeverHides) {
  Shell s;
  s.fake->fail("hud.is_visible", "no answer");
  sync_hud_window(s.fake->handle(), false);
  s.fake->run_posted();
  EXPECT_TRUE(s.changes().empty());
  sync_hud_window(s.fake->handle(), true);
  s.fake->run_posted();
  EXPECT_EQ(s.changes(),
            (std::vector<std::string>{"hud.set_outer_position(3071,1292)", "hud.show"}));
}

TEST(SyncHudWindow, FailedQueriesFallBackAndFailedMovesStillShow) {
  Shell s;
  s.fake->fail("app.cursor_position", "no pointer");
  // With the cursor unknown, the main window's monitor decides. That is the left one at scale 1,
  // giving x = (1920 - 172) / 2 = 874 and y = 1040 - 52 - 20 = 968.
  s.fake->fake_window("main")->scripted_monitor =
      monitor("left", rect(0, 0, 1920, 1080), rect(0, 0, 1920, 1040));
  s.fake->fail("hud.set_outer_position", "refused");
  sync_hud_window(s.fake->handle(), true);
  s.fake->run_posted();
  // The refused move is still recorded, since the request was made, and the show follows it.
  EXPECT_EQ(s.changes(), (std::vector<std::string>{"hud.set_outer_position(874,968)", "hud.show"}));
  // No monitor at all: shown where it is.
  Shell none;
  none.fake->set_monitors({});
  sync_hud_window(none.fake->handle(), true);
  none.fake->run_posted();
  // With no monitor to compute from, no position is requested at all.
  EXPECT_EQ(none.changes(), (std::vector<std::string>{"hud.show"}));
}

// The order is part of the check: the window is restored and shown before it is given focus.
TEST(ShowMainWindow, UnminimisesShowsAndFocusesInOrder) {
  Shell s;
  s.fake->fake_window("main")->visible = false;
  show_main_window(s.fake->handle());
  s.fake->run_posted();
  EXPECT_EQ(s.changes(),
            (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));
  // Each step is tried even when one before it failed.
  s.fake->clear_requests();
  s.fake->fail("main.unminimize", "x");
  // The window is already visible by now, and all three steps are still requested; unlike the HUD,
  // it isn't asked about its state first.
  show_main_window(s.fake->handle());
  s.fake->run_posted();
  EXPECT_EQ(s.changes(),
            (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));
}

// Created without a context, this double has no windows. Both tasks still run, and each ends
// without a request.
TEST(WindowOperations, AMissingWindowIsNoFailure) {
  auto fake = FakeDesktop::create();
  show_main_window(fake->handle());
  sync_hud_window(fake->handle(), true);
  EXPECT_EQ(fake->run_posted(), 2u);
  EXPECT_TRUE(fake->requests().empty());
}

TEST(WindowTable, MainAndHudAsConfigured) {
  const auto table = window_table();
  // The entries are read by position below, so the count is checked first and the order is main,
  // then HUD.
  ASSERT_EQ(table.size(), 2u);
  const auto& main = table[0];
  const auto& hud = table[1];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Kestovane 智能语音鼠标");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1020u, 700u));
  EXPECT_EQ(main.min_width, 840u);
  EXPECT_EQ(main.min_height, 580u);
  EXPECT_TRUE(main.centered && main.resizable && main.decorations && main.focusable &&
              main.visible);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);
  EXPECT_EQ(hud.label, "hud");
  // Both windows load the same page; the part after # tells it to act as the HUD.
  EXPECT_EQ(hud.page, "index.html#/hud");
  EXPECT_EQ(hud.title, "Kestovane Voice HUD");
  // The placement cases above centre a HUD of this size, so a change here has to be made in their
  // expected positions too.
  EXPECT_EQ(std::pair(hud.width, hud.height), std::pair(172u, 52u));
  // The HUD can't be resized, so it has no minimum size.
  EXPECT_FALSE(hud.min_width.has_value());
  EXPECT_FALSE(hud.resizable || hud.decorations || hud.shadow || hud.focusable || hud.visible);
  EXPECT_TRUE(hud.transparent && hud.always_on_top && hud.skip_taskbar);
}

TEST(AppConfig, IdentityIconsAndPages) {
  const auto ctx = make_context();
  EXPECT_EQ(ctx.identity.product_name, "Kestovane");
  EXPECT_EQ(ctx.identity.version, "0.1.0");
  EXPECT_EQ(ctx.identity.identifier, "com.kestovane.client");
  EXPECT_TRUE(ctx.updater.pubkey.empty());
  EXPECT_TRUE(ctx.updater.require_signed_version);
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  // Only the end of the address is compared. The placeholders must still be there unfilled at this
  // stage.
  EXPECT_TRUE(
      ctx.updater.endpoints[0].ends_with("/v1/app/update/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_TRUE(ctx.content_security_policy.starts_with("default-src 'self'"));
  EXPECT_NE(ctx.assets.find("index.html"), nullptr);
  // Finding an icon isn't enough: each must also decode as a PNG, which catches a damaged or wrong
  // file under the right name.
  for (const char* icon : {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"}) {
    SCOPED_TRACE(icon);
    const auto* asset = embedded_icons().find(icon);
    ASSERT_NE(asset, nullptr);
    EXPECT_TRUE(kestovane_desktop::Image::from_png(asset->data).has_value());
  }
  auto icon = kestovane_desktop::Image::from_png(ctx.default_icon_png);
  // Stops here if the icon can't be decoded, since its width is read from the result next.
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
}

}  // namespace
}  // namespace kestovane_client_lib

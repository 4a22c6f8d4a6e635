/*
 * Checks the two theme icons and how sync_app_icon puts one of them on the main window and the
 * tray of a fake desktop. sync_app_icon does no work on the icons itself but posts it to the main
 * thread, so the tests call run_posted before they look at the result. The window is changed first
 * and the tray second, and a failure in the first step ends the update. Failures reach the tests
 * as log warnings, because the call has no result to check.
 */
#include "kestovane_client_lib/appearance.hpp"

#include <gtest/gtest.h>

#include "kestovane_base/log.hpp"
#include "kestovane_client_lib/app_config.hpp"
#include "kestovane_desktop/testing.hpp"

namespace kestovane_client_lib::appearance {
namespace {

using kestovane_core::config::ThemeMode;
using kestovane_desktop::Image;
using kestovane_desktop::Theme;
using kestovane_desktop::TraySpec;
using kestovane_desktop::testing::FakeDesktop;
namespace klog = kestovane_base::log;

// Dereferences without a check, so it is meant for the built-in icons, not for bytes that may fail
// to decode.
Image decoded(std::span<const std::uint8_t> png) {
  return *Image::from_png(png);
}

struct Shell {
  std::shared_ptr<FakeDesktop> fake = FakeDesktop::create(make_context());
  explicit Shell(bool tray = true) {
    if (tray) {
      TraySpec spec;
      spec.id = kTrayId;
      EXPECT_TRUE(fake->create_tray(std::move(spec)));
    }
    // Creating the tray may itself be recorded, so the record is emptied here and a test sees just
    // the requests it caused.
    fake->clear_requests();
  }
  // An empty result means that no icon has been set yet, which the tests use to tell an untouched
  // window from a changed one.
  std::optional<Image> main_icon() { return fake->fake_window("main")->icon; }
  std::optional<Image> tray_icon() { return fake->fake_tray(kTrayId)->icon(); }
};

TEST(ThemeIcons, AreTwoDifferent256SquareRgbaImages) {
  const Image dark = decoded(dark_icon_png());
  const Image light = decoded(light_icon_png());
  EXPECT_EQ(std::pair(dark.width, dark.height), std::pair(256u, 256u));
  EXPECT_EQ(std::pair(light.width, light.height), std::pair(256u, 256u));
  EXPECT_NE(dark.rgba, light.rgba);
  // Colour type 6 (RGBA), 8 bits: bytes 24 and 25 of the PNG header.
  for (auto png : {dark_icon_png(), light_icon_png()}) {
    // Stops before the indexing below if the data is too short. The offsets follow from the PNG
    // layout: 8 bytes of signature, 4 of length, 4 of type, 4 of width and 4 of height put the bit
    // depth at byte 24.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
  }
}

TEST(SyncAppIcon, ChoosesByThemeSettingAndTheMainWindowsTheme) {
  struct Case {
    const char* name;
    ThemeMode mode;
    std::optional<Theme> window_theme;  // nullopt: the window cannot tell
    bool light_expected;
  };
  // The two fixed settings are paired with the opposite window theme, so code that asked the
  // window in those cases would pick the wrong icon. A window that cannot tell counts as dark.
  const Case cases[] = {
      {"dark setting", ThemeMode::Dark, Theme::Light, false},
      {"light setting", ThemeMode::Light, Theme::Dark, true},
      {"system with a light window", ThemeMode::System, Theme::Light, true},
      {"system with a dark window", ThemeMode::System, Theme::Dark, false},
      {"system with no answer", ThemeMode::System, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Shell for each case starts without icons; otherwise the check before run_posted would
    // see the icon of the case before.
    Shell s;
    s.fake->fake_window("main")->scripted_theme = c.window_theme;
    sync_app_icon(s.fake->handle(), c.mode);
    EXPECT_FALSE(s.main_icon().has_value()) << "changed off the main thread";
    s.fake->run_posted();
    const Image expected = decoded(c.light_expected ? light_icon_png() : dark_icon_png());
    EXPECT_EQ(s.main_icon(), expected);
    EXPECT_EQ(s.tray_icon(), expected);
  }
}

TEST(SyncAppIcon, SystemWithoutAMainWindowIsDark) {
  // Created without the client's context, so there is no main window to ask for its theme. The
  // tray must still get its icon.
  auto fake = FakeDesktop::create();
  TraySpec spec;
  spec.id = kTrayId;
  ASSERT_TRUE(fake->create_tray(std::move(spec)));
  sync_app_icon(fake->handle(), ThemeMode::System);
  fake->run_posted();
  EXPECT_EQ(fake->fake_tray(kTrayId)->icon(), decoded(dark_icon_png()));
}

TEST(SyncAppIcon, NoTrayStillChangesTheWindowWithoutAWarning) {
  klog::CaptureForTests log;
  // Having no tray is a normal state and not a failure, so the module must log nothing at all.
  Shell s(false);
  sync_app_icon(s.fake->handle(), ThemeMode::Light);
  s.fake->run_posted();
  EXPECT_EQ(s.main_icon(), decoded(light_icon_png()));
  EXPECT_TRUE(log.records_for("kestovane_client_lib").empty());
}

TEST(SyncAppIcon, FailuresAreWarningsAndLeaveTheOtherIcons) {
  {
    klog::CaptureForTests log;
    Shell s;
    s.fake->fail("app.post", "the event loop has ended");
    sync_app_icon(s.fake->handle(), ThemeMode::Dark);
    // The refusal to post is logged by the call itself, before run_posted, and nothing is left in
    // the queue.
    EXPECT_EQ(log.count_exact("无法调度应用图标更新: the event loop has ended"), 1u);
    EXPECT_EQ(s.fake->run_posted(), 0u);
    EXPECT_FALSE(s.main_icon().has_value());
  }
  {
    klog::CaptureForTests log;
    Shell s;
    s.fake->fail("main.set_icon", "no icon today");
    sync_app_icon(s.fake->handle(), ThemeMode::Dark);
    s.fake->run_posted();
    EXPECT_EQ(log.count_exact("更新应用图标失败: no icon today"), 1u);
    EXPECT_FALSE(s.tray_icon().has_value()) << "the tray changed after the window failed";
  }
  {
    klog::CaptureForTests log;
    Shell s;
    // The tray comes second, so the window already has its new icon when this fails and keeps it.
    s.fake->fail("tray.set_icon", "tray gone");
    sync_app_icon(s.fake->handle(), ThemeMode::Dark);
    s.fake->run_posted();
    EXPECT_EQ(log.count_exact("更新应用图标失败: tray gone"), 1u);
    EXPECT_EQ(s.main_icon(), decoded(dark_icon_png()));
  }
}

TEST(SetNativeIcon, RefusesBytesThatAreNoPng) {
  Shell s;
  // Four bytes cannot even hold the 8-byte PNG signature, so decoding fails before the desktop is
  // asked for anything.
  const std::uint8_t junk[] = {1, 2, 3, 4};
  auto r = set_native_icon(*s.fake, junk);
  EXPECT_FALSE(r);
  EXPECT_TRUE(s.fake->requests().empty());
}

}  // namespace
}  // namespace kestovane_client_lib::appearance

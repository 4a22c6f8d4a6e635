// The framework's own page commands and the builder, on the recording double.
#include <gtest/gtest.h>

#include "kestovane_desktop/testing.hpp"

namespace kestovane_desktop {
namespace {

using testing::FakeDesktop;

// Puts both plugins' commands straight into the double's table, without a Builder, so no plugin
// set-up runs here.
std::shared_ptr<FakeDesktop> with_facilities() {
  auto fake = FakeDesktop::create();
  CommandTable t;
  t.merge(file_dialog_plugin().commands).merge(opener_plugin().commands);
  fake->set_commands(std::move(t));
  return fake;
}

TEST(FileDialogCommand, AsksForOneFileWithTitleAndFilters) {
  auto fake = with_facilities();
  fake->set_dialog_result(std::filesystem::path("/home/u/fw.signed.bin"));
  // The brace depth matters: filters must come out as an array holding one object, and its
  // extensions as an array holding one string.
  const Json args = {{"title", "选择 Kestovane 签名固件 (.signed.bin)"},
                     {"filters", {{{"name", "Signed Firmware"}, {"extensions", {"bin"}}}}}};
  EXPECT_EQ(fake->invoke_blocking("main", "framework:dialog.open", args),
            CommandResult(Json("/home/u/fw.signed.bin")));
  ASSERT_EQ(fake->dialogs().size(), 1u);
  EXPECT_EQ(fake->dialogs()[0].title, "选择 Kestovane 签名固件 (.signed.bin)");
  ASSERT_EQ(fake->dialogs()[0].filters.size(), 1u);
  EXPECT_EQ(fake->dialogs()[0].filters[0].name, "Signed Firmware");
  EXPECT_EQ(fake->dialogs()[0].filters[0].extensions, std::vector<std::string>{"bin"});

  // With no file to return the page gets null, a success and not an error. The empty arguments
  // also show that title and filters may be left out.
  fake->set_dialog_result(std::nullopt);
  EXPECT_EQ(fake->invoke_blocking("main", "framework:dialog.open", Json::object()),
            CommandResult(Json(nullptr)));
  // A malformed filter is refused before any dialog opens.
  auto refused =
      fake->invoke_blocking("main", "framework:dialog.open", Json{{"filters", {{{"name", "x"}}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "command `framework:dialog.open`: argument `filters`: a filter needs `extensions`");
  // One dialog from each of the two successful calls; the refused third adds none.
  EXPECT_EQ(fake->dialogs().size(), 2u);
}

TEST(OpenerCommand, PagesOpenWebAndMailAddressesOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"https://example.com/cable/", true}, Case{"http://a.b/", true},
                        Case{"mailto:help@example.com", true}, Case{"file:///etc/passwd", false},
                        Case{"javascript:alert(1)", false}, Case{"/usr/bin/xterm", false}}) {
    SCOPED_TRACE(c.url);
    // A fresh double for each address, so the opened list can hold only this case's address.
    auto fake = with_facilities();
    auto r = fake->invoke_blocking("hud", "framework:opener.open_url", Json{{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.allowed);
    // A refused address must also leave nothing opened; an error answer alone would not show that.
    EXPECT_EQ(fake->opened_urls(),
              c.allowed ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
}

TEST(Builder, SetUpRunsAfterTheWindowsAndItsErrorFailsTheBuild) {
  Context ctx;
  WindowConfig w;
  w.label = "main";
  ctx.windows = {w};
  std::vector<std::string> order;
  Builder ok;
  // The plugin's set-up records whether the main window already exists, which pins the order:
  // windows, then plugins, then the application's own set-up.
  ok.plugin(Plugin{"first",
                   {},
                   [&](App& app) -> Result {
                     order.push_back(app.window("main") != nullptr ? "plugin with window"
                                                                   : "plugin");
                     return {};
                   }})
      .setup([&](App&) -> Result {
        order.push_back("setup");
        return {};
      });
  // Building consumes the builder, hence the move. Both set-ups have run by the time it returns,
  // so order can be checked without starting the loop.
  auto built = std::move(ok).build(ctx, FakeDesktop::backend());
  ASSERT_TRUE(built);
  EXPECT_EQ(order, (std::vector<std::string>{"plugin with window", "setup"}));

  Builder bad;
  // The set-up's error text comes back unchanged as the error of the build.
  bad.setup([](App&) -> Result { return std::unexpected(std::string("no tray")); });
  auto failed = std::move(bad).build(ctx, FakeDesktop::backend());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no tray");
}

TEST(Builder, TheLoopEndsWithOneExitEventCarryingTheCode) {
  std::shared_ptr<FakeDesktop> fake;
  Builder b;
  // The hook hands out the double behind the app, kept so that posting can be tried again once the
  // loop has ended.
  auto built = std::move(b).build(Context{}, FakeDesktop::backend([&](auto f) { fake = f; }));
  ASSERT_TRUE(built);
  std::vector<std::string> events;
  // Posted from another thread and joined before the loop starts, so the exit request is already
  // waiting when run begins; ready must still be reported before it takes effect.
  std::thread quitter([&] { ASSERT_TRUE((*built)->app()->post([](App& a) { a.exit(3); })); });
  quitter.join();
  // The code given to exit arrives twice, as the return value of run and inside the Exit event.
  const int code = (*built)->run([&](App&, const RunEvent& e) {
    if (std::holds_alternative<RunEvent::Ready>(e.kind)) events.push_back("ready");
    if (const auto* x = std::get_if<RunEvent::Exit>(&e.kind))
      events.push_back("exit " + std::to_string(x->code));
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit 3"}));
  // After the loop nothing more can be posted.
  EXPECT_FALSE(fake->post([](App&) {}));
}

}  // namespace
}  // namespace kestovane_desktop

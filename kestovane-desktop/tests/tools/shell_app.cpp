// A small application on the GTK back end for the tests that need a process of their own:
// the tray read and clicked over D-Bus, and the single-instance hand-over.
//
//   shell_app tray     a tray "kestovane-test-tray" whose menu clicks are printed as
//                      "menu <id> checked=<true|false|->"; "sync" sets "hud" off in code,
//                      "quit" exits.
//   shell_app single   single instance "com.kestovane.shelltest" with a hidden main window
//                      titled "shell-test-main"; prints "primary" once running.
#include <cstdio>
#include <string>
#include <string_view>

#include "kestovane_desktop/gtk.hpp"

using namespace kestovane_desktop;

namespace {

const std::string kPage = "<!doctype html><title>shell</title>";

int run_tray() {
  static const Asset assets[] = {
      {"index.html", {reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()}}};
  Context ctx;
  ctx.identity = {"Shell Test", "0.1.0", "com.kestovane.shelltray"};
  ctx.assets = AssetTable{assets};
  Builder b;
  b.setup([](App& app) -> Result {
    TraySpec spec;
    spec.id = "kestovane-test-tray";
    spec.tooltip = "Tray Test";
    spec.icon = Image{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    spec.menu = {MenuEntry::item("status", "Mouse - offline", false),
                 MenuEntry::submenu("mode", "Mode",
                                    {MenuEntry::check("a", "Mode A", true),
                                     MenuEntry::check("b", "Mode B", false)}),
                 MenuEntry::check("hud", "Show HUD", false),
                 MenuEntry::separator(),
                 MenuEntry::item("sync", "Sync"),
                 MenuEntry::item("quit", "Quit")};
    spec.on_menu = [](App& a, const std::string& id) {
      std::string checked = "-";
      if (Tray* t = a.tray_by_id("kestovane-test-tray")) {
        if (auto c = t->is_item_checked(id)) checked = *c ? "true" : "false";
        if (id == "sync") {
          (void)t->set_item_checked("hud", false);
          (void)t->set_item_text("status", "Mouse - synced");
        }
      }
      std::printf("menu %s checked=%s\n", id.c_str(), checked.c_str());
      std::fflush(stdout);
      if (id == "quit") a.exit(0);
    };
    auto made = app.create_tray(std::move(spec));
    if (!made) return std::unexpected(made.error());
    std::printf("tray ready\n");
    std::fflush(stdout);
    return {};
  });
  gtk::Options o;
  o.single_instance = false;
  auto built = std::move(b).build(ctx, gtk::backend(o));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    return 2;
  }
  return (*built)->run({});
}

int run_single() {
  static const Asset assets[] = {
      {"index.html", {reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()}}};
  Context ctx;
  ctx.identity = {"Shell Test", "0.1.0", "com.kestovane.shelltest"};
  ctx.assets = AssetTable{assets};
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "shell-test-main";
  main.visible = false;
  ctx.windows = {main};
  gtk::Options o;
  o.single_instance = true;
  auto built = Builder{}.build(ctx, gtk::backend(o));
  if (!built) {
    std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
    return 2;
  }
  return (*built)->run([](App&, const RunEvent& e) {
    if (std::holds_alternative<RunEvent::Ready>(e.kind)) {
      std::printf("primary\n");
      std::fflush(stdout);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "tray") return run_tray();
  if (mode == "single") return run_single();
  std::fprintf(stderr, "usage: shell_app tray|single\n");
  return 2;
}

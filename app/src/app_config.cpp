/*
 * Builds the fixed description the desktop framework starts from: product identity, the two
 * windows, icon, updater entry, content policy and embedded assets. make_context combines the
 * results of the other two functions with the embedded files into one Context, which it returns by
 * value.
 */
#include "kestovane_client_lib/app_config.hpp"

namespace kestovane_client_lib {

using kestovane_desktop::WindowConfig;

kestovane_desktop::Identity identity() {
  return {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
}

std::vector<WindowConfig> window_table() {
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Kestovane 智能语音鼠标";
  main.width = 1020;
  main.height = 700;
  main.min_width = 840;
  main.min_height = 580;
  main.centered = true;
  main.resizable = true;
  main.decorations = true;
  main.shadow = true;
  main.transparent = false;
  main.always_on_top = false;
  main.skip_taskbar = false;
  main.focusable = true;
  main.visible = true;

  // The HUD loads the same index.html as the main window and picks its view by the fragment. It
  // starts hidden, and being unfocusable it leaves the keyboard with the window the user is typing
  // in.
  WindowConfig hud;
  hud.label = "hud";
  hud.page = "index.html#/hud";
  hud.title = "Kestovane Voice HUD";
  hud.width = 172;
  hud.height = 52;
  hud.resizable = false;
  hud.decorations = false;
  hud.shadow = false;
  hud.transparent = true;
  hud.always_on_top = true;
  hud.skip_taskbar = true;
  hud.focusable = false;
  hud.overlay_panel = true;
  hud.visible = false;
  return {main, hud};
}

kestovane_desktop::Context make_context() {
  kestovane_desktop::Context ctx;
  ctx.identity = identity();
  ctx.windows = window_table();
  // If that file is not embedded, the context keeps its own default icon.
  if (const auto* icon = embedded_icons().find("icons/128x128@2x.png"))
    ctx.default_icon_png = icon->data;
  // The running updater is built from the settings' service address; this entry only fixes
  // the path. No public key in this build: checking and installing refuse.
  ctx.updater.endpoints = {
      "https://updates.kestovane.invalid/v1/app/update/{{target}}/{{arch}}/{{current_version}}"};
  ctx.updater.pubkey = "";
  ctx.updater.require_signed_version = true;
  ctx.content_security_policy = std::string(kContentSecurityPolicy);
  ctx.assets = embedded_assets();
  return ctx;
}

}  // namespace kestovane_client_lib

// The self-update and virtual-cable commands: thin adapters from the command table to the
// updater and the cable installer, which live beside this file.
#include <utility>

#include "kestovane_client_lib/app_update.hpp"
#include "kestovane_client_lib/audio_driver.hpp"
#include "kestovane_client_lib/commands.hpp"

namespace kestovane_client_lib {

using kestovane_desktop::CommandResult;
using kestovane_desktop::Json;

boost::asio::awaitable<CommandResult> wechat_audio_output_command() {
  audio_driver::DriverServices services;
  auto name = co_await audio_driver::wechat_audio_output(std::move(services));
  if (!name) co_return std::unexpected(std::move(name.error()));
  co_return Json(std::move(*name));
}

CommandResult open_wechat_driver_page_command(kestovane_desktop::App& app) {
  auto opened = open_wechat_driver_page([&app](std::string url) { return app.open_url(url); });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Json(nullptr);
}

boost::asio::awaitable<CommandResult> check_app_update_command(kestovane_desktop::AppHandle,
                                                               KestovaneEngine engine) {
  // Named, not a temporary: GCC 12 mishandles a prvalue argument of a coroutine here.
  AppUpdaterSettings settings;
  auto info = co_await check_app_update(std::move(engine), std::move(settings));
  if (!info) co_return std::unexpected(std::move(info.error()));
  if (!*info) co_return Json(nullptr);
  co_return (*info)->to_json();
}

boost::asio::awaitable<CommandResult> install_app_update_command(kestovane_desktop::AppHandle app,
                                                                 KestovaneEngine engine) {
  // The progress events and the restart go through the application only while it is there: a
  // window closed meanwhile must not keep it alive.
  std::weak_ptr<kestovane_desktop::App> weak = app;
  app.reset();
  EmitEvent emit = [weak](std::string event, nlohmann::json payload) {
    if (auto a = weak.lock()) (void)a->emit_all(std::move(event), std::move(payload));
  };
  // The framework starts the executable it was started from again, which the install has just
  // replaced, after the usual exit with the engine's shutdown.
  RestartApp restart = [weak](const std::filesystem::path&) {
    if (auto a = weak.lock()) a->restart();
  };
  AppUpdaterSettings settings;
  auto installed = co_await install_app_update(std::move(engine), std::move(settings),
                                               std::move(emit), std::move(restart));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<CommandResult> install_wechat_audio_driver_command(KestovaneEngine) {
  audio_driver::DriverServices services;
  auto message = co_await audio_driver::install_wechat_audio_driver(std::move(services));
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return Json(std::move(*message));
}

}  // namespace kestovane_client_lib

// The self-update and virtual-cable commands are written beside this file; until they are
// wired in, these answer that the feature is not there.
#include "kestovane_client_lib/commands.hpp"

namespace kestovane_client_lib {

namespace {
kestovane_desktop::CommandResult not_available() {
  return std::unexpected(std::string("not available yet"));
}
}  // namespace

kestovane_desktop::CommandResult wechat_audio_output_command() {
  return not_available();
}

kestovane_desktop::CommandResult open_wechat_driver_page_command(kestovane_desktop::App&) {
  return not_available();
}

boost::asio::awaitable<kestovane_desktop::CommandResult> check_app_update_command(
    kestovane_desktop::AppHandle, KestovaneEngine) {
  co_return not_available();
}

boost::asio::awaitable<kestovane_desktop::CommandResult> install_app_update_command(
    kestovane_desktop::AppHandle, KestovaneEngine) {
  co_return not_available();
}

boost::asio::awaitable<kestovane_desktop::CommandResult> install_wechat_audio_driver_command(
    KestovaneEngine) {
  co_return not_available();
}

}  // namespace kestovane_client_lib

/*
 * Writes an IME status as a JSON object and answers the composition and registration calls with
 * fixed results: a composition never begins, and registering returns an error text, so callers
 * need another way to deliver their text.
 */
#include "kestovane_input/ime.hpp"

namespace kestovane_input {

kestovane_base::json::Json to_json(const ImeStatus& status) {
  kestovane_base::json::Json out = kestovane_base::json::Json::object();
  out["supported"] = status.supported;
  out["installed"] = status.installed;
  out["registered"] = status.registered;
  out["enabled"] = status.enabled;
  out["connected"] = status.connected;
  out["active"] = status.active;
  out["detail"] = status.detail;
  return out;
}

bool ImeBridge::begin_composition(std::uint64_t) const {
  return false;
}

namespace ime::platform {

std::expected<ImeStatus, std::string> register_and_enable_ime() {
  return std::unexpected(std::string("当前平台暂未提供原生 IME 安装"));
}

}  // namespace ime::platform

}  // namespace kestovane_input

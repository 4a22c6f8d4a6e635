// The native input method. There is none here: text is typed as key events, the bridge
// never opens a composition, and enabling one fails.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "kestovane_base/json.hpp"

namespace kestovane_input {

struct ImeStatus {
  bool supported = false;
  bool installed = false;
  bool registered = false;
  bool enabled = false;
  bool connected = false;
  bool active = false;
  std::string detail = "当前平台暂使用系统事件注入";
  bool operator==(const ImeStatus&) const = default;
};
// Keys in the order of the record.
kestovane_base::json::Json to_json(const ImeStatus& status);

class ImeBridge {
 public:
  // Always the default status.
  ImeStatus status() const { return ImeStatus{}; }
  // Asked to open a composition for a dictation session; never accepts.
  bool begin_composition(std::uint64_t session) const;
};

namespace ime::platform {

// Always fails with "当前平台暂未提供原生 IME 安装"; nothing is installed or registered.
std::expected<ImeStatus, std::string> register_and_enable_ime();

}  // namespace ime::platform

}  // namespace kestovane_input

// A stand-in of bluetoothd for tests: a private D-Bus daemon and, on it, the stand-in script
// (tests/tools/bluez_standin.py, run by Debian's /usr/bin/python3) owning org.bluez with one
// adapter and one mouse. Each test starts its own and the destructor stops both by process id.
//
//   auto standin = BluezStandin::start({"--known"});              // expected<unique_ptr, text>
//   auto manager = bluez::make_manager({.bus_address = standin.value()->address()});
//   standin.value()->hold_key(100, 10000);                         // the user holds the key
//   standin.value()->stat("acquire_notify");                       // what the client did
//
// The script's options (--help) shape the mouse; the control calls change the world while a
// test runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestovane_platform::ble::bluez {

class BluezStandin {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static std::expected<std::unique_ptr<BluezStandin>, std::string> start(
      const std::vector<std::string>& options = {});
  ~BluezStandin();
  BluezStandin(const BluezStandin&) = delete;
  BluezStandin& operator=(const BluezStandin&) = delete;

  // "unix:path=…" of the private bus, for bluez::Options and DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // ---- the world ----
  std::expected<void, std::string> hold_key(std::uint32_t frames, std::uint32_t interval_us,
                                            std::uint16_t session = 1, std::uint8_t trigger = 0,
                                            bool stamp = false);
  std::expected<void, std::string> play(const std::vector<Bytes>& packets,
                                        std::uint32_t interval_us);
  // Where the notification went: "fd", "signal" or "dropped".
  std::expected<std::string, std::string> notify(const std::string& uuid, const Bytes& value);
  // bluetoothd shuts the characteristic's acquired socket down; the link stays up.
  std::expected<void, std::string> close_notify(const std::string& uuid);
  std::expected<void, std::string> drop_link(std::uint32_t out_of_range_ms);
  std::expected<void, std::string> set_fault(const std::string& key, const std::string& spec);
  // From now on "<interface>.<property>" is sent as this string (whatever its type should be).
  std::expected<void, std::string> override_with_string(const std::string& key,
                                                        const std::string& value);
  std::expected<void, std::string> vanish_mouse();
  // The user pairs the mouse in the system's settings (false: removes the pairing).
  std::expected<void, std::string> pair(bool paired);

  // ---- what the client did ----
  std::map<std::string, std::uint64_t> stats();
  std::uint64_t stat(const std::string& name);
  std::vector<Bytes> writes(const std::string& uuid);

  // bluetoothd leaves the bus (killed); start_again brings it back with these options.
  void stop_bluetoothd();
  std::expected<void, std::string> start_again(const std::vector<std::string>& options = {});

 private:
  BluezStandin() = default;
  std::expected<void, std::string> start_script(const std::vector<std::string>& options);
  std::expected<void*, std::string> call(const char* method, void* args);

  std::filesystem::path dir_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t script_pid_ = -1;
  void* control_ = nullptr;  // GDBusConnection
};

}  // namespace kestovane_platform::ble::bluez

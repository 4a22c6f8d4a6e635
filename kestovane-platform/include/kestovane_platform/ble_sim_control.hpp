// Test control of the running client's simulated mouse.
//
// Off unless KESTOVANE_BLE_SIM_CONTROL names a socket path: then the simulated back end listens
// there (a UNIX stream socket, mode 0600) and a test drives the mouse the way a user would,
// while the mouse stops playing its automatic utterance. One command per line, one reply line
// each:
//
//   state                  -> "ok connected=<0|1> subscribed=<0|1> battery=<n>"
//   hold sw1 <wav path>    -> plays START (SW1), the WAV's frames in real time and END, then
//   hold sw2 <wav path>       "ok <packets delivered> end_us=<t>"; the WAV is 16 kHz mono, and
//                             t is when END was notified, in microseconds of the wall clock
//                             (CLOCK_REALTIME, as a focus window stamps its key events)
//   battery <0-100>        -> "ok" (stored and notified)
//   drop                   -> "ok" (the radio link is lost)
//
// Anything else, or a failure, answers "error <text>".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kestovane_platform/ble_sim.hpp"

namespace kestovane_platform::ble::sim {

class SimControl {
 public:
  // Listens at `socket_path` (replacing a stale socket there) and serves connections one at
  // a time on a thread of its own.
  static std::expected<std::unique_ptr<SimControl>, std::string> listen(
      std::shared_ptr<SimMouse> mouse, const std::filesystem::path& socket_path);

  // Stops serving and removes the socket.
  ~SimControl();
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  // Runs one command line and gives its reply (without the newline).
  std::string execute(std::string_view line);

  struct State;

 private:
  explicit SimControl(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace kestovane_platform::ble::sim

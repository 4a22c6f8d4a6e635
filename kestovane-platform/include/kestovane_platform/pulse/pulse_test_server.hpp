// A private PulseAudio server for tests that play real sound: its own HOME and runtime folder
// (a fresh 0700 folder), its own socket, no default modules, stopped by its process id. Tests
// run in parallel, so each one starts its own and never shares a socket.
//
//   auto server = PulseTestServer::start();                       // expected<unique_ptr, text>
//   server.value()->load_null_sink("cable", "CABLE Input (VB-Audio Virtual Cable)", 48000);
//   auto rec = server.value()->record("cable.monitor", 48000);    // parec, mono s16le
//   auto host = make_pulse_host(server.value()->address());
//   ... play ...
//   std::vector<std::int16_t> heard = rec.value()->samples();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestovane_platform::audio_output {

// A running `parec` on one source, writing 16-bit mono samples that are collected here.
class PulseRecording {
 public:
  PulseRecording(pid_t pid, int fd);
  ~PulseRecording();  // stops parec by its pid
  PulseRecording(const PulseRecording&) = delete;
  PulseRecording& operator=(const PulseRecording&) = delete;

  // Everything recorded so far.
  std::vector<std::int16_t> samples() const;
  std::size_t sample_count() const;

 private:
  pid_t pid_;
  int fd_;
  mutable std::mutex m_;
  std::vector<std::uint8_t> bytes_;
  std::thread reader_;
};

class PulseTestServer {
 public:
  // Starts `pulseaudio` and waits until its socket accepts connections.
  static std::expected<std::unique_ptr<PulseTestServer>, std::string> start();
  ~PulseTestServer();  // stops the server by its pid and removes its folder
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

  // "unix:<folder>/pa.sock", for make_pulse_host and PULSE_SERVER.
  std::string address() const;
  pid_t pid() const { return pid_; }

  // pactl load-module module-null-sink with this name, description and rate (channels and
  // format are the server's defaults: 2, s16le).
  std::expected<void, std::string> load_null_sink(const std::string& name,
                                                  const std::string& description,
                                                  std::uint32_t rate);
  // parec -d <source> --rate=<rate> --channels=1 --format=s16le.
  std::expected<std::unique_ptr<PulseRecording>, std::string> record(const std::string& source,
                                                                     std::uint32_t rate);

 private:
  PulseTestServer(std::filesystem::path dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  std::filesystem::path dir_;
  pid_t pid_;
};

}  // namespace kestovane_platform::audio_output

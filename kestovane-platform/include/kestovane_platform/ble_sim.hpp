// Simulated Bluetooth LE adapter with a virtual voice mouse.
//
// The mouse advertises (already known to the platform, or seen only once a scan has run for a
// while), exposes the GATT layout of the real one (audio stream, audio format, touchpad gain,
// battery, optionally the SMP characteristic), notifies scripted audio and can be told to fail
// at each step. Tests script it directly; the client uses it as its back end when
// KESTOVANE_BLE=sim.
//
// Waits inside the simulator (a hanging connect, a slow touchpad, paced audio) run on the
// toolkit's Clock, so tests drive them with a TestClock; each is cancellable.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kestovane_base/async_time.hpp"
#include "kestovane_platform/ble.hpp"

namespace kestovane_platform::ble::sim {

using Duration = kestovane_base::async::Clock::duration;

// The mouse's GATT layout.
inline constexpr Uuid kMouseService = Uuid::from_literal("7a6f0001-8e21-4a31-9b55-766f6c736500");
inline constexpr Uuid kAudioStream = Uuid::from_literal("7a6f0002-8e21-4a31-9b55-766f6c736500");
inline constexpr Uuid kAudioFormat = Uuid::from_literal("7a6f0003-8e21-4a31-9b55-766f6c736500");
inline constexpr Uuid kTouchpadGain = Uuid::from_literal("7a6f0011-8e21-4a31-9b55-766f6c736500");
inline constexpr Uuid kBatteryService = Uuid::from_literal("0000180f-0000-1000-8000-00805f9b34fb");
inline constexpr Uuid kBatteryLevel = Uuid::from_literal("00002a19-0000-1000-8000-00805f9b34fb");
inline constexpr Uuid kSmpService = Uuid::from_literal("8d53dc1d-1db7-4cd3-868b-8a527460aa84");
inline constexpr Uuid kSmpCharacteristic =
    Uuid::from_literal("da2e7828-fbce-4e01-ae9e-261174997c48");

// What the audio format characteristic of a healthy mouse holds: version 1, mono, 16 kHz,
// 10 ms frames of 40 bytes.
inline constexpr std::array<std::uint8_t, 8> kFormatDescriptor{0x01, 0x01, 0x80, 0x3E,
                                                               0x10, 0x27, 0x28, 0x00};

// ---- audio scripts ---------------------------------------------------------------------

inline constexpr std::size_t kFrameBytes = 40;
inline constexpr std::size_t kFrameSamples = 160;
using Lc3Frame = std::array<std::uint8_t, kFrameBytes>;
using Packet = std::vector<std::uint8_t>;

// How one utterance goes over the air.
struct UtteranceScript {
  std::uint16_t session = 1;
  std::uint8_t trigger = 0;          // 0 SW1 (dictation), 1 SW2 (voice macro)
  bool trigger_byte = true;          // false: the 8-byte START payload (which means SW1)
  std::set<std::uint32_t> lost;      // frames the mouse sends but the link loses
  std::set<std::uint32_t> repeated;  // frames notified twice in a row
  // Raw notifications slipped in before the AUDIO packet of frame `before_frame` (a value at
  // or past the frame count puts them before END).
  struct Injected {
    std::uint32_t before_frame = 0;
    Packet bytes;
  };
  std::vector<Injected> injected;
  bool send_end = true;
  std::uint8_t end_reason = 0;  // 0: recording ended normally
};

// 16 kHz mono PCM from a WAV file (any sample format libsndfile reads).
std::expected<std::vector<std::int16_t>, std::string> read_wav_16k_mono(
    const std::filesystem::path& path);

// LC3 frames (10 ms, 16 kHz, 40 bytes) from liblc3's encoder; a short last frame is padded
// with silence.
std::expected<std::vector<Lc3Frame>, std::string> encode_lc3(std::span<const std::int16_t> pcm);

// Single packets as the mouse writes them: an 8-byte little-endian header (version, type,
// session, sequence number, which END sets to the frame count) and the payload. `version`
// other than 1 is for tests that need a packet the client must refuse.
Packet packet_header(std::uint8_t type, std::uint16_t session, std::uint32_t seq,
                     std::uint8_t version = 1);
// START with the healthy format descriptor and the trigger byte (nullopt: the 8-byte payload).
Packet start_packet(std::uint16_t session, std::optional<std::uint8_t> trigger = 0);
Packet audio_packet(std::uint16_t session, std::uint32_t seq, std::span<const std::uint8_t> frame);
Packet end_packet(std::uint16_t session, std::uint32_t frame_count, std::uint8_t reason = 0);

// START, one AUDIO per frame and END, as the mouse writes them (8-byte little-endian header),
// with the script's losses, repeats and injected packets applied. END carries the number of
// frames the mouse sent, lost ones included.
std::vector<Packet> build_utterance(std::span<const Lc3Frame> frames,
                                    const UtteranceScript& script);

// The whole pipeline: WAV → LC3 → packets.
std::expected<std::vector<Packet>, std::string> utterance_from_wav(
    const std::filesystem::path& path, const UtteranceScript& script = {});

// A short built-in utterance (about 0.8 s of rising tones, 16 kHz mono) for when no WAV is
// given.
std::vector<std::int16_t> builtin_utterance_pcm();

// ---- the virtual mouse ---------------------------------------------------------------------

enum class Visibility {
  Known,      // the platform lists it from the start
  AfterScan,  // listed once a scan has run for `seen_after`
};

struct TouchpadConfig {
  bool present = true;
  std::uint8_t gain = 4;
  Duration delay{};  // each read and write of the characteristic takes this long
  // Reads answer these bytes instead of the stored gain (a confused firmware).
  std::optional<std::vector<std::uint8_t>> read_answer;
};

// Failure switches; a text makes that step fail with it.
struct Faults {
  std::optional<std::string> properties;
  std::size_t properties_good_calls = 0;  // `properties` fails only after this many answers
  bool properties_pending = false;        // properties() has nothing yet
  std::optional<std::string> is_connected;
  bool reports_disconnected = false;  // is_connected() says no while the link stays
  std::optional<std::string> connect;
  bool connect_hangs = false;  // connect() never completes (until cancelled)
  std::optional<std::string> discovery;
  std::optional<std::string> notifications;
  std::map<Uuid, std::string> read;
  std::map<Uuid, std::string> write;
  std::map<Uuid, std::string> subscribe;
  std::map<Uuid, std::string> unsubscribe;
};

// Plays an utterance on its own once the audio stream is subscribed (the running client's
// stand-in for a user holding SW1).
struct AutoPlay {
  std::optional<std::filesystem::path> wav;  // nullopt: builtin_utterance_pcm()
  UtteranceScript script;
  Duration delay = std::chrono::seconds(2);  // after subscribing
  Duration frame_interval = std::chrono::milliseconds(10);
};

struct MouseConfig {
  std::string address = "C0:FF:EE:00:51:4D";
  std::optional<std::string> local_name = "Kestovane Mouse";
  bool advertises_service = true;
  std::optional<std::int16_t> rssi = -52;
  Visibility visibility = Visibility::Known;
  Duration seen_after{};
  bool system_connected = false;  // the operating system already holds a link
  bool bonded = true;             // the user paired it in the system's settings

  bool has_audio_format = true;
  bool has_audio_stream = true;
  std::vector<std::uint8_t> audio_format{kFormatDescriptor.begin(), kFormatDescriptor.end()};
  std::optional<std::vector<std::uint8_t>> battery =
      std::vector<std::uint8_t>{87};  // nullopt: none
  TouchpadConfig touchpad;
  bool has_smp = false;
  std::uint16_t mtu = 247;

  Faults faults;
  std::optional<AutoPlay> autoplay;
};

class SimMouse {
 public:
  struct State;
  explicit SimMouse(std::shared_ptr<State> state) : s_(std::move(state)) {}

  const std::string& address() const;

  // Changes take effect for the next call the link makes (thread-safe).
  void configure(const std::function<void(MouseConfig&)>& change);
  MouseConfig config() const;

  // Notifies a value of a characteristic; false when it goes nowhere (no connection, or the
  // characteristic is not subscribed).
  bool notify(const Uuid& characteristic, std::vector<std::uint8_t> value);
  // Notifies packets on the audio stream, `interval` apart (none: back to back); returns how
  // many were delivered. Cancellable.
  boost::asio::awaitable<std::size_t> play(std::vector<Packet> packets,
                                           Duration interval = std::chrono::milliseconds(10));
  // The radio link is lost: the notification stream ends, subscriptions go.
  void drop_link();

  // Hook for written values (the firmware's management service, for instance); it may call
  // notify() to answer. Runs on the writer's thread, outside the mouse's lock.
  void on_write(const Uuid& characteristic,
                std::function<void(SimMouse&, std::span<const std::uint8_t>)> handler);

  // ---- what the link did ----
  bool connected() const;
  bool subscribed(const Uuid& characteristic) const;
  std::size_t connect_requests() const;
  std::size_t live_handles() const;  // peripheral handles held by the link
  std::uint8_t touchpad_gain() const;
  std::vector<Packet> writes(const Uuid& characteristic) const;
  // One line per call: "connect", "discover_services", "read <uuid>",
  // "write <uuid> <hex> with_response", "subscribe <uuid>", "notifications", ...
  std::vector<std::string> calls() const;
  std::size_t count_calls(std::string_view prefix) const;

 private:
  std::shared_ptr<State> s_;
};

class SimBluetooth {
 public:
  struct State;
  SimBluetooth();

  // The manager to hand to the link (or to set_system_manager).
  std::shared_ptr<Manager> manager() const;

  std::shared_ptr<SimMouse> add_mouse(MouseConfig config = {});

  void set_adapter_count(std::size_t count);
  void fail_adapter_list(std::optional<std::string> error);
  void fail_listing(std::optional<std::string> error);
  void fail_start_scan(std::optional<std::string> error);
  void fail_stop_scan(std::optional<std::string> error);

  bool scanning() const;
  std::size_t scan_starts() const;
  std::size_t scan_stops() const;
  std::size_t listings() const;
  std::optional<std::vector<Uuid>> last_scan_filter() const;

 private:
  std::shared_ptr<State> s_;
};

// The simulated back end the client runs on with KESTOVANE_BLE=sim: one known mouse that plays
// the WAV named by KESTOVANE_BLE_SIM_WAV (or the built-in utterance) 2 s after its audio
// stream is subscribed, once per connection, and answers firmware uploads (ble_sim_smp.hpp).
std::shared_ptr<Manager> make_manager_from_env();

}  // namespace kestovane_platform::ble::sim

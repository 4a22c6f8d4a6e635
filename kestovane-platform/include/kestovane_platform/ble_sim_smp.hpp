// The simulated mouse's boot loader side: an MCUmgr image-management server on the SMP
// characteristic, with MCUboot's two image slots.
//
// Requests written to the SMP characteristic are answered as notifications, fragmented to the
// connection's MTU − 3. Slot 0 runs; an upload fills slot 1; a test mark makes slot 1 pending;
// an OS reset drops the link, keeps the mouse unreachable for the scripted boot time, then
// applies the boot outcome (swap and self-confirm, swap without confirm, or revert). Delays run
// on the toolkit's Clock (a TestClock in tests), in tasks of the runtime whose io thread wrote
// the request; without one they are skipped.
//
// The frames and CBOR bodies are written and read here on their own: the platform layer sits
// below the wire-format module, and the simulator plays the mouse, not the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestovane_platform/ble_sim.hpp"

namespace kestovane_platform::ble::sim {

using Bytes = std::vector<std::uint8_t>;

// One image slot as the mouse reports it.
struct SimImageSlot {
  std::uint32_t slot = 0;
  std::string version;
  Bytes hash;  // empty: no valid image
  bool active = false;
  bool confirmed = false;
  bool pending = false;
  bool bootable = false;
  friend bool operator==(const SimImageSlot&, const SimImageSlot&) = default;
};

// What the test boot of a pending image ends in.
enum class BootOutcome {
  Confirm,   // swap, the new firmware passes its health check and confirms itself
  Pending,   // swap, but the new firmware never confirms
  RollBack,  // the test boot fails: MCUboot goes back to the previous image
};

struct SmpFaults {
  bool silent = false;             // requests are taken, nothing is answered
  bool stale_reply_first = false;  // each reply follows a copy carrying the previous seq
  bool bad_op_first = false;       // each reply follows a notification whose op is 4
  // Every upload reply reports what this returns for the offset actually stored (a confused
  // or hostile mouse); the stored image itself is not changed.
  std::function<std::uint64_t(std::uint64_t stored)> report_offset;
  std::optional<std::int32_t> refuse_chunks;  // upload replies carry this rc
  // The radio link drops (without a reply) once this many image bytes are stored.
  std::optional<std::uint64_t> drop_link_at;
  bool ignore_test_mark = false;  // answers the test mark but leaves slot 1 as it was
  bool wrong_slot1_hash = false;  // slot 1 reports a hash that is not its image's
  std::optional<std::int32_t> refuse_image_list;  // the image state read answers this rc
};

struct SmpServerConfig {
  SimImageSlot running{.slot = 0,
                       .version = "1.4.0",
                       .hash = Bytes(32, 0x5A),
                       .active = true,
                       .confirmed = true,
                       .pending = false,
                       .bootable = true};
  Duration reply_delay{};  // from a request's write to its reply (the round trip)
  Duration boot_time = std::chrono::seconds(6);  // unreachable after a reset
  BootOutcome outcome = BootOutcome::Confirm;
  Duration confirm_after{};  // the new firmware's health check, after it booted
  SmpFaults faults;
};

class SimSmpServer {
 public:
  struct State;

  // Gives the mouse the SMP characteristic and answers what is written to it.
  static std::shared_ptr<SimSmpServer> attach(SimMouse& mouse, SmpServerConfig config = {});

  explicit SimSmpServer(std::shared_ptr<State> state) : s_(std::move(state)) {}

  // Changes take effect for the next request (thread-safe).
  void configure(const std::function<void(SmpServerConfig&)>& change);

  // Slot 0, then slot 1 when it holds anything.
  std::vector<SimImageSlot> slots() const;
  Bytes slot1_image() const;  // the bytes uploaded so far
  std::size_t resets() const;
  bool booting() const;
  // Every request as written: "group/id op seq" lines, e.g. "1/1 2 7" for an upload chunk.
  std::vector<std::string> requests() const;
  std::vector<Bytes> raw_requests() const;

 private:
  std::shared_ptr<State> s_;
};

// A small MCUboot image: 32-byte header (version in it), `payload` bytes of image, an 8-byte
// protected TLV area and the unprotected SHA-256 TLV; what the upload tests send.
Bytes make_mcuboot_image(std::size_t payload, std::uint8_t major = 1, std::uint8_t minor = 5,
                         std::uint16_t revision = 0, std::uint8_t seed = 1);

// MCUboot's hash of an image (SHA-256 over header, image and protected TLV area), or empty
// when the bytes are not an MCUboot image.
Bytes mcuboot_image_hash(const Bytes& image);

}  // namespace kestovane_platform::ble::sim

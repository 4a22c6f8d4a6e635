#pragma once

// Thin wrapper over liblc3's decoder for the mouse's stream: 10 ms frames at 16 kHz, 40 bytes
// in, 160 signed 16-bit samples out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>

struct lc3_decoder;  // liblc3's opaque decoder state

namespace kestovane_lc3 {

inline constexpr int kFrameUs = 10000;
inline constexpr int kSampleRateHz = 16000;
inline constexpr std::size_t kFrameBytes = 40;
inline constexpr std::size_t kFrameSamples = 160;

using PcmFrame = std::array<std::int16_t, kFrameSamples>;

struct Lc3Error {
  struct DecoderInit {
    bool operator==(const DecoderInit&) const = default;
  };
  struct EncoderInit {
    bool operator==(const EncoderInit&) const = default;
  };
  struct FrameSize {
    std::size_t len = 0;
    bool operator==(const FrameSize&) const = default;
  };
  struct PcmCount {
    std::size_t count = 0;
    bool operator==(const PcmCount&) const = default;
  };
  struct Decode {
    int code = 0;
    bool operator==(const Decode&) const = default;
  };
  struct Encode {
    int code = 0;
    bool operator==(const Encode&) const = default;
  };

  using Kind = std::variant<DecoderInit, EncoderInit, FrameSize, PcmCount, Decode, Encode>;

  template <class T>
  requires std::is_constructible_v<Kind, T> Lc3Error(T k)
      : kind(k) {}  // NOLINT(google-explicit-constructor): errors read as their kind

  Kind kind;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&kind);
  }
  bool operator==(const Lc3Error&) const = default;
};

std::string to_string(const Lc3Error& error);
std::ostream& operator<<(std::ostream& os, const Lc3Error& error);

// One decoder per recording: the codec keeps history between frames, so frames go in order.
// Move-only; a moved-from decoder refuses to decode.
class Lc3Decoder {
 public:
  static std::expected<Lc3Decoder, Lc3Error> new_kestovane();

  Lc3Decoder(Lc3Decoder&& other) noexcept;
  Lc3Decoder& operator=(Lc3Decoder&& other) noexcept;
  Lc3Decoder(const Lc3Decoder&) = delete;
  Lc3Decoder& operator=(const Lc3Decoder&) = delete;
  ~Lc3Decoder();

  std::expected<PcmFrame, Lc3Error> decode_frame(std::span<const std::uint8_t> frame);
  // Packet-loss concealment: the samples of one missing frame.
  std::expected<PcmFrame, Lc3Error> decode_plc();

 private:
  struct FreeBlock {
    void operator()(void* p) const noexcept;
  };

  Lc3Decoder(std::unique_ptr<void, FreeBlock> memory, lc3_decoder* handle) noexcept;
  std::expected<PcmFrame, Lc3Error> decode(const void* input, int len);

  std::unique_ptr<void, FreeBlock> memory_;
  lc3_decoder* handle_ = nullptr;  // lives inside memory_
};

}  // namespace kestovane_lc3

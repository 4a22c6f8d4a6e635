/*
 * Wraps liblc3's decoder in a movable owner of its working memory and turns codec errors into
 * text. The factory allocates and sets up the state; decode_frame and decode_plc both go through
 * one decode call that runs the codec on it. That state carries history from call to call, so
 * frames and losses must be passed in stream order.
 */
#include "kestovane_lc3/lc3.hpp"

#include <fmt/format.h>
#include <lc3.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <utility>

namespace kestovane_lc3 {
namespace {

constexpr std::size_t kBlockAlign = 8;

}  // namespace

std::string to_string(const Lc3Error& error) {
  struct Visitor {
    std::string operator()(const Lc3Error::DecoderInit&) const {
      return "failed to initialize liblc3 decoder";
    }
    std::string operator()(const Lc3Error::EncoderInit&) const {
      return "failed to initialize liblc3 encoder";
    }
    std::string operator()(const Lc3Error::FrameSize& e) const {
      return fmt::format("invalid LC3 frame size: {} bytes (expected {})", e.len, kFrameBytes);
    }
    std::string operator()(const Lc3Error::PcmCount& e) const {
      return fmt::format("invalid PCM sample count: {} (expected {})", e.count, kFrameSamples);
    }
    std::string operator()(const Lc3Error::Decode& e) const {
      return fmt::format("liblc3 decode error code: {}", e.code);
    }
    std::string operator()(const Lc3Error::Encode& e) const {
      return fmt::format("liblc3 encode error code: {}", e.code);
    }
  };
  // The visitor needs an overload for each alternative of kind; a new alternative without one does
  // not compile.
  return std::visit(Visitor{}, error.kind);
}

std::ostream& operator<<(std::ostream& os, const Lc3Error& error) {
  return os << to_string(error);
}

void Lc3Decoder::FreeBlock::operator()(void* p) const noexcept {
  std::free(p);
}

Lc3Decoder::Lc3Decoder(std::unique_ptr<void, FreeBlock> memory, lc3_decoder* handle) noexcept
    : memory_(std::move(memory)), handle_(handle) {}

// Moving hands over the heap block without changing its address, so the handle stays valid.
// Nulling the source's handle makes later decode calls on it return DecoderInit.
Lc3Decoder::Lc3Decoder(Lc3Decoder&& other) noexcept
    : memory_(std::move(other.memory_)), handle_(std::exchange(other.handle_, nullptr)) {}

Lc3Decoder& Lc3Decoder::operator=(Lc3Decoder&& other) noexcept {
  if (this != &other) {
    memory_ = std::move(other.memory_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Lc3Decoder::~Lc3Decoder() = default;

std::expected<Lc3Decoder, Lc3Error> Lc3Decoder::new_kestovane() {
  const unsigned size = lc3_decoder_size(kFrameUs, kSampleRateHz);
  if (size == 0) return std::unexpected(Lc3Error::DecoderInit{});
  // aligned_alloc wants a multiple of the alignment.
  const std::size_t rounded = (std::size_t{size} + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
  // The size is rounded up: 13 bytes become 16, while 16 stay 16.
  std::unique_ptr<void, FreeBlock> memory(std::aligned_alloc(kBlockAlign, rounded));
  if (!memory) return std::unexpected(Lc3Error::DecoderInit{});
  std::memset(memory.get(), 0, rounded);
  lc3_decoder_t handle = lc3_setup_decoder(kFrameUs, kSampleRateHz, 0, memory.get());
  if (handle == nullptr) return std::unexpected(Lc3Error::DecoderInit{});
  return Lc3Decoder(std::move(memory), handle);
}

std::expected<PcmFrame, Lc3Error> Lc3Decoder::decode(const void* input, int len) {
  if (handle_ == nullptr) return std::unexpected(Lc3Error::DecoderInit{});
  PcmFrame pcm{};
  const int rc = lc3_decode(handle_, input, len, LC3_PCM_FORMAT_S16, pcm.data(), 1);
  // A positive result means the codec concealed a damaged frame itself: still usable audio.
  if (rc < 0) return std::unexpected(Lc3Error::Decode{rc});
  return pcm;
}

std::expected<PcmFrame, Lc3Error> Lc3Decoder::decode_frame(std::span<const std::uint8_t> frame) {
  // Checked before liblc3 runs, so a refused frame leaves the decoder's history unchanged. An
  // empty span is refused too and does not count as a loss.
  if (frame.size() != kFrameBytes) return std::unexpected(Lc3Error::FrameSize{frame.size()});
  return decode(frame.data(), static_cast<int>(kFrameBytes));
}

std::expected<PcmFrame, Lc3Error> Lc3Decoder::decode_plc() {
  // liblc3 takes a null input as a lost frame and synthesises a replacement from its history, so
  // call this once per missing frame.
  return decode(nullptr, 0);
}

}  // namespace kestovane_lc3

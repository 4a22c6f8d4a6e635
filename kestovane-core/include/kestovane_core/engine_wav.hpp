// The recording file: 16 kHz mono 16-bit PCM in a plain 44-byte RIFF/WAVE header, written
// through an 8 KiB buffer.
//
// The header's two sizes start at 0 and are brought up to date by `sync_header`, which the
// recorder calls at every 2560-sample hand-over and when the recording closes. A client that
// dies mid-recording so leaves a ".partial.wav" whose header describes everything up to the
// last hand-over (at most 160 ms short of what was received), and any WAV reader opens it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace kestovane_core::engine {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kWavBufferBytes = 8 * 1024;
inline constexpr std::uint32_t kWavSampleRate = 16000;

// Move-only; the file is closed when the writer goes (without touching the header again).
class WavWriter {
 public:
  // Creates or truncates the file and writes the header with both sizes 0. The error is the
  // system's text.
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Appends samples (little-endian). A failed write loses those bytes and nothing else: the
  // sizes only ever count bytes that reached the file.
  void write_samples(std::span<const std::int16_t> samples);

  // Writes out the buffer, then the RIFF size (data + 36) and the data size for the bytes now
  // in the file.
  std::expected<void, std::string> sync_header();

  // Data bytes that reached the file so far (the buffer not counted).
  std::uint64_t data_bytes() const { return written_; }

 private:
  explicit WavWriter(int fd) noexcept;
  std::expected<void, std::string> flush_buffer();

  int fd_ = -1;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace kestovane_core::engine

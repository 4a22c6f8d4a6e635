/*
 * Writes mono 16-bit PCM samples to a WAV file through a fixed memory buffer. The header goes out
 * first with both sizes 0, samples then gather in the buffer and reach the file whenever it fills,
 * and sync_header writes out the rest and patches the two sizes in place. Closing does not flush,
 * so sync_header has to come after the last samples. The writer owns the descriptor, and -1 marks
 * one that has been moved from.
 */
#include "kestovane_core/engine_wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace kestovane_core::engine {

namespace {

void put_u16(unsigned char* at, std::uint16_t v) {
  at[0] = static_cast<unsigned char>(v & 0xFF);
  at[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* at, std::uint32_t v) {
  // Lowest byte first whatever the machine's own order: 32036 is 0x7D24 and becomes 24 7D 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// The header as written when the file opens: both sizes 0 until the first sync.
std::array<unsigned char, kWavHeaderBytes> opening_header() {
  std::array<unsigned char, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 0);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // PCM
  put_u16(h.data() + 22, 1);  // mono
  put_u32(h.data() + 24, kWavSampleRate);
  put_u32(h.data() + 28, kWavSampleRate * 2);  // bytes per second
  put_u16(h.data() + 32, 2);                   // block align
  put_u16(h.data() + 34, 16);                  // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, 0);
  return h;
}

std::string errno_text(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Writes all of `len` bytes at the current position; false on the first failure.
bool write_all(int fd, const unsigned char* data, std::size_t len, std::size_t& done) {
  // Set on failure too, so flush_buffer can count the bytes that did get out before the error.
  done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Leaves the file position alone, so after a header patch the next write_all still appends behind
// the samples.
bool pwrite_all(int fd, const unsigned char* data, std::size_t len, off_t offset) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, data + done, len - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path) {
  // Voice recordings are private, and never written through a link planted in their place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // Owns the descriptor from here on, so the early return below closes it.
  WavWriter writer(fd);
  // Written at once rather than buffered: even a file cut off right after START opens.
  const auto header = opening_header();
  std::size_t done = 0;
  if (!write_all(fd, header.data(), header.size(), done)) return std::unexpected(errno_text(errno));
  return writer;
}

WavWriter::WavWriter(int fd) noexcept
    : fd_(fd), buffer_(std::make_unique_for_overwrite<unsigned char[]>(kWavBufferBytes)) {}

// The source is left with -1, so its destructor does not close the descriptor a second time.
WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      written_(std::exchange(other.written_, 0)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void WavWriter::write_samples(std::span<const std::int16_t> samples) {
  if (fd_ < 0) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
  std::size_t left = samples.size_bytes();
  while (left > 0) {
    if (buffered_ == kWavBufferBytes) (void)flush_buffer();
    // A span larger than the free room is split, and the loop flushes between the pieces.
    const std::size_t n = std::min(left, kWavBufferBytes - buffered_);
    unsigned char* out = buffer_.get() + buffered_;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, bytes, n);
    } else {
      for (std::size_t i = 0; i + 1 < n; i += 2) {
        out[i] = bytes[i + 1];
        out[i + 1] = bytes[i];
      }
    }
    buffered_ += n;
    bytes += n;
    left -= n;
  }
}

std::expected<void, std::string> WavWriter::flush_buffer() {
  if (buffered_ == 0) return {};
  std::size_t done = 0;
  const bool ok = write_all(fd_, buffer_.get(), buffered_, done);
  // Saved before lseek, which may overwrite errno.
  const int err = errno;
  // Keep the data whole samples, so a failed write never shifts the samples that follow.
  if (!ok && done % 2 != 0 && ::lseek(fd_, -1, SEEK_CUR) >= 0) --done;
  // If a write fails after 7 bytes, the seek steps back one and 6 are counted; the next sample
  // then overwrites the odd byte.
  written_ += done;
  // Emptied even on failure: with a buffer that stayed full, write_samples would get n = 0 and
  // loop forever.
  buffered_ = 0;
  if (!ok) return std::unexpected(errno_text(err));
  return {};
}

std::expected<void, std::string> WavWriter::sync_header() {
  if (fd_ < 0) return std::unexpected(std::string("file is closed"));
  // Comes first so that written_ includes the buffered samples and the header does not announce
  // data the file lacks.
  auto flushed = flush_buffer();
  if (!flushed) return flushed;
  // Capped so that adding 36 still fits 32 bits. With 32000 bytes written, the RIFF size becomes
  // 32036 and the data size 32000.
  const auto data = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(written_, std::numeric_limits<std::uint32_t>::max() - 36));
  unsigned char riff[4];
  unsigned char size[4];
  put_u32(riff, data + 36);
  put_u32(size, data);
  if (!pwrite_all(fd_, riff, 4, 4) || !pwrite_all(fd_, size, 4, 40)) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace kestovane_core::engine

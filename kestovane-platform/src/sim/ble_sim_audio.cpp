// Audio scripts of the simulated mouse: WAV → LC3 frames → START / AUDIO / END packets.
//
// The packet header is written here byte by byte: the platform layer sits below the
// wire-format module, and the simulator plays the mouse, not the client. Tests and benches
// of every layer build their packets with these functions too.

#include <lc3.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>

#include "kestovane_platform/ble_sim.hpp"

namespace kestovane_platform::ble::sim {

namespace {

// LC3 frames last 10 ms here, so at 16000 Hz the encoder reads 160 samples per call. kFrameSamples
// has to agree with these two values, or encode_lc3() would hand it blocks of the wrong length.
constexpr int kFrameUs = 10000;
constexpr int kSampleRate = 16000;
constexpr std::uint8_t kStart = 1;
constexpr std::uint8_t kAudio = 2;
constexpr std::uint8_t kEnd = 3;

// Lets unique_ptr close the file on each return path of read_wav_16k_mono(); a null handle never
// reaches it.
struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

namespace {

// Sized once and filled in place: no vector growth, which GCC 12 misreads as out of bounds.
Packet packet(std::uint8_t type, std::uint16_t session, std::uint32_t seq,
              std::span<const std::uint8_t> payload, std::uint8_t version = 1) {
  // An 8-byte header comes first, then the payload. Multi-byte fields are little-endian whatever
  // the host: session 0x0102 is stored as 02 01.
  Packet p(8 + payload.size());
  p[0] = version;
  p[1] = type;
  p[2] = static_cast<std::uint8_t>(session & 0xFF);
  p[3] = static_cast<std::uint8_t>(session >> 8);
  p[4] = static_cast<std::uint8_t>(seq & 0xFF);
  p[5] = static_cast<std::uint8_t>((seq >> 8) & 0xFF);
  p[6] = static_cast<std::uint8_t>((seq >> 16) & 0xFF);
  p[7] = static_cast<std::uint8_t>((seq >> 24) & 0xFF);
  std::copy(payload.begin(), payload.end(), p.begin() + 8);
  return p;
}

}  // namespace

// Neither type nor version is checked, so a test can build headers that the other builders never
// produce.
Packet packet_header(std::uint8_t type, std::uint16_t session, std::uint32_t seq,
                     std::uint8_t version) {
  return packet(type, session, seq, {}, version);
}

Packet start_packet(std::uint16_t session, std::optional<std::uint8_t> trigger) {
  std::array<std::uint8_t, kFormatDescriptor.size() + 1> payload{};
  std::copy(kFormatDescriptor.begin(), kFormatDescriptor.end(), payload.begin());
  if (trigger) payload.back() = *trigger;
  // The array has room for the trigger, but without one the span stops at the descriptor. The byte
  // is then absent rather than zero, which a receiver can tell apart by length.
  return packet(kStart, session, 0,
                std::span(payload).first(kFormatDescriptor.size() + (trigger ? 1 : 0)));
}

Packet audio_packet(std::uint16_t session, std::uint32_t seq, std::span<const std::uint8_t> frame) {
  return packet(kAudio, session, seq, frame);
}

// END has no sequence number of its own: the header's seq field carries the frame count, and the
// reason is the only payload byte.
Packet end_packet(std::uint16_t session, std::uint32_t frame_count, std::uint8_t reason) {
  const std::uint8_t payload[] = {reason};
  return packet(kEnd, session, frame_count, payload);
}

std::expected<std::vector<std::int16_t>, std::string> read_wav_16k_mono(
    const std::filesystem::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  // No handle exists after a failed open, so the error text is asked for with a null one.
  if (!file) return std::unexpected(path.string() + ": " + sf_strerror(nullptr));
  // Nothing is resampled or mixed down; other formats are refused.
  if (info.samplerate != kSampleRate || info.channels != 1) {
    return std::unexpected(path.string() + ": expected 16000 Hz mono, found " +
                           std::to_string(info.samplerate) + " Hz with " +
                           std::to_string(info.channels) + " channels");
  }
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(info.frames));
  sf_count_t got = sf_readf_short(file.get(), pcm.data(), info.frames);
  if (got < 0) return std::unexpected(path.string() + ": " + sf_strerror(file.get()));
  // The read may yield fewer frames than the file header announced, so the unread tail is cut off
  // instead of being encoded as silence.
  pcm.resize(static_cast<std::size_t>(got));
  return pcm;
}

std::expected<std::vector<Lc3Frame>, std::string> encode_lc3(std::span<const std::int16_t> pcm) {
  unsigned size = lc3_encoder_size(kFrameUs, kSampleRate);
  if (size == 0) return std::unexpected(std::string("LC3 encoder size unavailable"));
  // The encoder memory must be pointer-aligned; operator new guarantees more than that.
  std::unique_ptr<std::max_align_t[]> mem(
      new std::max_align_t[(size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]);
  // The encoder lives inside mem and needs no release of its own, but mem must outlive it. The 0
  // means that the PCM has the same rate as the codec.
  lc3_encoder_t encoder = lc3_setup_encoder(kFrameUs, kSampleRate, 0, mem.get());
  if (encoder == nullptr) return std::unexpected(std::string("LC3 encoder setup failed"));

  std::vector<Lc3Frame> frames;
  // Rounds up, so a partial block counts as a frame: 161 samples give 2 frames.
  frames.reserve((pcm.size() + kFrameSamples - 1) / kFrameSamples);
  std::array<std::int16_t, kFrameSamples> block{};
  for (std::size_t at = 0; at < pcm.size(); at += kFrameSamples) {
    std::size_t n = std::min(kFrameSamples, pcm.size() - at);
    // A short last block is padded with silence; without the clearing it would end in samples of
    // the block before. The one encoder keeps state between calls, so blocks must go through it in
    // order.
    block.fill(0);
    std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
    Lc3Frame frame{};
    if (lc3_encode(encoder, LC3_PCM_FORMAT_S16, block.data(), 1, static_cast<int>(kFrameBytes),
                   frame.data()) != 0) {
      return std::unexpected(std::string("LC3 encoding failed"));
    }
    frames.push_back(frame);
  }
  return frames;
}

std::vector<Packet> build_utterance(std::span<const Lc3Frame> frames,
                                    const UtteranceScript& script) {
  const auto count = static_cast<std::uint32_t>(frames.size());
  // Positions past the end are clamped to count: with 3 frames, before_frame 9 lands after the
  // last audio packet and before END. Packets sharing a position keep their order in the script.
  auto injected_before = [&](std::uint32_t position, std::vector<Packet>& out) {
    for (const auto& inj : script.injected) {
      std::uint32_t at = std::min(inj.before_frame, count);
      if (at == position) out.push_back(inj.bytes);
    }
  };

  std::vector<Packet> out;
  out.reserve(frames.size() + 2 + script.repeated.size() + script.injected.size());

  out.push_back(start_packet(script.session,
                             script.trigger_byte ? std::optional(script.trigger) : std::nullopt));

  for (std::uint32_t seq = 0; seq < count; ++seq) {
    // Runs before the loss check, so an injected packet still goes out when the frame it precedes
    // is lost.
    injected_before(seq, out);
    // Loss wins over repetition. The sequence number is used up all the same, which leaves the gap
    // a receiver would see.
    if (script.lost.contains(seq)) continue;
    Packet audio = audio_packet(script.session, seq, frames[seq]);
    // A repeated frame goes out as two identical packets in a row, with the same sequence number.
    if (script.repeated.contains(seq)) out.push_back(audio);
    out.push_back(std::move(audio));
  }
  injected_before(count, out);

  // The count covers lost frames too and ignores repeats and injections: 5 frames with one lost
  // still announce 5.
  if (script.send_end) out.push_back(end_packet(script.session, count, script.end_reason));
  return out;
}

std::expected<std::vector<Packet>, std::string> utterance_from_wav(
    const std::filesystem::path& path, const UtteranceScript& script) {
  auto pcm = read_wav_16k_mono(path);
  if (!pcm) return std::unexpected(pcm.error());
  // An empty recording is no error: it gives no frames, and the result is START and END with count
  // 0, plus whatever the script injects.
  auto frames = encode_lc3(*pcm);
  if (!frames) return std::unexpected(frames.error());
  return build_utterance(*frames, script);
}

std::vector<std::int16_t> builtin_utterance_pcm() {
  // Three short rising tones with soft edges: enough to look like speech to a level meter
  // and to survive the codec recognisably.
  constexpr double kTones[] = {330.0, 440.0, 554.0};
  constexpr std::size_t kToneSamples = 4000;  // 250 ms
  constexpr std::size_t kGapSamples = 400;    // 25 ms
  std::vector<std::int16_t> pcm;
  // Comes to 3 * 4400 = 13200 samples, or 825 ms. That is 82.5 frames, so encode_lc3() makes 83,
  // the last one half padding.
  pcm.reserve(std::size(kTones) * (kToneSamples + kGapSamples));
  for (double hz : kTones) {
    for (std::size_t i = 0; i < kToneSamples; ++i) {
      double t = static_cast<double>(i) / kSampleRate;
      // Fades over 400 samples (25 ms) at both ends to avoid clicks: 0 at i = 0, 0.5 at i = 200, 1
      // from i = 400, and back down to 0.0025 at i = 3999.
      double edge = std::min(1.0, std::min(i, kToneSamples - i) / 400.0);
      // The 0.4 keeps peaks near 13107, well inside the 16-bit range.
      double v = 0.4 * edge * std::sin(2.0 * std::numbers::pi * hz * t);
      pcm.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0)));
    }
    pcm.insert(pcm.end(), kGapSamples, 0);
  }
  return pcm;
}

}  // namespace kestovane_platform::ble::sim

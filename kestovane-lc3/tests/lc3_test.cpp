/*
 * Checks the LC3 decoder wrapper against liblc3 driven directly. Tones or synthesised speech are
 * encoded into frames, then decoded by the wrapper and by the reference, and the outputs must be
 * equal. A correlation with the input guards against an error both decoders share. An empty vector
 * in a frame list marks a loss, which both decode helpers answer with concealment. Other cases
 * cover error text, damaged and wrongly sized frames, and moving a decoder midway through a
 * stream.
 */
#include "kestovane_lc3/lc3.hpp"

#include <gtest/gtest.h>
#include <lc3.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "kestovane_base/test_support.hpp"
#include "kestovane_platform/ble_sim.hpp"
#include "kestovane_platform/speech_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace sim = kestovane_platform::ble::sim;
using kestovane_lc3::Lc3Decoder;
using kestovane_lc3::Lc3Error;
using kestovane_lc3::PcmFrame;
using Frame = std::vector<std::uint8_t>;
using kestovane_base::test_support::TempDir;

constexpr int kFrameUs = 10000;
constexpr int kRate = 16000;
constexpr int kFrameSamples = 160;
constexpr int kFrameBytes = 40;

// A spoken phrase as 16 kHz mono 16-bit PCM, made fresh by espeak-ng and sox.
std::vector<std::int16_t> spoken_phrase(const TempDir& dir) {
  auto wav = kestovane_platform::speech_test::spoken_phrase_wav(dir.path());
  if (!wav) {
    ADD_FAILURE() << wav.error();
    return {};
  }
  // An unreadable WAV gives an empty vector, as a failed synthesis does, so the caller has to
  // check the length.
  return sim::read_wav_16k_mono(*wav).value_or(std::vector<std::int16_t>{});
}

std::vector<std::int16_t> tone(double hz, int samples) {
  std::vector<std::int16_t> pcm(samples);
  for (int i = 0; i < samples; ++i) {
    pcm[i] = static_cast<std::int16_t>(
        std::lround(9000.0 * std::sin(2.0 * std::numbers::pi * hz * i / kRate)));
  }
  return pcm;
}

// Encodes the whole frames with liblc3's own encoder, as the mouse does.
std::vector<Frame> encode(const std::vector<std::int16_t>& pcm) {
  // Cuts off a partial last frame, which encode_lc3 would otherwise pad with silence: 1000 samples
  // give 1000 / 160 = 6 frames, or 960 samples.
  const auto whole = std::span(pcm).first(pcm.size() / kFrameSamples * kFrameSamples);
  auto encoded = sim::encode_lc3(whole);
  EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error());
  std::vector<Frame> frames;
  for (const auto& frame : encoded.value_or(std::vector<sim::Lc3Frame>{}))
    frames.emplace_back(frame.begin(), frame.end());
  return frames;
}

// liblc3's decoder driven directly: the reference our wrapper must match sample for sample.
// An empty frame stands for a lost one.
std::vector<PcmFrame> reference_decode(const std::vector<Frame>& frames) {
  lc3_decoder_mem_16k_t mem{};
  // The handle refers to state inside mem, so mem must outlive the loop. One decoder serves the
  // whole list because each result depends on the frames before it.
  lc3_decoder_t decoder = lc3_setup_decoder(kFrameUs, kRate, 0, &mem);
  std::vector<PcmFrame> out;
  for (const auto& frame : frames) {
    PcmFrame pcm{};
    const int rc = frame.empty()
                       ? lc3_decode(decoder, nullptr, 0, LC3_PCM_FORMAT_S16, pcm.data(), 1)
                       : lc3_decode(decoder, frame.data(), static_cast<int>(frame.size()),
                                    LC3_PCM_FORMAT_S16, pcm.data(), 1);
    // liblc3 returns 1 when it concealed a frame, so only negative results count as failures.
    EXPECT_GE(rc, 0);
    out.push_back(pcm);
  }
  return out;
}

std::vector<PcmFrame> wrapper_decode(const std::vector<Frame>& frames) {
  auto decoder = Lc3Decoder::new_kestovane();
  EXPECT_TRUE(decoder.has_value());
  std::vector<PcmFrame> out;
  for (const auto& frame : frames) {
    auto pcm = frame.empty() ? decoder->decode_plc() : decoder->decode_frame(frame);
    EXPECT_TRUE(pcm.has_value()) << (pcm ? "" : to_string(pcm.error()));
    // A failed frame adds silence in its place, which keeps later frames at the same index as in
    // the reference.
    out.push_back(pcm.value_or(PcmFrame{}));
  }
  return out;
}

// Normalised correlation of the decoded stream with the input, allowing for the codec delay:
// catches a decoder that runs at the wrong rate or format even if the reference shared the slip.
double similarity(const std::vector<std::int16_t>& input, const std::vector<PcmFrame>& decoded) {
  const int delay = lc3_delay_samples(kFrameUs, kRate);
  std::vector<double> out;
  for (const auto& f : decoded) out.insert(out.end(), f.begin(), f.end());
  double xy = 0, xx = 0, yy = 0;
  // Output sample i + delay is paired with input sample i. The loop stops at the shorter side,
  // since the delay can leave the last input samples without a counterpart.
  for (std::size_t i = 0; i + delay < out.size() && i < input.size(); ++i) {
    const double x = input[i];
    const double y = out[i + delay];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  // Dividing by both energies makes the result independent of volume: identical shapes give 1.
  // Silence on either side, or no overlap, returns 0 instead of dividing by zero.
  return (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0.0;
}

TEST(Lc3Error, TextForms) {
  const std::vector<std::pair<Lc3Error, std::string>> cases = {
      {Lc3Error::DecoderInit{}, "failed to initialize liblc3 decoder"},
      {Lc3Error::EncoderInit{}, "failed to initialize liblc3 encoder"},
      {Lc3Error::FrameSize{39}, "invalid LC3 frame size: 39 bytes (expected 40)"},
      {Lc3Error::PcmCount{159}, "invalid PCM sample count: 159 (expected 160)"},
      {Lc3Error::Decode{-1}, "liblc3 decode error code: -1"},
      {Lc3Error::Encode{-2}, "liblc3 encode error code: -2"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST(Lc3Decoder, ToneMatchesLiblc3SampleForSample) {
  const auto input = tone(440.0, kRate / 2);
  const auto frames = encode(input);
  // Half a second is 8000 samples, and 8000 / 160 = 50 frames.
  ASSERT_EQ(frames.size(), 50U);
  const auto ours = wrapper_decode(frames);
  EXPECT_EQ(ours, reference_decode(frames));
  EXPECT_GT(similarity(input, ours), 0.95);
}

TEST(Lc3Decoder, SpokenPhraseWithLossesMatchesLiblc3) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto input = spoken_phrase(dir);
  // More than 8000 samples means at least 50 whole frames, so the highest lost index below, 40,
  // falls inside the phrase.
  ASSERT_GT(input.size(), static_cast<std::size_t>(kRate / 2)) << "espeak-ng/sox produced no audio";
  auto frames = encode(input);

  const auto ours = wrapper_decode(frames);
  EXPECT_EQ(ours, reference_decode(frames));
  EXPECT_GT(similarity(input, ours), 0.9);

  // Lost frames, single and in a burst, are concealed exactly as liblc3 conceals them.
  for (std::size_t i : {3U, 10U, 11U, 12U, 13U, 40U}) {
    if (i < frames.size()) frames[i].clear();
  }
  EXPECT_EQ(wrapper_decode(frames), reference_decode(frames));
}

TEST(Lc3Decoder, ConcealmentGivesAFullFrame) {
  auto decoder = Lc3Decoder::new_kestovane();
  ASSERT_TRUE(decoder.has_value());
  // Before any frame and after real ones alike.
  EXPECT_TRUE(decoder->decode_plc().has_value());
  for (const auto& frame : encode(tone(1000.0, 10 * kFrameSamples))) {
    ASSERT_TRUE(decoder->decode_frame(frame).has_value());
  }
  const auto concealed = decoder->decode_plc();
  ASSERT_TRUE(concealed.has_value());
  EXPECT_EQ(concealed->size(), 160U);
  EXPECT_NE(*concealed, PcmFrame{}) << "concealment after a tone should not be silence";
}

TEST(Lc3Decoder, DamagedFrameConcealedByTheCodecIsNoError) {
  auto decoder = Lc3Decoder::new_kestovane();
  ASSERT_TRUE(decoder.has_value());
  // The length is right, so the frame passes the size check and reaches the codec; decode_frame
  // succeeds even if liblc3 reports concealment.
  const Frame garbage(kFrameBytes, 0xFF);
  EXPECT_TRUE(decoder->decode_frame(garbage).has_value());
}

TEST(Lc3Decoder, WrongFrameSizeNeverReachesTheCodec) {
  const auto frames = encode(tone(300.0, 20 * kFrameSamples));
  auto decoder = Lc3Decoder::new_kestovane();
  ASSERT_TRUE(decoder.has_value());
  std::vector<PcmFrame> ours;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i == 5) {
      // One byte short, one too long, and empty. The empty one matters because its data pointer
      // may be null, which liblc3 would take as a loss and advance its history.
      for (std::size_t len : {39U, 41U, 0U}) {
        const Frame wrong(len, 0x11);
        const auto r = decoder->decode_frame(wrong);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Lc3Error{Lc3Error::FrameSize{len}});
        if (len == 39) {
          EXPECT_EQ(to_string(r.error()), "invalid LC3 frame size: 39 bytes (expected 40)");
        }
      }
    }
    // Frame 5 is decoded after the three refusals, so state they disturbed would show from here
    // on.
    ours.push_back(decoder->decode_frame(frames[i]).value());
  }
  // The refused frames left the decoder's history alone.
  EXPECT_EQ(ours, reference_decode(frames));
}

TEST(Lc3Decoder, MovedDecoderKeepsItsHistory) {
  const auto frames = encode(tone(700.0, 8 * kFrameSamples));
  auto first = Lc3Decoder::new_kestovane();
  ASSERT_TRUE(first.has_value());
  std::vector<PcmFrame> ours;
  for (std::size_t i = 0; i < 4; ++i) ours.push_back(first->decode_frame(frames[i]).value());
  // Four of the eight frames come before the move and four after. State lost in the move would
  // make the later ones differ from the reference's unbroken run.
  Lc3Decoder moved = std::move(*first);
  for (std::size_t i = 4; i < frames.size(); ++i)
    ours.push_back(moved.decode_frame(frames[i]).value());
  EXPECT_EQ(ours, reference_decode(frames));
  // The expected still holds a decoder object, but its handle is null after the move, so decoding
  // returns DecoderInit.
  EXPECT_EQ(first->decode_plc().error(),
            Lc3Error{Lc3Error::DecoderInit{}});  // NOLINT(bugprone-use-after-move)
}

}  // namespace

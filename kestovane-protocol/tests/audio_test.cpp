/*
 * Feeds hand-built packets to the audio stream parser and checks both what it returns and the
 * state it is left in. Small builders join a header to a payload for START, AUDIO and END, and
 * open_parser skips the START by putting a parser straight into the middle of an utterance. The
 * tables send one packet to a fresh copy of a starting state, while other tests run a whole
 * sequence through one parser. Throughout, START begins at frame 0, an accepted frame moves
 * next_seq just past itself, and a refusal leaves next_seq alone.
 */
#include "kestovane_protocol/audio.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestovane_platform/ble_sim.hpp"

namespace {

using namespace kestovane_protocol::audio;
using Bytes = std::vector<std::uint8_t>;

// The 8-byte header as the simulated mouse writes it; the cases vary what follows.
using kestovane_platform::ble::sim::packet_header;

// The packet is taken by value, so a header temporary can be extended here without touching
// anything the caller still holds.
Bytes with_payload(Bytes packet, const Bytes& payload) {
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Gives a mutable copy of the accepted descriptor, so that a case can change single bytes before
// passing it to start.
Bytes descriptor_bytes() {
  return {kAcceptedFormatDescriptor.begin(), kAcceptedFormatDescriptor.end()};
}

// Without a trigger the packet is 8 header bytes + 8 descriptor bytes = 16, with one it is 17. The
// trigger goes behind whatever descriptor was given, so a changed descriptor can be tried at both
// lengths.
Bytes start(std::uint16_t session, std::optional<std::uint8_t> trigger = std::nullopt,
            Bytes descriptor = descriptor_bytes(), std::uint32_t seq = 0) {
  if (trigger) descriptor.push_back(*trigger);
  return with_payload(packet_header(kPacketStart, session, seq), descriptor);
}

// Byte i is seq * 7 + i modulo 256: frame 1 begins 7, 8, 9 and frame 2 begins 14, 15, 16.
// Neighbouring frames therefore differ, and a payload taken from the wrong one shows up in the
// comparison in SequenceWindow.
Bytes frame_payload(std::uint32_t seq, std::size_t len = kFrameBytes) {
  Bytes payload(len);
  for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(seq * 7 + i);
  return payload;
}

// A len other than kFrameBytes keeps the header right and makes the frame alone the wrong size.
Bytes audio(std::uint16_t session, std::uint32_t seq, std::size_t len = kFrameBytes) {
  return with_payload(packet_header(kPacketAudio, session, seq), frame_payload(seq, len));
}

// The header's sequence field carries the total number of frames here, not a frame number. The
// single payload byte is the reason: 0 is a normal end, while 1 and 2 come back as DeviceFailure.
// Zero or two payload bytes give an invalid length.
Bytes end(std::uint16_t session, std::uint32_t frame_count, Bytes payload = {0}) {
  return with_payload(packet_header(kPacketEnd, session, frame_count), payload);
}

// next_seq is the frame expected next, so open_parser(7, 10) stands for session 7 with frames 0 to
// 9 already dealt with.
AudioStreamParser open_parser(std::uint16_t session, std::uint32_t next_seq = 0,
                              std::uint8_t trigger = 0) {
  return AudioStreamParser{
      .active = true, .session = session, .trigger = trigger, .next_seq = next_seq};
}

// Compares field by field. A field added to the parser has to be added here too, or the checks
// that a refusal changes nothing will not see it.
bool same_state(const AudioStreamParser& a, const AudioStreamParser& b) {
  return a.active == b.active && a.session == b.session && a.trigger == b.trigger &&
         a.next_seq == b.next_seq;
}

TEST(AudioError, TextForms) {
  // Differs from kAcceptedAudioFormat in the version alone, so the message has to print the whole
  // format to show what was received.
  const AudioFormat v2{
      .version = 2, .channels = 1, .sample_rate = 16000, .frame_us = 10000, .frame_bytes = 40};
  const std::vector<std::pair<AudioError, std::string>> cases = {
      {AudioError::TooShort{7}, "packet too short (7 bytes)"},
      {AudioError::UnsupportedVersion{2}, "unsupported protocol version: 2"},
      {AudioError::UnknownPacketType{9}, "unknown packet type: 9"},
      {AudioError::InvalidStartSequence{5}, "invalid START sequence: 5 (expected 0)"},
      {AudioError::InvalidFormatLength{10}, "invalid format descriptor length: 10"},
      {AudioError::UnsupportedFormat{v2},
       "unsupported audio format: AudioFormat { version: 2, channels: 1, sample_rate: 16000, "
       "frame_us: 10000, frame_bytes: 40 }"},
      {AudioError::UnknownTrigger{7}, "unknown audio trigger: 7"},
      {AudioError::NoActiveSession{}, "audio packet received outside active session"},
      {AudioError::SessionMismatch{.expected = 7, .got = 8}, "session mismatch: expected 7, got 8"},
      {AudioError::InvalidFrameLength{0}, "invalid LC3 frame length: 0 bytes (expected 40)"},
      {AudioError::SequenceGap{.expected = 5, .got = 21}, "frame sequence gap: expected 5, got 21"},
      {AudioError::InvalidEndLength{2}, "invalid END payload length: 2"},
      {AudioError::DeviceFailure{2}, "device reported recording failure (reason=2)"},
      {AudioError::FrameCountMismatch{.expected = 10, .got = 9},
       "frame count mismatch on END: expected 10, got 9"},
      // Wide values print in full, not as characters or truncated.
      {AudioError::UnknownTrigger{255}, "unknown audio trigger: 255"},
      {AudioError::SequenceGap{.expected = 4294967295U, .got = 0},
       "frame sequence gap: expected 4294967295, got 0"},
      {AudioError::SessionMismatch{.expected = 65535, .got = 0},
       "session mismatch: expected 65535, got 0"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

TEST(AudioFormat, DescriptorBytesAndDebugForm) {
  EXPECT_EQ(AudioFormat::from_bytes(kAcceptedFormatDescriptor), kAcceptedAudioFormat);
  EXPECT_EQ(kAcceptedAudioFormat.to_bytes(), kAcceptedFormatDescriptor);
  EXPECT_EQ(to_string(kAcceptedAudioFormat),
            "AudioFormat { version: 1, channels: 1, sample_rate: 16000, frame_us: 10000, "
            "frame_bytes: 40 }");
  // The 16-bit fields are little-endian: 0x44 0xAC is 0xAC44 = 44100, 0x20 0x4E is 0x4E20 = 20000
  // and 0x3C 0x01 is 0x013C = 316. The values all differ, so exchanged bytes or fields would be
  // noticed.
  const std::array<std::uint8_t, 8> odd{0x02, 0x03, 0x44, 0xAC, 0x20, 0x4E, 0x3C, 0x01};
  const auto f = AudioFormat::from_bytes(odd);
  EXPECT_EQ(f.sample_rate, 44100);
  EXPECT_EQ(f.frame_us, 20000);
  EXPECT_EQ(f.frame_bytes, 316);
  // from_bytes converts without judging, so even a format the parser would refuse survives the
  // round trip. That lets UnsupportedFormat report exactly what arrived.
  EXPECT_EQ(f.to_bytes(), odd);
}

// One packet, the parser state it meets and the error it has to cause.
struct RefusalCase {
  const char* name;
  AudioStreamParser before;
  Bytes packet;
  AudioError error;
  bool closes = false;  // END with a good length closes even when refused
};

// Many packets are wrong in two ways at once, which fixes the check that comes first. audio(8, 10,
// 3) has a foreign session and a short frame and must report the session; end(7, 3, {1}) has a
// failure reason and a wrong count and must report the reason. Reordering checks in the parser
// changes the reported error and fails here.
TEST(AudioStreamParser, RefusalsAndTheOrderOfChecks) {
  const AudioStreamParser idle{};
  // Session 7, frame 10 expected next, trigger 1. No field has its idle value, so a refusal that
  // resets one of them is caught by same_state.
  const AudioStreamParser open7 = open_parser(7, 10, 1);
  // Changing one byte turns the sample rate from 0x3E80 = 16000 into 0x3E44 = 15940. The length
  // stays right, so the format check has to catch it.
  Bytes bad_descriptor = descriptor_bytes();
  bad_descriptor[2] = 0x44;  // 16 kHz -> 0x3E44

  // TooShort counts the whole packet, while the other length errors count what follows the 8-byte
  // header: a START of 18 bytes reports 10. In the last row frame 10 is expected and 26 is 16
  // ahead, one more than kMaxFrameGap allows.
  const std::vector<RefusalCase> cases = {
      {"empty", open7, {}, AudioError::TooShort{0}},
      {"seven bytes", open7, Bytes{1, 2, 7, 0, 0, 0, 0}, AudioError::TooShort{7}},
      {"version before type", open7, packet_header(9, 7, 10, /*version=*/2),
       AudioError::UnsupportedVersion{2}},
      {"version 0", idle,
       with_payload(packet_header(kPacketStart, 1, 0, /*version=*/0), descriptor_bytes()),
       AudioError::UnsupportedVersion{0}},
      {"type 0", open7, packet_header(0, 7, 10), AudioError::UnknownPacketType{0}},
      {"type 4", open7, with_payload(packet_header(4, 7, 10), {0}),
       AudioError::UnknownPacketType{4}},
      {"type 255", idle, packet_header(255, 0, 0), AudioError::UnknownPacketType{255}},

      {"START seq before length", open7, with_payload(packet_header(kPacketStart, 3, 5), {1, 1, 1}),
       AudioError::InvalidStartSequence{5}},
      {"START descriptor before trigger", open7, start(3, 7, bad_descriptor),
       AudioError::UnsupportedFormat{
           AudioFormat::from_bytes(std::span<const std::uint8_t, 8>(bad_descriptor.data(), 8))}},
      {"START of 18 bytes", open7, with_payload(start(3, 1), {0}),
       AudioError::InvalidFormatLength{10}},
      {"START header only", idle, packet_header(kPacketStart, 3, 0),
       AudioError::InvalidFormatLength{0}},
      {"START of 15 bytes", idle,
       with_payload(
           packet_header(kPacketStart, 3, 0),
           Bytes(kAcceptedFormatDescriptor.begin(), kAcceptedFormatDescriptor.begin() + 7)),
       AudioError::InvalidFormatLength{7}},
      {"START trigger 2", open7, start(3, 2), AudioError::UnknownTrigger{2}},
      {"START trigger 255", idle, start(3, 255), AudioError::UnknownTrigger{255}},

      {"AUDIO header only, idle", idle, packet_header(kPacketAudio, 0, 0),
       AudioError::NoActiveSession{}},
      {"AUDIO header only, open", open7, packet_header(kPacketAudio, 7, 10),
       AudioError::InvalidFrameLength{0}},
      {"AUDIO idle beats session", idle, audio(5, 0), AudioError::NoActiveSession{}},
      {"AUDIO other session", open7, audio(8, 10),
       AudioError::SessionMismatch{.expected = 7, .got = 8}},
      {"AUDIO session before length", open7, audio(8, 10, 3),
       AudioError::SessionMismatch{.expected = 7, .got = 8}},
      {"AUDIO 39-byte frame", open7, audio(7, 10, 39), AudioError::InvalidFrameLength{39}},
      {"AUDIO length before window", open7, audio(7, 500, 41), AudioError::InvalidFrameLength{41}},
      {"AUDIO repeated frame", open7, audio(7, 9),
       AudioError::SequenceGap{.expected = 10, .got = 9}},

      {"END idle", idle, end(0, 0), AudioError::NoActiveSession{}},
      {"END other session", open7, end(9, 10),
       AudioError::SessionMismatch{.expected = 7, .got = 9}},
      {"END session before length", open7, end(9, 10, {0, 0}),
       AudioError::SessionMismatch{.expected = 7, .got = 9}},
      {"END of 10 bytes stays open", open7, end(7, 10, {0, 0}), AudioError::InvalidEndLength{2}},
      {"END header only stays open", open7, end(7, 10, {}), AudioError::InvalidEndLength{0}},
      {"END reason", open7, end(7, 10, {2}), AudioError::DeviceFailure{2}, true},
      {"END reason before count", open7, end(7, 3, {1}), AudioError::DeviceFailure{1}, true},
      {"END short count", open7, end(7, 9),
       AudioError::FrameCountMismatch{.expected = 10, .got = 9}, true},
      {"END count too far", open7, end(7, 26),
       AudioError::FrameCountMismatch{.expected = 10, .got = 26}, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // accept_resilient changes the parser it is called on, so each case works on its own copy.
    AudioStreamParser parser = c.before;
    const auto result = parser.accept_resilient(c.packet, kMaxFrameGap);
    // Ends the test if the packet was accepted, because error() must not be read from a result
    // that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << to_string(result.error());
    // A refusal that closes clears active and keeps session, trigger and next_seq. The other
    // refusals leave the state exactly as it was, so the stream can carry on after a bad packet.
    AudioStreamParser expected = c.before;
    if (c.closes) expected.active = false;
    EXPECT_TRUE(same_state(parser, expected));
  }
}

// Flips the lowest and then the highest bit of each descriptor byte, with and without a trigger: 8
// * 2 * 2 = 32 packets, all refused. A comparison that skipped a field, or half of a 16-bit one,
// would let some through.
TEST(AudioStreamParser, AcceptsOnlyTheExactDescriptor) {
  for (std::size_t byte = 0; byte < 8; ++byte) {
    for (std::uint8_t delta : {std::uint8_t{1}, std::uint8_t{0x80}}) {
      Bytes descriptor = descriptor_bytes();
      descriptor[byte] = static_cast<std::uint8_t>(descriptor[byte] ^ delta);
      // The error has to carry the format as received, so the expected value is decoded from the
      // changed bytes.
      const auto received =
          AudioFormat::from_bytes(std::span<const std::uint8_t, 8>(descriptor.data(), 8));
      for (std::optional<std::uint8_t> trigger :
           {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0}}) {
        AudioStreamParser parser;
        const auto result = parser.accept_resilient(start(1, trigger, descriptor), kMaxFrameGap);
        ASSERT_FALSE(result.has_value()) << "byte " << byte;
        EXPECT_EQ(result.error(), AudioError{AudioError::UnsupportedFormat{received}});
        EXPECT_FALSE(parser.active);
      }
    }
  }
}

// The last field of the expected Start is true when the packet cuts off an utterance that is still
// open, even one with the same session number. After a close it is false, although the old session
// and next_seq are still stored, because active alone decides.
TEST(AudioStreamParser, StartOpensAnUtterance) {
  struct Case {
    const char* name;
    AudioStreamParser before;
    Bytes packet;
    AudioPacket::Start start;
  };
  const std::vector<Case> cases = {
      {"16 bytes means SW1", {}, start(0x1234), {kAcceptedAudioFormat, 0x1234, 0, false}},
      {"trigger 0", {}, start(2, 0), {kAcceptedAudioFormat, 2, 0, false}},
      {"trigger 1 is SW2", {}, start(3, 1), {kAcceptedAudioFormat, 3, 1, false}},
      {"over an open utterance",
       open_parser(7, 42, 1),
       start(8),
       {kAcceptedAudioFormat, 8, 0, true}},
      {"same session again",
       open_parser(7, 42, 0),
       start(7, 1),
       {kAcceptedAudioFormat, 7, 1, true}},
      {"after a close",
       AudioStreamParser{.active = false, .session = 7, .trigger = 1, .next_seq = 42},
       start(9),
       {kAcceptedAudioFormat, 9, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioStreamParser parser = c.before;
    const auto result = parser.accept_resilient(c.packet, kMaxFrameGap);
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(result->lost, 0U);
    ASSERT_NE(result->packet.as<AudioPacket::Start>(), nullptr);
    EXPECT_EQ(*result->packet.as<AudioPacket::Start>(), c.start);
    // Frame numbering begins again at 0, so a next_seq of 42 from the earlier utterance must not
    // survive the START.
    EXPECT_TRUE(same_state(parser, open_parser(c.start.session, 0, c.start.trigger)));
  }
}

// A frame is accepted from next_seq up to next_seq + max_gap. The skipped frames count as lost and
// next_seq becomes seq + 1: with 5 expected and a gap of 15, frame 20 gives 20 - 5 = 15 lost and
// 21 next. Frame 21 is one too far and leaves 5 in place.
TEST(AudioStreamParser, SequenceWindow) {
  struct Case {
    std::uint32_t next_seq;
    std::uint32_t max_gap;
    std::uint32_t seq;
    std::optional<std::uint32_t> lost;  // nullopt: refused as a gap
    std::uint32_t next_after;
  };
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  // A gap of 0 demands strict order. In the row where 3 arrives and kTop - 2 is expected, unsigned
  // subtraction alone would give 6, inside the gap of 15, and would accept an old frame.
  const std::vector<Case> cases = {
      {5, 15, 5, 0, 6},
      {5, 15, 20, 15, 21},
      {5, 15, 21, std::nullopt, 5},
      {5, 15, 4, std::nullopt, 5},
      {5, 15, 0, std::nullopt, 5},
      {5, 0, 5, 0, 6},
      {5, 0, 6, std::nullopt, 5},
      // next_seq wraps to 0 after the last u32 frame.
      {kTop - 15, 15, kTop, 15, 0},
      {kTop, 15, kTop, 0, 0},
      // The window does not wrap: a small seq near the top of the range is old, not ahead.
      {kTop - 2, 15, 3, std::nullopt, kTop - 2},
      {0, kTop, kTop, kTop, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "next " << c.next_seq << " gap " << c.max_gap << " seq " << c.seq);
    AudioStreamParser parser = open_parser(7, c.next_seq);
    const auto result = parser.accept_resilient(audio(7, c.seq), c.max_gap);
    if (c.lost) {
      ASSERT_TRUE(result.has_value()) << to_string(result.error());
      EXPECT_EQ(result->lost, *c.lost);
      const auto* a = result->packet.as<AudioPacket::Audio>();
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->seq, c.seq);
      EXPECT_EQ(a->session, 7);
      const Bytes payload = frame_payload(c.seq);
      EXPECT_TRUE(std::equal(a->frame.begin(), a->frame.end(), payload.begin()));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                (AudioError{AudioError::SequenceGap{.expected = c.next_seq, .got = c.seq}}));
    }
    // Checked for both outcomes; in the refused rows next_after equals next_seq.
    EXPECT_TRUE(same_state(parser, open_parser(7, c.next_after)));
  }
}

// The five refused packets are a frame 16 ahead, an old frame, a foreign session, a short frame
// and an END with two payload bytes. Had any of them moved next_seq, frame 6 would be refused or
// show a different loss. With 5 still expected, it reports 1 lost.
TEST(AudioStreamParser, RefusedFramesDoNotMoveTheWindow) {
  AudioStreamParser parser = open_parser(7, 5);
  EXPECT_FALSE(parser.accept_resilient(audio(7, 21), kMaxFrameGap).has_value());
  EXPECT_FALSE(parser.accept_resilient(audio(7, 4), kMaxFrameGap).has_value());
  EXPECT_FALSE(parser.accept_resilient(audio(8, 6), kMaxFrameGap).has_value());
  EXPECT_FALSE(parser.accept_resilient(audio(7, 6, 20), kMaxFrameGap).has_value());
  EXPECT_FALSE(parser.accept_resilient(end(7, 6, {0, 0}), kMaxFrameGap).has_value());
  const auto ok = parser.accept_resilient(audio(7, 6), kMaxFrameGap);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->lost, 1U);
  EXPECT_EQ(parser.next_seq, 7U);
  EXPECT_TRUE(parser.active);
}

// END announces how many frames were sent, so the loss at the tail is frame_count - next_seq:
// after frames 0 to 9 a count of 12 means 2 lost. The limit is the same as for frames, 10 + 15 =
// 25. Counts of 9 and 26 are errors, yet the utterance closes all the same.
TEST(AudioStreamParser, EndClosesWithTailLoss) {
  struct Case {
    std::uint32_t frame_count;
    std::optional<std::uint32_t> lost;
  };
  const std::vector<Case> cases = {
      {10, 0}, {12, 2}, {25, 15}, {9, std::nullopt}, {26, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_count);
    AudioStreamParser parser;
    ASSERT_TRUE(parser.accept_resilient(start(0xBEEF, 1), kMaxFrameGap).has_value());
    for (std::uint32_t seq = 0; seq < 10; ++seq) {
      ASSERT_TRUE(parser.accept_resilient(audio(0xBEEF, seq), kMaxFrameGap).has_value());
    }
    const auto result = parser.accept_resilient(end(0xBEEF, c.frame_count), kMaxFrameGap);
    if (c.lost) {
      ASSERT_TRUE(result.has_value()) << to_string(result.error());
      EXPECT_EQ(result->lost, *c.lost);
      // The END packet carries no trigger; the 1 is what the parser remembered from START.
      EXPECT_EQ(result->packet,
                (AudioPacket{AudioPacket::End{
                    .frame_count = c.frame_count, .session = 0xBEEF, .trigger = 1}}));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(),
                (AudioError{AudioError::FrameCountMismatch{.expected = 10, .got = c.frame_count}}));
    }
    EXPECT_FALSE(parser.active);
    // Once closed, neither frames nor a second END belong to anything.
    EXPECT_EQ(parser.accept_resilient(audio(0xBEEF, 10), kMaxFrameGap).error(),
              AudioError{AudioError::NoActiveSession{}});
    EXPECT_EQ(parser.accept_resilient(end(0xBEEF, 10), kMaxFrameGap).error(),
              AudioError{AudioError::NoActiveSession{}});
  }
}

// The count matches next_seq here, so the reason byte alone causes the error, and the utterance
// still closes.
TEST(AudioStreamParser, DeviceFailureClosesTheUtterance) {
  AudioStreamParser parser = open_parser(7, 3);
  EXPECT_EQ(parser.accept_resilient(end(7, 3, {2}), kMaxFrameGap).error(),
            AudioError{AudioError::DeviceFailure{2}});
  EXPECT_FALSE(parser.active);
  EXPECT_EQ(parser.accept_resilient(audio(7, 3), kMaxFrameGap).error(),
            AudioError{AudioError::NoActiveSession{}});
}

TEST(AudioStreamParser, WholeUtteranceWithLossesAndReset) {
  AudioStreamParser parser;
  ASSERT_TRUE(parser.accept_resilient(start(21), kMaxFrameGap).has_value());
  std::uint32_t lost = 0;
  // Frames 2 and 3 are missing before 4, and 6 to 19 before 20. Each result reports just the loss
  // in front of its own frame, so the caller has to add them up.
  for (std::uint32_t seq : {0U, 1U, 4U, 5U, 20U}) {
    const auto r = parser.accept_resilient(audio(21, seq), kMaxFrameGap);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    lost += r->lost;
  }
  EXPECT_EQ(lost, 2U + 14U);
  EXPECT_EQ(parser.next_seq, 21U);

  // An utterance cut off without END: the holder resets to idle.
  parser.reset();
  // reset puts session, trigger and next_seq back as well, unlike a refused END, which clears
  // active alone.
  EXPECT_TRUE(same_state(parser, AudioStreamParser{}));
  EXPECT_EQ(parser.accept_resilient(audio(21, 21), kMaxFrameGap).error(),
            AudioError{AudioError::NoActiveSession{}});
}

}  // namespace

// The recorder: audio packets in, one WAV file per utterance, the level meter and HUD, and
// the commands for the stream worker. Everything here runs under the state's write lock and
// never waits; what must happen after the lock comes back as PacketEffects.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "kestovane_base/files.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_core/engine_state.hpp"

namespace kestovane_core::engine {

namespace audio = kestovane_protocol::audio;

namespace {

// Upper bound on missing frames the parser is asked to put up with in one packet. The number it
// let pass comes back as accepted->lost, and as many frames are concealed below.
inline constexpr std::uint32_t kGapTolerance = audio::kMaxFrameGap;
// A recording longer than this is worth recognizing even when its end went wrong.
inline constexpr std::uint32_t kSalvageableFrames = 24;
// One frame is 10 ms of sound, so 250 frames are 2.5 seconds.
inline constexpr double kSecondsPerFrame = 0.01;

// Shows at most the first 16 bytes, as in "0A FF 03"; an empty packet gives an empty string.
std::string packet_hex(std::span<const std::uint8_t> packet) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::size_t n = std::min<std::size_t>(packet.size(), 16);
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[packet[i] >> 4]);
    out.push_back(kDigits[packet[i] & 0x0F]);
  }
  return out;
}

// The kinds of error after which the audio stored so far can still go to recognition. Other kinds
// end the recording as a kept partial file, whatever its length.
bool salvageable(const audio::AudioError& error) {
  return error.as<audio::AudioError::SequenceGap>() ||
         error.as<audio::AudioError::DeviceFailure>() ||
         error.as<audio::AudioError::FrameCountMismatch>();
}

// "kestovane-20260314-092653-589-002a.partial.wav". Two recordings of one session within one
// millisecond would share that name and the second would overwrite the first, so a name taken
// already (open, kept as partial, or finished) gets "-1", "-2", ... before its ending.
std::string partial_file_name(const std::filesystem::path& dir, kestovane_base::time::SystemTime at,
                              std::uint16_t session) {
  // The session is written as four hex digits, so session 42 becomes 002a.
  const std::string stem =
      fmt::format("kestovane-{}-{:04x}", kestovane_base::time::local_file_stamp(at), session);
  // Both endings are checked because a finished recording is renamed from one to the other, and
  // the rename could replace an older file. A lookup that fails counts as free instead of
  // throwing.
  auto taken = [&dir](const std::string& base) {
    std::error_code ec;
    return std::filesystem::exists(dir / (base + ".partial.wav"), ec) ||
           std::filesystem::exists(dir / (base + ".wav"), ec);
  };
  std::string base = stem;
  // The number is put after the stem, not after the last try, so the third recording of a name
  // ends in "-2" and not in "-1-2".
  for (unsigned n = 1; taken(base); ++n) base = fmt::format("{}-{}", stem, n);
  return base + ".partial.wav";
}

// Turns "x-002a.partial.wav" into "x-002a.wav", replacing each occurrence of the ending and
// leaving a name without it unchanged. The result also becomes the transcript's key, so a name
// that is empty or not valid UTF-8 falls back to a fixed one.
std::string final_file_name(const std::filesystem::path& partial) {
  const auto file = partial.filename();
  if (file.empty()) return "kestovane.wav";
  std::string name = file.string();
  if (!kestovane_base::text::is_valid_utf8(name)) return "kestovane.wav";
  static constexpr std::string_view kPartial = ".partial.wav";
  std::string out;
  out.reserve(name.size());
  std::size_t at = 0;
  while (true) {
    const auto hit = name.find(kPartial, at);
    if (hit == std::string::npos) break;
    out.append(name, at, hit - at);
    out.append(".wav");
    at = hit + kPartial.size();
  }
  out.append(name, at, std::string::npos);
  return out;
}

}  // namespace

// ---- one packet --------------------------------------------------------------------------------

PacketEffects EngineInner::process_audio_packet(std::span<const std::uint8_t> packet) {
  // Counts the packet as traffic, lets the parser judge it, then handles an error, a Start, an
  // Audio frame or an End in turn. Nothing is sent from here: the caller sends the HUD and the
  // commands in the order they were added to effects.
  PacketEffects effects;
  // Firmware work owns the link: its packets are not ours to count or store.
  if (audio_paused) return effects;

  const auto now = Clock::now();
  total_packets_received += 1;
  total_bytes_received += packet.size();
  last_packet_at = now;
  last_packet_bytes = packet.size();
  last_packet_hex = packet_hex(packet);

  auto accepted = parser.accept_resilient(packet, kGapTolerance);
  if (!accepted) {
    const auto& error = accepted.error();
    // The rest of an utterance that was cut: counted as traffic above, no error of its own,
    // no snapshot (the cut itself was counted once and announced).
    if (error.as<audio::AudioError::NoActiveSession>() && cut_session &&
        *cut_session == (static_cast<std::uint16_t>(packet[2]) | (packet[3] << 8))) {
      // Bytes 2 and 3 carry the session, low byte first: 2A 00 matches a cut session 42.
      return effects;
    }
    const std::string text = audio::to_string(error);
    error_count += 1;
    sequence_errors += 1;
    last_error = text;
    // At least 25 frames, a quarter of a second, must be there. The recording is then finished
    // like a normal one, with the error text as its reason and no tail to conceal.
    if (frames > kSalvageableFrames && salvageable(error)) {
      // Must be read before finalize_recorder, which empties the recorder.
      if (recorder) cut_session = recorder->session;
      if (auto done = finalize_recorder(frames, 0, text)) {
        // The command is a Cancel when the final file could not be put in place; only a Finish
        // means a new entry among the recordings.
        if (done->command.as<StreamCmd::Finish>()) effects.recordings_changed = true;
        effects.hide_hud = done->hide_hud;
        effects.commands.push_back(std::move(done->command));
      }
    } else {
      if (recorder) cut_session = recorder->session;
      // close_interrupted_recording leaves the parser alone, so its session is dropped here; on
      // the salvage path finalize_recorder does it, because a reason is given.
      parser.reset();
      if (auto cut = close_interrupted_recording(text)) {
        effects.commands.push_back(StreamCmd{StreamCmd::Cancel{.session = cut->session}});
        effects.hide_hud = cut->hud_generation;
      }
    }
    // Copied only now, since closing the recording has just changed the phase and the note.
    effects.hud = hud;
    effects.snapshot = true;
    return effects;
  }

  const auto& pkt = accepted->packet;
  if (const auto* start = pkt.as<audio::AudioPacket::Start>()) {
    // An open recording is cut here even if the parser had already let go of its session:
    // dropping it silently would lose its Cancel.
    if (start->interrupted || recorder) {
      // The parser must not be reset here: it has already accepted the new Start, and a reset
      // would lose that session. The Cancel goes into the list ahead of the new Start command, so
      // the worker is told of the old session's end first.
      if (auto cut = close_interrupted_recording("新录音打断前一次未结束会话")) {
        effects.commands.push_back(StreamCmd{StreamCmd::Cancel{.session = cut->session}});
        effects.recordings_changed = true;
      }
    }

    // Voice recordings are private: a folder made for them is the user's alone.
    (void)kestovane_base::files::create_private_directories(config.recordings_dir);
    const auto path = config.recordings_dir /
                      partial_file_name(config.recordings_dir, wall_clock(), start->session);

    // Decoder and writer are both made before the recorder is filled. If either fails, no
    // recording is open and the audio packets that follow are only counted; a decoder failure also
    // leaves no file behind.
    auto decoder = kestovane_lc3::Lc3Decoder::new_kestovane();
    if (!decoder) {
      const std::string text = kestovane_lc3::to_string(decoder.error());
      error_count += 1;
      last_error = text;
      push_log("error", fmt::format("LC3 解码器初始化失败: {}", text));
      effects.snapshot = true;
      return effects;
    }
    auto writer = WavWriter::create(path);
    if (!writer) {
      error_count += 1;
      last_error = writer.error();
      push_log("error", fmt::format("创建 WAV 失败: {}", writer.error()));
      effects.snapshot = true;
      return effects;
    }

    // SW2 wins over the dictation setting: a macro recording is not handed to WeChat even when
    // wechat_dictation is on. Any other trigger value counts as ordinary dictation.
    const bool macro_mode = start->trigger == static_cast<std::uint8_t>(audio::AudioTrigger::SW2);
    const bool wechat = !macro_mode && config.wechat_dictation;
    std::vector<std::int16_t> chunk;
    chunk.reserve(kStreamChunkSamples);
    recorder.emplace(ActiveRecorder{
        .writer = std::move(*writer),
        .decoder = std::move(*decoder),
        .path = path,
        .chunk = std::move(chunk),
        .frames_in_chunk = 0,
        .last_packet_at = now,
        .session = start->session,
        .macro_mode = macro_mode,
    });
    recorder_opened.set(true);

    frames = 0;
    peak_db = kSilenceDb;
    utterance_session = start->session;
    // Late packets of a cut session are excused only until the next recording opens.
    cut_session.reset();
    stream_partial_count = 0;
    last_partial_text.reset();
    connection_status = ConnectionStatus::Recording;
    // Starts at full width with silent bars, so new levels push the old ones out and the meter
    // keeps its size.
    waveform.assign(kWaveformBars, 0.0f);
    // A delayed hide carries the generation it was asked for. Taking a new one here sets this
    // recording's HUD apart from one still waiting to be hidden.
    hud_generation += 1;
    recorder_hud_generation = hud_generation;

    HudState next;
    next.mode = macro_mode ? HudMode::Macro : wechat ? HudMode::Wechat : HudMode::Voice;
    next.phase = HudPhase::Recording;
    next.waveform.assign(kWaveformBars, 0.0f);
    // Decided once per recording; the audio, finishing and error steps change other HUD fields and
    // leave this one as it is.
    next.visible = config.show_hud_on_record;
    if (wechat) {
      next.note = "微信输入法听写 · 对着鼠标说话";
    } else if (macro_mode) {
      next.note = fmt::format("语音宏 #{} · 说出指令后松开 SW2", start->session);
    } else {
      next.note = fmt::format("会话 #{} · 松开 SW1 完成上屏", start->session);
    }
    hud = std::move(next);

    push_log("info", macro_mode ? fmt::format("开始语音宏指令 (SW2) · 会话 #{}", start->session)
                                : fmt::format("开始录音 (SW1) · 会话 #{}", start->session));

    effects.commands.push_back(StreamCmd{StreamCmd::Start{
        .asr = config.asr, .session = start->session, .macro_mode = macro_mode, .wechat = wechat}});
    effects.hud = hud;
    effects.snapshot = true;
    return effects;
  }

  if (const auto* frame = pkt.as<audio::AudioPacket::Audio>()) {
    // The parser can have a session although opening its decoder or file failed; such frames have
    // nowhere to go.
    if (!recorder) return effects;
    ActiveRecorder& rec = *recorder;
    rec.last_packet_at = now;
    const auto started = std::chrono::steady_clock::now();

    // Full chunks are held back until the whole packet has decoded. On a failure they are dropped,
    // and the worker gets only the Cancel.
    std::vector<StreamCmd> chunks;
    std::optional<kestovane_lc3::Lc3Error> failure;
    // Takes concealed and decoded frames alike, so the file and the stream chunks hold the same
    // samples in the same order.
    auto append = [&](const kestovane_lc3::PcmFrame& pcm) {
      rec.writer.write_samples(pcm);
      rec.chunk.insert(rec.chunk.end(), pcm.begin(), pcm.end());
      rec.frames_in_chunk += 1;
      if (rec.frames_in_chunk == kStreamChunkFrames) {
        rec.frames_in_chunk = 0;
        // Hands the filled buffer over without a copy and leaves an empty one, which gets its room
        // back on the next line.
        std::vector<std::int16_t> full = std::exchange(rec.chunk, {});
        rec.chunk.reserve(kStreamChunkSamples);
        chunks.push_back(
            StreamCmd{StreamCmd::Audio{.pcm = std::move(full), .session = rec.session}});
        // Bring the header up to what is on disk, so a crash leaves a readable file.
        (void)rec.writer.sync_header();
      }
    };
    for (std::uint32_t i = 0; i < accepted->lost && !failure; ++i) {
      auto concealed = rec.decoder.decode_plc();
      if (!concealed) {
        failure = concealed.error();
        break;
      }
      append(*concealed);
    }
    std::optional<kestovane_lc3::PcmFrame> decoded;
    if (!failure) {
      auto pcm = rec.decoder.decode_frame(frame->frame);
      if (pcm) {
        decoded = *pcm;
        append(*pcm);
      } else {
        failure = pcm.error();
      }
    }

    if (failure) {
      const std::string text = kestovane_lc3::to_string(*failure);
      error_count += 1;
      lc3_decode_errors += 1;
      last_error = text;
      // rec refers into the recorder, which close_interrupted_recording empties. The session is
      // therefore read first, and rec must not be used after that call.
      cut_session = rec.session;
      parser.reset();
      if (auto cut = close_interrupted_recording(text)) {
        effects.commands.push_back(StreamCmd{StreamCmd::Cancel{.session = cut->session}});
        effects.hide_hud = cut->hud_generation;
      }
      effects.hud = hud;
      effects.snapshot = true;
      return effects;
    }

    if (accepted->lost > 0) {
      concealed_frames += accepted->lost;
      push_log("warn", fmt::format("无线丢包 {} 帧，已通过 LC3 PLC 平滑补偿", accepted->lost));
    }
    for (auto& cmd : chunks) effects.commands.push_back(std::move(cmd));

    // decoded is set whenever this point is reached, as a failure has returned above. Concealed
    // frames do not count towards the level.
    double sum = 0.0;
    for (std::int16_t s : *decoded) {
      const double x = static_cast<double>(s) / 32768.0;
      sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(decoded->size()));
    // The floor keeps the logarithm away from zero and puts silence at about -96 dB; an rms of 0.1
    // gives -20 dB.
    const auto db = static_cast<float>(20.0 * std::log10(std::max(rms, 1.58e-5)));
    // Speech is well below full scale, so the bar is stretched: an rms of 0.05 shows as 0.4, and
    // 0.125 or more fills it.
    const float level = std::clamp(static_cast<float>(rms * 8.0), 0.0f, 1.0f);

    // Taken from the sequence number rather than counted up, so lost frames are included: number
    // 99 means 100 frames, or 1.00 second.
    frames = frame->seq + 1;
    total_frames_decoded += static_cast<std::uint64_t>(accepted->lost) + 1;
    // Covers the whole handling since started: concealment, file writes and level as well as the
    // decoding.
    last_decode_us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    last_rms = static_cast<float>(rms);
    last_db = db;
    peak_db = std::max(peak_db, db);

    if (waveform.size() >= kWaveformBars) waveform.pop_front();
    waveform.push_back(level);

    hud.seconds = static_cast<double>(frames) * kSecondsPerFrame;
    hud.level = level;
    hud.db = round_f32(db, 1);
    hud.waveform.assign(waveform.begin(), waveform.end());
    // The HUD goes out about every 40 ms instead of with each frame. When lost frames jump over a
    // multiple of four, as from 7 to 9, the next multiple sends it.
    if (frames % 4 == 0) effects.hud = hud;
    return effects;
  }

  // Start and Audio have returned above, so only End is left and the result is used unchecked. A
  // further packet kind would need its own branch before this line.
  const auto& end = *pkt.as<audio::AudioPacket::End>();
  if (auto done = finalize_recorder(end.frame_count, accepted->lost, std::nullopt)) {
    if (done->command.as<StreamCmd::Finish>()) effects.recordings_changed = true;
    effects.hide_hud = done->hide_hud;
    effects.commands.push_back(std::move(done->command));
    effects.hud = hud;
    effects.snapshot = true;
  }
  return effects;
}

// ---- closing a recording ---------------------------------------------------------------------

std::optional<FinalizedRecording> EngineInner::finalize_recorder(
    std::uint32_t expected_frames, std::uint32_t missing_tail, std::optional<std::string> reason) {
  // Ends a recording whose audio is to be used: fills the tail, closes and renames the file, and
  // returns the worker's command. A reason marks a salvaged recording; an End packet gives none.
  if (!recorder) return std::nullopt;
  // Moved out first, so the recorder is empty on each way out, including the failed rename.
  ActiveRecorder rec = std::move(*recorder);
  recorder.reset();
  if (reason) parser.reset();

  // A frame that cannot be concealed is skipped rather than giving up audio that is already
  // stored.
  for (std::uint32_t i = 0; i < missing_tail; ++i) {
    auto concealed = rec.decoder.decode_plc();
    if (!concealed) continue;
    rec.writer.write_samples(*concealed);
    rec.chunk.insert(rec.chunk.end(), concealed->begin(), concealed->end());
  }
  concealed_frames += missing_tail;

  // What has not yet gone out as a full chunk, tail included, travels with the Finish command, so
  // the worker needs no further Audio command.
  std::vector<std::int16_t> finishing = std::move(rec.chunk);
  (void)rec.writer.sync_header();
  const std::uint16_t session = rec.session;
  const bool macro_mode = rec.macro_mode;
  const std::filesystem::path partial = std::move(rec.path);
  { [[maybe_unused]] WavWriter closing = std::move(rec.writer); }

  const std::string name = final_file_name(partial);
  const auto final_path = partial.parent_path() / name;
  std::error_code ec;
  // The writer is destroyed just before this, since some platforms refuse to rename a file that is
  // still open.
  std::filesystem::rename(partial, final_path, ec);
  const auto settled = device ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
  // The audio stays under its partial name. The session is not counted as completed, gets no
  // transcript entry, and is cancelled at the worker, while the HUD shows the error until its
  // hide.
  if (ec) {
    error_count += 1;
    last_error = "保存最终 WAV 文件失败";
    connection_status = settled;
    hud_generation += 1;
    recorder_hud_generation = hud_generation;
    hud.phase = HudPhase::Error;
    hud.level = 0.0f;
    hud.note = "保存录音文件失败";
    push_log("error", "重命名 .partial.wav 至最终 WAV 失败");
    return FinalizedRecording{.command = StreamCmd{StreamCmd::Cancel{.session = session}},
                              .hide_hud = hud_generation};
  }

  // The larger count wins, so a lost tail is included: 250 frames received and 253 announced give
  // 2.53 seconds.
  const double seconds = static_cast<double>(std::max(frames, expected_frames)) * kSecondsPerFrame;
  completed_sessions += 1;
  connection_status = settled;
  if (reason) {
    push_log("warn", fmt::format("{}流末尾异常（{}），已挽回 {:.2f} 秒有效语音继续识别",
                                 macro_mode ? "语音宏" : "录音", *reason, seconds));
  } else {
    push_log("success", fmt::format("{}保存完成 · {:.2f} 秒（{} 帧）",
                                    macro_mode ? "语音宏音频" : "录音", seconds, expected_frames));
  }

  // Stored under the name the Finish command carries, so the recording shows as being processed
  // before any result exists.
  auto placeholder = kestovane_asr::TranscriptRecord::not_started();
  placeholder.status = "processing";
  insert_transcript_cached(name, std::move(placeholder));

  hud_generation += 1;
  recorder_hud_generation = hud_generation;
  hud.phase = HudPhase::Transcribing;
  hud.level = 0.0f;
  hud.seconds = seconds;
  // The mode was fixed when the recording opened, so a setting changed since then does not alter
  // the note.
  if (macro_mode) {
    hud.note = "正在匹配语音宏…";
  } else if (hud.mode == HudMode::Wechat) {
    hud.note = "正在向微信输入法送出末尾音频…";
  } else {
    hud.note = "正在定稿上屏…";
  }

  return FinalizedRecording{.command = StreamCmd{StreamCmd::Finish{.pcm = std::move(finishing),
                                                                   .name = name,
                                                                   .path = final_path,
                                                                   .hud_generation = hud_generation,
                                                                   .session = session,
                                                                   .seconds = seconds,
                                                                   .macro_mode = macro_mode}},
                            .hide_hud = std::nullopt};
}

// Ends a recording without using it: the file keeps its partial name and no transcript is made.
// The caller gets what it needs for the Cancel and the HUD hide, and must reset the parser itself
// where that is wanted.
std::optional<InterruptedRecording> EngineInner::close_interrupted_recording(
    std::optional<std::string> reason) {
  std::optional<InterruptedRecording> result;
  if (recorder) {
    ActiveRecorder rec = std::move(*recorder);
    recorder.reset();
    (void)rec.writer.sync_header();
    std::string message = reason
                              ? fmt::format("录音未完整结束（{}），已保留为 .partial.wav", *reason)
                              : std::string("录音中断，已保留为 .partial.wav");
    push_log("error", message);
    hud_generation += 1;
    recorder_hud_generation = hud_generation;
    hud.phase = HudPhase::Error;
    hud.note = std::move(message);
    hud.level = 0.0f;
    result = InterruptedRecording{.session = rec.session, .hud_generation = hud_generation};
  }
  // Outside the block above, so the status is put right even when no recorder was open.
  if (connection_status == ConnectionStatus::Recording) {
    connection_status = device ? ConnectionStatus::Connected : ConnectionStatus::Disconnected;
  }
  return result;
}

// Drops the parser's session as well as the recording. The result is empty when nothing was open;
// otherwise the caller still has to pass the Cancel on.
std::optional<InterruptedRecording> EngineInner::abort_recorder(std::optional<std::string> reason) {
  parser.reset();
  return close_interrupted_recording(std::move(reason));
}

}  // namespace kestovane_core::engine

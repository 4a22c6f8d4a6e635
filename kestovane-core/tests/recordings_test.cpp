/*
 * Checks how finished recordings are found, named, measured and paired with their transcripts.
 * Transcripts live in a JSON sidecar next to each WAV, and the tests write, damage and read these
 * back. Scanning then brings the parts together: names are filtered, lengths come from WAV
 * headers, and transcripts come from the cache first and the sidecar second. The last test takes
 * the same path through the engine, with a recorder open in its shared state.
 */
#include "kestovane_core/engine_recordings.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <vector>

#include "engine_support.hpp"
#include "kestovane_base/async_test.hpp"
#include "kestovane_base/test_support.hpp"
#include "kestovane_core/engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
using namespace kestovane_core::engine;
using kestovane_asr::TranscriptRecord;
using kestovane_base::test_support::TempDir;

// The sample count covers all channels together, so 96000 samples in stereo are 48000 frames, or 3
// s at 16 kHz. A failed ASSERT here returns only from this helper, not from the calling test.
void write_wav(const fs::path& path, std::size_t samples, int rate = 16000, int channels = 1) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  std::vector<short> data(samples, 100);
  sf_write_short(file, data.data(), static_cast<sf_count_t>(data.size()));
  // Closing completes the header, and the length tests depend on the sizes stored there.
  sf_close(file);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Gives files a known age, since the listing is ordered by time and files written back to back
// could come out in either order. The conversion is needed because the file clock may count from
// another epoch than the system clock.
void set_mtime(const fs::path& path, int seconds_after_2025) {
  auto base = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  fs::last_write_time(path,
                      std::chrono::file_clock::from_sys(base + std::chrono::seconds(seconds_after_2025)));
}

// Apart from the text all fields are fixed, including the update time, so two records with the
// same text compare equal and the text alone tells which source an item came from.
TranscriptRecord done(std::string text) {
  TranscriptRecord r;
  r.text = std::move(text);
  r.seconds = 3.0;
  r.elapsed_ms = 120;
  r.status = "done";
  r.model = "SenseVoiceSmall INT8 (Streaming)";
  r.updated = "2026-03-14T01:26:53+00:00";
  return r;
}

std::vector<std::string> names(const std::vector<RecordingItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.name);
  return out;
}

TEST(TranscriptFile, SidecarNameIsAppendedToThePath) {
  EXPECT_EQ(transcript_sidecar_path("/r/a.wav"), fs::path("/r/a.wav.transcript.json"));
  EXPECT_EQ(transcript_sidecar_path("a"), fs::path("a.transcript.json"));
}

TEST(TranscriptFile, WrittenPrettyAndReadBack) {
  TempDir dir;
  const auto wav = dir.path() / "kestovane-a.wav";
  // Written twice on purpose: the second write has to replace the first, and the count at the end
  // shows that no extra file is left.
  ASSERT_TRUE(write_transcript_sidecar(wav, done("旧的")));
  ASSERT_TRUE(write_transcript_sidecar(wav, done("你好")));
  EXPECT_EQ(read_transcript_sidecar(wav), done("你好"));
  std::ifstream in(transcript_sidecar_path(wav));
  std::string first_line;
  std::getline(in, first_line);
  std::string second_line;
  std::getline(in, second_line);
  EXPECT_EQ(first_line, "{");
  // Pins the stored form: two-space indent, text as the first key, and Chinese characters written
  // as they are instead of as escapes.
  EXPECT_EQ(second_line, R"(  "text": "你好",)");
  // Nothing but the WAV-less sidecar is left behind: no temporary sibling.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A missing parent folder makes the write fail, and the folder must not be created as a side
// effect.
TEST(TranscriptFile, FailedWriteLeavesNothing) {
  TempDir dir;
  auto written = write_transcript_sidecar(dir.path() / "missing" / "kestovane-a.wav", done("x"));
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TranscriptFile, PlacedAtOnceThenMadeDurable) {
  TempDir dir;
  const auto wav = dir.path() / "kestovane-a.wav";
  ASSERT_TRUE(place_transcript_sidecar(wav, done("旧的")));
  ASSERT_TRUE(place_transcript_sidecar(wav, done("你好")));
  // Readers see the new record before any flush, in the same pretty form, with no temporary
  // sibling left.
  EXPECT_EQ(read_transcript_sidecar(wav), done("你好"));
  // Compares the raw bytes, so a placed sidecar has to match the pretty form exactly, down to the
  // absence of a trailing newline.
  EXPECT_EQ(kestovane_base::test_support::read_file(transcript_sidecar_path(wav)),
            done("你好").to_json_pretty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Flushing is a separate step that works on the sidecar already in place and leaves its content
  // unchanged.
  EXPECT_TRUE(make_transcript_durable(wav));
  EXPECT_EQ(read_transcript_sidecar(wav), done("你好"));
}

TEST(TranscriptFile, PlacingOrFlushingWhatCannotBeThereFailsAndLeavesNothing) {
  TempDir dir;
  const auto lost = dir.path() / "missing" / "kestovane-a.wav";
  EXPECT_FALSE(place_transcript_sidecar(lost, done("x")));
  EXPECT_FALSE(make_transcript_durable(lost));
  // The folder exists here but the sidecar does not: flushing must report failure and not create
  // an empty file.
  EXPECT_FALSE(make_transcript_durable(dir.path() / "kestovane-never-written.wav"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TranscriptFile, DamagedFilesReadAsAbsent) {
  TempDir dir;
  const std::string good = done("好").to_json_pretty();
  struct Case {
    const char* what;
    std::string content;
  };
  // Covers different ways to be unusable: broken JSON, invalid UTF-8, a field of the wrong type,
  // no content, and valid JSON that is not an object. Each must read as no transcript, without
  // throwing.
  const std::vector<Case> cases{
      {"truncated", good.substr(0, good.size() / 2)},
      {"not_utf8", "{\"text\": \"\xff\xfe\"}"},
      {"wrong_record", R"({"text": 5})"},
      {"empty", ""},
      {"array", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wav = dir.path() / (std::string("kestovane-") + c.what + ".wav");
    write_file(transcript_sidecar_path(wav), c.content);
    EXPECT_FALSE(read_transcript_sidecar(wav));
  }
  const auto folder = dir.path() / "kestovane-folder.wav";
  // A directory in the sidecar's place can exist and still not be readable as a file, so a mere
  // existence check would not be enough.
  fs::create_directory(transcript_sidecar_path(folder));
  EXPECT_FALSE(read_transcript_sidecar(folder));
  EXPECT_FALSE(read_transcript_sidecar(dir.path() / "kestovane-none.wav"));
}

TEST(RecordingNames, OnlyPlainNamesOfTheFolderBecomePaths) {
  const fs::path dir = "/rec";
  struct Case {
    std::string name;
    bool accepted;
  };
  // Names may come with separators, parent steps or odd bytes, and only a single plain component
  // may pass. The entry with an embedded NUL is built with an explicit length of 16; otherwise the
  // string would end at the NUL and become the harmless "kestovane-a".
  const std::vector<Case> cases{
      {"kestovane-20260314-092653-589-002a.wav", true},
      {"kestovane-a.partial.wav", true},
      {"kestovane-a..wav", true},  // dots inside one name never leave the folder
      {"kestovane-", false},       // 10 bytes, but must be longer than 9: accepted below
      {"kestovane", false},
      {"", false},
      {"..", false},
      {"kestovane-../../etc/passwd", false},
      {"kestovane-a/b.wav", false},
      {"kestovane-a\\b.wav", false},
      {"/etc/kestovane-a.wav", false},
      {std::string("kestovane-a\0.wav", 16), false},
      {"kestovane-\xff.wav", false},
      {"notes.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = recording_path_for_name(dir, c.name);
    // The prefix with its dash is ten bytes, one more than the nine of the bare word, so it does
    // yield a path even though the table marks it false.
    const bool expected = c.accepted || c.name == "kestovane-";
    ASSERT_EQ(path.has_value(), expected);
    if (path) {
      // An accepted name must come back unchanged as the last component, directly under the given
      // folder.
      EXPECT_EQ(path->parent_path(), dir);
      EXPECT_EQ(path->filename().string(), c.name);
    }
  }
}

// Listing is stricter than path building: the name must also end in .wav, which keeps the sidecars
// out although they share the prefix.
TEST(RecordingNames, ListingFilter) {
  EXPECT_TRUE(is_listed_recording_name("kestovane-a.wav"));
  EXPECT_TRUE(is_listed_recording_name("kestovane-a.partial.wav"));
  EXPECT_FALSE(is_listed_recording_name("kestovane-a.wav.transcript.json"));
  EXPECT_FALSE(is_listed_recording_name("notes.wav"));
  EXPECT_FALSE(is_listed_recording_name("kestovane-\xff.wav"));
  EXPECT_FALSE(is_listed_recording_name("kestovane"));
}

TEST(WavHeader, SecondsWithTwoDecimals) {
  TempDir dir;
  struct Case {
    std::size_t samples;
    int rate;
    int channels;
    double seconds;
  };
  // 1234 samples are 0.077 s and come out as 0.08, so the value is rounded, not cut off at 0.07.
  // The stereo case shows that channels are taken into account.
  for (const Case c : {Case{48000, 16000, 1, 3.0}, Case{1234, 16000, 1, 0.08},
                       Case{1240, 16000, 1, 0.08}, Case{96000, 16000, 2, 3.0}, Case{0, 16000, 1, 0.0}}) {
    SCOPED_TRACE(c.samples);
    const auto path = dir.path() / "x.wav";
    write_wav(path, c.samples, c.rate, c.channels);
    EXPECT_DOUBLE_EQ(wav_header_seconds(path), c.seconds);
  }
  write_file(dir.path() / "junk.wav", "not a wav at all");
  // A file that is not a WAV and a missing file both give zero seconds, so a listing can go on
  // past a damaged entry.
  EXPECT_EQ(wav_header_seconds(dir.path() / "junk.wav"), 0.0);
  EXPECT_EQ(wav_header_seconds(dir.path() / "missing.wav"), 0.0);
}

TEST(RecordingsScan, FixtureFolder) {
  TempDir dir;
  const auto a = dir.path() / "kestovane-a.wav";
  const auto b = dir.path() / "kestovane-b.partial.wav";
  write_wav(a, 48000);
  ASSERT_TRUE(write_transcript_sidecar(a, done("来自文件")));
  write_wav(b, 1234);
  // A valid sidecar is planted next to the partial recording to prove that it is ignored, not
  // merely absent.
  write_file(transcript_sidecar_path(b), done("never shown").to_json_pretty());
  write_wav(dir.path() / "notes.wav", 100);
  write_wav(dir.path() / "kestovane-\xff\xfe.wav", 100);
  // The name passes the filter but belongs to a directory, so the scan also has to check the kind
  // of entry.
  fs::create_directory(dir.path() / "kestovane-folder.wav");
  set_mtime(a, 10);
  set_mtime(b, 20);

  auto items = scan_recordings(dir.path(), std::nullopt, {});
  // Newest first: b is stamped 20 s and a 10 s after the base time. The notes file, the name with
  // invalid UTF-8 and the folder are all left out.
  ASSERT_EQ(names(items), (std::vector<std::string>{"kestovane-b.partial.wav", "kestovane-a.wav"}));
  EXPECT_FALSE(items[0].complete);
  EXPECT_EQ(items[0].transcript, TranscriptRecord::not_started());
  EXPECT_DOUBLE_EQ(items[0].seconds, 0.08);
  EXPECT_TRUE(items[1].complete);
  EXPECT_EQ(items[1].transcript, done("来自文件"));
  EXPECT_DOUBLE_EQ(items[1].seconds, 3.0);
  EXPECT_EQ(items[1].bytes, fs::file_size(a));
  EXPECT_EQ(items[1].path, a.string());
  // The first number is the start of 2025 UTC in milliseconds since 1970; the second is the 10 s
  // offset given to this file.
  EXPECT_EQ(items[1].modified_ms, 1735689600000u + 10000u);
  // The literal part is 34 characters long, so a cut at 40 leaves six characters of the path. This
  // fixes name and path as the first two keys without depending on the temporary folder.
  EXPECT_EQ(kestovane_base::json::dump_compact(items[1].to_json()).substr(0, 40),
            R"({"name":"kestovane-a.wav","path":")" + a.string().substr(0, 6));

  // The cache answers before the file; a partial recording always shows the placeholder.
  TranscriptCache cache{{"kestovane-a.wav", done("缓存")}, {"kestovane-b.partial.wav", done("x")}};
  items = scan_recordings(dir.path(), std::nullopt, cache);
  // The sidecar on disk still holds the other text, so this value can only have come from the
  // cache.
  EXPECT_EQ(items[1].transcript, done("缓存"));
  EXPECT_EQ(items[0].transcript, TranscriptRecord::not_started());

  // The recording still being written is never listed; doubled separators do not hide it.
  items = scan_recordings(dir.path(), fs::path(dir.path().string() + "//kestovane-b.partial.wav"), {});
  EXPECT_EQ(names(items), std::vector<std::string>{"kestovane-a.wav"});
}

// With equal times the sort must be stable. The expected order is read from the folder itself,
// since directory iteration promises no particular one.
TEST(RecordingsScan, EqualTimesKeepTheFolderOrder) {
  TempDir dir;
  for (const char* name : {"kestovane-1.wav", "kestovane-2.wav", "kestovane-3.wav"}) {
    write_wav(dir.path() / name, 160);
    set_mtime(dir.path() / name, 5);
  }
  std::vector<std::string> folder_order;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    folder_order.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names(scan_recordings(dir.path(), std::nullopt, {})), folder_order);
}

TEST(RecordingsScan, MissingFolderListsNothing) {
  TempDir dir;
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(scan_recordings(dir.path() / "nope", std::nullopt, {}).empty());
}

TEST(RecordingsList, EngineSkipsTheOpenRecordingAndUsesItsCache) {
  TempDir dir;
  write_wav(dir.path() / "kestovane-a.wav", 16000);
  // The name passes the listing filter, so only the open recorder's path can keep this file out of
  // the result.
  write_wav(dir.path() / "kestovane-open.partial.wav", 16000);
  async::Runtime rt;
  auto t = engine_test::make_engine(rt, engine_test::fixed_config(dir.path()));
  // The write is waited for before anything is listed, so the change is complete by then and the
  // captured folder outlives the lambda.
  async::block_on(rt, t.engine.write([&](EngineInner& s) {
    auto queued = TranscriptRecord::not_started();
    queued.status = "queued";
    s.insert_transcript_cached("kestovane-a.wav", queued);
    s.recorder.emplace(ActiveRecorder{
        .writer = WavWriter::create(dir.path() / "kestovane-open.partial.wav").value(),
        .decoder = kestovane_lc3::Lc3Decoder::new_kestovane().value(),
        .path = dir.path() / "kestovane-open.partial.wav",
        .chunk = {},
        .frames_in_chunk = 0,
        .last_packet_at = {},
        .session = 1,
        .macro_mode = false,
    });
  }));
  auto items = async::block_on(rt, t.engine.list_recordings());
  ASSERT_EQ(names(items), std::vector<std::string>{"kestovane-a.wav"});
  // No sidecar was written for this recording, so the queued status can only come from the
  // engine's cache.
  EXPECT_EQ(items[0].transcript.status, "queued");
}

}  // namespace

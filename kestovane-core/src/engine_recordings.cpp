/*
 * Lists the WAV recordings in a directory and keeps one JSON transcript beside each.
 * scan_recordings walks the directory, reads each length from the WAV header and takes the
 * transcript from the caller's cache or, failing that, from the sidecar. Names received from
 * outside become paths through recording_path_for_name. Nothing is held between calls, and
 * failures come back as empty values, messages or left-out items.
 */
#include "kestovane_core/engine_recordings.hpp"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "kestovane_base/text.hpp"
#include "kestovane_core/config.hpp"

namespace kestovane_core::engine {

namespace fs = std::filesystem;
namespace json = kestovane_base::json;
namespace text = kestovane_base::text;
using json::Json;
using kestovane_asr::TranscriptRecord;

namespace {

// A transcript is a few hundred bytes; anything far larger is not one of ours, and reading it
// whole would stall the listing.
constexpr std::uintmax_t kMaxTranscriptBytes = 1 << 20;

// unique_ptr runs its deleter only on a non-null pointer, so a failed sf_open never leads to
// sf_close.
struct SndfileCloser {
  void operator()(SNDFILE* file) const noexcept { sf_close(file); }
};

// The file clock may count from another epoch, so the time is converted to the system clock before
// counting. A time before 1970 gives 0; cast directly, -5 ms would become a huge unsigned number.
std::uint64_t millis_since_epoch(fs::file_time_type when) {
  auto sys = std::chrono::file_clock::to_sys(when);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

Json RecordingItem::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["seconds"] = seconds;
  j["bytes"] = bytes;
  j["complete"] = complete;
  j["modified_ms"] = modified_ms;
  j["transcript"] = transcript.to_json();
  return j;
}

// Appends to the whole name instead of replacing the extension: a.wav gives a.wav.transcript.json.
// The sidecar therefore does not end in .wav and is not listed as a recording.
fs::path transcript_sidecar_path(const fs::path& wav) {
  fs::path sidecar = wav;
  sidecar += ".transcript.json";
  return sidecar;
}

// A missing, oversized, non-UTF-8 or unparsable sidecar gives nullopt alike, so scan_recordings
// shows the recording as not started.
std::optional<TranscriptRecord> read_transcript_sidecar(const fs::path& wav) {
  const fs::path sidecar = transcript_sidecar_path(wav);
  std::error_code ec;
  if (!fs::is_regular_file(sidecar, ec)) return std::nullopt;
  const auto size = fs::file_size(sidecar, ec);
  // The limit is inclusive: 1048576 bytes are still read, one more is refused.
  if (ec || size > kMaxTranscriptBytes) return std::nullopt;
  std::ifstream in(sidecar, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(bytes)) return std::nullopt;
  auto record = TranscriptRecord::from_json_str(bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, std::string> write_transcript_sidecar(const fs::path& wav,
                                                          const TranscriptRecord& record) {
  auto written = config::write_atomic(transcript_sidecar_path(wav), record.to_json_pretty());
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// The text goes to a uniquely named temporary first, and commit comes after write and close have
// succeeded, so a failure in either never reaches the target.
std::expected<void, std::string> place_transcript_sidecar(const fs::path& wav,
                                                          const TranscriptRecord& record) {
  const fs::path target = transcript_sidecar_path(wav);
  auto file = config::StagedFile::create(config::unique_tmp_path(target));
  if (!file) return std::unexpected(file.error().message());
  // Used for each failure once the staged file exists, so the temporary is discarded before the
  // message is returned.
  auto fail = [&](const std::error_code& error) -> std::expected<void, std::string> {
    file->discard();
    return std::unexpected(error.message());
  };
  if (auto w = file->write(record.to_json_pretty()); !w) return fail(w.error());
  if (auto c = file->close(); !c) return fail(c.error());
  if (auto c = file->commit(target); !c) return fail(c.error());
  return {};
}

std::expected<void, std::string> make_transcript_durable(const fs::path& wav) {
  auto synced = config::sync_durable(transcript_sidecar_path(wav));
  if (!synced) return std::unexpected(synced.error().message());
  return {};
}

// Names containing ".partial." pass as well; scan_recordings lists them but marks them incomplete.
bool is_listed_recording_name(std::string_view name) {
  return name.size() > 9 && text::is_valid_utf8(name) && name.starts_with(kRecordingPrefix) &&
         name.ends_with(".wav");
}

// Judges the name alone. The extension and the file's existence are left to the caller, as
// retranscribe_task does.
std::optional<fs::path> recording_path_for_name(const fs::path& recordings_dir,
                                                std::string_view name) {
  if (name.size() <= 9 || !name.starts_with(kRecordingPrefix)) return std::nullopt;
  if (!text::is_valid_utf8(name)) return std::nullopt;
  // The explicit length 3 keeps the NUL in the set; without it the view would end after the
  // backslash.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // With the prefix and no separator the name is one component, never "." or ".." and never
  // absolute; checked again on the path itself so a change above cannot open a hole.
  fs::path leaf(std::string{name});
  if (leaf.has_parent_path() || leaf.is_absolute() || leaf == "." || leaf == "..") {
    return std::nullopt;
  }
  return recordings_dir / leaf;
}

// An unreadable file counts as 0.0 seconds. Otherwise the result is rounded to hundredths: 20123
// frames at 16000 Hz are 1.2577 s, returned as 1.26.
double wav_header_seconds(const fs::path& wav) {
  // libsndfile expects the format field to be zero when opening for reading, hence the braces.
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(wav.c_str(), SFM_READ, &info));
  if (!file || info.frames < 0) return 0.0;
  const double rate = info.samplerate > 0 ? static_cast<double>(info.samplerate) : 1.0;
  const double seconds = static_cast<double>(info.frames) / rate;
  return std::round(seconds * 100.0) / 100.0;
}

std::vector<RecordingItem> scan_recordings(const fs::path& recordings_dir,
                                           const std::optional<fs::path>& open_recording,
                                           const TranscriptCache& cache) {
  std::vector<RecordingItem> items;
  std::error_code ec;
  fs::directory_iterator it(recordings_dir, ec);
  if (ec) return items;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!is_listed_recording_name(name)) continue;
    if (open_recording && entry.path() == *open_recording) continue;

    // Kept apart from the walk's own error code: a file deleted during the scan loses its item,
    // and the walk goes on.
    std::error_code entry_ec;
    const auto bytes = entry.file_size(entry_ec);
    if (entry_ec) continue;
    const auto modified = entry.last_write_time(entry_ec);
    if (entry_ec) continue;

    RecordingItem item;
    item.name = name;
    item.path = entry.path().string();
    item.seconds = wav_header_seconds(entry.path());
    item.bytes = bytes;
    item.complete = name.find(".partial.") == std::string::npos;
    item.modified_ms = millis_since_epoch(modified);
    // The cache is asked before the disk because retranscription puts "queued" and "processing"
    // only there; an older sidecar would otherwise hide them.
    if (!item.complete) {
      item.transcript = TranscriptRecord::not_started();
    } else if (auto cached = cache.find(name); cached != cache.end()) {
      item.transcript = cached->second;
    } else if (auto stored = read_transcript_sidecar(entry.path())) {
      item.transcript = std::move(*stored);
    } else {
      item.transcript = TranscriptRecord::not_started();
    }
    items.push_back(std::move(item));
  }
  // Newest first; recordings with equal times keep the order in which the directory gave them.
  std::stable_sort(items.begin(), items.end(), [](const RecordingItem& a, const RecordingItem& b) {
    return a.modified_ms > b.modified_ms;
  });
  return items;
}

}  // namespace kestovane_core::engine

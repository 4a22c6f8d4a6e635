// The recordings folder as the history page sees it: one item per recording, the transcript
// file beside each finished one, and the checks that keep a name from a page inside the
// folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_base/json.hpp"

namespace kestovane_core::engine {

// Transcript state of recent recordings by file name (never by path).
using TranscriptCache = std::unordered_map<std::string, kestovane_asr::TranscriptRecord>;

// The cache is emptied whole when a new name arrives at this many entries.
inline constexpr std::size_t kTranscriptCacheLimit = 400;

// Every recording's file name begins with this.
inline constexpr std::string_view kRecordingPrefix = "kestovane-";

struct RecordingItem {
  std::string name;
  std::string path;  // displayed as text
  double seconds = 0.0;
  std::uint64_t bytes = 0;
  bool complete = false;
  std::uint64_t modified_ms = 0;
  kestovane_asr::TranscriptRecord transcript;

  bool operator==(const RecordingItem&) const = default;
  // {"name", "path", "seconds", "bytes", "complete", "modified_ms", "transcript"}.
  kestovane_base::json::Json to_json() const;
};

// "<wav path>.transcript.json": the suffix appended to the unchanged path.
std::filesystem::path transcript_sidecar_path(const std::filesystem::path& wav);

// The stored transcript, or nothing when the file is missing, unreadable, too large, not
// UTF-8 or not a transcript record: a damaged file reads as no file.
std::optional<kestovane_asr::TranscriptRecord> read_transcript_sidecar(
    const std::filesystem::path& wav);

// Replaces the transcript file atomically (pretty JSON): the old content or the new one,
// never a mixture. The error is the system's text.
std::expected<void, std::string> write_transcript_sidecar(
    const std::filesystem::path& wav, const kestovane_asr::TranscriptRecord& record);

// The same replacement without waiting for the disk, for the path from END to text: readers
// see the old record or the new one at once; `make_transcript_durable` flushes it once the
// text is out. A crash in between leaves the WAV, and a transcript the crash damaged reads as
// none.
std::expected<void, std::string> place_transcript_sidecar(
    const std::filesystem::path& wav, const kestovane_asr::TranscriptRecord& record);
std::expected<void, std::string> make_transcript_durable(const std::filesystem::path& wav);

// The listing's filter: valid UTF-8, longer than 9 bytes, "kestovane-" ... ".wav" (so both
// finished and ".partial.wav" recordings, never transcript files).
bool is_listed_recording_name(std::string_view name);

// A name from a page as a path inside `recordings_dir`, or nothing when it is not a plain
// recording name there: empty, not UTF-8, holding "/", "\" or NUL, "." or "..", or not
// beginning with "kestovane-" and longer than 9 bytes. Checked before any file operation.
std::optional<std::filesystem::path> recording_path_for_name(
    const std::filesystem::path& recordings_dir, std::string_view name);

// Length from the WAV header in seconds, two decimals (half away from zero); 0 when the file
// cannot be read as WAV.
double wav_header_seconds(const std::filesystem::path& wav);

// The blocking scan behind the recordings list: listed names only, the open recording left
// out (compared component by component), newest first with ties in folder order. An
// unreadable folder gives an empty list, an unreadable entry is skipped.
std::vector<RecordingItem> scan_recordings(const std::filesystem::path& recordings_dir,
                                           const std::optional<std::filesystem::path>& open_recording,
                                           const TranscriptCache& cache);

}  // namespace kestovane_core::engine

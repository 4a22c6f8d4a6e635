// Records of the recognition module and their JSON forms.

#include "kestovane_asr/lib.hpp"

#include <array>
#include <functional>
#include <limits>
#include <vector>

#include "kestovane_base/digest.hpp"

namespace kestovane_asr {

namespace json = kestovane_base::json;

namespace {

// Used in both directions: provider_json_name turns a value into its text and AsrConfig::from_json
// turns the text back, so the two cannot drift apart. A new provider needs a row here and a case
// in provider_label. Changing a string here changes which configuration text can still be read.
constexpr std::array<json::EnumEntry<AsrProvider>, 3> kProviders{{
    {"local_sense_voice", AsrProvider::LocalSenseVoice},
    {"open_ai_compatible", AsrProvider::OpenAiCompatible},
    {"disabled", AsrProvider::Disabled},
}};

// Reads an object the way the strict reader does: members in document order (so the
// first bad value in the text is the one reported), then the missing required keys in
// declaration order. Keys the record does not define are skipped.
struct Field {
  std::string_view key;
  bool required;
  // Stores the value in the record being built, or returns the error text that read_fields passes
  // on.
  std::function<std::expected<void, std::string>(json::ValueRef)> read;
};

// Stops at the first error, so the target record may be half filled by then. The from_json methods
// build it in a local and return only the error, so callers don't see such a record.
std::expected<void, std::string> read_fields(json::ValueRef v, std::string_view expecting,
                                             std::span<const Field> fields) {
  auto obj = json::ObjectReader::open(v, expecting);
  if (!obj) return std::unexpected(obj.error());
  // Parallel to `fields`: seen[i] belongs to fields[i].
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v->begin(); it != v->end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != it.key()) continue;
      // Marks that the key is present, whatever its value; whether a value such as null is
      // acceptable is left to the field's reader.
      seen[i] = true;
      KV_TRY_VOID(fields[i].read(v.child(it.value())));
      break;
    }
  }
  // The order of the table decides which missing key is named: an empty object read as AsrConfig
  // reports "provider", and one holding only a good provider reports "model_dir".
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return std::unexpected(obj->missing_field(fields[i].key));
  return {};
}

// Builds the reader for a member whose type alone decides how it is read. The returned function
// holds a reference to `out`, so it must not outlive the record; the from_json methods keep both
// as locals and run the table before returning.
template <typename T>
std::function<std::expected<void, std::string>(json::ValueRef)> into(T& out) {
  return [&out](json::ValueRef v) -> std::expected<void, std::string> {
    // An error here leaves only this lambda; read_fields then hands it on to from_json.
    KV_TRY(out, json::read<T>(v));
    return {};
  };
}

}  // namespace

std::string_view provider_json_name(AsrProvider provider) {
  return json::enum_name(kProviders, provider);
}

// Spelled like the enumerator, unlike the JSON name: LocalSenseVoice gives "LocalSenseVoice" here
// and "local_sense_voice" in provider_json_name.
std::string_view provider_label(AsrProvider provider) {
  switch (provider) {
    case AsrProvider::LocalSenseVoice:
      return "LocalSenseVoice";
    case AsrProvider::OpenAiCompatible:
      return "OpenAiCompatible";
    case AsrProvider::Disabled:
      return "Disabled";
  }
  // Reached only by a value outside the enumerators, which gets an empty label.
  return {};
}

// ---------------------------------------------------------------------------------------
// AsrConfig

AsrConfig AsrConfig::default_with_dirs(std::filesystem::path model_dir,
                                       std::optional<std::filesystem::path> worker_python) {
  AsrConfig cfg;
  cfg.model_dir = std::move(model_dir);
  cfg.worker_python = std::move(worker_python);
  return cfg;
}

// Can fail because either path may have no JSON form; the error is then returned instead of a
// partial object.
std::expected<nlohmann::ordered_json, std::string> AsrConfig::to_json() const {
  auto model = json::path_to_json(model_dir);
  if (!model) return std::unexpected(std::move(model).error());
  // Stays null when no interpreter is configured, so the key is written either way.
  json::Json python = nullptr;
  if (worker_python) KV_TRY(python, json::path_to_json(*worker_python));
  // The 8 equals the number of add calls below; keep the two in step.
  return json::ObjectBuilder(8)
      .add("provider", provider_json_name(provider))
      .add("model_dir", std::move(*model))
      .add("threads", static_cast<std::uint64_t>(threads))
      .add("worker_python", std::move(python))
      .add("idle_unload_secs", idle_unload_secs)
      .add("cloud_base_url", cloud_base_url)
      .add("cloud_api_key", cloud_api_key)
      .add("cloud_model", cloud_model)
      .take();
}

std::expected<std::string, std::string> AsrConfig::to_json_string() const {
  auto value = to_json();
  if (!value) return std::unexpected(value.error());
  return json::try_dump_compact(*value);
}

std::expected<std::string, std::string> AsrConfig::to_json_pretty() const {
  auto value = to_json();
  if (!value) return std::unexpected(value.error());
  return json::try_dump_pretty(*value);
}

std::expected<AsrConfig, std::string> AsrConfig::from_json_str(std::string_view text) {
  return json::read_text<AsrConfig>(text);
}

std::expected<AsrConfig, std::string> AsrConfig::from_json(json::ValueRef value) {
  AsrConfig cfg;
  // Each reader writes into `cfg` by reference. Only worker_python may be absent, and it then
  // keeps its default.
  const Field fields[] = {
      {"provider", true,
       [&](json::ValueRef v) -> std::expected<void, std::string> {
         KV_TRY(cfg.provider, json::read_enum(v, kProviders));
         return {};
       }},
      {"model_dir", true, into(cfg.model_dir)},
      {"threads", true,
       [&](json::ValueRef v) -> std::expected<void, std::string> {
         // The limit is that of std::size_t, the type the runner's worker comparison also uses, so
         // a larger number is refused rather than cut down.
         KV_TRY(cfg.threads,
                json::detail::read_unsigned(v, std::numeric_limits<std::size_t>::max(), "usize"));
         return {};
       }},
      {"worker_python", false, into(cfg.worker_python)},
      {"idle_unload_secs", true, into(cfg.idle_unload_secs)},
      {"cloud_base_url", true, into(cfg.cloud_base_url)},
      {"cloud_api_key", true, into(cfg.cloud_api_key)},
      {"cloud_model", true, into(cfg.cloud_model)},
  };
  KV_TRY_VOID(read_fields(value, "struct AsrConfig", fields));
  return cfg;
}

// ---------------------------------------------------------------------------------------
// TranscriptRecord

TranscriptRecord TranscriptRecord::not_started() {
  TranscriptRecord r;
  r.status = "not_started";
  return r;
}

nlohmann::ordered_json TranscriptRecord::to_json() const {
  json::Json out = json::Json::object();
  out["text"] = text;
  out["seconds"] = seconds;
  out["elapsed_ms"] = elapsed_ms;
  out["status"] = status;
  out["model"] = model;
  out["updated"] = updated;
  // Unlike worker_python in AsrConfig, an unset error leaves the key out instead of writing null.
  if (error) out["error"] = *error;
  return out;
}

std::string TranscriptRecord::to_json_string() const {
  return json::dump_compact(to_json());
}

std::string TranscriptRecord::to_json_pretty() const {
  return json::dump_pretty(to_json());
}

std::expected<TranscriptRecord, std::string> TranscriptRecord::from_json_str(
    std::string_view text) {
  return json::read_text<TranscriptRecord>(text);
}

std::expected<TranscriptRecord, std::string> TranscriptRecord::from_json(json::ValueRef value) {
  TranscriptRecord r;
  // Only text and status are required; a record without the other keys still reads, and those
  // members keep their defaults.
  const Field fields[] = {
      {"text", true, into(r.text)},
      {"seconds", false, into(r.seconds)},
      {"elapsed_ms", false, into(r.elapsed_ms)},
      {"status", true, into(r.status)},
      {"model", false, into(r.model)},
      {"updated", false, into(r.updated)},
      {"error", false, into(r.error)},
  };
  KV_TRY_VOID(read_fields(value, "struct TranscriptRecord", fields));
  return r;
}

// ---------------------------------------------------------------------------------------
// ModelStatus

nlohmann::ordered_json ModelStatus::to_json() const {
  json::Json out = json::Json::object();
  out["installed"] = installed;
  // Already a string, which inspect_with made with lossy_utf8, so this conversion has no error to
  // return, unlike the path in AsrConfig.
  out["model_dir"] = model_dir;
  out["runtime_available"] = runtime_available;
  out["runtime_hint"] = runtime_hint;
  return out;
}

std::string ModelStatus::to_json_string() const {
  return json::dump_compact(to_json());
}

// ---------------------------------------------------------------------------------------
// AsrError

AsrError AsrError::InvalidWav(std::string message) {
  return AsrError(Kind::InvalidWav, std::move(message));
}
AsrError AsrError::Message(std::string message) {
  return AsrError(Kind::Message, std::move(message));
}
AsrError AsrError::Cloud(std::string message) {
  return AsrError(Kind::Cloud, std::move(message));
}
AsrError AsrError::ModelDownload(std::string message) {
  return AsrError(Kind::ModelDownload, std::move(message));
}
AsrError AsrError::Io(std::error_code error) {
  // Keeps the code beside its text, so the cause is not reduced to a message.
  return AsrError(Kind::Io, error.message(), error);
}

// The prefix tells the kinds apart: Cloud with "timeout" gives "cloud ASR failed: timeout".
// Message has none, as its text is already complete. The runner stores this result as the probe
// error, which model_status then shows as the runtime hint.
std::string AsrError::to_string() const {
  switch (kind_) {
    case Kind::InvalidWav:
      return "invalid wav: " + message_;
    case Kind::Message:
      return message_;
    case Kind::Cloud:
      return "cloud ASR failed: " + message_;
    case Kind::ModelDownload:
      return "model download failed: " + message_;
    case Kind::Io:
      return "io error: " + message_;
  }
  return message_;
}

// ---------------------------------------------------------------------------------------
// Worker protocol pieces

std::expected<WorkerResp, std::string> WorkerResp::from_json_str(std::string_view line) {
  return json::read_text<WorkerResp>(line);
}

std::expected<WorkerResp, std::string> WorkerResp::from_json(json::ValueRef value) {
  WorkerResp r;
  // Only ok is required. A reply with ok false still reads successfully;
  // send_worker_req_with_generation then returns its error text and keeps the worker, whereas a
  // line that fails to read costs the worker.
  const Field fields[] = {
      {"ok", true, into(r.ok)},          {"text", false, into(r.text)},
      {"silent", false, into(r.silent)}, {"elapsed_ms", false, into(r.elapsed_ms)},
      {"error", false, into(r.error)},
  };
  KV_TRY_VOID(read_fields(value, "struct WorkerResp", fields));
  return r;
}

// Writes each sample as two bytes, low byte first whatever the host's byte order, then encodes
// them all as one base64 text.
std::string pcm_i16_to_b64(std::span<const std::int16_t> samples) {
  std::string bytes;
  bytes.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Made unsigned first so that the shift and mask work on plain bits: -2 becomes 0xFFFE, stored
    // as FE then FF.
    auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(u & 0xff);
    bytes[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return kestovane_base::digest::base64_encode(std::string_view(bytes));
}

// Checks that both files exist, not what they hold. The error_code overloads make a missing folder
// answer false instead of throwing. A true result makes download_sensevoice_model return without a
// transfer and lets ensure_started go on to the worker.
bool is_sensevoice_installed(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / "model.int8.onnx", ec) &&
         std::filesystem::is_regular_file(dir / "tokens.txt", ec);
}

}  // namespace kestovane_asr

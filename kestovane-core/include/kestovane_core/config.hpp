// The client's settings: the record, its JSON forms and reading rules, the settings file
// (load with repair and upgrades, atomic save, patches from the pages) and the atomic file
// replacement the transcripts use as well.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "kestovane_asr/lib.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_core/macros.hpp"
#include "kestovane_input/lib.hpp"

namespace kestovane_core::config {

enum class ThemeMode { System, Dark, Light };

// "system", "dark", "light".
std::string_view theme_mode_name(ThemeMode mode);
kestovane_base::json::Json to_json(ThemeMode mode);
std::expected<ThemeMode, std::string> from_json(kestovane_base::json::ValueRef value,
                                                kestovane_base::json::Tag<ThemeMode>);

// Base address of the maker's update service when the settings name none.
std::string default_cloud_base_url();
// "stable".
std::string default_update_channel();
// The service address older builds shipped with; a load replaces exactly this text.
inline constexpr std::string_view FORMER_DEFAULT_CLOUD_BASE_URL = "https://api.kestovane.com";

// What the pages see in place of a non-empty cloud API key.
inline constexpr std::string_view API_KEY_MASK = "********";

// Tells a protected cloud API key in the settings file from a plain one.
inline constexpr std::string_view PROTECTED_KEY_PREFIX = "protected:v1:";

// What a load learnt about the settings file beyond the sixteen keys. It is part of no JSON form;
// it travels with the record and the records made from it, and decides what their saves keep.
struct LoadedFile {
  // A directory entry, by device and inode.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  // The file that was at the settings path but could not be used. As long as that same file is
  // still there, a save copies it aside before replacing it, and fails when the copy fails.
  std::optional<Identity> unused_file;
  // The protected cloud API key as stored, when it could not be opened: a save writes it back
  // unchanged while the key in memory is empty, so that it opens again once its key is back
  // (the keyring unlocked, the key file restored).
  std::string unopened_api_key;
  // Why that key could not be opened, for the user; empty when it opened.
  std::string api_key_error;
  // The protected cloud API key as stored, when it opened, and the SHA-256 (hex) of the key it
  // opened to: a save whose key is still that one writes it back as it was, without asking the
  // key store (which may be locked, or gone) to seal it again.
  std::string stored_api_key;
  std::string stored_api_key_sha256;

  bool operator==(const LoadedFile&) const = default;
};

struct AppConfig {
  std::optional<std::string> ble_address;
  std::filesystem::path recordings_dir;
  kestovane_input::InjectionMode injection_mode = kestovane_input::InjectionMode::AutoPasteRestore;
  bool wechat_dictation = false;
  bool show_hud_on_record = true;
  bool auto_connect_on_launch = true;
  ThemeMode theme_mode = ThemeMode::System;
  bool debug_mode = false;
  bool voice_macros_enabled = true;
  std::uint32_t macro_preset_version = macros::MACRO_PRESET_VERSION;
  std::vector<macros::VoiceMacro> voice_macros;
  kestovane_asr::AsrConfig asr;
  std::string cloud_base_url;
  std::string update_channel;
  std::string install_id;
  bool telemetry_enabled = true;
  LoadedFile loaded_file;  // not a setting: see LoadedFile

  bool operator==(const AppConfig&) const = default;

  // ---- JSON: sixteen keys in declaration order; the API key as held in memory. Writing
  // fails only for a path that is not valid UTF-8.
  std::expected<kestovane_base::json::Json, std::string> to_json() const;
  std::expected<std::string, std::string> to_json_string() const;  // compact
  std::expected<std::string, std::string> to_json_pretty() const;  // two spaces, no final newline

  // Reading rules shared by the settings file, merged patches and page commands: an object
  // (unknown keys skipped, absent keys defaulted, five keys required) or the positional array.
  static std::expected<AppConfig, std::string> from_json(kestovane_base::json::ValueRef value);
  static std::expected<AppConfig, std::string> from_json_str(std::string_view text);

  // ---- The cloud API key towards the pages.
  AppConfig masked_for_pages() const;
  // On a record that came back from the pages: a masked key means "unchanged". The record
  // also takes over what the load learnt about the file (carry_loaded_file).
  void keep_stored_api_key(const AppConfig& current);
  // Takes `from.loaded_file`, which a record read from JSON lacks; a key set in this record
  // replaces a stored key that could not be opened.
  void carry_loaded_file(const AppConfig& from);

  // ---- The settings file.
  static std::filesystem::path config_file_path();
  // (default recordings folder, default model folder)
  static std::pair<std::filesystem::path, std::filesystem::path> default_dirs();
  // Never fails and never blocks on what it finds at the path (a FIFO, a device). A settings
  // file that exists but cannot be used is left as it is: the defaults are then kept in memory
  // only, and the first save of this record or one made from it copies the file aside first.
  static AppConfig load_or_default();
  // Writes the settings file atomically, the API key protected. The error is the system's
  // or the JSON writer's text.
  std::expected<void, std::string> save() const;
  // A new record with `patch` merged in, carrying `loaded_file`; this one is not changed.
  std::expected<AppConfig, std::string> patched(const kestovane_base::json::Json& patch) const;
  // The merge of `patched`: objects are merged key by key (keys in byte order), every other
  // value is replaced whole. `target` may be half changed on failure.
  static std::expected<void, std::string> merge(kestovane_base::json::Json& target,
                                                const kestovane_base::json::Json& patch);
  // Creates the installation id when it is blank and saves; true when it made one.
  bool ensure_identity();
};

// The record of the page command `update_config` from its arguments (key "config"); errors
// in the desktop framework's invalid-argument form.
std::expected<AppConfig, std::string> update_config_argument(
    const kestovane_base::json::Json& args);

// Repairs recognizer paths that point at a worker or a model that is not there.
void resolve_local_asr_paths(kestovane_asr::AsrConfig& asr,
                             const std::filesystem::path& default_model_dir);

// Replaces `target` with `bytes` through a temporary sibling (created readable only by the
// user), flushed and renamed into place. The folder must exist.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes);

// The streamed form of `write_atomic`, for content that arrives piece by piece (downloads):
// `create` opens the temporary file (readable only by the user, never through a symbolic
// link, truncated), `write` appends, `finish` flushes it to disk and closes it, `commit`
// renames it over the target. Nothing is removed behind the caller's back: `discard` (or the
// caller) decides what a failed write leaves.
class StagedFile {
 public:
  static std::expected<StagedFile, std::error_code> create(std::filesystem::path temp);
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::filesystem::path& path() const { return temp_; }
  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> finish();
  // Closes it without waiting for the disk, for a caller that makes the committed file
  // durable later (sync_durable) and off its hurried path.
  std::expected<void, std::error_code> close();
  // After `finish`: renames the file over `target` (the temporary name is gone on success).
  std::expected<void, std::error_code> commit(const std::filesystem::path& target);
  // Closes and removes the temporary file, ignoring errors.
  void discard();

 private:
  StagedFile(std::filesystem::path temp, int fd) : temp_(std::move(temp)), fd_(fd) {}
  void close_quietly();
  std::filesystem::path temp_;
  int fd_ = -1;
};

// Flushes a committed file and the folder entry that names it to disk.
std::expected<void, std::error_code> sync_durable(const std::filesystem::path& path);

// "<file name>.tmp.<process id>.<counter>" beside `target`; the counter is process-wide.
std::filesystem::path unique_tmp_path(const std::filesystem::path& target);

}  // namespace kestovane_core::config

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "kestovane_base/digest.hpp"
#include "kestovane_base/files.hpp"
#include "kestovane_base/ids.hpp"
#include "kestovane_base/log.hpp"
#include "kestovane_base/text.hpp"
#include "kestovane_core/config.hpp"
#include "kestovane_platform/data_protection.hpp"
#include "kestovane_platform/known_folders.hpp"

namespace kestovane_core::config {

namespace json = kestovane_base::json;
namespace log = kestovane_base::log;
namespace text = kestovane_base::text;
namespace fs = std::filesystem;
namespace dp = kestovane_platform::data_protection;
using json::Json;

namespace {

constexpr std::string_view kLogTarget = "kestovane_core::config";

std::atomic<std::uint64_t> ATOMIC_TMP_COUNTER{0};

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// ---------------------------------------------------------------------------------------------
// Reading the file

struct FileRead {
  enum class Kind { Missing, Unreadable, Text } kind;
  std::string text;
};

FileRead read_settings_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // ENOTDIR: a folder on the way is a file, so there is no settings file either.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {missing ? FileRead::Kind::Missing : FileRead::Kind::Unreadable, {}};
  }
  // Only a regular file holds settings; anything else (a FIFO, a device, a folder) might never
  // end or never answer.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {FileRead::Kind::Unreadable, {}};
  }
  std::string bytes;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {FileRead::Kind::Unreadable, {}};
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!text::is_valid_utf8(bytes)) return {FileRead::Kind::Unreadable, {}};
  return {FileRead::Kind::Text, std::move(bytes)};
}

// ---------------------------------------------------------------------------------------------
// Keeping a settings file that we could not use

fs::path corrupt_copy_path(const fs::path& settings) {
  fs::path copy = settings;
  copy.replace_extension("json.corrupt.bak");
  return copy;
}

// Copies the file aside to config.json.corrupt.bak, replacing an earlier copy: through a
// temporary sibling renamed into place, so that a copy that fails half way leaves the earlier
// one as it was (and a link planted at that name is replaced, not written through).
std::expected<fs::path, std::error_code> copy_aside(const fs::path& settings) {
  const fs::path copy = corrupt_copy_path(settings);
  const fs::path tmp = unique_tmp_path(copy);
  std::error_code ec;
  fs::copy_file(settings, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec && ::rename(tmp.c_str(), copy.c_str()) != 0) ec = last_error();
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ec);
  }
  return copy;
}

// The directory entry at `path` itself (a symbolic link is not followed: the save replaces
// the link, not what it points at).
std::optional<LoadedFile::Identity> entry_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return LoadedFile::Identity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
}

// A settings file that exists but was not used at load must not be lost to a save: while the
// same file is still at the path, it is copied aside before it is replaced. Once a save has
// renamed a new file into place, the identity no longer matches and later saves just replace.
std::expected<void, std::string> preserve_unused_file(const fs::path& settings,
                                                      const LoadedFile& loaded) {
  if (!loaded.unused_file || entry_identity(settings) != loaded.unused_file) return {};
  auto copy = copy_aside(settings);
  if (!copy) {
    if (copy.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(copy.error().message());
  }
  log::warn(kLogTarget,
            "settings file {} was not usable at start; kept a copy at {} before replacing it",
            settings.string(), copy->string());
  return {};
}

// ---------------------------------------------------------------------------------------------
// The protected cloud API key

// One back end per settings file for the whole run: it keeps the key once read, so the keyring
// is asked (and may prompt) once, and it says only once that there is no keyring.
std::shared_ptr<dp::DataProtection> protection_for(const fs::path& settings) {
  if (auto installed = dp::installed_override()) return installed;
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<dp::DataProtection>> by_file;
  std::lock_guard lock(mutex);
  auto& slot = by_file[settings];
  if (!slot) {
    dp::SecretServiceOptions options;
    options.on_notice = [](const dp::Notice& notice) {
      if (notice.level == dp::Notice::Level::Warning) {
        log::warn(kLogTarget, "{}", notice.text);
      } else {
        log::info(kLogTarget, "{}", notice.text);
      }
    };
    slot = std::make_shared<dp::UserDataProtection>(
        settings, std::move(options), [](const fs::path& key_file) {
          log::info(kLogTarget,
                    "no Secret Service (login keyring) in this session; the key that protects "
                    "the stored cloud API key is kept in {}",
                    key_file.string());
        });
  }
  return slot;
}

std::expected<std::string, std::string> protect_api_key(const fs::path& settings,
                                                        const std::string& plain) {
  if (plain.empty()) return std::string();
  auto sealed = protection_for(settings)->protect(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  if (!sealed) return std::unexpected(std::move(sealed).error());
  return std::string(PROTECTED_KEY_PREFIX) + kestovane_base::digest::base64_encode(*sealed);
}

std::expected<std::string, std::string> unprotect_api_key(const fs::path& settings,
                                                          const std::string& stored) {
  // Files of older builds hold the key in plain text; it is taken as it is.
  if (!stored.starts_with(PROTECTED_KEY_PREFIX)) return stored;
  auto sealed = kestovane_base::digest::base64_decode(
      std::string_view(stored).substr(PROTECTED_KEY_PREFIX.size()));
  if (!sealed) return std::unexpected(std::string("the protected value is damaged"));
  auto plain = protection_for(settings)->unprotect(*sealed);
  if (!plain) return std::unexpected(std::move(plain).error());
  std::string key(plain->begin(), plain->end());
  if (!text::is_valid_utf8(key))
    return std::unexpected(std::string("the protected value is damaged"));
  return key;
}

// ---------------------------------------------------------------------------------------------
// Defaults and identity

AppConfig fresh_defaults(const fs::path& recordings_dir, const fs::path& model_dir) {
  AppConfig c;
  c.ble_address = std::nullopt;
  c.recordings_dir = recordings_dir;
  c.macro_preset_version = macros::MACRO_PRESET_VERSION;
  c.voice_macros = macros::default_voice_macros();
  c.asr = kestovane_asr::AsrConfig::default_with_dirs(model_dir, std::nullopt);
  resolve_local_asr_paths(c.asr, model_dir);
  c.cloud_base_url = default_cloud_base_url();
  c.update_channel = default_update_channel();
  c.install_id.clear();
  return c;
}

bool install_id_blank(const AppConfig& c) {
  return text::trim_white_space(c.install_id).empty();
}

std::string new_install_id() {
  std::string id = kestovane_base::ids::uuid_v4();
  std::erase(id, '-');
  return id;
}

// Defaults for a run whose settings file exists but could not be used: held in memory, with an
// identity for this run only, until a setting changes.
AppConfig defaults_beside_unused_file(const fs::path& settings, const fs::path& recordings_dir,
                                      const fs::path& model_dir) {
  AppConfig c = fresh_defaults(recordings_dir, model_dir);
  c.install_id = new_install_id();
  // An entry we cannot even look at cannot be replaced either: the save fails on its own.
  c.loaded_file.unused_file = entry_identity(settings);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Paths compared component by component, either separator accepted (settings written on
// Windows name their paths with backslashes).

std::vector<std::string> components(const fs::path& path) {
  const std::string s = path.string();
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != ".") out.push_back(part);
    part.clear();
  };
  for (char c : s) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part.push_back(c);
    }
  }
  flush();
  return out;
}

bool ends_with_components(const fs::path& path, std::string_view suffix) {
  const auto whole = components(path);
  const auto tail = components(fs::path(std::string(suffix)));
  return whole.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), whole.rbegin());
}

constexpr std::string_view kBuildTreeModel = "firmware/mouse/models/sensevoice-int8";
constexpr std::string_view kEmbeddedTreeModel = "embedded/firmware/models/sensevoice-int8";

}  // namespace

// ---------------------------------------------------------------------------------------------

fs::path AppConfig::config_file_path() {
  if (auto dirs = kestovane_platform::known_folders::project_dirs())
    return dirs->config_dir / "config.json";
  return "kestovane-config.json";
}

std::pair<fs::path, fs::path> AppConfig::default_dirs() {
  if (auto dirs = kestovane_platform::known_folders::project_dirs())
    return {dirs->data_dir / "recordings", dirs->data_dir / "models" / "sensevoice-int8"};
  return {"recordings", "models/sensevoice-int8"};
}

AppConfig AppConfig::load_or_default() {
  const fs::path path = config_file_path();
  const auto [recordings_dir, model_dir] = default_dirs();

  const FileRead file = read_settings_file(path);
  if (file.kind == FileRead::Kind::Unreadable)
    return defaults_beside_unused_file(path, recordings_dir, model_dir);
  if (file.kind == FileRead::Kind::Missing) {
    AppConfig c = fresh_defaults(recordings_dir, model_dir);
    c.ensure_identity();
    return c;
  }

  auto parsed = from_json_str(file.text);
  if (!parsed) {
    auto copy = copy_aside(path);
    if (!copy) {
      log::warn(kLogTarget,
                "failed to parse config {}: {}; could not back it up ({}), leaving it as it is",
                path.string(), parsed.error(), copy.error().message());
      return defaults_beside_unused_file(path, recordings_dir, model_dir);
    }
    log::warn(kLogTarget, "failed to parse config {}: {}; backed up to {}", path.string(),
              parsed.error(), copy->string());
    AppConfig c = fresh_defaults(recordings_dir, model_dir);
    c.ensure_identity();
    return c;
  }

  AppConfig c = std::move(*parsed);
  if (auto key = unprotect_api_key(path, c.asr.cloud_api_key)) {
    if (c.asr.cloud_api_key.starts_with(PROTECTED_KEY_PREFIX)) {
      c.loaded_file.stored_api_key = c.asr.cloud_api_key;
      c.loaded_file.stored_api_key_sha256 = kestovane_base::digest::sha256_hex(*key);
    }
    c.asr.cloud_api_key = std::move(*key);
  } else {
    // Sealed by another user or machine: the rest of the settings are still good.
    log::warn(kLogTarget, "stored cloud API key could not be read back ({}); using no key",
              key.error());
    c.loaded_file.api_key_error = key.error();
    c.loaded_file.unopened_api_key = std::move(c.asr.cloud_api_key);
    c.asr.cloud_api_key.clear();
  }
  resolve_local_asr_paths(c.asr, model_dir);
  if (c.cloud_base_url == FORMER_DEFAULT_CLOUD_BASE_URL)
    c.cloud_base_url = default_cloud_base_url();
  if (c.macro_preset_version < macros::MACRO_PRESET_VERSION) {
    macros::merge_missing_builtin_macros(c.voice_macros);
    c.macro_preset_version = macros::MACRO_PRESET_VERSION;
    // A failure leaves the upgraded table in memory; the next successful save writes it.
    (void)c.save();
  }
  c.ensure_identity();
  return c;
}

std::expected<void, std::string> AppConfig::save() const {
  const fs::path path = config_file_path();
  if (path.has_parent_path()) {
    if (auto made = kestovane_base::files::create_private_directories(path.parent_path()); !made)
      return std::unexpected(made.error().message());
  }
  AppConfig stored = *this;
  if (asr.cloud_api_key.empty() && !loaded_file.unopened_api_key.empty()) {
    stored.asr.cloud_api_key = loaded_file.unopened_api_key;
  } else if (!loaded_file.stored_api_key.empty() && !asr.cloud_api_key.empty() &&
             kestovane_base::digest::sha256_hex(asr.cloud_api_key) ==
                 loaded_file.stored_api_key_sha256) {
    // The key did not change: what the file holds still protects it, and a key store that is
    // locked or gone now must not cost the user the other settings.
    stored.asr.cloud_api_key = loaded_file.stored_api_key;
  } else {
    KV_TRY(stored.asr.cloud_api_key, protect_api_key(path, asr.cloud_api_key));
  }
  auto bytes = stored.to_json_pretty();
  if (!bytes) return std::unexpected(std::move(bytes).error());
  KV_TRY_VOID(preserve_unused_file(path, loaded_file));
  if (auto written = write_atomic(path, *bytes); !written)
    return std::unexpected(written.error().message());
  return {};
}

std::expected<AppConfig, std::string> AppConfig::patched(const Json& patch) const {
  auto value = to_json();
  if (!value) return std::unexpected(std::move(value).error());
  KV_TRY_VOID(merge(*value, patch));
  auto merged = from_json(json::ValueRef(*value));
  if (merged) merged->carry_loaded_file(*this);
  return merged;
}

std::expected<void, std::string> AppConfig::merge(Json& target, const Json& patch) {
  if (!patch.is_object()) return std::unexpected(std::string("配置更改必须是对象"));
  std::vector<const std::string*> keys;
  keys.reserve(patch.size());
  for (auto it = patch.begin(); it != patch.end(); ++it) keys.push_back(&it.key());
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  for (const std::string* key : keys) {
    auto it = target.find(*key);
    if (it == target.end()) return std::unexpected("未知配置字段 " + text::excerpt(*key));
    const Json& change = patch.at(*key);
    if (it->is_object()) {
      KV_TRY_VOID(merge(*it, change));
    } else {
      *it = change;
    }
  }
  return {};
}

bool AppConfig::ensure_identity() {
  if (!install_id_blank(*this)) return false;
  install_id = new_install_id();
  if (auto saved = save(); !saved)
    log::warn(kLogTarget, "failed to persist generated install id: {}", saved.error());
  return true;
}

void resolve_local_asr_paths(kestovane_asr::AsrConfig& asr, const fs::path& default_model_dir) {
  if (asr.worker_python &&
      (ends_with_components(*asr.worker_python, ".venv-audio/bin/python") ||
       ends_with_components(*asr.worker_python, ".venv-audio/Scripts/python.exe"))) {
    std::error_code ec;
    if (!fs::exists(*asr.worker_python, ec)) asr.worker_python.reset();
  }

  const bool ours = components(asr.model_dir) == components(default_model_dir) ||
                    ends_with_components(asr.model_dir, kBuildTreeModel) ||
                    ends_with_components(asr.model_dir, kEmbeddedTreeModel);
  if (!ours || kestovane_asr::is_sensevoice_installed(asr.model_dir)) return;

  std::vector<fs::path> candidates{default_model_dir};
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
      candidates.push_back(dir / kBuildTreeModel);
      if (dir == dir.parent_path()) break;
    }
  }
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / kBuildTreeModel);
    candidates.push_back(cwd.parent_path() / kBuildTreeModel);
  }
  for (const auto& candidate : candidates) {
    if (kestovane_asr::is_sensevoice_installed(candidate)) {
      asr.model_dir = candidate;
      return;
    }
  }
  asr.model_dir = default_model_dir;
}

std::expected<StagedFile, std::error_code> StagedFile::create(fs::path temp) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  StagedFile file(std::move(temp), fd);
  // A leftover of that name keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    auto error = last_error();
    file.discard();
    return std::unexpected(error);
  }
  return file;
}

StagedFile::~StagedFile() {
  close_quietly();
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    close_quietly();
    temp_ = std::move(other.temp_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StagedFile::close_quietly() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::error_code> StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> StagedFile::finish() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> StagedFile::close() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_durable(const fs::path& path) {
  auto sync_one = [](const fs::path& p, int flags) -> std::expected<void, std::error_code> {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return std::unexpected(last_error());
    const bool synced = ::fsync(fd) == 0;
    const auto error = last_error();
    ::close(fd);
    if (!synced) return std::unexpected(error);
    return {};
  };
  if (auto f = sync_one(path, O_NOFOLLOW); !f) return f;
  // The rename lives in the folder: without this the file's name may not survive a crash.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  return sync_one(parent, O_DIRECTORY);
}

std::expected<void, std::error_code> StagedFile::commit(const fs::path& target) {
  if (::rename(temp_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

void StagedFile::discard() {
  close_quietly();
  ::unlink(temp_.c_str());
}

std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
  auto file = StagedFile::create(unique_tmp_path(target));
  if (!file) return std::unexpected(file.error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    file->discard();
    return std::unexpected(error);
  };
  if (auto w = file->write(bytes); !w) return fail(w.error());
  if (auto f = file->finish(); !f) return fail(f.error());
  if (auto c = file->commit(target); !c) return fail(c.error());
  return {};
}

fs::path unique_tmp_path(const fs::path& target) {
  const std::uint64_t n = ATOMIC_TMP_COUNTER.fetch_add(1);
  std::string name = target.filename().empty() ? std::string("file") : target.filename().string();
  name += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
  return target.parent_path() / name;
}

}  // namespace kestovane_core::config

// Per-user folder lookup: the roaming and the local application-data folders, and the
// folders of one application inside them.
//
// The client reaches the folders only through `KnownFolders`; `current()` is the process-wide
// lookup (the Linux back end unless a test installed another one with `ScopedOverride`).
// Nothing is cached: every call asks the back end again.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestovane_platform::known_folders {

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Folder for settings that follow the user; nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  // Folder for data that stays on this machine; nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
};

// Identity of an application for the lookup. The qualifier is kept for platforms that use
// reverse-domain folder names; the Windows-style layout uses organisation and application.
struct AppIdentity {
  std::string_view qualifier;
  std::string_view organization;
  std::string_view application;
};

inline constexpr AppIdentity kClientIdentity{"com", "kestovane", "KestovaneClient"};

struct ProjectDirs {
  std::filesystem::path config_dir;  // roaming / organization / application / "config"
  std::filesystem::path data_dir;    // local / organization / application / "data"
};

// The application's folders; nullopt when either application-data folder is unknown.
// Creates nothing.
std::optional<ProjectDirs> project_dirs(const KnownFolders& folders,
                                        const AppIdentity& identity = kClientIdentity);
// With the process-wide lookup.
std::optional<ProjectDirs> project_dirs(const AppIdentity& identity = kClientIdentity);

// Linux back end: $XDG_CONFIG_HOME and $XDG_DATA_HOME, falling back to $HOME/.config and
// $HOME/.local/share. Relative or empty values are ignored, as the XDG rules ask.
class LinuxKnownFolders final : public KnownFolders {
 public:
  using Getenv = std::function<std::optional<std::string>(const char* name)>;
  LinuxKnownFolders();  // reads the process environment
  explicit LinuxKnownFolders(Getenv getenv);

  std::optional<std::filesystem::path> roaming_app_data() const override;
  std::optional<std::filesystem::path> local_app_data() const override;

 private:
  std::optional<std::filesystem::path> lookup(const char* xdg_name,
                                              std::string_view home_suffix) const;
  Getenv getenv_;
};

// Test double: answers what it was given and counts the lookups.
class FakeKnownFolders final : public KnownFolders {
 public:
  FakeKnownFolders() = default;
  FakeKnownFolders(std::optional<std::filesystem::path> roaming,
                   std::optional<std::filesystem::path> local)
      : roaming_(std::move(roaming)), local_(std::move(local)) {}

  std::optional<std::filesystem::path> roaming_app_data() const override;
  std::optional<std::filesystem::path> local_app_data() const override;

  void set_roaming(std::optional<std::filesystem::path> path) { roaming_ = std::move(path); }
  void set_local(std::optional<std::filesystem::path> path) { local_ = std::move(path); }
  std::size_t lookups() const { return lookups_; }

 private:
  std::optional<std::filesystem::path> roaming_;
  std::optional<std::filesystem::path> local_;
  mutable std::atomic<std::size_t> lookups_{0};  // asked from the blocking pool too
};

// The process-wide lookup. Shared, so that an override that ends meanwhile stays valid for a
// caller that still holds it.
std::shared_ptr<const KnownFolders> current();

// Installs `folders` as the process-wide lookup for its lifetime (tests). Overrides nest; the
// previous lookup comes back when the override ends.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<const KnownFolders> folders);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<const KnownFolders> previous_;
};

}  // namespace kestovane_platform::known_folders

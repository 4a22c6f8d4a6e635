/*
 * Builds an application's config and data directories from two base folders, which come from the
 * scoped override or the shared Linux lookup. The fake returns fixed folders and counts how often
 * they are asked for.
 */
#include "kestovane_platform/known_folders.hpp"

#include <mutex>

namespace kestovane_platform::known_folders {

namespace {

std::mutex g_mutex;
std::shared_ptr<const KnownFolders> g_override;

std::shared_ptr<const KnownFolders> system_folders() {
  static const std::shared_ptr<const KnownFolders> folders = std::make_shared<LinuxKnownFolders>();
  return folders;
}

}  // namespace

// Gives nothing unless both bases are known. With bases /r and /l, organization o and application
// a, the result is /r/o/a/config and /l/o/a/data. Both names must be relative, because appending
// an absolute path discards the base.
std::optional<ProjectDirs> project_dirs(const KnownFolders& folders, const AppIdentity& identity) {
  auto roaming = folders.roaming_app_data();
  auto local = folders.local_app_data();
  if (!roaming || !local) return std::nullopt;
  const std::filesystem::path org{std::string(identity.organization)};
  const std::filesystem::path app{std::string(identity.application)};
  return ProjectDirs{*roaming / org / app / "config", *local / org / app / "data"};
}

std::optional<ProjectDirs> project_dirs(const AppIdentity& identity) {
  // The temporary shared_ptr from current() lives until the call returns, so the folders outlast
  // an override that ends meanwhile.
  return project_dirs(*current(), identity);
}

std::optional<std::filesystem::path> FakeKnownFolders::roaming_app_data() const {
  ++lookups_;
  return roaming_;
}

std::optional<std::filesystem::path> FakeKnownFolders::local_app_data() const {
  ++lookups_;
  return local_;
}

std::shared_ptr<const KnownFolders> current() {
  std::lock_guard lock(g_mutex);
  if (g_override) return g_override;
  return system_folders();
}

ScopedOverride::ScopedOverride(std::shared_ptr<const KnownFolders> folders) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(folders);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::known_folders

/*
 * Finds the per-user configuration and data folders from environment variables. Both public
 * queries go through one lookup with an XDG variable name and a fallback suffix, and it reads the
 * variables through the getter given at construction, so a caller can put another environment in
 * place of the process's own.
 */
#include <cstdlib>

#include "kestovane_platform/known_folders.hpp"

namespace kestovane_platform::known_folders {

namespace {

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Only absolute values count; a relative one would move with the working folder.
std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

LinuxKnownFolders::LinuxKnownFolders() : getenv_(process_getenv) {}

LinuxKnownFolders::LinuxKnownFolders(Getenv getenv) : getenv_(std::move(getenv)) {}

std::optional<std::filesystem::path> LinuxKnownFolders::lookup(const char* xdg_name,
                                                               std::string_view home_suffix) const {
  // An empty or relative XDG value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // result is /home/u/.config. HOME must pass the same test.
  if (auto xdg = absolute_or_none(getenv_(xdg_name))) return xdg;
  if (auto home = absolute_or_none(getenv_("HOME"))) return *home / home_suffix;
  return std::nullopt;
}

std::optional<std::filesystem::path> LinuxKnownFolders::roaming_app_data() const {
  return lookup("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> LinuxKnownFolders::local_app_data() const {
  return lookup("XDG_DATA_HOME", ".local/share");
}

}  // namespace kestovane_platform::known_folders

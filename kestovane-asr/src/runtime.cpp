#include "kestovane_asr/runtime.hpp"

#include <system_error>

#include "kestovane_platform/known_folders.hpp"

namespace kestovane_asr::runtime {

std::expected<std::filesystem::path, AsrError> runtime_dir() {
  auto dirs = kestovane_platform::known_folders::project_dirs();
  if (!dirs) return std::unexpected(AsrError::Message("无法定位应用数据目录"));
  return dirs->data_dir / RUNTIME_DIR_NAME;
}

std::filesystem::path python_in(const std::filesystem::path& dir) {
  return dir / "env" / "Scripts" / "python.exe";
}

std::optional<std::filesystem::path> installed_python() {
  auto dir = runtime_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  auto python = python_in(*dir);
  if (std::filesystem::is_regular_file(*dir / INSTALLED_MARKER, ec) &&
      std::filesystem::is_regular_file(python, ec))
    return python;
  return std::nullopt;
}

}  // namespace kestovane_asr::runtime

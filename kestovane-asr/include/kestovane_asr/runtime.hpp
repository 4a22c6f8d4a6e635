#pragma once

// The managed Python runtime of the local recognizer: where it lives and whether it is
// installed. (The installer builds on these.)

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestovane_asr/lib.hpp"

namespace kestovane_asr::runtime {

inline constexpr std::string_view RUNTIME_DIR_NAME = "asr-runtime-v1";
inline constexpr std::string_view INSTALLED_MARKER = "installed";
inline constexpr std::string_view INSTALL_LOCK = "install.lock";

// "asr-runtime-v1" in the client's local data folder, or AsrError::Message
// "无法定位应用数据目录" when the per-user folders cannot be found.
std::expected<std::filesystem::path, AsrError> runtime_dir();

// The environment's interpreter inside a runtime folder.
std::filesystem::path python_in(const std::filesystem::path& dir);

// The runtime's interpreter when both the "installed" marker and the interpreter exist as
// files; none otherwise (also when the runtime folder cannot be found).
std::optional<std::filesystem::path> installed_python();

}  // namespace kestovane_asr::runtime

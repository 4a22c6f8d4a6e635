#pragma once

// The managed Python runtime of the local recognizer: where it lives, whether it is
// installed, and its installation with the uv tool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovane_asr/install_sources.hpp"
#include "kestovane_asr/lib.hpp"

namespace kestovane_asr::runtime {

inline constexpr std::string_view RUNTIME_DIR_NAME = "asr-runtime-v1";
inline constexpr std::string_view INSTALLED_MARKER = "installed";
inline constexpr std::string_view INSTALL_LOCK = "install.lock";

// "asr-runtime-v1" in the client's local data folder, or AsrError::Message
// "无法定位应用数据目录" when the per-user folders cannot be found.
std::expected<std::filesystem::path, AsrError> runtime_dir();

// The environment's interpreter inside a runtime folder ("env/bin/python" here,
// "env/Scripts/python.exe" on Windows).
std::filesystem::path python_in(const std::filesystem::path& dir);

// The runtime's interpreter when both the "installed" marker and the interpreter exist as
// files; none otherwise (also when the runtime folder cannot be found).
std::optional<std::filesystem::path> installed_python();

// The uv wheel of this platform: its platform tag and its expected SHA-256.
struct Wheel {
  std::string_view platform_tag;
  std::string_view sha256;
};
Wheel wheel();

// "/packages/py3/u/uv/uv-<version>-py3-none-<tag>.whl" on the package files host.
std::string wheel_path(std::string_view platform_tag);
// "uv-<version>.data/scripts/uv" (".exe" on Windows): the tool inside the wheel.
std::string wheel_member();

// An installer command: the program, its arguments, and variables added to the client's
// environment.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // The command is killed when it is still running after this long.
  std::chrono::milliseconds time_limit{std::chrono::hours(1)};
};

// Runs the command with its output collected. A command that cannot be started:
// AsrError::Io. A non-zero exit: AsrError::Message "<label>失败：<error output, trimmed>".
// Running out of time: AsrError::Message "<label>失败：运行超过 <n> 秒，已终止". When the
// wait is abandoned (the task is aborted), the command is killed.
boost::asio::awaitable<std::expected<void, AsrError>> run(Command command, std::string label);

// Installs the runtime into `dir` (created when missing) and returns its interpreter.
// One installation per folder at a time ("install.lock"); the marker "installed" is written
// last, so an interrupted installation is never taken for a finished one.
boost::asio::awaitable<std::expected<std::filesystem::path, AsrError>> install_at(
    std::filesystem::path dir);
boost::asio::awaitable<std::expected<std::filesystem::path, AsrError>> install_at(
    std::filesystem::path dir, RuntimeSources sources);

// install_at(runtime_dir()).
boost::asio::awaitable<std::expected<std::filesystem::path, AsrError>> install_managed_runtime();

}  // namespace kestovane_asr::runtime

#pragma once

// Where the installer fetches the recognizer runtime and model from, and what it trusts.
// The built-in record is the only one the client uses; tests hand the installer steps a
// record pointing at loopback services. Nothing here comes from the user's settings: whoever
// can change a source or a digest can make the client run code of their choosing.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestovane_base/http.hpp"

namespace kestovane_asr {

// Linux pins the uv release whose wheel digest is published and pinned alike by several
// independent build recipes; Windows keeps its own until that wheel's digest is known.
#ifdef _WIN32
inline constexpr std::string_view UV_VERSION = "0.9.18";
#else
inline constexpr std::string_view UV_VERSION = "0.9.5";
#endif
inline constexpr std::string_view RUNTIME_PYTHON_VERSION = "3.11";
inline constexpr std::string_view SHERPA_ONNX_REQUIREMENT = "sherpa-onnx==1.13.8";
inline constexpr std::string_view NUMPY_REQUIREMENT = "numpy==2.3.3";
inline constexpr std::string_view SENSEVOICE_ARCHIVE_FOLDER =
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17";
inline constexpr std::string_view SENSEVOICE_ARCHIVE_NAME =
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2";
// The pinned archive's real size: the total the download's percentage follows when the
// server announces no length.
inline constexpr std::uint64_t SENSEVOICE_ASSUMED_SIZE = 163'002'883;

// The runtime installation: the package files host (uv's wheel), the package index (the
// recognizer's packages) and the wheel's expected SHA-256.
struct RuntimeSources {
  std::string package_files_host;  // scheme and host, no final "/"
  std::string package_index;       // scheme and host; "/simple" is added
  std::string wheel_sha256;        // lower-case hexadecimal
  // The wheel is held in memory, so its size is bounded.
  std::uint64_t max_wheel_bytes = 128u << 20;
  std::chrono::milliseconds wheel_timeout{900'000};
  // Each uv command gets this long; a command still running then is killed.
  std::chrono::milliseconds command_time_limit{std::chrono::hours(1)};

  static RuntimeSources builtin();
};

// The model archive and its expected SHA-256.
struct ModelSource {
  std::string url;
  std::string sha256;  // lower-case hexadecimal
  // Well above the archive's real size (163 MB): a body past it is not our archive.
  std::uint64_t max_bytes = 1u << 30;
  std::chrono::milliseconds connect_timeout{30'000};
  // A stalled server ends the download instead of holding the installation for ever.
  kestovane_base::http::LowSpeedLimit low_speed{.bytes_per_second = 1024,
                                                .window = std::chrono::seconds(60)};
  // A server that keeps just above the low-speed limit would otherwise hold it for days: once
  // `after` has passed, the whole download must average at least this (the archive then
  // takes about 40 minutes at most).
  struct MinimumAverage {
    std::uint64_t bytes_per_second = 64 * 1024;
    std::chrono::milliseconds after{60'000};
  };
  MinimumAverage min_average{};
  // A second line behind the pinned digest: what the archive may unpack to, and how many
  // entries it may hold (the real one: about 240 MB in a handful).
  std::uint64_t max_unpacked_bytes = 1u << 30;
  std::uint64_t max_archive_entries = 1000;

  static ModelSource builtin();
};

}  // namespace kestovane_asr

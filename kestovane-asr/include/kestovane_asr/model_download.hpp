#pragma once

// The SenseVoice model download: streamed to disk and digested in one pass, verified, and
// unpacked so that the model folder only ever receives files from a complete verified archive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "kestovane_asr/install_sources.hpp"
#include "kestovane_asr/lib.hpp"

namespace kestovane_asr {

// Called from the downloading task, in order, with increasing percentages (0..100) and a
// detail text for the user.
using ModelProgress = std::function<void(std::uint8_t percent, std::string detail)>;

// The percentage while downloading: 2 + received × 85 ÷ total, at most 87 (a total of 0
// counts as 1).
std::uint8_t model_download_percent(std::uint64_t received, std::uint64_t total);

// Whether a download that got `received` bytes in `elapsed` falls short of `floor`: only once
// `floor.after` has passed, and then on the average since the start.
bool model_download_too_slow(std::uint64_t received, std::chrono::nanoseconds elapsed,
                             const ModelSource::MinimumAverage& floor);

// Reports 100 "SenseVoiceSmall INT8 模型已就绪" when the folder holds the model already;
// otherwise 2, 3..87 while downloading, 90 verifying, 93 unpacking, 100 done.
boost::asio::awaitable<std::expected<void, AsrError>> download_sensevoice_model(
    std::filesystem::path model_dir, ModelProgress progress);
boost::asio::awaitable<std::expected<void, AsrError>> download_sensevoice_model(
    std::filesystem::path model_dir, ModelProgress progress, ModelSource source);

}  // namespace kestovane_asr

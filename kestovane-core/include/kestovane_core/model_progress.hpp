#pragma once

// The engine's view of the model download's progress: the download fills 0..75 of the
// provisioning's bar, the engine's own stages the rest.

#include <cstdint>
#include <functional>
#include <string>

#include "kestovane_asr/model_download.hpp"

namespace kestovane_core::engine {

// ⌊p × 3 / 4⌋: 2 → 1, 87 → 65, 90 → 67, 93 → 69, 100 → 75.
constexpr std::uint8_t model_progress_percent(std::uint8_t download_percent) {
  return static_cast<std::uint8_t>(download_percent * 3 / 4);
}

// The progress callback the provisioning hands to the download: each report converted and
// passed on, detail unchanged, to `broadcast` (the model-progress event once the engine has
// its event broadcast; a broadcast without receivers is no failure).
inline kestovane_asr::ModelProgress model_progress_callback(
    std::function<void(std::uint8_t percent, std::string detail)> broadcast) {
  return [broadcast = std::move(broadcast)](std::uint8_t percent, std::string detail) {
    broadcast(model_progress_percent(percent), std::move(detail));
  };
}

}  // namespace kestovane_core::engine

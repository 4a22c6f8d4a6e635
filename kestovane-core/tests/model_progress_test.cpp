/*
 * Checks that a download's own percentage is scaled to three quarters of a larger progress bar,
 * both by the direct conversion and through the callback wrapper, which must pass the detail text
 * on unchanged.
 */
#include "kestovane_core/model_progress.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestovane_core::engine {
namespace {

TEST(ModelProgress, DownloadTakesThreeQuartersOfTheBar) {
  // Fractions are dropped: 87 scales to 65.25 and gives 65, 93 scales to 69.75 and gives 69.
  const std::vector<std::pair<int, int>> cases{{0, 0},   {2, 1},   {3, 2},   {4, 3},
                                               {87, 65}, {90, 67}, {93, 69}, {100, 75}};
  std::vector<std::pair<int, std::string>> sent;
  auto callback = model_progress_callback(
      [&](std::uint8_t percent, std::string detail) { sent.emplace_back(percent, detail); });
  for (auto [download, engine] : cases) {
    EXPECT_EQ(model_progress_percent(static_cast<std::uint8_t>(download)), engine) << download;
    callback(static_cast<std::uint8_t>(download), "step " + std::to_string(download));
    EXPECT_EQ(sent.back(), std::make_pair(engine, "step " + std::to_string(download)));
  }
}

}  // namespace
}  // namespace kestovane_core::engine

// Plain values the framework's interface speaks in: results, pixels, monitors, themes, images.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "kestovane_base/json.hpp"

namespace kestovane_desktop {

using Json = kestovane_base::json::Json;

// A request to the framework: success, or the framework's error text.
using Result = std::expected<void, std::string>;
template <class T>
using Expected = std::expected<T, std::string>;

// Desktop coordinates in physical (device) pixels.
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
  std::string name;
  // The whole screen, and the part of it not taken by panels and docks.
  PhysicalRect rect;
  PhysicalRect work_area;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// A decoded image: 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;

  // Decodes PNG bytes (any colour type; converted to RGBA). Needs no display.
  static Expected<Image> from_png(std::span<const std::uint8_t> png);
  // Encodes as PNG (what the tray writes to its runtime folder).
  Expected<std::vector<std::uint8_t>> to_png() const;
};

}  // namespace kestovane_desktop

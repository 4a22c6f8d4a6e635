// The settings file loader on whatever bytes the file holds: it repairs, copies aside or
// upgrades, and never fails.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "kestovane_core/config.hpp"

namespace fs = std::filesystem;
using kestovane_core::config::AppConfig;

// Called once before the first input, by libFuzzer or the replay main, so the home and XDG
// variables point into the scratch folder before any settings path is asked for.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path& root = kestovane_fuzz::scratch_dir();
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = kestovane_fuzz::scratch_dir();
  std::error_code ec;
  // What an earlier input left in the config folder must not shape this load.
  fs::remove_all(root / "config", ec);
  const fs::path settings = AppConfig::config_file_path();
  fs::create_directories(settings.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the loader opens it.
  std::ofstream(settings, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const AppConfig loaded = AppConfig::load_or_default();
  kestovane_fuzz::check(!loaded.install_id.empty(), "loaded settings have no installation id");
  return 0;
}

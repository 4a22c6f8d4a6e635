// Helpers shared by the fuzz targets.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kestovane_fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: libFuzzer keeps the input that got here as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// A record read from text writes a text that reads back as the same record.
template <typename Record, typename Write, typename Read>
void check_round_trip(const Record& record, Write&& write, Read&& read, const char* what) {
  auto text = write(record);
  auto again = read(text);
  check(again.has_value() && *again == record, what);
}

// A private folder for this run, removed when the run ends.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string name = (std::filesystem::temp_directory_path() / "kestovane-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) fail("cannot make a scratch folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(name);
  }();
  return dir;
}

}  // namespace kestovane_fuzz

/*
 * Gives sample formats their short names and byte sizes, and picks the audio host that callers
 * play through. An override wins over a Pulse host shared by the whole process. Each override
 * keeps the host it displaced and puts it back when it ends, so nested ones must end in the
 * reverse order of their start.
 */
#include "kestovane_platform/audio_output.hpp"

#include <mutex>

namespace kestovane_platform::audio_output {

namespace {

std::mutex g_mutex;
std::shared_ptr<AudioHost> g_override;

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
    case SampleFormat::ALaw:
      return "alaw";
    case SampleFormat::ULaw:
      return "ulaw";
  }
  return "unknown";
}

std::size_t sample_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
    // Zero marks a format with no size given here: a buffer sized from it is empty.
    case SampleFormat::I24:
    case SampleFormat::ALaw:
    case SampleFormat::ULaw:
      return 0;
  }
  return 0;
}

std::shared_ptr<AudioHost> default_host() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return g_override;
  }
  // Built on the first call that finds no override, outside g_mutex, so a slow start does not hold
  // up ScopedOverride; the static makes concurrent first calls wait for one host.
  static const std::shared_ptr<AudioHost> pulse = make_pulse_host();
  return pulse;
}

ScopedOverride::ScopedOverride(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(host);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::audio_output

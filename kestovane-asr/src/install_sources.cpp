// The pinned sources of the recognizer installation, in one place. The digests are given to
// the build (KESTOVANE_UV_WHEEL_SHA256, KESTOVANE_SENSEVOICE_MODEL_SHA256) from the released
// files; a build without them has an empty digest, which no download matches, so the
// installer refuses every file rather than trusting an unchecked one.

#include "kestovane_asr/install_sources.hpp"

#include "kestovane_asr/runtime.hpp"

#ifndef KESTOVANE_UV_WHEEL_SHA256
#define KESTOVANE_UV_WHEEL_SHA256 ""
#endif
#ifndef KESTOVANE_SENSEVOICE_MODEL_SHA256
#define KESTOVANE_SENSEVOICE_MODEL_SHA256 ""
#endif

namespace kestovane_asr {

namespace {
constexpr std::string_view kPackageFilesHost = "https://files.pythonhosted.org";
constexpr std::string_view kPackageIndex = "https://pypi.org";
constexpr std::string_view kModelRelease = "https://github.com";
constexpr std::string_view kModelPath =
    "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
    "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2";
#ifdef _WIN32
constexpr std::string_view kWheelTag = "win_amd64";
#else
constexpr std::string_view kWheelTag = "manylinux_2_17_x86_64.manylinux2014_x86_64";
#endif
}  // namespace

runtime::Wheel runtime::wheel() { return {kWheelTag, KESTOVANE_UV_WHEEL_SHA256}; }

RuntimeSources RuntimeSources::builtin() {
  RuntimeSources sources;
  sources.package_files_host = kPackageFilesHost;
  sources.package_index = kPackageIndex;
  sources.wheel_sha256 = runtime::wheel().sha256;
  return sources;
}

ModelSource ModelSource::builtin() {
  ModelSource source;
  source.url = std::string(kModelRelease) + std::string(kModelPath);
  source.sha256 = KESTOVANE_SENSEVOICE_MODEL_SHA256;
  return source;
}

}  // namespace kestovane_asr

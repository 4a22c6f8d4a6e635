// The pinned sources of the recognizer installation, in one place. The digests are those of
// the released files (the uv wheel on the package files host, the model archive of the
// sherpa-onnx release); a build may override them (KESTOVANE_UV_WHEEL_SHA256,
// KESTOVANE_SENSEVOICE_MODEL_SHA256). An empty digest matches no download, so a platform
// whose wheel digest is not known refuses every file rather than trusting an unchecked one.

#include "kestovane_asr/install_sources.hpp"

#include "kestovane_asr/runtime.hpp"

#ifndef KESTOVANE_UV_WHEEL_SHA256
#ifdef _WIN32
#define KESTOVANE_UV_WHEEL_SHA256 ""
#else
// uv-0.9.5-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl, 21,332,544 bytes
#define KESTOVANE_UV_WHEEL_SHA256 \
  "6507bbbcd788553ec4ad5a96fa19364dc0f58b023e31d79868773559a83ec181"
#endif
#endif
#ifndef KESTOVANE_SENSEVOICE_MODEL_SHA256
// sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2, 163,002,883 bytes
#define KESTOVANE_SENSEVOICE_MODEL_SHA256 \
  "7d1efa2138a65b0b488df37f8b89e3d91a60676e416f515b952358d83dfd347e"
#endif

namespace kestovane_asr {

namespace {
constexpr std::string_view kPackageFilesHost = "https://files.pythonhosted.org";
constexpr std::string_view kPackageIndex = "https://pypi.org";
constexpr std::string_view kModelRelease = "https://github.com";
constexpr std::string_view kModelReleasePath = "/k2-fsa/sherpa-onnx/releases/download/asr-models/";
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
  source.url = std::string(kModelRelease) + std::string(kModelReleasePath) +
               std::string(SENSEVOICE_ARCHIVE_NAME);
  source.sha256 = KESTOVANE_SENSEVOICE_MODEL_SHA256;
  return source;
}

}  // namespace kestovane_asr

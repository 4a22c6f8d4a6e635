// The built-in sources name the released files and their published digests: a typo here
// refuses every real download with the digest-mismatch error, which no loopback test sees.
#include "kestovane_asr/install_sources.hpp"

#include <gtest/gtest.h>

#include "kestovane_asr/runtime.hpp"

namespace kestovane_asr {
namespace {

TEST(InstallSources, TheBuiltInSourcesNameThePinnedFilesAndTheirDigests) {
  const auto runtime = RuntimeSources::builtin();
  const auto wheel = runtime::wheel();
  EXPECT_EQ(runtime.package_files_host + runtime::wheel_path(wheel.platform_tag),
            "https://files.pythonhosted.org/packages/py3/u/uv/"
            "uv-0.9.5-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl");
  EXPECT_EQ(runtime::wheel_member(), "uv-0.9.5.data/scripts/uv");
  EXPECT_EQ(wheel.sha256, "6507bbbcd788553ec4ad5a96fa19364dc0f58b023e31d79868773559a83ec181");
  EXPECT_EQ(runtime.wheel_sha256, wheel.sha256);
  EXPECT_EQ(runtime.package_index, "https://pypi.org");
  // The 21,332,544-byte wheel is held in memory whole.
  EXPECT_GE(runtime.max_wheel_bytes, 21'332'544u);

  const auto model = ModelSource::builtin();
  EXPECT_EQ(model.url,
            "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
            "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17.tar.bz2");
  EXPECT_EQ(model.sha256, "7d1efa2138a65b0b488df37f8b89e3d91a60676e416f515b952358d83dfd347e");
  EXPECT_EQ(SENSEVOICE_ASSUMED_SIZE, 163'002'883u);
  EXPECT_GE(model.max_bytes, SENSEVOICE_ASSUMED_SIZE);
}

}  // namespace
}  // namespace kestovane_asr

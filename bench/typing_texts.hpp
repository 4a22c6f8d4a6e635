// The dictations the typing benchmarks deliver, one text for every route so that their figures
// compare.
#pragma once

#include <string>

#include "kestovane_base/text.hpp"

namespace kestovane_bench {

// 200 characters of Chinese, full-width punctuation, Latin letters, digits and spaces.
inline std::string mixed_text() {
  const std::u32string pattern = U"你好，世界 Hello 123 语音输入测试。Kestovane 鼠标！";
  std::u32string text;
  while (text.size() < 200) text += pattern;
  text.resize(200);
  return kestovane_base::text::from_code_points(text);
}

}  // namespace kestovane_bench

// Voice macro matching of an utterance against the built-in table, stage by stage.
#include <cstdint>

#include "fuzz_support.hpp"
#include "kestovane_core/macros.hpp"

namespace macros = kestovane_core::macros;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto table = macros::default_voice_macros();
  const std::string_view text = kestovane_fuzz::text_of(data, size);
  (void)macros::match_voice_macro(table, text);
  (void)macros::match_template(table, text);
  (void)macros::match_chained_macros(table, text);
  (void)macros::parse_spoken_key_combo(text);
  (void)macros::normalize_compact(text);
  (void)macros::trim_outer_noise(text);
  return 0;
}

// Voice macros and their steps, as the settings file and the pages hold them.
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "kestovane_core/macros.hpp"
#include "kestovane_input/macro_exec.hpp"

namespace json = kestovane_base::json;
using kestovane_core::macros::VoiceMacro;
using kestovane_input::macro_exec::MacroStep;

// The same bytes go to three readers in turn, and a text one of them refuses still reaches the
// others. A refusal is no failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestovane_fuzz::text_of(data, size);
  // The round trip compares records, not texts, so input spaced unlike the compact dump still
  // passes as long as the record read back equals the first.
  if (auto macro = VoiceMacro::from_json_str(text))
    kestovane_fuzz::check_round_trip(
        *macro, [](const VoiceMacro& m) { return json::dump_compact(m.to_json()); },
        [](const std::string& t) { return VoiceMacro::from_json_str(t); },
        "voice macro does not read back");
  if (auto step = MacroStep::from_json_str(text))
    kestovane_fuzz::check_round_trip(
        *step, [](const MacroStep& s) { return json::dump_compact(s.to_json()); },
        [](const std::string& t) { return MacroStep::from_json_str(t); },
        "macro step does not read back");
  (void)json::read_text<std::vector<MacroStep>>(text);
  return 0;
}

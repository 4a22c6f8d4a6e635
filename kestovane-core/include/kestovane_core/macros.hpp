// Voice macros: the macro records, the built-in table, the preset upgrade of stored lists,
// and the matching of a spoken utterance against the macros.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestovane_base/json.hpp"
#include "kestovane_input/macro_exec.hpp"

namespace kestovane_core::macros {

using kestovane_input::macro_exec::KeyModifier;
using kestovane_input::macro_exec::MacroStep;

// The built-in preset that new settings start with; older stored lists are brought up to it.
inline constexpr std::uint32_t MACRO_PRESET_VERSION = 3;

struct VoiceMacro {
  std::string id;
  std::string name;
  bool enabled = true;
  std::vector<std::string> triggers;
  std::vector<MacroStep> steps;

  // Keys "id", "name", "enabled", "triggers", "steps" in this order.
  kestovane_base::json::Json to_json() const;
  // All five keys required, unknown keys dropped; the five-element array form is accepted.
  static std::expected<VoiceMacro, std::string> from_json(kestovane_base::json::ValueRef value);
  static std::expected<VoiceMacro, std::string> from_json_str(std::string_view text);

  bool operator==(const VoiceMacro&) const = default;
};

// (placeholder name, captured value)
using Captures = std::vector<std::pair<std::string, std::string>>;

// A successful match; in memory only.
struct ResolvedVoiceMacro {
  std::string id;
  std::string name;
  std::string matched_trigger;
  Captures captures;
  std::vector<MacroStep> steps;

  bool operator==(const ResolvedVoiceMacro&) const = default;
};

// Reply of the page command that tests an utterance against the macros. Only written.
struct MacroTestResult {
  bool matched = false;
  bool executed = false;
  std::optional<std::string> macro_id;
  std::optional<std::string> macro_name;
  std::optional<std::string> matched_trigger;
  std::vector<MacroStep> resolved_steps;
  std::string message;

  kestovane_base::json::Json to_json() const;  // every key present, nulls included
  std::string to_json_string() const;          // compact
};

// The 56 built-ins, a fresh list on every call.
std::vector<VoiceMacro> default_voice_macros();

// An enabled macro with one key-combination step.
VoiceMacro key_macro(std::string_view id, std::string_view name, std::vector<std::string> triggers,
                     std::vector<KeyModifier> modifiers, std::string_view key);

// Preset upgrade: rewrites the old "launcher, type the name, Enter" macros into one open_app
// step, then appends every built-in whose id the list lacks.
void merge_missing_builtin_macros(std::vector<VoiceMacro>& macros);

// ---------------------------------------------------------------------------------------------
// Matching

// Exact trigger, then template trigger, then a spoken key combination, then chains of two to
// four triggers. Disabled macros take part in no stage.
std::optional<ResolvedVoiceMacro> match_voice_macro(const std::vector<VoiceMacro>& macros,
                                                    std::string_view text);

// True for the 29 punctuation characters matching ignores besides white space.
bool is_match_punctuation(char32_t code_point);

// Without white space and ignored punctuation, every other character full-lower-cased.
std::string normalize_compact(std::string_view text);

// Without leading and trailing white space and ignored punctuation.
std::string trim_outer_noise(std::string_view text);

// The best template trigger (longest literal parts; ties keep the earlier trigger).
std::optional<ResolvedVoiceMacro> match_template(const std::vector<VoiceMacro>& macros,
                                                 std::string_view text);

// Two to four plain triggers said in a row, optionally joined by a connector word.
std::optional<ResolvedVoiceMacro> match_chained_macros(const std::vector<VoiceMacro>& macros,
                                                       std::string_view text);

// The steps with every "{name}" in type_text and open_app texts replaced by its value.
std::vector<MacroStep> substitute_steps(const Captures& captures,
                                        const std::vector<MacroStep>& steps);

// A spoken key combination ("按下 Ctrl 加 C", "alt f4", "控制加上下") as a one-step macro.
std::optional<ResolvedVoiceMacro> parse_spoken_key_combo(std::string_view text);

}  // namespace kestovane_core::macros

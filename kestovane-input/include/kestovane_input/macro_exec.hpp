// Voice macro steps: the record of one step and the modifier keys a key combination holds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestovane_base/json.hpp"

namespace kestovane_input::macro_exec {

// On Windows `Cmd` is the left Windows key.
enum class KeyModifier { Cmd, Ctrl, Alt, Shift };

// "cmd", "ctrl", "alt", "shift".
std::string_view key_modifier_name(KeyModifier modifier);

kestovane_base::json::Json to_json(KeyModifier modifier);
// The lower-case name exactly, or the one-member object form {"ctrl": null}.
std::expected<KeyModifier, std::string> from_json(kestovane_base::json::ValueRef value,
                                                  kestovane_base::json::Tag<KeyModifier>);

// Press `key` with `modifiers` held. Order and duplicates are kept as given; the key name is
// not normalised here.
struct KeyCombo {
  std::vector<KeyModifier> modifiers;
  std::string key;
  bool operator==(const KeyCombo&) const = default;
};
struct TypeText {
  std::string text;
  bool operator==(const TypeText&) const = default;
};
struct OpenApp {
  std::string app;
  bool operator==(const OpenApp&) const = default;
};
struct Delay {
  std::uint64_t ms = 0;
  bool operator==(const Delay&) const = default;
};

// One step of a voice macro. JSON: an object tagged by "type" ("key_combo", "type_text",
// "open_app", "delay") with the variant's fields beside the tag.
struct MacroStep : std::variant<KeyCombo, TypeText, OpenApp, Delay> {
  using KeyCombo = macro_exec::KeyCombo;
  using TypeText = macro_exec::TypeText;
  using OpenApp = macro_exec::OpenApp;
  using Delay = macro_exec::Delay;
  using variant::variant;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(this);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(this);
  }

  // "type" first, then the fields in declaration order; `modifiers` always written.
  kestovane_base::json::Json to_json() const;
  // Reads the tagged object (the tag may stand anywhere; unknown members are dropped) and
  // the positional form ["key_combo", [modifiers], "key"]. Errors are the reader's texts.
  static std::expected<MacroStep, std::string> from_json(kestovane_base::json::ValueRef value);
  static std::expected<MacroStep, std::string> from_json_str(std::string_view text);
};

kestovane_base::json::Json steps_to_json(const std::vector<MacroStep>& steps);

}  // namespace kestovane_input::macro_exec

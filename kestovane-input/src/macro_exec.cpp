/*
 * Converts macro steps between their typed form and JSON. Reading goes in two stages: the tag is
 * resolved first, from "type" in an object or from the first element of an array, and then picks
 * which fields are read from the rest. Writing always gives the object form, so a step read from
 * an array comes back as an object. The name tables serve as the one list of accepted spellings
 * for tags and modifiers. Nothing here runs a step.
 */
#include "kestovane_input/macro_exec.hpp"

#include <array>
#include <optional>

namespace kestovane_input::macro_exec {

namespace json = kestovane_base::json;
using json::Json;
using json::ValueRef;

namespace {

// Used in both directions, so a renamed entry changes what is written as well as what is accepted,
// and macros stored under the old name no longer load.
constexpr std::array<json::EnumEntry<KeyModifier>, 4> kModifierNames{{
    {"cmd", KeyModifier::Cmd},
    {"ctrl", KeyModifier::Ctrl},
    {"alt", KeyModifier::Alt},
    {"shift", KeyModifier::Shift},
}};

enum class Tag { KeyCombo, TypeText, OpenApp, Delay };

constexpr std::array<json::EnumEntry<Tag>, 4> kTagNames{{
    {"key_combo", Tag::KeyCombo},
    {"type_text", Tag::TypeText},
    {"open_app", Tag::OpenApp},
    {"delay", Tag::Delay},
}};

constexpr std::string_view kExpecting = "internally tagged enum MacroStep";

// The variant's fields are read after the whole step was taken in (the tag may come last),
// so their errors carry no place of their own; the caller puts them at the step's end.
std::expected<MacroStep, std::string> fields_from_object(Tag tag, const Json& object) {
  // Returns a pointer into `object`, or null when the key is absent, so that a missing field can
  // be told from one that holds JSON null.
  auto find = [&](std::string_view key) -> const Json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  // Values are checked in document order, then missing fields in declaration order.
  switch (tag) {
    case Tag::KeyCombo: {
      KeyCombo combo;
      bool have_key = false;
      // One pass over the members, so that of two bad values the one met first is reported. Other
      // keys, "type" among them, are passed over. Without "modifiers" the combo keeps its default.
      for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == "modifiers") {
          KV_TRY(combo.modifiers, json::read<std::vector<KeyModifier>>(ValueRef(it.value())));
        } else if (it.key() == "key") {
          KV_TRY(combo.key, json::read<std::string>(ValueRef(it.value())));
          have_key = true;
        }
      }
      // Checked only after the loop: a bad "modifiers" value is reported ahead of a missing "key".
      if (!have_key) return std::unexpected(json::missing_field_text("key"));
      return MacroStep{std::move(combo)};
    }
    case Tag::TypeText: {
      const Json* text = find("text");
      if (!text) return std::unexpected(json::missing_field_text("text"));
      TypeText step;
      KV_TRY(step.text, json::read<std::string>(ValueRef(*text)));
      return MacroStep{std::move(step)};
    }
    case Tag::OpenApp: {
      const Json* app = find("app");
      if (!app) return std::unexpected(json::missing_field_text("app"));
      OpenApp step;
      KV_TRY(step.app, json::read<std::string>(ValueRef(*app)));
      return MacroStep{std::move(step)};
    }
    case Tag::Delay: {
      const Json* ms = find("ms");
      if (!ms) return std::unexpected(json::missing_field_text("ms"));
      Delay step;
      KV_TRY(step.ms, json::read<std::uint64_t>(ValueRef(*ms)));
      return MacroStep{step};
    }
  }
  // Reached only by a Tag value outside the four enumerators, since each case returns.
  return std::unexpected(std::string("unreachable"));
}

std::string length_expectation(std::string_view variant, std::size_t fields) {
  return "struct variant MacroStep::" + std::string(variant) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

std::string surplus_expectation(std::size_t fields) {
  return std::to_string(fields) + (fields == 1 ? " element in sequence" : " elements in sequence");
}

// Positional form: the elements after the tag, in field order.
std::expected<MacroStep, std::string> fields_from_array(Tag tag, const Json& array) {
  // Needs a non-empty array, or the subtraction wraps; from_json turns an empty one away first.
  // For ["key_combo", ["ctrl"], "v"] `given` is 2 and element(0) is array[1], the modifiers.
  const std::size_t given = array.size() - 1;
  auto element = [&](std::size_t index) -> const Json* {
    return index < given ? &array[index + 1] : nullptr;
  };
  // Called once the fields have been read, so a wrong type is reported before a surplus. The tag
  // is not counted: ["delay", 5, 6] gives length 2 against "1 element in sequence".
  auto too_long = [&](std::size_t fields) -> std::optional<std::string> {
    if (given > fields) return json::invalid_length_text(given, surplus_expectation(fields));
    return std::nullopt;
  };
  switch (tag) {
    case Tag::KeyCombo: {
      KeyCombo combo;
      // Position alone decides the field, so modifiers cannot be left out here as in the object
      // form: ["key_combo", "v"] takes "v" for the modifiers.
      if (const Json* m = element(0)) {
        KV_TRY(combo.modifiers, json::read<std::vector<KeyModifier>>(ValueRef(*m)));
      }
      const Json* key = element(1);
      // The 1 is the index of the missing field, not the count given: ["key_combo"] alone reports
      // it too.
      if (!key)
        return std::unexpected(json::invalid_length_text(1, length_expectation("KeyCombo", 2)));
      KV_TRY(combo.key, json::read<std::string>(ValueRef(*key)));
      if (auto e = too_long(2)) return std::unexpected(*e);
      return MacroStep{std::move(combo)};
    }
    case Tag::TypeText: {
      const Json* text = element(0);
      if (!text)
        return std::unexpected(json::invalid_length_text(0, length_expectation("TypeText", 1)));
      TypeText step;
      KV_TRY(step.text, json::read<std::string>(ValueRef(*text)));
      if (auto e = too_long(1)) return std::unexpected(*e);
      return MacroStep{std::move(step)};
    }
    case Tag::OpenApp: {
      const Json* app = element(0);
      if (!app)
        return std::unexpected(json::invalid_length_text(0, length_expectation("OpenApp", 1)));
      OpenApp step;
      KV_TRY(step.app, json::read<std::string>(ValueRef(*app)));
      if (auto e = too_long(1)) return std::unexpected(*e);
      return MacroStep{std::move(step)};
    }
    case Tag::Delay: {
      const Json* ms = element(0);
      if (!ms) return std::unexpected(json::invalid_length_text(0, length_expectation("Delay", 1)));
      Delay step;
      KV_TRY(step.ms, json::read<std::uint64_t>(ValueRef(*ms)));
      if (auto e = too_long(1)) return std::unexpected(*e);
      return MacroStep{step};
    }
  }
  return std::unexpected(std::string("unreachable"));
}

}  // namespace

std::string_view key_modifier_name(KeyModifier modifier) {
  return json::enum_name(kModifierNames, modifier);
}

Json to_json(KeyModifier modifier) {
  return std::string(key_modifier_name(modifier));
}

// Takes a plain name or a map with that name as its single key. In a map the name is checked
// before the payload, so an unknown name is reported whatever its value.
std::expected<KeyModifier, std::string> from_json(ValueRef value, json::Tag<KeyModifier>) {
  if (value->is_string()) return json::read_enum(value, kModifierNames);
  if (value->is_object()) {
    // {"ctrl": null} or {"ctrl": []}: the externally tagged spelling of a unit variant.
    if (value->size() != 1)
      return std::unexpected(value.at_end("invalid value: map, expected map with a single key"));
    auto it = value->begin();
    std::optional<KeyModifier> modifier;
    for (const auto& entry : kModifierNames)
      if (entry.name == it.key()) modifier = entry.value;
    if (!modifier) {
      std::vector<std::string_view> names;
      for (const auto& entry : kModifierNames) names.push_back(entry.name);
      return std::unexpected(value.at_end(json::unknown_variant_text(it.key(), names)));
    }
    const Json& payload = it.value();
    // Only null and an empty array count as no payload; {"ctrl": true} fails, with the error
    // placed at the payload.
    if (payload.is_null() || (payload.is_array() && payload.empty())) return *modifier;
    return std::unexpected(value.child(payload).invalid_type("unit"));
  }
  return std::unexpected(value.invalid_type("string or map"));
}

Json MacroStep::to_json() const {
  // The last branch takes whatever is not named above it, which today is Delay; a new alternative
  // needs its own branch before it.
  return std::visit(
      [](const auto& step) {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, KeyCombo>) {
          Json modifiers = Json::array();
          auto& list = modifiers.get_ref<Json::array_t&>();
          list.reserve(step.modifiers.size());
          // The qualification is needed: inside this member function a bare to_json finds the
          // member, which hides the namespace's overload for modifiers.
          for (auto m : step.modifiers) list.push_back(macro_exec::to_json(m));
          // "modifiers" is written even when empty.
          return json::ObjectBuilder(3)
              .add("type", "key_combo")
              .add("modifiers", std::move(modifiers))
              .add("key", step.key)
              .take();
        } else if constexpr (std::is_same_v<T, TypeText>) {
          return json::ObjectBuilder(2).add("type", "type_text").add("text", step.text).take();
        } else if constexpr (std::is_same_v<T, OpenApp>) {
          return json::ObjectBuilder(2).add("type", "open_app").add("app", step.app).take();
        } else {
          return json::ObjectBuilder(2).add("type", "delay").add("ms", step.ms).take();
        }
      },
      static_cast<const variant&>(*this));
}

std::expected<MacroStep, std::string> MacroStep::from_json(ValueRef value) {
  if (value->is_object()) {
    auto type = value->find("type");
    if (type == value->end())
      return std::unexpected(value.at_end(json::missing_field_text("type")));
    // A bad tag is reported at the tag's own place, while errors from the fields are put at the
    // end of the step.
    auto tag = json::read_enum(value.child(*type), kTagNames);
    if (!tag) return std::unexpected(std::move(tag).error());
    auto step = fields_from_object(*tag, *value);
    if (!step) return std::unexpected(value.at_end(std::move(step).error()));
    return step;
  }
  if (value->is_array()) {
    // This check is what lets element 0 be read below and the element count be taken in
    // fields_from_array.
    if (value->empty()) return std::unexpected(value.at_end(json::missing_field_text("type")));
    auto tag = json::read_enum(value.child((*value)[0]), kTagNames);
    if (!tag) return std::unexpected(std::move(tag).error());
    auto step = fields_from_array(*tag, *value);
    if (!step) return std::unexpected(value.at_end(std::move(step).error()));
    return step;
  }
  return std::unexpected(value.invalid_type(kExpecting));
}

std::expected<MacroStep, std::string> MacroStep::from_json_str(std::string_view text) {
  return json::read_text<MacroStep>(text);
}

// Keeps the order of the steps; no steps give an empty array, not null.
Json steps_to_json(const std::vector<MacroStep>& steps) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(steps.size());
  for (const auto& step : steps) list.push_back(step.to_json());
  return out;
}

}  // namespace kestovane_input::macro_exec

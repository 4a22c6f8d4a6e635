// Reading records member by member in document order, the way the strict record reader
// reports them: the first bad value in the text wins, then the first absent required field
// in declaration order.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovane_base/json.hpp"

namespace kestovane_core::detail {

struct Field {
  std::string_view name;
  bool required;
  std::function<std::expected<void, std::string>(kestovane_base::json::ValueRef)> read;
};

// `object` must be a JSON object. Members that no field names are skipped.
inline std::expected<void, std::string> read_fields(kestovane_base::json::ValueRef object,
                                                    std::span<const Field> fields) {
  std::vector<bool> seen(fields.size(), false);
  for (auto it = object->begin(); it != object->end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != it.key()) continue;
      auto read = fields[i].read(object.child(it.value()));
      if (!read) return std::unexpected(std::move(read).error());
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected(
          object.at_end(kestovane_base::json::missing_field_text(fields[i].name)));
  return {};
}

// A field that stores what `read<T>` gives into `target`.
template <typename T>
Field field(std::string_view name, bool required, T& target) {
  return Field{name, required,
               [&target](kestovane_base::json::ValueRef v) -> std::expected<void, std::string> {
                 auto value = kestovane_base::json::read<T>(v);
                 if (!value) return std::unexpected(std::move(value).error());
                 target = std::move(*value);
                 return {};
               }};
}

}  // namespace kestovane_core::detail

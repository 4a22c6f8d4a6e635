// The strict JSON reader's byte spans and positions (internal to the base library): the
// parser (json.cpp) fills them in, the typed readers (json_readers.cpp) name locations by them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kestovane_base/json.hpp"

namespace kestovane_base::json {

namespace detail {

struct NodeSpan {
  const Json* node = nullptr;  // set once the tree is complete
  std::size_t start = 0;       // offset of the value's first byte
  std::size_t end = 0;         // offset just past its last byte
  std::size_t key_end = 0;     // members of an object: offset just past the key's closing quote
};

struct PositionTable {
  std::size_t text_size = 0;
  std::vector<std::size_t> line_starts;  // offsets where a line begins (0 first)
  std::vector<NodeSpan> spans;           // sorted by node address

  // The strict reader's position of a byte index: the line holding the last newline
  // before `index`, the column counting bytes from that line's start to `index`.
  Position position_of_index(std::size_t index) const {
    index = std::min(index, text_size);
    auto it = std::upper_bound(line_starts.begin(), line_starts.end(), index);
    std::size_t line = static_cast<std::size_t>(it - line_starts.begin());  // >= 1
    return Position{line, index - line_starts[line - 1]};
  }

  const NodeSpan* find(const Json* node) const {
    auto it = std::lower_bound(
        spans.begin(), spans.end(), node,
        [](const NodeSpan& s, const Json* n) { return std::less<const Json*>()(s.node, n); });
    return it != spans.end() && it->node == node ? &*it : nullptr;
  }
};

// " at line L column C", as the strict reader appends it to its texts.
inline std::string location_text(Position p) {
  return fmt::format(" at line {} column {}", p.line, p.column);
}

}  // namespace detail

}  // namespace kestovane_base::json

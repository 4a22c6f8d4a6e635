// Strict JSON reading with the strict reader's texts and locations.
//
// The text is parsed through nlohmann's SAX interface. A counting iterator tells each SAX
// event how far the lexer has read, which gives every value its byte span. The spans are
// kept in pre-order; once the tree is built (and no longer moves) one walk gives each span
// its node's address, and the table is sorted by address for lookups.
//
// The text comes from outside (the settings file, the worker, cloud services), so reading is
// bounded: nesting stops at `max_nesting_depth`, no pass recurses, keys are checked for
// duplicates through a hash index, and the extra memory is a few words per value.
#include "kestovane_base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kestovane_base/text.hpp"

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

}  // namespace detail

namespace {

using detail::NodeSpan;
using detail::PositionTable;

std::string location_text(Position p) {
  return fmt::format(" at line {} column {}", p.line, p.column);
}

std::vector<std::size_t> line_starts_of(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  return starts;
}

// Iterator over the text that publishes how far the lexer has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed, const char* base)
      : p_(p), consumed_(consumed), base_(base) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
  const char* base_ = nullptr;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Members of an object while it is read. The key's `std::string` is not const here, so the
// vector can move members when it grows; `pair<const std::string, Json>` would be copied,
// subtree and all.
using Member = std::pair<std::string, Json>;
using Members = std::vector<Member>;

// Small objects are searched directly; from this size on a hash index of the keys is kept.
constexpr std::size_t kIndexFrom = 16;

struct KeyHash {
  using is_transparent = void;
  const Members* members;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  std::size_t operator()(std::size_t index) const { return (*this)((*members)[index].first); }
};

struct KeyEqual {
  using is_transparent = void;
  const Members* members;
  std::string_view key(std::string_view k) const { return k; }
  std::string_view key(std::size_t index) const { return (*members)[index].first; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return key(a) == key(b);
  }
};

using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

// One open array or object.
struct Open {
  Json* node;                        // its place in the tree
  std::unique_ptr<Members> members;  // objects: the members read so far
  std::unique_ptr<KeyIndex> index;   // objects past kIndexFrom members
  std::size_t span = 0;              // its entry in the pre-order spans

  std::optional<std::size_t> find(std::string_view key) const {
    if (index) {
      auto it = index->find(key);
      if (it == index->end()) return std::nullopt;
      return *it;
    }
    for (std::size_t i = 0; i < members->size(); ++i)
      if ((*members)[i].first == key) return i;
    return std::nullopt;
  }

  void add(std::string&& key) {
    members->emplace_back(std::move(key), Json());
    if (index) {
      index->insert(members->size() - 1);
    } else if (members->size() >= kIndexFrom) {
      index = std::make_unique<KeyIndex>(members->size() * 2, KeyHash{members.get()},
                                         KeyEqual{members.get()});
      for (std::size_t i = 0; i < members->size(); ++i) index->insert(i);
    }
  }
};

class StrictSax {
 public:
  StrictSax(std::string_view text, const std::size_t* consumed, bool refuse_duplicates,
            bool record_spans)
      : text_(text),
        consumed_(consumed),
        refuse_duplicates_(refuse_duplicates),
        record_spans_(record_spans) {}

  Json root;
  std::vector<NodeSpan> pre_order;
  std::string error;         // set when parsing stopped
  std::size_t root_end = 0;  // offset just past the whole value

  bool null() { return scalar(Json(nullptr), false); }
  bool boolean(bool v) { return scalar(Json(v), false); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v), true); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), true); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(Json(v), true); }
  bool string(Json::string_t& v) { return scalar(Json(std::move(v)), false); }
  bool binary(Json::binary_t& v) { return scalar(Json::binary(std::move(v)), false); }

  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    std::size_t end = *consumed_;
    Open& object = stack_.back();
    if (auto existing = object.find(k)) {
      if (refuse_duplicates_) {
        error = duplicate_field_text(k) + location_at(end);
        return false;
      }
      // Lenient: the later value replaces the earlier one in place.
      pending_ = &(*object.members)[*existing].second;
      *pending_ = nullptr;
    } else {
      object.add(std::move(k));
      pending_ = &object.members->back().second;
    }
    pending_key_end_ = end;
    prev_end_ = end;
    last_was_start_array_ = false;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error = translate_error(position, last_token, ex);
    return false;
  }

 private:
  std::string location_at(std::size_t index) const {
    // Only one lookup: counting lines directly is cheaper than building the table.
    std::size_t line = 1, start = 0;
    index = std::min(index, text_.size());
    for (std::size_t i = 0; i < index; ++i)
      if (text_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    return location_text(Position{line, index - start});
  }

  std::size_t value_start() const {
    std::size_t i = prev_end_;
    while (i < text_.size() && (is_json_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    return i;
  }

  // Where the value just delivered ends; numbers are followed by one byte of look-ahead.
  std::size_t value_end(bool number) const {
    std::size_t end = *consumed_;
    if (number && end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) --end;
    return end;
  }

  // The place for the value just read: the root, the next element, or the pending member.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Open& parent = stack_.back();
    if (!parent.members) {
      parent.node->push_back(std::move(value));
      return &parent.node->back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  std::size_t key_end_for_value() const {
    return !stack_.empty() && stack_.back().members ? pending_key_end_ : 0;
  }

  bool scalar(Json&& value, bool number) {
    std::size_t start = value_start();
    std::size_t end = value_end(number);
    if (record_spans_) pre_order.push_back(NodeSpan{nullptr, start, end, key_end_for_value()});
    place(std::move(value));
    prev_end_ = end;
    if (stack_.empty()) root_end = end;
    last_was_start_array_ = false;
    return true;
  }

  bool open(Json&& value, bool object) {
    std::size_t end = *consumed_;
    if (stack_.size() >= max_nesting_depth) {
      // Refused before anything deeper is built: every later pass may then recurse safely.
      error = "recursion limit exceeded" + location_at(end);
      return false;
    }
    std::size_t start = end > 0 ? end - 1 : 0;
    Open frame{nullptr, object ? std::make_unique<Members>() : nullptr, nullptr, pre_order.size()};
    if (record_spans_) pre_order.push_back(NodeSpan{nullptr, start, 0, key_end_for_value()});
    frame.node = place(std::move(value));
    stack_.push_back(std::move(frame));
    prev_end_ = end;
    last_was_start_array_ = !object;
    return true;
  }

  bool close() {
    std::size_t end = *consumed_;
    Open& frame = stack_.back();
    if (frame.members) {
      // Sized once, each member moved: the object's own vector never grows.
      auto& object = frame.node->get_ref<Json::object_t&>();
      object = Json::object_t(std::make_move_iterator(frame.members->begin()),
                              std::make_move_iterator(frame.members->end()));
    }
    if (record_spans_) pre_order[frame.span].end = end;
    stack_.pop_back();
    prev_end_ = end;
    if (stack_.empty()) root_end = end;
    last_was_start_array_ = false;
    return true;
  }

  std::string translate_error(std::size_t position, const std::string& last_token,
                              const nlohmann::detail::exception& ex) const {
    const std::string what = ex.what();
    const std::size_t size = text_.size();
    auto has = [&](std::string_view part) { return what.find(part) != std::string::npos; };
    // Where the offending token begins (the lexer's own token text is not reliable for
    // structural characters): the first byte after the last good token, past white space and,
    // where a value or key was expected, past the separator before it.
    auto skip_space = [&](std::size_t i) {
      while (i < size && is_json_space(text_[i])) ++i;
      return i;
    };
    std::size_t token_start = skip_space(prev_end_);
    auto peek_at = [&](std::size_t offset) { return location_at(std::min(offset + 1, size)); };
    (void)last_token;

    if (ex.id == 406 || has("number overflow")) return "number out of range" + peek_at(token_start);
    const bool lexer_eof = position > size || has("unexpected end of input");
    if (has("missing closing quote")) return "EOF while parsing a string" + location_at(size);
    if (has("invalid string: control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string" +
             location_at(std::min(position, size));
    if (has("forbidden character after backslash") || has("must be followed by 4 hex digits"))
      return "invalid escape" + location_at(std::min(position, size));
    if (has("surrogate U+D800..U+DBFF must be followed") || has("surrogate U+DC00..U+DFFF must follow"))
      return "lone leading surrogate in hex escape" + location_at(std::min(position, size));
    if (has("ill-formed UTF-8")) return "invalid unicode code point" + location_at(std::min(position, size));
    if (has("invalid number") || has("invalid number;"))
      return "invalid number" + location_at(std::min(position, size));

    // Syntax errors of the parser.
    std::string context;
    if (auto p = what.find("while parsing "); p != std::string::npos) {
      auto q = what.find(" - ", p);
      context = what.substr(p + 14, q == std::string::npos ? std::string::npos : q - p - 14);
    }
    if (context == "value" || context == "object key") {
      if (token_start < size && (text_[token_start] == ',' || text_[token_start] == ':'))
        token_start = skip_space(token_start + 1);
    }
    // The lexer also ends the input at a NUL byte; that byte is the offending token.
    const bool eof = lexer_eof && token_start >= size;
    if (eof) {
      std::string_view what_eof = "a value";
      if (context == "object key" || context == "object separator" || context == "object")
        what_eof = "an object";
      else if (context == "array" || (context == "value" && last_was_start_array_))
        what_eof = "a list";
      return fmt::format("EOF while parsing {}", what_eof) + location_at(size);
    }
    // The byte before the token, skipping white space: a comma there means a trailing comma.
    std::size_t before = token_start;
    while (before > 0 && is_json_space(text_[before - 1])) --before;
    const bool after_comma = before > 0 && text_[before - 1] == ',';
    const char first = token_start < size ? text_[token_start] : '\0';
    if (context == "object key") {
      if (first == '}' && after_comma) return "trailing comma" + peek_at(token_start);
      return "key must be a string" + peek_at(token_start);
    }
    if (context == "object separator") return "expected `:`" + peek_at(token_start);
    if (context == "object") return "expected `,` or `}`" + peek_at(token_start);
    if (context == "array") return "expected `,` or `]`" + peek_at(token_start);
    if ((first == ']' || first == '}') && after_comma) return "trailing comma" + peek_at(token_start);
    if (has("invalid literal")) {
      if (first == 't' || first == 'f' || first == 'n') {
        // The strict reader fails at the first byte that departs from the literal.
        std::string_view lit = first == 't' ? "true" : first == 'f' ? "false" : "null";
        std::size_t i = 0;
        while (i < lit.size() && token_start + i < size && text_[token_start + i] == lit[i]) ++i;
        if (token_start + i >= size) return "EOF while parsing a value" + location_at(size);
        return "expected ident" + location_at(token_start + i + 1);
      }
      return "expected value" + peek_at(token_start);
    }
    return "expected value" + peek_at(token_start);
  }

  std::string_view text_;
  const std::size_t* consumed_;
  bool refuse_duplicates_;
  bool record_spans_;
  std::vector<Open> stack_;
  Json* pending_ = nullptr;
  std::size_t pending_key_end_ = 0;
  std::size_t prev_end_ = 0;
  bool last_was_start_array_ = false;
};

struct ParseResult {
  Json root;
  std::vector<NodeSpan> pre_order;
};

std::expected<ParseResult, std::string> run_parse(std::string_view text, bool refuse_duplicates,
                                                  bool record_spans) {
  // nlohmann's lexer would skip a byte-order mark; no value starts with its first byte.
  if (text.starts_with('\xEF'))
    return std::unexpected(std::string("expected value at line 1 column 1"));
  std::size_t consumed = 0;
  StrictSax sax(text, &consumed, refuse_duplicates, record_spans);
  CountingIterator first(text.data(), &consumed, text.data());
  CountingIterator last(text.data() + text.size(), nullptr, text.data());
  bool ok = false;
  try {
    // Not nlohmann's own end check: its lexer also takes a NUL byte for the end of the text.
    ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, false, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    if (sax.error.empty()) sax.error = "expected value" + std::string(" at line 1 column 1");
    return std::unexpected(std::move(sax.error));
  }
  std::size_t rest = sax.root_end;
  while (rest < text.size() && is_json_space(text[rest])) ++rest;
  if (rest < text.size()) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < rest; ++i)
      if (text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    return std::unexpected("trailing characters" +
                           location_text(Position{line, rest + 1 - line_start}));
  }
  return ParseResult{std::move(sax.root), std::move(sax.pre_order)};
}

// Gives each pre-order span the address of its node, walking the finished tree without
// recursion, then sorts the table by address.
void attach(const Json& root, std::vector<NodeSpan>& spans) {
  struct Step {
    const Json* node;
    std::size_t next_child;
  };
  std::size_t next = 0;
  std::vector<Step> path;
  auto visit = [&](const Json& node) {
    if (next < spans.size()) spans[next++].node = &node;
    if (node.is_structured() && !node.empty()) path.push_back(Step{&node, 0});
  };
  visit(root);
  while (!path.empty()) {
    const Json& parent = *path.back().node;
    const std::size_t i = path.back().next_child++;
    if (i + 1 == parent.size()) path.pop_back();
    if (parent.is_object()) {
      visit(parent.get_ref<const Json::object_t&>().begin()[static_cast<std::ptrdiff_t>(i)].second);
    } else {
      visit(parent[i]);
    }
  }
  std::sort(spans.begin(), spans.end(), [](const NodeSpan& a, const NodeSpan& b) {
    return std::less<const Json*>()(a.node, b.node);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Document

struct Document::Impl {
  Json root;
  PositionTable table;
};

std::expected<Document, std::string> Document::parse(std::string_view text) {
  auto parsed = run_parse(text, true, true);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto impl = std::make_shared<Impl>();
  impl->root = std::move(parsed->root);
  impl->table.text_size = text.size();
  impl->table.line_starts = line_starts_of(text);
  impl->table.spans = std::move(parsed->pre_order);
  attach(impl->root, impl->table.spans);
  Document doc;
  doc.impl_ = std::move(impl);
  return doc;
}

const Json& Document::root() const { return impl_->root; }

ValueRef Document::ref() const { return ValueRef(impl_->root, &impl_->table); }

std::optional<Position> Document::end_of(const Json& value) const {
  const NodeSpan* span = impl_->table.find(&value);
  if (!span) return std::nullopt;
  return impl_->table.position_of_index(span->end);
}

std::expected<Json, std::string> parse_strict(std::string_view text) {
  auto parsed = run_parse(text, true, false);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(parsed->root);
}

std::expected<Json, std::string> parse(std::string_view text) {
  auto parsed = run_parse(text, false, false);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return std::move(parsed->root);
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string one_of(std::initializer_list<std::string_view> names) {
  return one_of(std::span<const std::string_view>(names.begin(), names.size()));
}

std::string missing_field_text(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field_text(std::string_view field) {
  return fmt::format("duplicate field `{}`", text::excerpt(field));
}

std::string unknown_field_text(std::string_view field, std::span<const std::string_view> expected) {
  const std::string shown = text::excerpt(field);
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", shown);
  return fmt::format("unknown field `{}`, expected {}", shown, one_of(expected));
}

std::string unknown_variant_text(std::string_view variant,
                                 std::span<const std::string_view> expected) {
  const std::string shown = text::excerpt(variant);
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", shown);
  return fmt::format("unknown variant `{}`, expected {}", shown, one_of(expected));
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t pos = 0;
  while (pos < n) {
    std::int32_t begin = pos;
    UChar32 c;
    U8_NEXT(s, pos, n, c);
    if (c < 0) {
      // Not UTF-8 at all (cannot happen for text that parsed): show the bytes.
      for (std::int32_t k = begin; k < pos; ++k) out += fmt::format("\\x{:02x}", s[k]);
      continue;
    }
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    bool escape = false;
    if (c >= 0x20 && c < 0x7f) {
      escape = false;
    } else {
      switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
          escape = true;
          break;
        default:
          escape = u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
      }
    }
    if (escape)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(pos - begin)));
  }
  out += '"';
  return out;
}

std::string format_float_like_reader(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // power of ten of the last digit
  const int kk = length + k;              // position of the decimal point
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ValueRef

std::string ValueRef::unexpected() const {
  const Json& j = *value_;
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float_like_reader(j.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quote(text::excerpt(j.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::optional<Position> ValueRef::end_position() const {
  if (!positions_) return std::nullopt;
  const auto* span = positions_->find(value_);
  if (!span) return std::nullopt;
  return positions_->position_of_index(span->end);
}

std::optional<Position> ValueRef::key_end_position(std::string_view key) const {
  if (!positions_ || !value_->is_object()) return std::nullopt;
  auto member = value_->find(key);
  if (member == value_->end()) return std::nullopt;
  const auto* span = positions_->find(&*member);
  if (!span) return std::nullopt;
  return positions_->position_of_index(span->key_end);
}

std::string ValueRef::location_suffix() const {
  auto p = end_position();
  return p ? location_text(*p) : std::string();
}

std::string ValueRef::at_end(std::string message) const {
  return std::move(message) + location_suffix();
}

std::string ValueRef::before_start(std::string message) const {
  if (!positions_) return message;
  const auto* span = positions_->find(value_);
  if (!span) return message;
  return std::move(message) + location_text(positions_->position_of_index(span->start));
}

std::string ValueRef::invalid_type(std::string_view expected) const {
  std::string message = fmt::format("invalid type: {}, expected {}", unexpected(), expected);
  // The strict reader names an array or object before consuming it.
  if (value_->is_array() || value_->is_object()) return before_start(std::move(message));
  return at_end(std::move(message));
}

std::string ValueRef::invalid_value(std::string_view expected) const {
  return at_end(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

// ---------------------------------------------------------------------------------------------
// Scalar readers

namespace detail {

std::expected<bool, std::string> read_bool(ValueRef v) {
  if (!v->is_boolean()) return std::unexpected(v.invalid_type("a boolean"));
  return v->get<bool>();
}

std::expected<std::string, std::string> read_string(ValueRef v, std::string_view expected) {
  if (!v->is_string()) return std::unexpected(v.invalid_type(expected));
  return v->get<std::string>();
}

std::expected<std::filesystem::path, std::string> read_path(ValueRef v) {
  constexpr std::string_view kExpected = "path string";
  if (!v->is_string()) return std::unexpected(v.invalid_type(kExpected));
  const auto& s = v->get_ref<const std::string&>();
  if (s.find('\0') != std::string::npos) return std::unexpected(v.invalid_value(kExpected));
  return std::filesystem::path(s);
}

std::expected<std::uint64_t, std::string> read_unsigned(ValueRef v, std::uint64_t max,
                                                        std::string_view name) {
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > max) return std::unexpected(v.invalid_value(name));
    return u;
  }
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < 0 || static_cast<std::uint64_t>(s) > max) return std::unexpected(v.invalid_value(name));
    return static_cast<std::uint64_t>(s);
  }
  return std::unexpected(v.invalid_type(name));
}

std::expected<std::int64_t, std::string> read_signed(ValueRef v, std::int64_t min,
                                                     std::int64_t max, std::string_view name) {
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return std::unexpected(v.invalid_value(name));
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) {
    auto s = v->get<std::int64_t>();
    if (s < min || s > max) return std::unexpected(v.invalid_value(name));
    return s;
  }
  return std::unexpected(v.invalid_type(name));
}

std::expected<double, std::string> read_double(ValueRef v, std::string_view name) {
  if (v->is_number()) return v->get<double>();
  return std::unexpected(v.invalid_type(name));
}

std::string sequence_error(ValueRef v) { return v.invalid_type("a sequence"); }
std::string map_error(ValueRef v) { return v.invalid_type("a map"); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// ObjectReader

std::expected<ObjectReader, std::string> ObjectReader::open(ValueRef v, std::string_view expecting) {
  if (!v->is_object()) return std::unexpected(v.invalid_type(expecting));
  return ObjectReader(v);
}

bool ObjectReader::has(std::string_view key) const { return v_->contains(key); }

std::optional<ValueRef> ObjectReader::get(std::string_view key) const {
  auto it = v_->find(key);
  if (it == v_->end()) return std::nullopt;
  return v_.child(*it);
}

std::expected<void, std::string> ObjectReader::deny_unknown(
    std::span<const std::string_view> known) const {
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    const std::string& k = it.key();
    if (std::find(known.begin(), known.end(), std::string_view(k)) != known.end()) continue;
    std::string message = unknown_field_text(k, known);
    if (auto p = v_.key_end_position(k)) message += location_text(*p);
    return std::unexpected(std::move(message));
  }
  return {};
}

std::expected<void, std::string> ObjectReader::deny_unknown(
    std::initializer_list<std::string_view> known) const {
  return deny_unknown(std::span<const std::string_view>(known.begin(), known.size()));
}

std::string ObjectReader::missing_field(std::string_view key) const {
  return v_.at_end(missing_field_text(key));
}

std::string ObjectReader::duplicate_field(std::string_view key) const {
  std::string message = duplicate_field_text(key);
  if (auto p = v_.key_end_position(key)) message += location_text(*p);
  return message;
}

// ---------------------------------------------------------------------------------------------
// SeqReader

std::expected<SeqReader, std::string> SeqReader::open(ValueRef v, std::string_view expecting) {
  if (!v->is_array()) return std::unexpected(v.invalid_type(expecting));
  return SeqReader(v);
}

std::optional<ValueRef> SeqReader::next_value() {
  if (at_end()) return std::nullopt;
  return v_.child((*v_)[index_++]);
}

std::string SeqReader::invalid_length(std::string_view expectation) const {
  return v_.at_end(invalid_length_text(index_, expectation));
}

std::expected<void, std::string> SeqReader::finish() const {
  if (at_end()) return {};
  if (v_.from_text()) {
    // The strict reader meets the surplus element where it expects the closing bracket.
    const Json& surplus = (*v_)[index_];
    const auto* span = v_.positions()->find(&surplus);
    if (span)
      return std::unexpected("trailing characters" +
                             location_text(v_.positions()->position_of_index(span->start + 1)));
    return std::unexpected(std::string("trailing characters"));
  }
  return std::unexpected(invalid_length_text(v_->size(), "fewer elements in array"));
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
std::expected<std::string, std::string> try_dump(const Json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    return std::unexpected(std::string("string contains invalid UTF-8 characters"));
  }
}
}  // namespace

std::expected<std::string, std::string> try_dump_pretty(const Json& value) {
  return try_dump(value, 2);
}

std::expected<std::string, std::string> try_dump_compact(const Json& value) {
  return try_dump(value, -1);
}

Json f32(float value) {
  if (!std::isfinite(value)) return Json(nullptr);  // JSON has no such number; written as null
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, value);
  *res.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

std::expected<Json, std::string> path_to_json(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const auto* s = reinterpret_cast<const std::uint8_t*>(native.data());
  const auto n = static_cast<std::int32_t>(native.size());
  std::int32_t pos = 0;
  while (pos < n) {
    UChar32 c;
    U8_NEXT(s, pos, n, c);
    if (c < 0) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return Json(native);
}

}  // namespace kestovane_base::json

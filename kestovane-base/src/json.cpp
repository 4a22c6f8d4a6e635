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

#include "json_internal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "kestovane_base/text.hpp"

namespace kestovane_base::json {

namespace {

using detail::NodeSpan;
using detail::PositionTable;
using detail::location_text;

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

}  // namespace kestovane_base::json

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kestovane_base/text.hpp"
#include "kestovane_core/macros.hpp"
#include "macros_text.hpp"

namespace kestovane_core::macros {

namespace text = kestovane_base::text;
using kestovane_input::macro_exec::Delay;
using kestovane_input::macro_exec::OpenApp;
using kestovane_input::macro_exec::TypeText;

namespace {

struct TemplateParts {
  std::string_view prefix;
  std::string_view name;
  std::string_view suffix;
};

// Only the first "{...}" with a non-blank name makes a template; anything else is literal.
std::optional<TemplateParts> split_template(std::string_view trigger) {
  const auto open = trigger.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = trigger.find('}', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const auto name = text::trim_white_space(trigger.substr(open + 1, close - open - 1));
  if (name.empty()) return std::nullopt;
  return TemplateParts{trigger.substr(0, open), name, trigger.substr(close + 1)};
}

// The plain triggers of the enabled macros with their compact forms, all kept in one buffer.
struct PlainTriggers {
  struct Entry {
    const VoiceMacro* macro;
    const std::string* trigger;
    std::size_t offset;
    std::size_t length;
  };
  std::string arena;
  std::vector<Entry> entries;
  std::optional<Entry> exact;  // the first trigger equal to the text looked for

  std::string_view compact(const Entry& e) const {
    return std::string_view(arena).substr(e.offset, e.length);
  }
};

// Stops at the first trigger whose compact form is `exact_text`, when one is given.
PlainTriggers plain_triggers(const std::vector<VoiceMacro>& macros,
                             std::string_view exact_text = {}) {
  PlainTriggers out;
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& m : macros) {
    count += m.triggers.size();
    for (const auto& t : m.triggers) bytes += t.size();
  }
  out.entries.reserve(count);
  out.arena.reserve(bytes);
  for (const auto& m : macros) {
    if (!m.enabled) continue;
    for (const auto& t : m.triggers) {
      if (split_template(t)) continue;
      const std::size_t offset = out.arena.size();
      detail::append_compact(out.arena, t);
      out.entries.push_back({&m, &t, offset, out.arena.size() - offset});
      if (!exact_text.empty() && out.compact(out.entries.back()) == exact_text) {
        out.exact = out.entries.back();
        return out;
      }
    }
  }
  return out;
}

// The compact form of a text together with, for every character of it, the byte range of the
// character of the text it came from.
struct CharMap {
  struct Entry {
    std::size_t start;
    std::size_t end;
  };
  std::string compact;
  std::vector<Entry> entries;
};

CharMap build_char_map(std::string_view t) {
  CharMap map;
  map.entries.reserve(t.size());
  map.compact.reserve(t.size());
  std::string lower;
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const char32_t c = detail::next_code_point(t, i);
    if (detail::is_noise(c)) continue;
    lower.clear();
    detail::append_lower(lower, c, t.substr(start, i - start));
    for (std::size_t k = 0; k < lower.size();) {
      detail::next_code_point(lower, k);
      map.entries.push_back({start, i});
    }
    map.compact += lower;
  }
  return map;
}

constexpr std::array<std::string_view, 5> kConnectors{"然后", "接着", "并且", "并", "再"};
constexpr std::size_t kMaxChainParts = 4;

struct Candidate {
  const VoiceMacro* macro;
  std::string_view compact;
  std::uint32_t first;  // bytes of the first character: a cheap test before the whole trigger
};

std::uint32_t first_char_key(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t len = std::min<std::size_t>(s.size(), lead < 0x80    ? 1
                                                          : lead >= 0xF0 ? 4
                                                          : lead >= 0xE0 ? 3
                                                                         : 2);
  std::uint32_t key = 0;
  for (std::size_t i = 0; i < len; ++i) key = (key << 8) | static_cast<unsigned char>(s[i]);
  return key;
}

// The candidates by their first character, each chain in candidate order, so that a step of
// the search looks only at triggers that can match there.
struct CandidateIndex {
  static constexpr std::size_t kBuckets = 256;
  std::array<std::int32_t, kBuckets> head;
  std::vector<std::int32_t> next;

  static std::size_t bucket(std::uint32_t key) { return (key * 2654435761u) >> 24; }

  explicit CandidateIndex(const std::vector<Candidate>& candidates) : next(candidates.size(), -1) {
    head.fill(-1);
    for (std::size_t i = candidates.size(); i-- > 0;) {
      auto& h = head[bucket(candidates[i].first)];
      next[i] = h;
      h = static_cast<std::int32_t>(i);
    }
  }
};

// Where the next part may begin once a part has ended at `rest`, in the order the search tries
// them: a connector is skipped before the place it starts at is tried, so the places behind a run
// of connectors come first, deepest first. The run is walked with a stack of its own, so that a
// long run costs memory in proportion to its length and no call depth.
std::vector<std::string_view> next_part_starts(std::string_view rest) {
  struct Frame {
    std::string_view rest;
    std::size_t connector = 0;  // the next connector to try here
  };
  std::vector<std::string_view> starts;
  std::vector<Frame> stack{{rest}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.connector == kConnectors.size()) {
      starts.push_back(top.rest);
      stack.pop_back();
      continue;
    }
    const auto connector = kConnectors[top.connector++];
    // Something must follow a connector: it only ever stands between two parts.
    if (top.rest.size() > connector.size() && top.rest.starts_with(connector))
      stack.push_back({top.rest.substr(connector.size())});
  }
  return starts;
}

// Recurses once per part, so its depth is bounded by the 4 parts of a chain.
bool chain_dfs(std::string_view rest, std::vector<const Candidate*>& path,
               const std::vector<Candidate>& candidates, const CandidateIndex& index) {
  if (rest.empty()) return path.size() >= 2;
  if (path.size() == kMaxChainParts) return false;
  const auto starts = path.empty() ? std::vector<std::string_view>{rest} : next_part_starts(rest);
  for (const auto start : starts) {
    const std::uint32_t first = first_char_key(start);
    for (std::int32_t i = index.head[CandidateIndex::bucket(first)]; i >= 0; i = index.next[i]) {
      const Candidate& candidate = candidates[static_cast<std::size_t>(i)];
      if (candidate.first != first || !start.starts_with(candidate.compact)) continue;
      path.push_back(&candidate);
      if (chain_dfs(start.substr(candidate.compact.size()), path, candidates, index)) return true;
      path.pop_back();
    }
  }
  return false;
}

std::optional<ResolvedVoiceMacro> chain_search(const PlainTriggers& plain,
                                               std::string_view compact_text) {
  // Longest compact trigger first, equal lengths in list order: a counting sort by length.
  std::size_t longest = 0;
  std::size_t kept = 0;
  for (const auto& p : plain.entries) {
    if (detail::char_count(plain.compact(p)) < 2) continue;
    longest = std::max(longest, p.length);
    ++kept;
  }
  std::vector<std::size_t> slot(longest + 2, 0);  // slot[len]: first index for that length
  for (const auto& p : plain.entries)
    if (detail::char_count(plain.compact(p)) >= 2) ++slot[p.length];
  for (std::size_t len = longest + 1, next = 0; len-- > 0;) {
    const std::size_t count = slot[len];
    slot[len] = next;
    next += count;
  }
  std::vector<Candidate> candidates(kept);
  for (const auto& p : plain.entries) {
    const auto compact = plain.compact(p);
    if (detail::char_count(compact) < 2) continue;
    Candidate& c = candidates[slot[p.length]++];
    c.macro = p.macro;
    c.compact = compact;
    c.first = first_char_key(compact);
  }
  std::vector<const Candidate*> path;
  path.reserve(kMaxChainParts);
  const CandidateIndex index(candidates);
  if (!chain_dfs(compact_text, path, candidates, index)) return std::nullopt;

  ResolvedVoiceMacro out;
  out.id = "chained";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      out.name += " \u2192 ";
      out.matched_trigger += " + ";
      out.steps.push_back(Delay{50});
    }
    out.name += path[i]->macro->name;
    out.matched_trigger += path[i]->compact;
    out.steps.insert(out.steps.end(), path[i]->macro->steps.begin(), path[i]->macro->steps.end());
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::vector<MacroStep> substitute_steps(const Captures& captures,
                                        const std::vector<MacroStep>& steps) {
  std::vector<MacroStep> out = steps;
  for (auto& step : out) {
    std::string* target = nullptr;
    if (auto* typed = step.get_if<TypeText>()) target = &typed->text;
    if (auto* open = step.get_if<OpenApp>()) target = &open->app;
    if (!target) continue;
    for (const auto& [name, value] : captures) replace_all(*target, "{" + name + "}", value);
  }
  return out;
}

std::optional<ResolvedVoiceMacro> match_template(const std::vector<VoiceMacro>& macros,
                                                 std::string_view input) {
  const std::string t = trim_outer_noise(input);
  if (t.empty()) return std::nullopt;
  std::optional<CharMap> map;  // built on the first template that needs it

  struct Best {
    std::size_t score;
    const VoiceMacro* macro;
    const std::string* trigger;
    std::string name;
    std::string value;
  };
  std::optional<Best> best;
  for (const auto& m : macros) {
    if (!m.enabled) continue;
    for (const auto& trigger : m.triggers) {
      const auto parts = split_template(trigger);
      if (!parts) continue;
      const std::string p = normalize_compact(parts->prefix);
      const std::string s = normalize_compact(parts->suffix);
      if (p.empty() && s.empty()) continue;  // a bare placeholder never takes a whole utterance
      if (!map) map = build_char_map(t);
      const std::size_t count_p = detail::char_count(p);
      const std::size_t count_s = detail::char_count(s);
      const std::size_t n = map->entries.size();
      if (n <= count_p + count_s) continue;
      if (!map->compact.starts_with(p) || !map->compact.ends_with(s)) continue;
      const std::size_t start = map->entries[count_p].start;
      const std::size_t end = map->entries[n - count_s - 1].end;
      if (start >= end) continue;
      std::string value = trim_outer_noise(std::string_view(t).substr(start, end - start));
      if (value.empty()) continue;
      const std::size_t score = count_p + count_s;
      if (!best || score > best->score)
        best = Best{score, &m, &trigger, std::string(parts->name), std::move(value)};
    }
  }
  if (!best) return std::nullopt;
  ResolvedVoiceMacro out;
  out.id = best->macro->id;
  out.name = best->macro->name;
  out.matched_trigger = *best->trigger;
  out.captures = {{std::move(best->name), std::move(best->value)}};
  out.steps = substitute_steps(out.captures, best->macro->steps);
  return out;
}

std::optional<ResolvedVoiceMacro> match_chained_macros(const std::vector<VoiceMacro>& macros,
                                                       std::string_view input) {
  const std::string compact = normalize_compact(input);
  if (compact.empty()) return std::nullopt;
  return chain_search(plain_triggers(macros), compact);
}

std::optional<ResolvedVoiceMacro> match_voice_macro(const std::vector<VoiceMacro>& macros,
                                                    std::string_view input) {
  const std::string compact = normalize_compact(input);
  if (compact.empty()) return std::nullopt;

  // Exact stage; the compact triggers it makes serve the chained stage if nothing else hits.
  PlainTriggers plain = plain_triggers(macros, compact);
  if (plain.exact) {
    const auto& p = *plain.exact;
    return ResolvedVoiceMacro{p.macro->id, p.macro->name, *p.trigger, {}, p.macro->steps};
  }
  if (auto hit = match_template(macros, input)) return hit;
  if (auto hit = parse_spoken_key_combo(input)) return hit;
  return chain_search(plain, compact);
}

}  // namespace kestovane_core::macros

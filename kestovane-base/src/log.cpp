// Process log over spdlog: we format the whole line ourselves (time, level, target, message)
// and let spdlog's thread-safe standard-error sink write it.
#include "kestovane_base/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace kestovane_base::log {

// Heap state that the global capture list points to. The filter is set at construction and then
// only read, so the mutex guards just the records.
struct CaptureForTests::State {
  Filter filter;
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

// The mutex covers every other member. Installing the logger and adding or removing a capture take
// it exclusively; checking and writing records take it shared, so threads can log in parallel.
struct Global {
  std::shared_mutex mutex;
  bool initialized = false;
  Filter filter;
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;
  // Pointers are not owned here: each capture removes its own entry before it deletes the state.
  std::vector<CaptureForTests::State*> captures;
};

Global& global() {
  static Global* g = new Global();  // never destroyed: records may come during static teardown
  return *g;
}

// The result is a view into the argument's storage. The unsigned char casts matter because
// std::isspace is undefined for negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// nullopt inside: "off". Outer nullopt: not a level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  // Lower-casing first makes "WARN", "warning" and "2" all mean warn. The digits run opposite to
  // severity, from 1 for error to 5 for trace.
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace" || lower == "5") return std::optional<Level>(Level::trace);
  if (lower == "debug" || lower == "4") return std::optional<Level>(Level::debug);
  if (lower == "info" || lower == "3") return std::optional<Level>(Level::info);
  if (lower == "warn" || lower == "warning" || lower == "2") return std::optional<Level>(Level::warn);
  if (lower == "error" || lower == "1") return std::optional<Level>(Level::error);
  if (lower == "off" || lower == "0") return std::optional<Level>(std::nullopt);
  return std::nullopt;
}

// Spaces and '=' are not accepted, so a part such as "a b" makes the whole filter fail to parse.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

// ---------------------------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::parse(std::string_view text) {
  // Directives keep the order of the text: "info,net=debug" gives an empty target at info, then
  // "net" at debug. Blank text parses to a filter without directives, which enables nothing.
  Filter filter;
  std::size_t pos = 0;
  // Each pass moves pos one past the comma, or past the end after the last part, which ends the
  // loop. Equality allows a final empty part, as in "info,", and the check below skips it.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare "info" or "3" sets the level for all targets
      // and cannot name one.
      if (auto level = parse_level(part)) {
        filter.directives_.push_back(Directive{"", *level});
      } else if (valid_target(part)) {
        // A bare target enables everything under it, as the usual filter syntax has it.
        filter.directives_.push_back(Directive{std::string(part), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    // Both sides are trimmed, so "net = debug" works. Only the first '=' splits; another one lands
    // in the level text and fails the parse.
    std::string_view target = trim(part.substr(0, eq));
    std::string_view level_text = trim(part.substr(eq + 1));
    if (!valid_target(target)) return std::nullopt;
    auto level = parse_level(level_text);
    if (!level) return std::nullopt;
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  return filter;
}

Filter Filter::default_filter() {
  // The result is dereferenced unchecked, so kDefaultFilter must stay parseable. It is parsed
  // once, and callers get copies.
  static const Filter f = *Filter::parse(kDefaultFilter);
  return f;
}

Filter Filter::everything() {
  Filter f;
  // The empty target is a prefix of every target, and trace is the lowest level.
  f.directives_.push_back(Directive{"", Level::trace});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // This is a plain string prefix, so "net" matches "net::tcp" and also "network". With
    // "info,net=off", "net::tcp" matches both directives; "net" is longer, so the target is off.
    if (!target.starts_with(d.target)) continue;
    // Longest target wins; among equals the later directive.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best || !best->level) return false;
  // Relies on the numeric values of Level rising with severity: at info, warn passes and debug
  // does not.
  return static_cast<int>(level) >= static_cast<int>(*best->level);
}

Filter filter_from_env_value(const char* value) {
  // An unset or blank variable means the default here, although Filter::parse would turn blank
  // text into a filter that enables nothing.
  if (value == nullptr || trim(value).empty()) return Filter::default_filter();
  auto parsed = Filter::parse(value);
  // One malformed part discards the whole value, including its valid directives.
  return parsed ? std::move(*parsed) : Filter::default_filter();
}

// ---------------------------------------------------------------------------------------------
// Installation and writing

bool init(Options options) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  // The first call wins; a later one returns false and leaves the logger, filter and colour as
  // they were.
  if (g.initialized) return false;
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("kestovane", std::move(sink));
  logger->set_pattern("%v");
  // spdlog must let every level through, because g.filter has already decided by the time a record
  // gets there.
  logger->set_level(spdlog::level::trace);
  // Flushing from the lowest level up means each record is flushed as it is logged.
  logger->flush_on(spdlog::level::trace);
  g.logger = std::move(logger);
  g.filter = std::move(options.filter);
  g.colour = options.colour;
  g.initialized = true;
  return true;
}

// An empty NO_COLOR counts as unset; any other value, even "0", turns colour off.
bool colour_wanted(const char* no_color, bool stderr_is_terminal) {
  return stderr_is_terminal && !(no_color != nullptr && no_color[0] != '\0');
}

bool init_from_env() {
  Options options;
  options.filter = filter_from_env_value(std::getenv(kFilterEnvVar));
  options.colour = colour_wanted(std::getenv("NO_COLOR"), ::isatty(STDERR_FILENO) == 1);
  return init(std::move(options));
}

bool is_initialized() {
  auto& g = global();
  std::shared_lock lock(g.mutex);
  return g.initialized;
}

// Captures count even before init, so a caller that checks here before building a message still
// reaches them.
bool enabled(Level level, std::string_view target) {
  auto& g = global();
  std::shared_lock lock(g.mutex);
  if (g.initialized && g.filter.enabled(level, target)) return true;
  for (const auto* c : g.captures)
    if (c->filter.enabled(level, target)) return true;
  return false;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Rounding down, not toward zero, keeps micros within 0..999999 even for a clock before 1970.
  const auto secs = floor<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // The reentrant form is needed because writers hold only a shared lock and may format at the
  // same time.
  gmtime_r(&t, &tm);
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  // Padding to five characters lines INFO and WARN up with the longer names.
  if (!colour) return fmt::format("{} {:>5} {}: {}", stamp, level_name(level), target, message);
  // The colour code is a separate argument, so its escape bytes do not count towards the padding
  // width.
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp,
                     level_colour(level), level_name(level), target, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& g = global();
  // Held for the whole call, so a capture's destructor cannot free its state while a record is
  // being appended.
  std::shared_lock lock(g.mutex);
  for (auto* c : g.captures) {
    if (!c->filter.enabled(level, target)) continue;
    // Several writers can hold the shared lock at once, so the vector needs its own lock. The
    // order is global mutex first, then capture mutex; the reading methods take only the second.
    std::lock_guard capture_lock(c->mutex);
    c->records.push_back(Record{level, std::string(target), std::string(message)});
  }
  if (g.initialized && g.filter.enabled(level, target)) {
    // The line is passed as an argument, not as the format string, so braces in a message are
    // printed as they are.
    g.logger->log(spdlog_level(level), "{}", format_line(level, target, message, g.colour));
  }
}

// ---------------------------------------------------------------------------------------------
// Capture

CaptureForTests::CaptureForTests() : CaptureForTests(Filter::everything()) {}

CaptureForTests::CaptureForTests(Filter filter) : state_(new State{std::move(filter), {}, {}}) {
  auto& g = global();
  std::unique_lock lock(g.mutex);
  // From here on the capture receives matching records from all threads, whether or not init has
  // run.
  g.captures.push_back(state_);
}

CaptureForTests::~CaptureForTests() {
  {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    // The exclusive lock waits for running writes to finish. Once the entry is gone no writer can
    // reach the state, so it can be deleted after the lock is released.
    std::erase(g.captures, state_);
  }
  delete state_;
}

std::vector<Record> CaptureForTests::records() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can walk it while other threads keep logging.
  return state_->records;
}

// An empty prefix matches every record; otherwise the match is by plain string prefix, as in
// Filter.
std::vector<Record> CaptureForTests::records_for(std::string_view target_prefix) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Record> out;
  for (const auto& r : state_->records)
    if (std::string_view(r.target).starts_with(target_prefix)) out.push_back(r);
  return out;
}

std::vector<std::string> CaptureForTests::messages() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) out.push_back(r.message);
  return out;
}

bool CaptureForTests::contains(Level level, std::string_view target_prefix,
                               std::string_view message_part) const {
  std::lock_guard lock(state_->mutex);
  // One single record must meet all three conditions. The level must be equal, not merely as
  // severe, while an empty prefix or message part matches anything.
  return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
    return r.level == level && std::string_view(r.target).starts_with(target_prefix) &&
           r.message.find(message_part) != std::string::npos;
  });
}

// Compares the whole message and ignores level and target.
std::size_t CaptureForTests::count_exact(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                [&](const Record& r) { return r.message == message; }));
}

// The capture stays registered, so records written afterwards are collected again.
void CaptureForTests::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace kestovane_base::log

// Process log: one line per record on standard error, filtered per target.
//
// Targets are module paths ("kestovane_transport", "kestovane_core::config"). The filter is a
// comma-separated list of directives `target=level`; a bare `level` sets the default for every
// target. A directive covers every target that begins with its text, so "kestovane_client"
// also covers "kestovane_client_lib"; the longest covering directive decides, and a record that
// no directive covers is dropped.
//
// Before `init`/`init_from_env` nothing is written to standard error (records still reach any
// live `CaptureForTests`). All functions are thread-safe.
//
// Naming: do not write `namespace log = kestovane_base::log;` at global scope — it clashes with
// ::log from <cmath>. Inside your own namespace it is fine, or use e.g.
// `namespace klog = kestovane_base::log;`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestovane_base::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The client's default filter, used when KESTOVANE_LOG is unset, empty or unparsable.
inline constexpr std::string_view kDefaultFilter =
    "kestovane_core=info,kestovane_transport=info,kestovane_input=info,kestovane_client=info";

// Name of the environment variable that holds the filter.
inline constexpr const char* kFilterEnvVar = "KESTOVANE_LOG";

struct Directive {
  std::string target;            // empty for a bare level (covers every target)
  std::optional<Level> level;    // nullopt means "off": covered targets are dropped
};

class Filter {
 public:
  // Parses "target=level,target=level,level". Levels: trace, debug, info, warn (or warning),
  // error, off (case-insensitive). White space around directives is allowed, empty directives
  // (",,") are skipped. Anything else (unknown level, "a=b=c", spaces inside a target, span
  // syntax "a[x]=info") makes the whole text unparsable: nullopt.
  static std::optional<Filter> parse(std::string_view text);
  // The filter of kDefaultFilter.
  static Filter default_filter();
  // A filter that lets everything through (bare "trace").
  static Filter everything();

  // True when the longest directive whose target begins `target` allows `level`.
  bool enabled(Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The filter start-up uses for a value of KESTOVANE_LOG: `value` null (unset), empty/blank or
// unparsable gives the default filter; otherwise the parsed filter.
Filter filter_from_env_value(const char* value);

struct Options {
  Filter filter = Filter::default_filter();
  bool colour = true;  // ANSI colour codes in the line
};

// Installs the process-wide log writing to standard error. Returns false (and changes nothing)
// when a process log is already installed; callers may ignore that, as start-up does.
bool init(Options options);
// Whether the log's lines carry colour codes: only when standard error is a terminal (not a
// file, a pipe or the journal a desktop start writes to), and never with NO_COLOR set to a
// non-empty value. `no_color` is NO_COLOR's value, null when unset.
bool colour_wanted(const char* no_color, bool stderr_is_terminal);
// init() with the filter from KESTOVANE_LOG (see filter_from_env_value) and colour as
// colour_wanted decides for this process.
bool init_from_env();
// True once init succeeded.
bool is_initialized();

// Would a record of this level and target be written (to standard error or to a capture)?
bool enabled(Level level, std::string_view target);

// Writes one record (already formatted message). Prefer the typed helpers below.
void write(Level level, std::string_view target, std::string_view message);

// One line as the process log writes it, without colour and without the final newline:
// "2026-12-16T04:42:08.123456Z  INFO kestovane_core::config: message" (UTC time with
// microseconds, level right-aligned to 5 characters). Exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// log::info("kestovane_transport", "connected to {}", name) — format strings are checked at
// compile time; the message is only formatted when the record would be kept.
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}

struct Record {
  Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// RAII capture for tests: while alive, every record its filter lets through (by default all)
// is collected, whatever the process filter says and whether or not the log is initialised.
// Several captures may be alive at once (each gets every record). Thread-safe.
class CaptureForTests {
 public:
  CaptureForTests();
  explicit CaptureForTests(Filter filter);
  ~CaptureForTests();
  CaptureForTests(const CaptureForTests&) = delete;
  CaptureForTests& operator=(const CaptureForTests&) = delete;

  std::vector<Record> records() const;
  // Records whose target begins with `target_prefix`.
  std::vector<Record> records_for(std::string_view target_prefix) const;
  // Just the messages, in order.
  std::vector<std::string> messages() const;
  // True when some record has this level, a target beginning with `target_prefix`, and a
  // message containing `message_part`.
  bool contains(Level level, std::string_view target_prefix, std::string_view message_part) const;
  // Number of records whose message equals `message` exactly.
  std::size_t count_exact(std::string_view message) const;
  void clear();

  struct State;  // implementation detail

 private:
  State* state_;
};

}  // namespace kestovane_base::log

/*
 * Finds application directories and helper programs, and selects the launcher that runs programs.
 * An Environment snapshot feeds the directory search, so the fake can supply its own instead of
 * the process variables. The fake records calls and replies from a list of answers; ScopedOverride
 * puts it in place of the shared SpawnLauncher.
 */
#include "kestovane_platform/launcher.hpp"

#include <cstdlib>

namespace kestovane_platform::launcher {

namespace {

std::mutex g_mutex;
std::shared_ptr<Launcher> g_override;

std::shared_ptr<Launcher> system_launcher() {
  static const std::shared_ptr<Launcher> launcher = std::make_shared<SpawnLauncher>();
  return launcher;
}

// Keeps an unset variable apart from one set to an empty value, and copies the text so that later
// changes to the environment do not affect it.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

Environment Environment::from_process() {
  return Environment{env("XDG_DATA_HOME"), env("XDG_DATA_DIRS"), env("HOME")};
}

// The user's directory comes first, then the system ones in list order. Relative entries are
// dropped, and a relative XDG_DATA_HOME falls back to HOME.
std::vector<std::filesystem::path> Environment::application_dirs() const {
  std::vector<std::filesystem::path> dirs;
  std::filesystem::path home_data;
  if (xdg_data_home && std::filesystem::path(*xdg_data_home).is_absolute()) {
    home_data = *xdg_data_home;
  } else if (home && std::filesystem::path(*home).is_absolute()) {
    home_data = std::filesystem::path(*home) / ".local" / "share";
  }
  if (!home_data.empty()) dirs.push_back(home_data / "applications");

  std::string list =
      xdg_data_dirs && !xdg_data_dirs->empty() ? *xdg_data_dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Using <= lets the last entry be handled even when it is empty; start then passes the size and
  // ends the loop. For /a::b:/c the result is /a/applications and /c/applications.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::filesystem::path dir = list.substr(start, end - start);
    if (dir.is_absolute()) dirs.push_back(dir / "applications");
    start = end + 1;
  }
  return dirs;
}

FakeLauncher::FakeLauncher(Environment environment) : environment_(std::move(environment)) {}

std::expected<int, std::string> FakeLauncher::run(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{program, args, false});
  std::string last = args.empty() ? std::string() : args.back();
  // The first matching answer wins, so a later one for the same argument has no effect. An answer
  // without a code means the program could not start, and no match gives exit code 1.
  for (const auto& [arg, code] : answers_) {
    if (arg != last) continue;
    if (!code) return std::unexpected(std::string("cannot start ") + program.string());
    return *code;
  }
  return 1;
}

std::expected<void, std::string> FakeLauncher::start_detached(
    const std::filesystem::path& program) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{program, {}, true});
  // Here answers are matched against the program path, not an argument. Unlike run, no match means
  // success, and a nonzero code counts as a failed start.
  for (const auto& [arg, code] : answers_) {
    if (arg != program.string()) continue;
    if (!code || *code != 0)
      return std::unexpected(std::string("cannot start ") + program.string());
    return {};
  }
  return {};
}

Environment FakeLauncher::environment() const {
  std::lock_guard lock(mutex_);
  return environment_;
}

void FakeLauncher::answer(std::string last_arg, std::optional<int> code) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(std::move(last_arg), code);
}

std::vector<FakeLauncher::Call> FakeLauncher::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<std::filesystem::path> helper_program(std::string_view name) {
  // Looks in these fixed directories in order and does not consult PATH.
  for (const char* dir : {"/usr/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
    std::error_code ec;
    // The error_code overload makes a missing or unreadable candidate count as not found instead
    // of throwing.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// Returns a shared owner, so a caller can go on using the launcher after its override has ended.
std::shared_ptr<Launcher> current() {
  std::lock_guard lock(g_mutex);
  if (g_override) return g_override;
  return system_launcher();
}

ScopedOverride::ScopedOverride(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(g_mutex);
  previous_ = std::move(g_override);
  g_override = std::move(launcher);
}

ScopedOverride::~ScopedOverride() {
  std::lock_guard lock(g_mutex);
  g_override = std::move(previous_);
}

}  // namespace kestovane_platform::launcher

// Starting programs, applications, folders and web pages: always an argument vector, never a
// shell, and never a search of PATH for a name.
//
// The client reaches the launcher only through `Launcher`; `current()` is the process-wide
// one (the spawning back end unless a test installed another one with `ScopedOverride`).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_platform::launcher {

// What an application launch may touch of the environment: the desktop-entry folders.
struct Environment {
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_data_dirs;
  std::optional<std::string> home;

  // The process environment.
  static Environment from_process();
  // $XDG_DATA_HOME/applications (default ~/.local/share), then each of $XDG_DATA_DIRS
  // (default /usr/local/share:/usr/share) followed by "applications". Relative entries are
  // left out, as the XDG rules ask.
  std::vector<std::filesystem::path> application_dirs() const;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Runs a helper program (an absolute path) with `args` and waits for it to end, at most
  // `limit`; the exit code, or an error when it could not start, was killed by a signal or
  // overran the limit (it is then killed).
  virtual std::expected<int, std::string> run(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds limit) = 0;
  // Starts `program` (an absolute path) with no arguments and does not wait for it; it runs
  // in a session of its own.
  virtual std::expected<void, std::string> start_detached(const std::filesystem::path& program) = 0;
  // The desktop-entry folders searched for applications.
  virtual Environment environment() const = 0;
};

// Test double: records the calls and answers with scripted exit codes (per program path and
// first argument), 1 for anything unscripted.
class FakeLauncher final : public Launcher {
 public:
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool detached = false;
    bool operator==(const Call&) const = default;
  };

  explicit FakeLauncher(Environment environment = {});

  std::expected<int, std::string> run(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) override;
  std::expected<void, std::string> start_detached(const std::filesystem::path& program) override;
  Environment environment() const override;

  // Calls whose last argument equals `last_arg` exit with `code` (nullopt: cannot start).
  void answer(std::string last_arg, std::optional<int> code);
  std::vector<Call> calls() const;

 private:
  mutable std::mutex mutex_;
  Environment environment_;
  std::vector<std::pair<std::string, std::optional<int>>> answers_;
  std::vector<Call> calls_;
};

// Linux back end: posix_spawn with standard streams on /dev/null, children in a session of
// their own so that they outlive the client.
class SpawnLauncher final : public Launcher {
 public:
  SpawnLauncher() = default;
  std::expected<int, std::string> run(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) override;
  std::expected<void, std::string> start_detached(const std::filesystem::path& program) override;
  Environment environment() const override;
};

// A helper program ("gio", "gtk-launch", "xdg-open") at its fixed place in /usr/bin or /bin;
// nullopt when it is not installed. Helpers are never looked up on PATH.
std::optional<std::filesystem::path> helper_program(std::string_view name);

std::shared_ptr<Launcher> current();

class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<Launcher> launcher);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<Launcher> previous_;
};

}  // namespace kestovane_platform::launcher

// The installation's owner from dpkg's database (dpkg-query --search, which `dpkg -S` runs)
// and the file's permissions.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "kestovane_base/process.hpp"
#include "kestovane_platform/installation.hpp"

namespace kestovane_platform::installation {

namespace fs = std::filesystem;

namespace {

// dpkg's answer to one query is a line per match; a few KiB is plenty.
constexpr std::size_t kMaxOutput = 64 * 1024;

// The whole standard output of `program args`, or nullopt when it could not run or did not
// exit with 0 (dpkg-query exits with 1 when no package owns the path).
std::optional<std::string> output_of(const fs::path& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  namespace process = kestovane_base::process;
  // The C locale keeps dpkg's lines in the form read below.
  auto pid = process::spawn(program, args,
                            {.out = fds[1], .env = process::environment_with({{"LC_ALL", "C"}})});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// "pkg: /path" or "pkg1, pkg2: /path" (a path two packages share); diversion lines
// ("diversion by pkg from: /path") name no owner.
std::optional<std::string> owner_in(std::string_view out, std::string_view path) {
  while (!out.empty()) {
    const auto end = out.find('\n');
    const auto line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || line.starts_with("diversion ")) continue;
    if (line.substr(colon + 2) != path) continue;
    auto owners = line.substr(0, colon);
    return std::string(owners.substr(0, owners.find(',')));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> owning_package(const fs::path& path, const fs::path& dpkg_query) {
  const std::string text = path.string();
  // dpkg-query takes an argument with a wildcard as a pattern, and a relative one as a part of
  // a path: either could match some other file.
  if (!path.is_absolute() || text.find_first_of("*?[]\\\n") != std::string::npos)
    return std::nullopt;
  std::vector<std::string> candidates{text};
  // On a merged-/usr system dpkg may list the file under its old name (/bin/...).
  if (text.starts_with("/usr/")) candidates.push_back(text.substr(4));
  for (const auto& candidate : candidates) {
    auto out = output_of(dpkg_query, {"--search", "--", candidate});
    if (!out) continue;
    if (auto owner = owner_in(*out, candidate)) return owner;
  }
  return std::nullopt;
}

bool can_replace(const fs::path& path) {
  const auto folder = path.parent_path();
  return ::access(path.c_str(), W_OK) == 0 &&
         ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

Installation inspect(const fs::path& executable) {
  if (auto package = owning_package(executable))
    return {.kind = Kind::PackageOwned, .package = std::move(*package)};
  if (!can_replace(executable)) return {.kind = Kind::NotWritable, .package = {}};
  return {};
}

}  // namespace kestovane_platform::installation

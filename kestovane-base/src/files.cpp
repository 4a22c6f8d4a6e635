/*
 * Creates files and folders that only the owner can use. Bytes go to a temporary sibling that is
 * renamed over the target once complete, so a reader sees the old content or the new one, not a
 * half-written file. Failures come back as error codes; nothing here throws for a failed system
 * call.
 */
#include "kestovane_base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace kestovane_base::files {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

std::atomic<std::uint64_t> tmp_counter{0};

// Process id plus counter keep names apart between processes and between threads. Staying in the
// target's folder keeps the later rename on one filesystem: `a/b.txt` gives `a/b.txt.tmp.<pid>.0`.
std::filesystem::path unique_sibling(const std::filesystem::path& target) {
  std::string name = target.filename().empty() ? std::string("file") : target.filename().string();
  name += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(tmp_counter.fetch_add(1));
  return target.parent_path() / name;
}

}  // namespace

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes) {
  const auto tmp = unique_sibling(target);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  // Callers evaluate last_error() as the argument, so errno is read before close and unlink can
  // change it.
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  };
  // A leftover of that name keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return fail(last_error());
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the new name does not reach the disk ahead of its
  // content.
  if (::fsync(fd) != 0) return fail(last_error());
  const int closing = fd;
  // Cleared first, so that fail() does not close the same descriptor twice.
  fd = -1;
  if (::close(closing) != 0) return fail(last_error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(last_error());
  return {};
}

std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // mkdir's error is kept for the case where stat fails too. A folder that already exists is
    // accepted with its mode unchanged.
    const std::error_code failed = last_error();
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(failed);
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

std::expected<std::filesystem::path, std::error_code> make_temp_dir(
    const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp fills the six X with letters and digits and creates the folder exclusively (0700).
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(last_error());
  return std::filesystem::path(templ);
}

}  // namespace kestovane_base::files

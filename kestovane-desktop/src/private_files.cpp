/*
 * Gives the caller a folder that only the current user can enter, and writes new files without
 * replacing existing ones. A wanted folder is used if it passes the privacy check; otherwise a
 * freshly named one is made under the fallback parent and put through the same check. Failures
 * come back as text that names the path.
 */
#include "kestovane_desktop/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestovane_desktop::private_files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A folder of ours that nobody else can enter or change, looked at as the name itself.
bool is_private_folder(const fs::path& dir) {
  // lstat does not follow links, so a link to a private folder fails the S_ISDIR test. All twelve
  // mode bits are compared: 0700 passes, 0750 and 01700 do not.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::expected<PrivateFolder, std::string> private_folder(const fs::path& wanted,
                                                         const fs::path& fallback_parent) {
  if (!wanted.empty()) {
    // mkdir applies the umask, which may take more than the group and other bits away; a
    // folder made here is ours, so its mode is set exactly afterwards.
    if (::mkdir(wanted.c_str(), 0700) == 0) ::chmod(wanted.c_str(), 0700);
    // The check decides, not the result of mkdir: a folder that already existed is accepted if it
    // is private, and otherwise left as it is while the fallback is used.
    if (is_private_folder(wanted)) return PrivateFolder{wanted, false};
  }
  std::error_code ec;
  fs::create_directories(fallback_parent, ec);
  if (ec)
    return std::unexpected("cannot create the folder " + fallback_parent.string() + ": " +
                           ec.message());
  // mkdtemp overwrites the X's in place, so `templ` must be a writable string and holds the real
  // name afterwards.
  std::string templ = (fallback_parent / "tray-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    return std::unexpected("cannot create a private folder under " + fallback_parent.string() +
                           ": " + errno_text(errno));
  if (!is_private_folder(templ))
    return std::unexpected("the folder " + templ + " is not private to this user");
  return PrivateFolder{fs::path(templ), true};
}

std::expected<void, std::string> write_new_file(const fs::path& file,
                                                std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses a name that already exists, even as a link, so the unlink calls below concern a
  // file that this call created.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + file.string() + ": " + errno_text(errno));
  const auto* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the data: if 6 of 10 bytes go out, `p` moves on by 6 and 4 are
    // left for the next round.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may change errno. A return of 0 sets no errno, so EIO
      // stands in.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(file.c_str());
      return std::unexpected("cannot write " + file.string() + ": " + errno_text(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some write errors are reported only at close, so a failure here also removes the file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(file.c_str());
    return std::unexpected("cannot write " + file.string() + ": " + errno_text(err));
  }
  return {};
}

}  // namespace kestovane_desktop::private_files

/*
 * Seals and opens secrets with libsodium's secretbox under a random key kept in a file. protect()
 * reads that file, or creates it when it is missing, and then seals; unprotect() checks the form
 * of the value first and never creates a key, since a new one could not open old data. Both
 * initialise the library before anything else and pass on a notice when the key file was open to
 * other users. A sealed value is a header, a nonce, and the MAC with the encrypted bytes; the
 * header is a version byte, in one form followed by an item path.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "data_protection_sealing.hpp"
#include "kestovane_platform/data_protection.hpp"

namespace kestovane_platform::data_protection {

namespace detail {

namespace {

// This form is the version byte, 24 bytes of nonce, 16 of MAC and the encrypted bytes, so a
// 10-byte secret takes 51.
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacSize = crypto_secretbox_MACBYTES;

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

std::string key_error(const std::filesystem::path& path, std::string_view what) {
  return "data protection key " + path.string() + ": " + std::string(what);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership, so that create_key can close the file itself and see the result without a
  // second close in the destructor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> ensure_sodium() {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  return {};
}

std::expected<void, std::string> read_key(const std::filesystem::path& path, Key& key,
                                          KeyFileRead& info) {
  // Filled in even when reading fails, as callers look at it either way. Only ENOENT sets missing:
  // a key that exists but cannot be read must not be replaced, or what it sealed could no longer
  // be opened.
  info = {};
  // The checks below use the open descriptor and not the path, so they apply to the very file that
  // is read. A symbolic link as the last component makes the open fail with an error other than
  // ENOENT.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    int error = errno;
    if (error == ENOENT) {
      info.missing = true;
      return std::unexpected(key_error(path, "not found"));
    }
    return std::unexpected(key_error(path, errno_text(error)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(key_error(path, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(key_error(path, "not a regular file"));
  // The key is this user's; one that belongs to someone else opens nothing of ours.
  if (st.st_uid != ::geteuid()) return std::unexpected(key_error(path, "owned by another user"));
  if (static_cast<std::size_t>(st.st_size) != kKeySize)
    return std::unexpected(key_error(path, "has the wrong size"));
  // A copy or a restore may have left it readable by others: private again before it is used,
  // and the caller says that the key may have been read meanwhile.
  if ((st.st_mode & 077) != 0) {
    // A mode of 0644 has 044 left under the 077 mask and is recorded as 0644. Failing to tighten
    // it does not stop the read; it only changes the notice.
    info.loose_mode = static_cast<unsigned>(st.st_mode & 07777);
    if (::fchmod(fd.get(), 0600) != 0) info.tighten_error = errno_text(errno);
  }
  std::size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(key_error(path, errno_text(errno)));
    // The size was right at fstat, so an early end means that the file shrank in between.
    if (n == 0) return std::unexpected(key_error(path, "has the wrong size"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<Notice> key_file_notice(const std::filesystem::path& path, const KeyFileRead& info) {
  if (!info.loose_mode) return std::nullopt;
  // The mode was masked with 07777, so it has at most four octal digits and fits with its
  // terminator.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", *info.loose_mode);
  std::string text =
      "data protection key " + path.string() + " could be read by other users (mode " + mode + ")";
  if (info.tighten_error.empty()) {
    text += "; it is now readable by its owner alone";
  } else {
    text += "; it could not be made private (" + info.tighten_error + ")";
  }
  text += ", but what it protects may already have been read";
  return Notice{Notice::Level::Warning, std::move(text)};
}

// Creates a fresh key file without ever exposing a partly written one: the key is written to
// a private temporary file that is then linked into place (which fails if another process won
// the race; its key is then used).
std::expected<void, std::string> create_key(const std::filesystem::path& path, Key& key,
                                            KeyFileRead& info) {
  info = {};
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(key_error(path, ec.message()));
  }
  randombytes_buf(key.bytes.data(), key.bytes.size());
  std::array<std::uint8_t, 8> suffix{};
  randombytes_buf(suffix.data(), suffix.size());
  std::string tmp_name = path.filename().string() + ".tmp." + std::to_string(::getpid()) + ".";
  // The low four bits of each random byte pick one hex digit, so 0x3A adds an "a" and the suffix
  // has 8 digits.
  for (auto b : suffix) tmp_name += "0123456789abcdef"[b & 0x0F];
  const auto tmp = path.parent_path() / tmp_name;

  // O_EXCL refuses a name that already exists, and the mode is 0600 from the start, so the key is
  // at no moment readable by others.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(key_error(path, errno_text(errno)));
  std::size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::write(fd.get(), key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(key_error(path, errno_text(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the file gets its final name, so that a crash does not leave that
  // name on an incomplete key. If fsync fails, close is skipped here and the Fd destructor does
  // it.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    int error = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(key_error(path, errno_text(error)));
  }
  // A link fails when the name is taken, whereas a rename would replace the other process's key
  // and strand whatever it had sealed. The error is saved before unlink can change errno.
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_error = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return {};
  if (link_error != EEXIST) return std::unexpected(key_error(path, errno_text(link_error)));
  // Overwrites the key generated above with the one that won.
  return read_key(path, key, info);
}

namespace {

constexpr std::uint8_t kItemFormatVersion = 2;
constexpr std::size_t kMaxItemPath = 4096;

// Where the nonce starts, or 0 when the form is not one of ours.
std::size_t box_offset(std::span<const std::uint8_t> sealed) {
  if (sealed.empty()) return 0;
  std::size_t offset = 0;
  if (sealed[0] == kFormatVersion) {
    offset = 1;
  } else if (sealed[0] == kItemFormatVersion && sealed.size() >= 3) {
    // The path length is stored high byte first: 0x01 0x04 means 260, which puts the nonce at 3 +
    // 260 = 263.
    const std::size_t length = (std::size_t{sealed[1]} << 8) | sealed[2];
    if (length == 0) return 0;
    offset = 3 + length;
  } else {
    return 0;
  }
  // Demands room for a nonce and a MAC, which keeps the size subtractions in open() from wrapping
  // around. An empty secret still passes.
  if (sealed.size() < offset + kNonceSize + kMacSize) return 0;
  return offset;
}

std::expected<Bytes, std::string> seal_after(const Key& key, Bytes head,
                                             std::span<const std::uint8_t> secret) {
  const std::size_t offset = head.size();
  // Resized once, before the pointer is taken, as growing the vector later could move its storage.
  // The nonce is drawn anew for each sealing, because one key must not meet the same nonce twice.
  head.resize(offset + kNonceSize + kMacSize + secret.size());
  std::uint8_t* nonce = head.data() + offset;
  randombytes_buf(nonce, kNonceSize);
  if (crypto_secretbox_easy(nonce + kNonceSize, secret.data(), secret.size(), nonce,
                            key.bytes.data()) != 0)
    return std::unexpected(std::string("sealing failed"));
  return head;
}

}  // namespace

std::expected<Bytes, std::string> seal(const Key& key, std::span<const std::uint8_t> secret) {
  return seal_after(key, Bytes{kFormatVersion}, secret);
}

std::expected<Bytes, std::string> seal(const Key& key, std::string_view item_path,
                                       std::span<const std::uint8_t> secret) {
  // The limit of 4096 keeps the length within its two bytes, and an empty path is refused because
  // box_offset rejects a length of 0.
  if (item_path.empty() || item_path.size() > kMaxItemPath)
    return std::unexpected(std::string("the keyring item's path is unusable"));
  Bytes head{kItemFormatVersion, static_cast<std::uint8_t>(item_path.size() >> 8),
             static_cast<std::uint8_t>(item_path.size() & 0xFF)};
  head.insert(head.end(), item_path.begin(), item_path.end());
  return seal_after(key, std::move(head), secret);
}

bool sealed_form_ok(std::span<const std::uint8_t> sealed) {
  return box_offset(sealed) != 0;
}

std::string sealed_item_path(std::span<const std::uint8_t> sealed) {
  const std::size_t offset = box_offset(sealed);
  // Offset 0 is a form not recognised and 1 is the form without a path; both give an empty string.
  if (offset <= 1) return {};
  return std::string(reinterpret_cast<const char*>(sealed.data()) + 3, offset - 3);
}

std::expected<Bytes, std::string> open(const Key& key, std::span<const std::uint8_t> sealed) {
  const std::size_t offset = box_offset(sealed);
  if (offset == 0) return std::unexpected(std::string(kDamagedText));
  const std::uint8_t* nonce = sealed.data() + offset;
  const std::uint8_t* box = nonce + kNonceSize;
  // Still includes the MAC, which is why the output is kMacSize shorter.
  const std::size_t box_size = sealed.size() - offset - kNonceSize;
  Bytes out(box_size - kMacSize);
  // A wrong key and altered data fail the same MAC check, so they cannot be told apart here.
  if (crypto_secretbox_open_easy(out.data(), box, box_size, nonce, key.bytes.data()) != 0)
    return std::unexpected(std::string(kNotOursText));
  return out;
}

}  // namespace detail

SodiumKeyFileProtection::SodiumKeyFileProtection(std::filesystem::path key_file,
                                                 NoticeSink on_notice)
    : key_file_(std::move(key_file)), on_notice_(std::move(on_notice)) {}

std::expected<Bytes, std::string> SodiumKeyFileProtection::protect(
    std::span<const std::uint8_t> secret) {
  if (auto ok = detail::ensure_sodium(); !ok) return std::unexpected(ok.error());
  detail::Key key;
  detail::KeyFileRead info;
  auto read = detail::read_key(key_file_, key, info);
  // Creating starts from a cleared info, so the notice below speaks of the file whose key is used.
  if (!read && info.missing) read = detail::create_key(key_file_, key, info);
  if (auto notice = detail::key_file_notice(key_file_, info); notice && on_notice_)
    on_notice_(*notice);
  if (!read) return std::unexpected(read.error());
  return detail::seal(key, secret);
}

std::expected<Bytes, std::string> SodiumKeyFileProtection::unprotect(
    std::span<const std::uint8_t> sealed) {
  if (auto ok = detail::ensure_sodium(); !ok) return std::unexpected(ok.error());
  // Done before the key file is touched, so a damaged value is reported as such even when the key
  // is missing.
  if (!detail::sealed_form_ok(sealed)) return std::unexpected(std::string(detail::kDamagedText));
  detail::Key key;
  detail::KeyFileRead info;
  auto read = detail::read_key(key_file_, key, info);
  if (auto notice = detail::key_file_notice(key_file_, info); notice && on_notice_)
    on_notice_(*notice);
  if (!read) return std::unexpected(read.error());
  return detail::open(key, sealed);
}

// Only the extension changes: settings.json gives settings.key in the same folder.
std::filesystem::path key_file_for(const std::filesystem::path& settings_file) {
  std::filesystem::path key_file = settings_file;
  key_file.replace_extension("key");
  return key_file;
}

}  // namespace kestovane_platform::data_protection

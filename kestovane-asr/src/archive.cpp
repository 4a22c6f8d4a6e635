/*
 * Unpacks a whole tar.bz2 into a folder, or copies one named member of an in-memory zip to an open
 * descriptor, with libarchive doing the decoding. The tar path runs on a short-lived thread that
 * enters the destination, then takes each entry through the count, type, path and size checks
 * before its header and data blocks reach the disk writer. Both paths stop at the first failure
 * and return it as an AsrError, leaving whatever was already written for the caller to deal with.
 */
#include "archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

namespace kestovane_asr::detail {
namespace {

// Readers and writers share one C type, so separate deleters pair each handle with its own free
// function on every early return.
struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReadDeleter>;
using Writer = std::unique_ptr<struct archive, WriteDeleter>;

std::error_code errno_code(int e) { return std::error_code(e, std::system_category()); }

// The text belongs to the handle, so it is copied out before the handle is freed; a null or empty
// one gets a fixed wording.
std::string archive_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "archive error";
}

// The archive's content is at fault (a message), unless libarchive saw a system error.
AsrError read_error(struct archive* a) { return AsrError::ModelDownload(archive_text(a)); }
// libarchive reports its own faults as EILSEQ, EINVAL or a negative number, so only other positive
// codes count as system errors: ENOSPC becomes Io, while -1 becomes ModelDownload with the
// library's text.
AsrError write_error(struct archive* a) {
  const int e = archive_errno(a);
  if (e > 0 && e != EINVAL && e != EILSEQ) return AsrError::Io(errno_code(e));
  return AsrError::ModelDownload(archive_text(a));
}

// Compares whole components, so "a/../b" is refused but "a/..b" passes. An empty path counts as
// leaving, which also covers an entry whose name could not be read.
bool leaves_folder(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  for (std::size_t start = 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Runs in a thread of its own whose working folder is `dest`: libarchive's secure extraction
// refuses absolute paths, so entries are written relative to the working folder, and a
// private one (unshare CLONE_FS) keeps that from moving the rest of the process.
AsrError too_many_bytes(const UnpackLimits& limits) {
  return AsrError::ModelDownload("压缩包解压后的总大小超过 " + std::to_string(limits.max_bytes) +
                                 " B 上限");
}

std::expected<void, AsrError> unpack_here(const std::filesystem::path& archive,
                                          const std::filesystem::path& dest,
                                          const UnpackLimits& limits) {
  // The order matters: a chdir before the unshare would move every thread of the process. Nothing
  // is restored afterwards, because the thread ends with this call.
  if (::unshare(CLONE_FS) != 0) return std::unexpected(AsrError::Io(errno_code(errno)));
  if (::chdir(dest.c_str()) != 0) return std::unexpected(AsrError::Io(errno_code(errno)));

  Reader in(archive_read_new());
  Writer out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(AsrError::Io(errno_code(ENOMEM)));
  // Only bzip2 and tar are enabled, and this has to happen before the open, which picks among the
  // registered formats.
  archive_read_support_filter_bzip2(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_filename(in.get(), archive.c_str(), 8192) != ARCHIVE_OK) {
    const int e = archive_errno(in.get());
    if (e > 0 && e != EILSEQ && e != EINVAL) return std::unexpected(AsrError::Io(errno_code(e)));
    return std::unexpected(read_error(in.get()));
  }

  // A second line behind the pinned digest: a few kilobytes may unpack to gigabytes. A file's
  // size counts where its data ends, so a sparse one counts its holes too.
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through here and in the writer calls; only codes worse than ARCHIVE_WARN
    // end the unpacking.
    if (rc < ARCHIVE_WARN) return std::unexpected(read_error(in.get()));
    if (++entries > limits.max_entries)
      return std::unexpected(AsrError::ModelDownload(
          "压缩包条目数超过 " + std::to_string(limits.max_entries) + " 个上限"));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto type = archive_entry_filetype(entry);
    // A tar hard link can present itself as a regular file, so the link field is tested apart from
    // the type.
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
      return std::unexpected(AsrError::ModelDownload("压缩包含有不允许的条目类型: " + name));
    if (leaves_folder(name))
      return std::unexpected(AsrError::ModelDownload("压缩包条目路径越出解压目录: " + name));

    // Cannot wrap: each file's end is held within the room left, so unpacked never exceeds
    // max_bytes.
    const std::uint64_t room = limits.max_bytes - unpacked;
    // Refuses an oversized file before it is created. The header may give no size, so the blocks
    // are measured again below.
    if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > room)
      return std::unexpected(too_many_bytes(limits));
    rc = archive_write_header(out.get(), entry);
    if (rc < ARCHIVE_WARN) return std::unexpected(write_error(out.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      std::uint64_t end = 0;
      while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // Comparing in two steps avoids overflow in offset + size: with room 100, a block of 20 at
        // offset 90 fails because 20 > 10.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > room ||
            size > room - static_cast<std::uint64_t>(offset))
          return std::unexpected(too_many_bytes(limits));
        end = std::max(end, static_cast<std::uint64_t>(offset) + size);
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return std::unexpected(write_error(out.get()));
      }
      // The loop also stops on a warning, so anything but a proper end of data fails the file.
      if (rc != ARCHIVE_EOF) return std::unexpected(read_error(in.get()));
      unpacked += end;
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return std::unexpected(write_error(out.get()));
  }
  // Closing applies the work put off until the end, such as directory attributes; left to the
  // deleter, its error would be lost.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(write_error(out.get()));
  return {};
}

}  // namespace

std::expected<void, AsrError> unpack_tar_bz2(const std::filesystem::path& archive,
                                             const std::filesystem::path& dest,
                                             UnpackLimits limits) {
  std::error_code ec;
  // Made absolute before the thread changes folder, or a relative archive path would be looked up
  // inside dest.
  const auto source = std::filesystem::absolute(archive, ec);
  if (ec) return std::unexpected(AsrError::Io(ec));
  std::expected<void, AsrError> result;
  std::thread worker([&] { result = unpack_here(source, dest, limits); });
  // Joining at once keeps the captured references alive and makes result readable without a lock.
  worker.join();
  return result;
}

// Copies the first regular file whose path equals name exactly. The descriptor stays open and
// belongs to the caller, and zip must outlive the call because the reader works on it in place.
std::expected<void, AsrError> copy_zip_member(std::string_view zip, std::string_view name, int fd,
                                              std::uint64_t max_bytes) {
  Reader in(archive_read_new());
  if (!in) return std::unexpected(AsrError::Io(errno_code(ENOMEM)));
  archive_read_support_format_zip(in.get());
  if (archive_read_open_memory(in.get(), zip.data(), zip.size()) != ARCHIVE_OK)
    return std::unexpected(read_error(in.get()));
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(read_error(in.get()));
    const char* path = archive_entry_pathname(entry);
    if (!path || name != path || archive_entry_filetype(entry) != AE_IFREG) continue;

    std::uint64_t copied = 0;
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(in.get(), buffer, sizeof buffer);
      // Zero marks the end of the member, so an empty one succeeds with nothing written.
      if (n == 0) return {};
      if (n < 0) return std::unexpected(read_error(in.get()));
      copied += static_cast<std::uint64_t>(n);
      // Checked before writing, so fd never receives more than max_bytes.
      if (copied > max_bytes)
        return std::unexpected(AsrError::ModelDownload(
            std::string(name) + " is larger than " + std::to_string(max_bytes) + " bytes"));
      // write may take only part of the buffer or be interrupted by a signal, so it resumes from
      // done until all n bytes are out.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(AsrError::Io(errno_code(errno)));
        done += w;
      }
    }
  }
  return std::unexpected(
      AsrError::ModelDownload("specified file not found in archive: " + std::string(name)));
}

}  // namespace kestovane_asr::detail

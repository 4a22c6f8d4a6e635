#pragma once

// libarchive underneath the installer: the model's bzip2-compressed tar and uv's wheel (zip).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "kestovane_asr/lib.hpp"

namespace kestovane_asr::detail {

// What an archive may unpack to: bytes over all its files, and entries.
struct UnpackLimits {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_entries = 0;
};

// Unpacks the bzip2-compressed tar `archive` into the existing folder `dest`. Only regular
// files and folders are accepted, at relative paths without "..": anything else (links,
// devices, absolute paths) fails with AsrError::ModelDownload naming the entry, and nothing
// is written outside `dest`. More entries or more bytes than `limits` allow fail with
// AsrError::ModelDownload before anything past them is written. Failures of the archive's
// content: AsrError::ModelDownload with libarchive's text; of the file system: AsrError::Io.
// Blocking.
std::expected<void, AsrError> unpack_tar_bz2(const std::filesystem::path& archive,
                                             const std::filesystem::path& dest,
                                             UnpackLimits limits);

// Copies the member `name` of the zip archive `zip` into the open file `fd`. Not a zip, no
// such member, or a member larger than `max_bytes`: AsrError::ModelDownload; a failed write:
// AsrError::Io.
std::expected<void, AsrError> copy_zip_member(std::string_view zip, std::string_view name, int fd,
                                              std::uint64_t max_bytes);

}  // namespace kestovane_asr::detail

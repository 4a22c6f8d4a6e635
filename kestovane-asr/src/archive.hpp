#pragma once

// libarchive underneath the installer: the model's bzip2-compressed tar and uv's wheel (zip).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "kestovane_asr/lib.hpp"

namespace kestovane_asr::detail {

// Unpacks the bzip2-compressed tar `archive` into the existing folder `dest`. Only regular
// files and folders are accepted, at relative paths without "..": anything else (links,
// devices, absolute paths) fails with AsrError::ModelDownload naming the entry, and nothing
// is written outside `dest`. Failures of the archive's content: AsrError::ModelDownload with
// libarchive's text; of the file system: AsrError::Io. Blocking.
std::expected<void, AsrError> unpack_tar_bz2(const std::filesystem::path& archive,
                                             const std::filesystem::path& dest);

// Copies the member `name` of the zip archive `zip` into the open file `fd`. Not a zip, no
// such member, or a member larger than `max_bytes`: AsrError::ModelDownload; a failed write:
// AsrError::Io.
std::expected<void, AsrError> copy_zip_member(std::string_view zip, std::string_view name, int fd,
                                              std::uint64_t max_bytes);

}  // namespace kestovane_asr::detail

// Files written completely or not at all, and private scratch folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kestovane_base::files {

// Replaces `target` with `bytes` through a uniquely named sibling (created with O_NOFOLLOW,
// readable only by the user), flushed and renamed into place; the sibling is removed on every
// failure. The folder must exist.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes);

// Creates `folder` and every missing folder above it, each readable only by the user (0700);
// folders that already exist are left as they are. Fails when a part is not a folder.
std::expected<void, std::error_code> create_private_directories(
    const std::filesystem::path& folder);

// Creates a fresh folder `parent`/`prefix` followed by 6 random letters and digits, readable
// only by the user, and returns its path. `parent` must exist.
std::expected<std::filesystem::path, std::error_code> make_temp_dir(
    const std::filesystem::path& parent, std::string_view prefix = ".tmp");

}  // namespace kestovane_base::files

// Files the shell hands to other processes by name (the tray's images): kept in a folder only
// this user can reach, and never written through a name someone else prepared.
//
//   auto folder = private_files::private_folder(runtime / "com.kestovane.client", cache);
//   private_files::write_new_file(folder->path / "icon-1.png", png);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace kestovane_desktop::private_files {

struct PrivateFolder {
  std::filesystem::path path;
  // Made for this process under the fallback parent: the caller removes it when done.
  bool fresh = false;
};

// `wanted` when it is a real folder (judged without following a link) owned by this user with
// mode 0700, creating it so when it is missing; otherwise a fresh folder of mode 0700 made
// under `fallback_parent` (created as needed). A shared place such as the temporary
// directory can thus never hand this user a folder another user prepared.
std::expected<PrivateFolder, std::string> private_folder(
    const std::filesystem::path& wanted, const std::filesystem::path& fallback_parent);

// Creates `file` (mode 0600) holding `bytes`. An existing name, a link among them, is refused
// and left as it is.
std::expected<void, std::string> write_new_file(const std::filesystem::path& file,
                                                std::span<const std::uint8_t> bytes);

}  // namespace kestovane_desktop::private_files

// How the running program was installed, as far as replacing its executable goes. A file that
// the system's package manager owns (dpkg's database lists it) is the package manager's to
// replace; a file in a folder the user cannot write to cannot be replaced by us at all. Only
// the remaining case, a user's own build or unpacked copy, is ours to update in place.
//
//   auto found = installation::inspect(executable);   // blocking: runs dpkg-query
//   if (found.kind != installation::Kind::Replaceable) ... // tell the user to use the package manager
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestovane_platform::installation {

enum class Kind {
  Replaceable,   // the user may replace the file and it belongs to no package
  PackageOwned,  // a package installed it
  NotWritable,   // the file or its folder is not writable by this user
};

struct Installation {
  Kind kind = Kind::Replaceable;
  std::string package;  // the owning package, for PackageOwned
};

// The package dpkg's database names as the owner of `path`: nullopt when none does, when the
// path is not one dpkg can be asked about exactly (a relative path, a wildcard in it), or when
// there is no `dpkg_query` on this system. Blocking.
std::optional<std::string> owning_package(
    const std::filesystem::path& path,
    const std::filesystem::path& dpkg_query = "/usr/bin/dpkg-query");

// Whether this user may write the file and create files beside it (the updater writes the new
// file next to the old one and renames it over).
bool can_replace(const std::filesystem::path& path);

// Both, the package first. Blocking.
Installation inspect(const std::filesystem::path& executable);

}  // namespace kestovane_platform::installation

// Who owns the running program: dpkg's real database, and a stand-in dpkg-query for the
// answers this system's database does not give.
#include "kestovane_platform/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kestovane_base/test_support.hpp"

namespace kestovane_platform::installation {
namespace {

namespace fs = std::filesystem;
using kestovane_base::test_support::TempDir;

TEST(InstallationRealPeer, DpkgNamesThePackageThatOwnsAFile) {
  EXPECT_EQ(owning_package("/usr/bin/dpkg"), "dpkg");
  // Under /usr or under the name the database still uses on a merged-/usr system.
  EXPECT_EQ(owning_package("/usr/bin/ls"), "coreutils");
  const auto found = inspect("/usr/bin/dpkg");
  EXPECT_EQ(found.kind, Kind::PackageOwned);
  EXPECT_EQ(found.package, "dpkg");
}

TEST(InstallationRealPeer, AUsersOwnCopyIsReplaceable) {
  TempDir dir{"installation"};
  const auto exe = dir / "kestovane_client";
  std::ofstream(exe) << "client";
  EXPECT_EQ(owning_package(exe), std::nullopt);
  EXPECT_TRUE(can_replace(exe));
  EXPECT_EQ(inspect(exe).kind, Kind::Replaceable);
  // A file that is not there cannot be replaced: its folder is missing too.
  EXPECT_FALSE(can_replace(dir / "missing" / "kestovane_client"));
  EXPECT_EQ(inspect(dir / "missing" / "kestovane_client").kind, Kind::NotWritable);
}

TEST(InstallationRealPeer, OnlyAnExactAnswerForThisPathNamesAnOwner) {
  TempDir dir{"installation-dpkg"};
  struct Case {
    const char* name;
    std::string path;
    std::string answer;  // what the stand-in prints
    int exit_code;
    std::optional<std::string> owner;
  };
  const std::vector<Case> cases = {
      {"one owner", "/opt/k/client", "kestovane-client: /opt/k/client\n", 0, "kestovane-client"},
      {"shared by two", "/opt/k/client", "a, b: /opt/k/client\n", 0, "a"},
      {"diverted first", "/opt/k/client",
       "diversion by x from: /opt/k/client\ndiversion by x to: /opt/k/client.x\ny: /opt/k/client\n",
       0, "y"},
      {"only a diversion", "/opt/k/client", "diversion by x from: /opt/k/client\n", 0,
       std::nullopt},
      {"another path", "/opt/k/client", "z: /opt/k/client2\n", 0, std::nullopt},
      {"not found", "/opt/k/client", "", 1, std::nullopt},
      // dpkg-query would take these as patterns or parts of a path, matching other files.
      {"relative", "opt/k/client", "z: opt/k/client\n", 0, std::nullopt},
      {"wildcard", "/opt/k/cl*", "z: /opt/k/cl*\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto tool = dir / "dpkg-query";
    {
      std::ofstream script(tool);
      script << "#!/bin/sh\n[ \"$1\" = --search ] && [ \"$2\" = -- ] || exit 2\nprintf '%s' '"
             << c.answer << "'\nexit " << c.exit_code << "\n";
    }
    ::chmod(tool.c_str(), 0755);
    EXPECT_EQ(owning_package(c.path, tool), c.owner) << c.name;
  }
  // No dpkg on this system: nobody owns it.
  EXPECT_EQ(owning_package("/opt/k/client", dir / "no-dpkg-query"), std::nullopt);
}

}  // namespace
}  // namespace kestovane_platform::installation

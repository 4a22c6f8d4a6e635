/*
 * Checks how the per-user config and data folders follow from environment variables, how the
 * project directories are built on those two folders, and how the current folder source is swapped
 * for a scope. The Linux cases get their variables from a map through a lookup callback, so they
 * need no change to the process environment.
 */
#include "kestovane_platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kf = kestovane_platform::known_folders;

namespace {

kf::LinuxKnownFolders with_env(std::map<std::string, std::string> env) {
  return kf::LinuxKnownFolders(
      [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        // A name absent from the map reads as unset, while one mapped to "" reads as set but
        // empty; the fallback cases need both.
        if (it == env.end()) return std::nullopt;
        return it->second;
      });
}

}  // namespace

TEST(LinuxKnownFolders, XdgVariablesWinOverHome) {
  auto folders =
      with_env({{"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}});
  EXPECT_EQ(folders.roaming_app_data(), std::filesystem::path("/x/conf"));
  EXPECT_EQ(folders.local_app_data(), std::filesystem::path("/x/data"));
}

TEST(LinuxKnownFolders, FallsBackToHomeForUnsetEmptyOrRelativeXdg) {
  // Either value must be passed over: joined to nothing, "relative/conf" would depend on the
  // working directory.
  for (const char* xdg : {"", "relative/conf"}) {
    auto folders =
        with_env({{"XDG_CONFIG_HOME", xdg}, {"XDG_DATA_HOME", xdg}, {"HOME", "/home/u"}});
    EXPECT_EQ(folders.roaming_app_data(), std::filesystem::path("/home/u/.config")) << xdg;
    EXPECT_EQ(folders.local_app_data(), std::filesystem::path("/home/u/.local/share")) << xdg;
  }
  auto unset = with_env({{"HOME", "/home/u"}});
  EXPECT_EQ(unset.roaming_app_data(), std::filesystem::path("/home/u/.config"));
}

TEST(LinuxKnownFolders, UnknownWithoutUsableHome) {
  // HOME missing, empty and relative: each gives no folder at all, not a relative path such as
  // "home/.config".
  for (auto env :
       {std::map<std::string, std::string>{}, std::map<std::string, std::string>{{"HOME", ""}},
        std::map<std::string, std::string>{{"HOME", "home"}}}) {
    auto folders = with_env(env);
    EXPECT_EQ(folders.roaming_app_data(), std::nullopt);
    EXPECT_EQ(folders.local_app_data(), std::nullopt);
  }
}

TEST(ProjectDirs, ClientLayoutUnderBothFolders) {
  kf::FakeKnownFolders folders("/r", "/l");
  auto dirs = kf::project_dirs(folders);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config_dir, std::filesystem::path("/r/kestovane/KestovaneClient/config"));
  EXPECT_EQ(dirs->data_dir, std::filesystem::path("/l/kestovane/KestovaneClient/data"));
}

TEST(ProjectDirs, NoneWhenEitherFolderIsUnknown) {
  // One known folder is not enough; there is no half-filled result.
  EXPECT_EQ(kf::project_dirs(kf::FakeKnownFolders(std::nullopt, "/l")), std::nullopt);
  EXPECT_EQ(kf::project_dirs(kf::FakeKnownFolders("/r", std::nullopt)), std::nullopt);
}

TEST(KnownFoldersOverride, InstalledForItsScopeAndNested) {
  auto outer = std::make_shared<kf::FakeKnownFolders>("/outer", "/outer-l");
  auto inner = std::make_shared<kf::FakeKnownFolders>("/inner", "/inner-l");
  // Taken before any override, and compared only by address, to show at the end that the same
  // object is back.
  const auto* system = kf::current().get();
  {
    kf::ScopedOverride a(outer);
    EXPECT_EQ(kf::current().get(), outer.get());
    {
      kf::ScopedOverride b(inner);
      // Called without an argument, project_dirs takes the innermost override, hence "/inner" and
      // not "/outer".
      EXPECT_EQ(kf::project_dirs()->config_dir,
                std::filesystem::path("/inner/kestovane/KestovaneClient/config"));
    }
    EXPECT_EQ(kf::current().get(), outer.get());
  }
  EXPECT_EQ(kf::current().get(), system);
}

// The tray's image folder and files: nothing another local user prepared is ever used.
#include "kestovane_desktop/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "kestovane_base/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pf = kestovane_desktop::private_files;
using kestovane_base::test_support::read_file;
using kestovane_base::test_support::TempDir;

// Uses lstat, so a link would be measured itself and not its target. The mask 07777 keeps the
// setuid, setgid and sticky bits, so a folder with mode 02700 does not pass for 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stream is a temporary: it closes at the end of the statement, so the bytes are in the file
// before the caller's next step.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A view without a copy. A temporary string made from a literal lives until the end of the full
// expression, long enough for a call that takes the view in that same expression.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PrivateFolder, TakesOnlyAFolderOfThisUserWithMode0700) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& wanted, const fs::path& elsewhere)> prepare;
    bool used;  // false: a fresh folder under the fall-back takes its place
  };
  const Case cases[] = {
      {"missing: made private", [](const fs::path&, const fs::path&) {}, true},
      {"ours, 0700",
       [](const fs::path& w, const fs::path&) {
         // The umask can cut the mode create_directory gives, so chmod sets the exact bits the
         // case is about.
         fs::create_directory(w);
         ::chmod(w.c_str(), 0700);
       },
       true},
      {"ours, open to others",
       [](const fs::path& w, const fs::path&) {
         fs::create_directory(w);
         ::chmod(w.c_str(), 0777);
       },
       false},
      {"a link to a private folder",
       [](const fs::path& w, const fs::path& elsewhere) {
         // The target alone would meet the owner and mode rules, so a refusal here can only come
         // from the link.
         fs::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, w);
       },
       false},
      {"a file", [](const fs::path& w, const fs::path&) { write(w, "x"); }, false},
      {"another user's",
       [](const fs::path& w, const fs::path&) {
         fs::create_directory(w);
         ::chmod(w.c_str(), 0700);
         // Without root the folder stays ours with mode 0700, so the case then expects it to be
         // used.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(w.c_str(), 65534, 65534), 0);
         }
       },
       ::geteuid() != 0},  // only root can hand a folder to someone else
  };
  for (const auto& c : cases) {
    TempDir dir("private");
    const fs::path wanted = dir / "com.kestovane.client-1000";
    const fs::path elsewhere = dir / "elsewhere";
    // Its parent "cache" is not there either, so the fall-back has to be made through both levels.
    const fs::path fallback = dir / "cache" / "com.kestovane.client";
    c.prepare(wanted, elsewhere);
    auto folder = pf::private_folder(wanted, fallback);
    ASSERT_TRUE(folder) << c.name << ": " << folder.error();
    if (c.used) {
      EXPECT_EQ(folder->path, wanted) << c.name;
      EXPECT_FALSE(folder->fresh) << c.name;
    } else {
      // Only the parent is compared: the fresh folder's own name is left open.
      EXPECT_EQ(folder->path.parent_path(), fallback) << c.name;
      EXPECT_TRUE(folder->fresh) << c.name;
    }
    EXPECT_EQ(mode_of(folder->path), 0700u) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(folder->path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
  }
}

TEST(PrivateFolder, AMadeFolderIsPrivateWhateverTheUmask) {
  TempDir dir("private");
  // With umask 0 nothing is masked out, so a folder made with 0777 would stay 0777 and fail the
  // check below. The umask belongs to the whole process and is put back before the first ASSERT
  // can leave the test.
  const mode_t old = ::umask(0);
  auto folder = pf::private_folder(dir / "run", dir / "cache");
  ::umask(old);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->path, dir / "run");
  EXPECT_EQ(mode_of(folder->path), 0700u);
}

TEST(PrivateFiles, ANewImageNeverGoesThroughANamePlantedBeforeIt) {
  TempDir dir("private");
  const fs::path victim = dir / "victim";
  write(victim, "precious");
  const fs::path link = dir / "icon-1.png";
  fs::create_symlink(victim, link);
  auto through_link = pf::write_new_file(link, bytes_of("PNG"));
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().find("cannot create " + link.string()), std::string::npos)
      << through_link.error();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(link));

  // fs::exists follows links and reports false for this one, so a check before creating would not
  // notice it, and a plain create would make "not-yet".
  const fs::path dangling = dir / "icon-2.png";
  fs::create_symlink(dir / "not-yet", dangling);
  EXPECT_FALSE(pf::write_new_file(dangling, bytes_of("PNG")));
  EXPECT_FALSE(fs::exists(dir / "not-yet"));

  const fs::path existing = dir / "icon-3.png";
  write(existing, "old");
  EXPECT_FALSE(pf::write_new_file(existing, bytes_of("PNG")));
  EXPECT_EQ(read_file(existing), "old");

  const fs::path fresh = dir / "icon-4.png";
  ASSERT_TRUE(pf::write_new_file(fresh, bytes_of("PNG")));
  EXPECT_EQ(read_file(fresh), "PNG");
  EXPECT_EQ(mode_of(fresh), 0600u);
}

}  // namespace

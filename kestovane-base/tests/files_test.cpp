/*
 * Exercises three file helpers against a real directory: an atomic write, a unique temporary
 * directory and a private directory tree. Each test gets a fresh root from the fixture, so entry
 * counts inside it are exact and tests don't see one another's files. Results are checked through
 * modes and listings on disk as well as through the returned values.
 */
#include "kestovane_base/files.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace files = kestovane_base::files;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  Files() {
    std::string templ = (fs::temp_directory_path() / "kestovane-files-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it gets the string's own writable
    // buffer, and it makes the directory with mode 0700.
    root_ = ::mkdtemp(templ.data());
  }
  ~Files() override { fs::remove_all(root_); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(Files, WriteAtomicReplacesWholeAndPrivate) {
  const auto target = root_ / "marker";
  ASSERT_TRUE(files::write_atomic(target, "old"));
  // Opens the old file to 0777 first, so the 0600 found below must come from the second write and
  // not from a mode left by the first.
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(files::write_atomic(target, "0.9.18"));
  EXPECT_EQ(read(target), "0.9.18");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  // A folder in the target's place: the write fails and leaves no temporary sibling.
  fs::create_directory(root_ / "taken");
  EXPECT_FALSE(files::write_atomic(root_ / "taken", "x"));
  // The two entries are marker and taken; a leftover temporary file would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
  EXPECT_EQ(files::write_atomic(root_ / "missing/marker", "x").error(),
            std::errc::no_such_file_or_directory);
}

TEST_F(Files, TempDirsAreFreshAndPrivate) {
  auto a = files::make_temp_dir(root_);
  auto b = files::make_temp_dir(root_);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root_);
  EXPECT_TRUE(std::regex_match(a->filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
  EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(files::make_temp_dir(root_ / "missing"));
}

TEST_F(Files, PrivateDirectoriesForWhatTheyCreate) {
  // Under umask 022 a plain mkdir with mode 0777 gives 0755, so the 0700 below can't be the mask's
  // doing. The mask belongs to the whole process, hence the restore.
  const mode_t before = ::umask(022);
  fs::create_directory(root_ / "shared");
  fs::permissions(root_ / "shared", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  ASSERT_TRUE(files::create_private_directories(root_ / "shared" / "a" / "b"));
  ASSERT_TRUE(files::create_private_directories(root_ / "shared" / "a" / "b"));  // again: fine
  ::umask(before);
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(root_ / "shared" / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode(root_ / "shared" / "a" / "b"), fs::perms::owner_all);
  // An existing folder keeps its mode: it may be the user's own choice.
  EXPECT_EQ(mode(root_ / "shared") & fs::perms::others_read, fs::perms::others_read);

  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(files::create_private_directories(root_ / "file" / "sub").error(),
            std::errc::not_a_directory);
}

}  // namespace

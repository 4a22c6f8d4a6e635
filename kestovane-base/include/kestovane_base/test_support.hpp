// Test support every module's tests share: a scratch folder, a file's bytes, and waiting in
// real time for what another thread or process does.
//
//   TempDir dir("update");                    // <tmp>/kestovane-update-XXXXXX, removed at the end
//   write(dir / "a.bin"); EXPECT_EQ(read_file(dir / "a.bin"), "...");
//   ASSERT_TRUE(eventually([&] { return done.load(); }));
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace kestovane_base::test_support {

// A fresh folder of its own (mkdtemp), removed with everything in it when this ends. Tests
// run in parallel, so each one takes its own.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test") {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("kestovane-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // A test may have taken its own rights away to make a write fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls `done` in short real-time steps until it holds; false once `limit` has passed. The
// limit only keeps a broken test from hanging, so it is generous: a loaded machine stretches
// real processes and servers far beyond their usual seconds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::microseconds step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace kestovane_base::test_support

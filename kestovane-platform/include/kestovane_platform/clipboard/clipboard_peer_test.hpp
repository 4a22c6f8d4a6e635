// Test support: programs of the test's own that use the clipboard beside the client
// (tests/tools/clipboard_peer_x11.cpp and clipboard_peer_wayland.cpp): a clipboard manager that
// reads every new selection at once, and owners that offer too much or write too slowly.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestovane_platform::clipboard_test {

class ClipboardPeer {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Starts `program args...` with `env` set on top of ours and waits (at most 10 s) until it
  // prints "ready".
  static std::expected<ClipboardPeer, std::string> start(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const Env& env);
  ClipboardPeer(ClipboardPeer&& other) noexcept;
  ClipboardPeer& operator=(ClipboardPeer&&) = delete;
  ClipboardPeer(const ClipboardPeer&) = delete;
  ~ClipboardPeer();  // stops it by its process id

 private:
  explicit ClipboardPeer(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// What a clipboard manager started with "manager FILE" has read so far, one item per read.
std::vector<std::string> manager_reads(const std::filesystem::path& file);
// Waits (at most `limit`) until the manager has read `text`; true when it has.
bool wait_until_read(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kestovane_platform::clipboard_test

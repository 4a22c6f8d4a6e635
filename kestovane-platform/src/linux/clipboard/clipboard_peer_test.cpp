/*
 * Runs a clipboard program as a child process and reads back what a clipboard manager recorded in
 * a file. start() hands over a peer only once the program has announced itself, and the peer stops
 * it when destroyed. wait_until_read() polls the file through manager_reads().
 */
#include "kestovane_platform/clipboard/clipboard_peer_test.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "test_process.hpp"

namespace kestovane_platform::clipboard_test {

namespace {
using Clock = std::chrono::steady_clock;
// Between two reads in a manager's file (tests/tools/clipboard_peer_*.cpp).
constexpr char kSeparator = '\x1e';
}  // namespace

std::expected<ClipboardPeer, std::string> ClipboardPeer::start(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const Env& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(test_process::errno_text("pipe"));
  test_process::Env overrides;
  for (const auto& [name, value] : env) overrides[name] = value;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = test_process::spawn(argv, overrides, {std::nullopt, fds[1], std::nullopt});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  // Owns the pid before the wait, so the failing return below stops the program too.
  ClipboardPeer peer(*pid);
  const std::string line = test_process::read_first_line(fds[0], std::chrono::seconds(10));
  ::close(fds[0]);
  if (line != "ready\n") return std::unexpected(program + " did not start: " + line);
  return peer;
}

// The emptied peer holds -1, so only one of the two stops the program.
ClipboardPeer::ClipboardPeer(ClipboardPeer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)) {}

ClipboardPeer::~ClipboardPeer() {
  if (pid_ > 0) test_process::stop_process(pid_);
}

// A file that is not there yet gives an empty list, not an error.
std::vector<std::string> manager_reads(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Only text closed by a separator counts, since the tail may be half written: with | as the
  // separator, "ab|c|d" gives "ab" and "c" and leaves out "d".
  for (std::size_t end; (end = all.find(kSeparator, start)) != std::string::npos; start = end + 1)
    out.push_back(all.substr(start, end - start));
  return out;
}

bool wait_until_read(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto reads = manager_reads(file);
    // Looked at before the clock, so even a limit of 0 reads the file once. The whole entry must
    // equal `text`.
    if (std::find(reads.begin(), reads.end(), text) != reads.end()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestovane_platform::clipboard_test

// Test support: a private X server (Xvfb) for tests that type, paste or read the clipboard
// for real. Each server picks a free display itself, so tests can run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestovane_platform::x11_test {

class XvfbServer {
 public:
  // Starts /usr/bin/Xvfb with -displayfd and waits (at most 20 s) for its display number.
  static std::expected<XvfbServer, std::string> start();

  XvfbServer(XvfbServer&& other) noexcept;
  XvfbServer& operator=(XvfbServer&&) = delete;
  XvfbServer(const XvfbServer&) = delete;
  ~XvfbServer();  // stops the server by its process id

  // ":<number>", for DISPLAY or a back end's display name.
  const std::string& display() const { return display_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

// The test suite's recording window (tests/tools/recording_window.cpp) on a display: it holds
// the keyboard focus and writes what it receives to a file.
class RecordingWindow {
 public:
  struct Options {
    // Events that arrive after a quiet spell are left this long before the window reads them,
    // as a busy application does.
    std::chrono::milliseconds read_late{0};
    bool answers_ping = true;  // _NET_WM_PING, as most toolkits' windows do
    bool pastes = false;       // Ctrl+V appends the CLIPBOARD's text, as an editor does
  };

  // Starts `program` on `display` and waits (at most 10 s) until it holds the focus.
  static std::expected<RecordingWindow, std::string> start(const std::string& display,
                                                           const std::string& program,
                                                           std::filesystem::path output,
                                                           Options options);
  static std::expected<RecordingWindow, std::string> start(const std::string& display,
                                                           const std::string& program,
                                                           std::filesystem::path output) {
    return start(display, program, std::move(output), Options{});
  }
  RecordingWindow(RecordingWindow&& other) noexcept;
  RecordingWindow& operator=(RecordingWindow&&) = delete;
  RecordingWindow(const RecordingWindow&) = delete;
  ~RecordingWindow();  // stops the window by its process id

  std::string received() const;
  // Waits until the window has received exactly `expected` or more than that, at most
  // `limit`; returns what it received by then.
  std::string wait_for(std::string_view expected,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  RecordingWindow(pid_t pid, std::filesystem::path output)
      : pid_(pid), output_(std::move(output)) {}
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

// Runs `program args...` with DISPLAY set to `display` and its standard input fed from
// `input`; returns its standard output, or an error when it did not exit with 0 within 10 s.
std::expected<std::string, std::string> run_with_display(const std::string& display,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::string& input = {});

}  // namespace kestovane_platform::x11_test

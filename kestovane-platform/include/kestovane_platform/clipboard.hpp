// The system clipboard's text.
//
// The client reaches the clipboard only through `Clipboard`; `current()` is the process-wide
// one (the X11 back end unless a test installed another one with `ScopedOverride`).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestovane_platform::clipboard {

// Everything the clipboard held: each type it offered with its bytes, in the owner's order.
struct Snapshot {
  std::vector<std::pair<std::string, std::string>> items;  // MIME type (or X11 target), bytes
  bool empty() const { return items.empty(); }
  bool operator==(const Snapshot&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Replaces the clipboard's contents with `text` (UTF-8). The error is a text for the user.
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
  // The clipboard's text; nullopt when it holds no text.
  virtual std::expected<std::optional<std::string>, std::string> get_text() = 0;

  // Every type the clipboard holds now, with its bytes. The default keeps the text only.
  virtual std::expected<Snapshot, std::string> snapshot();
  // Offers `snapshot` again as the clipboard's contents; an empty one clears the clipboard
  // where the back end can. The default puts back the first text type only.
  virtual std::expected<void, std::string> restore(const Snapshot& snapshot);
  // Waits until a program has read what the last `set_text` put there, or `timeout`
  // passed. True when it was read; nullopt when this back end cannot tell.
  virtual std::optional<bool> wait_taken(std::chrono::milliseconds timeout);
  // True while the clipboard still holds what our last `set_text` put there. The default
  // cannot tell and says false, so that nothing another program put there is overwritten.
  virtual bool holds_ours();
};

// Test double: holds one text, counts calls, fails on request.
class FakeClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<std::optional<std::string>, std::string> get_text() override;

  // Calls fail with this text until cleared with nullopt.
  void fail_with(std::optional<std::string> message);
  void put(std::optional<std::string> text);  // as if another program had set it
  std::optional<std::string> contents() const;
  std::size_t set_calls() const;
  std::size_t get_calls() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> failure_;
  std::size_t set_calls_ = 0;
  std::size_t get_calls_ = 0;
};

// X11 back end: owns the CLIPBOARD selection and serves it (UTF8_STRING, STRING, TEXT and
// the text/plain types, and TARGETS) from a thread of its own for as long as it holds it,
// that is until another program takes the selection or this object is destroyed. Reading
// asks the current owner for UTF8_STRING.
class X11Clipboard final : public Clipboard {
 public:
  // `display_name` nullopt: $DISPLAY. `reply_timeout`: how long a read waits for the owner.
  // `conversion_means_taken`: a program's conversion of the text shows that it pasted. Not so
  // under a compositor that mirrors the selection for its Wayland clients (mutter converts it
  // the moment it changes hands): there `wait_taken` cannot tell.
  explicit X11Clipboard(std::optional<std::string> display_name = std::nullopt,
                        std::chrono::milliseconds reply_timeout = std::chrono::seconds(2),
                        bool conversion_means_taken = true);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<std::optional<std::string>, std::string> get_text() override;
  // Every target the owner offers (TARGETS), each read whole; targets that are not data
  // (TIMESTAMP, MULTIPLE, ...), answers that are not 8-bit and answers too large for one
  // transfer are left out.
  std::expected<Snapshot, std::string> snapshot() override;
  // Takes the selection and serves the snapshot's targets, byte for byte.
  std::expected<void, std::string> restore(const Snapshot& snapshot) override;
  // True once another program has converted the text (not just asked for TARGETS); nullopt
  // where a conversion does not mean a paste.
  std::optional<bool> wait_taken(std::chrono::milliseconds timeout) override;
  bool holds_ours() override;

  struct Server;  // the serving thread's state

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
  bool conversion_means_taken_ = true;
};

std::shared_ptr<Clipboard> current();

// Installs `clipboard` as the process-wide one for its lifetime (tests). Overrides nest.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<Clipboard> clipboard);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<Clipboard> previous_;
};

}  // namespace kestovane_platform::clipboard

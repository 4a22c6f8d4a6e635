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

// How much of another program's clipboard a snapshot reads. Past any limit the snapshot
// fails (and so nothing is put back): the owner decides how much it offers and how fast it
// writes, and the dictation must not wait for it or run the client out of memory.
struct SnapshotLimits {
  std::size_t type_bytes = std::size_t{16} << 20;   // one type
  std::size_t total_bytes = std::size_t{32} << 20;  // every type together
  std::size_t types = 32;
  std::chrono::milliseconds time{1000};  // the whole snapshot
};

// The owner's types in the order a snapshot reads them: the text types first, each group in
// the owner's order.
std::vector<std::string> text_types_first(std::vector<std::string> types);
// Puts `snapshot`'s items back in the owner's order (`offered`), as it is served again.
void in_offered_order(Snapshot& snapshot, const std::vector<std::string>& offered);

// Keeps count while a snapshot is read, and says which limit it went past.
class SnapshotBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // `started`: when the snapshot began (its time counts from there).
  SnapshotBudget(const SnapshotLimits& limits, std::size_t offered_types,
                 Clock::time_point started = Clock::now());
  // The error text once the owner offered more types than the limit.
  std::optional<std::string> too_many_types() const;
  // How many more bytes the next type may have: the lesser of the type's limit and what is
  // left of the whole.
  std::size_t bytes_left() const;
  // Counts one type read whole; the error text when it went past a byte limit.
  std::optional<std::string> add(std::string_view type, std::size_t bytes);
  // The error text for a type whose reading went past `bytes_left()` without ending.
  std::string too_large(std::string_view type) const;
  Clock::time_point deadline() const { return deadline_; }
  std::string too_slow() const;

 private:
  SnapshotLimits limits_;
  std::size_t offered_types_ = 0;
  std::size_t total_ = 0;
  Clock::time_point deadline_;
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
  // The paste chord follows now: from here on a read of what the last `set_text` put there
  // counts as the focused window's paste (`wait_taken`). Reads before this call do not: a
  // clipboard manager reads every new selection at once.
  virtual void expect_paste();
  // Waits until the focused window has read what the last `set_text` put there since
  // `expect_paste`, or `timeout` passed. True when it was read; nullopt when this back end
  // cannot tell.
  virtual std::optional<bool> wait_taken(std::chrono::milliseconds timeout);
  // True while the clipboard still holds what our last `set_text` put there. The default
  // cannot tell and says false, so that nothing another program put there is overwritten.
  virtual bool holds_ours();
  // Puts `snapshot` back only while the clipboard still holds what our last `set_text` put
  // there; false when it held something else and was left alone. The back ends check and
  // restore in one step on the thread that serves the clipboard, so that a copy the user
  // makes meanwhile is never overwritten; the default checks, then restores.
  virtual std::expected<bool, std::string> restore_if_ours(const Snapshot& snapshot);

  // The limits of `snapshot` (the defaults unless set).
  void set_snapshot_limits(const SnapshotLimits& limits);
  SnapshotLimits snapshot_limits() const;

 private:
  mutable std::mutex limits_mutex_;
  SnapshotLimits limits_;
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
// asks the current owner for UTF8_STRING. A paste counts only from the client of the window
// that has the input focus (or, with the focus following the pointer, the one under it), and
// under a compositor that hands the selection on to its Wayland windows, from the compositor.
class X11Clipboard final : public Clipboard {
 public:
  // Whose conversions of the text count as the focused window's paste.
  enum class PasteReads {
    // The focused window's client only (an X server of its own).
    FocusedClient,
    // Also the window manager's client, which under XWayland is the compositor handing the
    // selection on to Wayland windows. mutter reads every new text once the moment it changes
    // hands, for a copy of its own, whoever has the focus: that first read never counts; each
    // later one is a Wayland window's paste.
    ByCompositorToo,
  };
  // `display_name` nullopt: $DISPLAY. `reply_timeout`: how long a read waits for the owner.
  explicit X11Clipboard(std::optional<std::string> display_name = std::nullopt,
                        std::chrono::milliseconds reply_timeout = std::chrono::seconds(2),
                        PasteReads paste_reads = PasteReads::FocusedClient);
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
  void expect_paste() override;
  // True once the focused window's client (or, as `PasteReads` says, the compositor) has
  // converted the text (not just asked for TARGETS) since `expect_paste`.
  std::optional<bool> wait_taken(std::chrono::milliseconds timeout) override;
  bool holds_ours() override;
  std::expected<bool, std::string> restore_if_ours(const Snapshot& snapshot) override;

  struct Server;  // the serving thread's state

 private:
  std::shared_ptr<Server> server_;
  std::thread thread_;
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

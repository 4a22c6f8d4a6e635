// The desktop's input method (fcitx5, IBus), as far as text delivery must know it: whether
// key events typed now would go into a composition (pinyin and the like) instead of arriving
// as the characters they carry.
//
// The client reaches it only through `InputMethod`; `current()` is the process-wide one (the
// D-Bus back end unless a test installed another one with `ScopedOverride`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestovane_platform::input_method {

// An input method that composes what is typed.
// The engine of an input method that gave no answer in time.
inline constexpr const char* kNoAnswer = "no answer";

struct Composing {
  std::string framework;  // "fcitx5", "IBus"
  std::string engine;     // its engine now, e.g. "pinyin", "libpinyin"
  bool operator==(const Composing&) const = default;
};

class InputMethod {
 public:
  virtual ~InputMethod() = default;
  // The input method that would compose typed keys for the focused application now; nullopt
  // when none runs or it is in direct input. Blocking, but bounded by a short deadline, so a
  // hung one never holds a delivery: one reached that does not answer in time is taken as
  // composing, with the engine `kNoAnswer` (and is logged), since typed keys could then arrive
  // composed into other words and the paste arrives exactly either way.
  virtual std::optional<Composing> composing() = 0;
};

// Test double: answers what it was told, counts the questions.
class FakeInputMethod final : public InputMethod {
 public:
  std::optional<Composing> composing() override;
  void set(std::optional<Composing> answer);
  std::size_t asked() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Composing> answer_;
  std::size_t asked_ = 0;
};

// Asks fcitx5 (its controller on the session bus, org.fcitx.Fcitx5) and then IBus (on its own
// bus, from $IBUS_ADDRESS or the address file ibus-daemon writes under
// $XDG_CONFIG_HOME/ibus/bus/). Each is asked on a connection and a thread of its own, and
// waited for only until the deadline; the process's shared session connection is not used.
class DbusInputMethod final : public InputMethod {
 public:
  struct Options {
    // The session bus's address; nullopt: $DBUS_SESSION_BUS_ADDRESS.
    std::optional<std::string> session_bus = std::nullopt;
    // IBus's bus address; nullopt: $IBUS_ADDRESS, else the address file.
    std::optional<std::string> ibus_address = std::nullopt;
    // For each input method: connecting and asking.
    std::chrono::milliseconds deadline{250};
  };
  DbusInputMethod() : DbusInputMethod(Options{}) {}
  explicit DbusInputMethod(Options options) : options_(std::move(options)) {}
  DbusInputMethod(const DbusInputMethod&) = delete;
  DbusInputMethod& operator=(const DbusInputMethod&) = delete;

  std::optional<Composing> composing() override;

  // The two questions on their own: nullopt when that input method is not composing (or not
  // running); the error when it could not be asked (no bus, no answer within the deadline, ...).
  // IBus is asked only when fcitx5 does not run: fcitx5 also answers as IBus.
  std::expected<std::optional<Composing>, std::string> ask_fcitx5();
  std::expected<std::optional<Composing>, std::string> ask_ibus() const;

 private:
  Options options_;
  std::atomic<bool> fcitx5_running_{false};  // as the last question to fcitx5 found it
};

// Where ibus-daemon writes its address for this session: $IBUS_ADDRESS_FILE, else
// <config>/ibus/bus/<machine id>-<host>-<display> from $WAYLAND_DISPLAY or $DISPLAY ("unix"
// for a local display); nullopt without a display or a machine id.
std::optional<std::string> ibus_address_file();
// The address in such a file ("IBUS_ADDRESS=..."); nullopt when it has none.
std::optional<std::string> ibus_address_in(const std::string& file_text);

// The process-wide input method.
std::shared_ptr<InputMethod> current();

// Installs `input_method` as the process-wide one for its lifetime (tests). Overrides nest.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<InputMethod> input_method);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<InputMethod> previous_;
};

}  // namespace kestovane_platform::input_method

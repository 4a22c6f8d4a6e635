// Synthetic keyboard input shaped like SendInput: a batch of key records goes in, the number
// of records the system took comes back. A batch is inserted as one unbroken sequence.
//
// The client reaches the keyboard only through `Keyboard`; `current()` is the process-wide one
// (the XTest back end unless a test installed another one with `ScopedOverride`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovane_platform::keyboard {

// Record flags, with the values the records carry on Windows.
inline constexpr std::uint32_t kExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kUnicode = 0x0004;

// One keyboard record: a virtual key, or (with kUnicode) one UTF-16 unit in `scan`.
struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra = 0;

  bool key_up() const { return (flags & kKeyUp) != 0; }
  bool unicode() const { return (flags & kUnicode) != 0; }
  bool operator==(const KeyInput&) const = default;
};

// What became of a batch, in more detail than the count `send_input` gives.
struct SendReport {
  enum class Stop {
    Complete,   // every record was sent, and the route saw them reach the system's input
    Untypable,  // stopped before a character this route cannot type (or cannot type safely
                // now): records [inserted, end) were not sent; the caller may paste them
    Failed,     // the route failed; `failure` says why
  };
  std::size_t inserted = 0;
  Stop stop = Stop::Complete;
  // For Failed: a text for the user that names the route.
  std::string failure;

  bool complete() const { return stop == Stop::Complete; }
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Inserts the records in order; returns how many were inserted (all of them on success).
  virtual std::size_t send_input(std::span<const KeyInput> records) = 0;
  // As `send_input`, saying why a batch stopped short. The default derives it from the count.
  virtual SendReport send(std::span<const KeyInput> records);
  // The route's name for the log and the user's texts.
  virtual std::string route_name() const { return "X11 XTest"; }
};

// Test double: records every batch and inserts all records unless told to take fewer.
class FakeKeyboard final : public Keyboard {
 public:
  std::size_t send_input(std::span<const KeyInput> records) override;

  // Answers for the next calls, in order: at most this many records are inserted. Calls
  // after the scripted ones insert everything.
  void script_accepts(std::vector<std::size_t> counts);
  std::vector<std::vector<KeyInput>> batches() const;
  // The records that were inserted, batch after batch (what an application would see).
  std::vector<KeyInput> inserted() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<KeyInput>> batches_;
  std::vector<KeyInput> inserted_;
  std::vector<std::size_t> script_;
  std::size_t next_script_ = 0;
};

// X11 back end through the XTest extension. Virtual keys become the key syms of the same
// keys; UTF-16 units (paired back into characters) are typed through the current key map
// when the character is there without modifiers, and otherwise through spare key codes that
// are remapped to the character for the moment, so any character can be typed whatever the
// layout. Spare codes are given back when the keyboard is destroyed.
//
// The key map is read when the connection opens and again only after another program changed
// it. Applications look a code up when they read its event, so a spare code that typed a
// character is remapped only once the focused application has read that character (it
// answers a ping sent after it), or, for an application that does not answer pings, half a
// second after the character was sent.
class XTestKeyboard final : public Keyboard {
 public:
  // `display_name` nullopt: $DISPLAY. The connection opens at the first batch, and again
  // after it was lost.
  explicit XTestKeyboard(std::optional<std::string> display_name = std::nullopt);
  ~XTestKeyboard() override;
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  std::size_t send_input(std::span<const KeyInput> records) override;

  struct State;  // the X connection and the spare-code table

 private:
  std::mutex mutex_;
  std::optional<std::string> display_name_;
  std::unique_ptr<State> state_;
};

// The process-wide keyboard. Shared, so that an override that ends meanwhile stays valid for
// a caller that still holds it.
std::shared_ptr<Keyboard> current();

// Installs `keyboard` as the process-wide one for its lifetime (tests). Overrides nest.
class ScopedOverride {
 public:
  explicit ScopedOverride(std::shared_ptr<Keyboard> keyboard);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::shared_ptr<Keyboard> previous_;
};

}  // namespace kestovane_platform::keyboard

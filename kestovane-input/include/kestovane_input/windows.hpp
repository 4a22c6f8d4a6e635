// Key records as SendInput takes them: typed Unicode text and Ctrl+V.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kestovane_input/lib.hpp"
#include "kestovane_platform/keyboard.hpp"

namespace kestovane_input::windows {

using Input = kestovane_platform::keyboard::KeyInput;

inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = kestovane_platform::keyboard::kExtendedKey;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = kestovane_platform::keyboard::kKeyUp;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = kestovane_platform::keyboard::kUnicode;

// Two records per UTF-16 unit of `text` (down, then up), virtual key 0, the unit as scan
// code. Invalid UTF-8 bytes become U+FFFD.
std::vector<Input> unicode_text_inputs(std::string_view text);

// Hands `records` to the keyboard in one batch. When fewer are taken than given, every key
// that went down and did not come up again is sent up (a second batch, in reverse order,
// its result ignored), so that no modifier stays held. Returns the count the first batch
// took.
std::size_t send_input_releasing(kestovane_platform::keyboard::Keyboard& keyboard,
                                 std::span<const Input> records);

// As `send_input_releasing`, with the keyboard's report of what became of the batch.
kestovane_platform::keyboard::SendReport send_releasing(kestovane_platform::keyboard::Keyboard& keyboard,
                                                        std::span<const Input> records);

// Types `text` as Unicode key events in one batch; nothing is sent for an empty text.
// "Windows SendInput 未全部送达" when not every record was taken.
std::expected<void, InputError> send_unicode_text(std::string_view text);
std::expected<void, InputError> send_unicode_text(std::string_view text,
                                                  kestovane_platform::keyboard::Keyboard& keyboard);

// Ctrl down, V down, V up, Ctrl up in one batch; "Windows Ctrl+V 注入失败" when not all four
// were taken.
std::expected<void, InputError> simulate_ctrl_v();
std::expected<void, InputError> simulate_ctrl_v(kestovane_platform::keyboard::Keyboard& keyboard);

}  // namespace kestovane_input::windows

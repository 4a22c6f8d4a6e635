// Key syms (X11 and xkbcommon share the values) of what the client types: the virtual keys of
// its records and the characters of its text. Shared by the X11 and Wayland keyboards.
#pragma once

#include <cstdint>

namespace kestovane_platform::keyboard::keysyms {

// The key sym of a virtual key the client sends (key combinations, Ctrl+V, the WeChat
// shortcut, letters and digits); 0 for one it does not know.
std::uint32_t keysym_for_virtual_key(std::uint16_t vk);

// The key sym that stands for one character. The control characters that have keys of their
// own in X11 (line feed, tab, return, ...) get those key syms, since that is how an X11
// application turns a key back into the character.
std::uint32_t keysym_for_code_point(char32_t cp);

}  // namespace kestovane_platform::keyboard::keysyms

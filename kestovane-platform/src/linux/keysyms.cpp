/*
 * Two stateless lookups yield X11 key sym numbers, one from virtual-key codes and one from Unicode
 * characters. Contiguous ranges are computed by offset and the rest go through a switch.
 */
#include "keysyms.hpp"

#include <X11/keysym.h>

namespace kestovane_platform::keyboard::keysyms {

std::uint32_t keysym_for_virtual_key(std::uint16_t vk) {
  // Letters give the lowercase sym, so 0x43 becomes XK_a + 2, XK_c; a capital needs Shift as a
  // record of its own.
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  // 0x87 is 23 past 0x70, so the range ends at XK_F24.
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    // The side-neutral modifier codes share the left key's sym.
    case 0x10:
    case 0xA0:
      return XK_Shift_L;
    case 0xA1:
      return XK_Shift_R;
    case 0x11:
    case 0xA2:
      return XK_Control_L;
    case 0xA3:
      return XK_Control_R;
    case 0x12:
    case 0xA4:
      return XK_Alt_L;
    case 0xA5:
      return XK_Alt_R;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case 0x5B:
      return XK_Super_L;
    case 0x5C:
      return XK_Super_R;
    case 0xBA:
      return XK_semicolon;
    case 0xBB:
      return XK_equal;
    case 0xBC:
      return XK_comma;
    case 0xBD:
      return XK_minus;
    case 0xBE:
      return XK_period;
    case 0xBF:
      return XK_slash;
    case 0xC0:
      return XK_grave;
    case 0xDB:
      return XK_bracketleft;
    case 0xDC:
      return XK_backslash;
    case 0xDD:
      return XK_bracketright;
    case 0xDE:
      return XK_apostrophe;
    default:
      return 0;
  }
}

std::uint32_t keysym_for_code_point(char32_t cp) {
  switch (cp) {
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0D:
    case 0x1B:
      // Line feed, 0x0A, becomes 0xFF0A, XK_Linefeed.
      return 0xFF00 | cp;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // Printable Latin-1 syms equal their code points.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  // Code points stay below bit 24, so the OR loses nothing: U+4E2D becomes 0x01004E2D.
  return 0x01000000 | cp;
}

}  // namespace kestovane_platform::keyboard::keysyms

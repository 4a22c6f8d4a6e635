/*
 * Turns text and the Ctrl+V shortcut into key records and sends them through a Keyboard. Both go
 * through send_releasing, which lets up any key still down when the keyboard takes only part of a
 * batch. Callers compare the inserted count with the number of records and report a shorter one as
 * an error. The overloads without a keyboard use the current one.
 */
#include "kestovane_input/windows.hpp"

#include <algorithm>

#include "kestovane_base/text.hpp"

namespace kestovane_input::windows {

namespace keyboard = kestovane_platform::keyboard;

namespace {

constexpr std::uint16_t VK_CONTROL = 0x11;
constexpr std::uint16_t VK_V = 0x56;

// A key is known by its virtual key, or by its unit for Unicode records.
bool same_key(const Input& a, const Input& b) {
  if (a.unicode() != b.unicode()) return false;
  return a.unicode() ? a.scan == b.scan : a.vk == b.vk;
}

}  // namespace

std::vector<Input> unicode_text_inputs(std::string_view text) {
  std::vector<Input> records;
  // Each UTF-16 unit gets its own press and release, so a character outside the basic plane makes
  // four records.
  std::u16string units = kestovane_base::text::utf8_to_utf16(text);
  records.reserve(units.size() * 2);
  for (char16_t unit : units) {
    auto scan = static_cast<std::uint16_t>(unit);
    records.push_back(Input{0, scan, KEYEVENTF_UNICODE, 0, 0});
    records.push_back(Input{0, scan, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0, 0});
  }
  return records;
}

std::size_t send_input_releasing(keyboard::Keyboard& kb, std::span<const Input> records) {
  return send_releasing(kb, records).inserted;
}

keyboard::SendReport send_releasing(keyboard::Keyboard& kb, std::span<const Input> records) {
  keyboard::SendReport report = kb.send(records);
  // Capped so that `first` below cannot run past the records.
  const std::size_t inserted = std::min(report.inserted, records.size());
  if (inserted >= records.size()) return report;
  // Replays the accepted records to find what is still down. If Ctrl down and V down went in and V
  // up did not, the release is V up, then Ctrl up.
  std::vector<Input> held;
  for (const Input& record : records.first(inserted)) {
    if (!record.key_up()) {
      held.push_back(record);
      continue;
    }
    // The latest press of the same key is the one that came up.
    auto it = std::find_if(held.rbegin(), held.rend(),
                           [&](const Input& down) { return same_key(down, record); });
    // Turns the reverse iterator into the forward one for the same element, which erase needs.
    if (it != held.rend()) held.erase(std::next(it).base());
  }
  if (held.empty()) return report;
  std::vector<Input> release;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    Input up = *it;
    up.flags |= KEYEVENTF_KEYUP;
    release.push_back(up);
  }
  // The result is not looked at; the report returned still describes the first send, so callers
  // see the shortfall.
  kb.send_input(release);
  return report;
}

std::expected<void, InputError> send_unicode_text(std::string_view text) {
  return send_unicode_text(text, *keyboard::current());
}

std::expected<void, InputError> send_unicode_text(std::string_view text, keyboard::Keyboard& kb) {
  std::vector<Input> records = unicode_text_inputs(text);
  if (records.empty()) return {};
  if (send_input_releasing(kb, records) < records.size())
    return std::unexpected(InputError::key_simulation("Windows SendInput 未全部送达"));
  return {};
}

std::expected<void, InputError> simulate_ctrl_v() {
  return simulate_ctrl_v(*keyboard::current());
}

std::expected<void, InputError> simulate_ctrl_v(keyboard::Keyboard& kb) {
  const Input records[] = {
      {VK_CONTROL, 0, 0, 0, 0},
      {VK_V, 0, 0, 0, 0},
      {VK_V, 0, KEYEVENTF_KEYUP, 0, 0},
      {VK_CONTROL, 0, KEYEVENTF_KEYUP, 0, 0},
  };
  if (send_input_releasing(kb, records) < std::size(records))
    return std::unexpected(InputError::key_simulation("Windows Ctrl+V 注入失败"));
  return {};
}

}  // namespace kestovane_input::windows

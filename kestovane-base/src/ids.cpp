/*
 * Makes random UUIDs in lowercase text form through libuuid and checks whether a text has the UUID
 * shape.
 */
#include "kestovane_base/ids.hpp"

#include <uuid/uuid.h>

namespace kestovane_base::ids {

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating zero that libuuid writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens separate groups of 8-4-4-4-12 hex digits; either case passes, and the version digit
    // is not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kestovane_base::ids

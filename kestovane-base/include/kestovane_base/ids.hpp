// Identifiers.
#pragma once

#include <string>
#include <string_view>

namespace kestovane_base::ids {

// A fresh random UUID (version 4) as lower-case hyphenated text,
// e.g. "3f2b8c1e-9a4d-4f6b-8e2a-1c5d7e9f0a3b".
std::string uuid_v4();

// True for 36-character hyphenated UUID text (any version, either case).
bool is_uuid(std::string_view text);

}  // namespace kestovane_base::ids

#include "kestovane_input/lib.hpp"

#include <gtest/gtest.h>

namespace json = kestovane_base::json;
using kestovane_input::InjectionMode;

TEST(InjectionModeJson, FourNamesExactly) {
  const std::pair<const char*, InjectionMode> names[] = {
      {"native_ime", InjectionMode::NativeIme},
      {"auto_paste_restore", InjectionMode::AutoPasteRestore},
      {"auto_paste_keep_clipboard", InjectionMode::AutoPasteKeepClipboard},
      {"clipboard_only", InjectionMode::ClipboardOnly},
  };
  for (const auto& [name, mode] : names) {
    EXPECT_EQ(kestovane_input::to_json(mode), json::Json(name));
    EXPECT_EQ(json::read<InjectionMode>(json::Json(name)), mode);
  }
  EXPECT_EQ(kestovane_input::injection_mode_display_name(InjectionMode::AutoPasteKeepClipboard),
            "AutoPasteKeepClipboard");
  EXPECT_EQ(json::read<InjectionMode>(json::Json("ClipboardOnly")).error(),
            "unknown variant `ClipboardOnly`, expected one of `native_ime`, `auto_paste_restore`, "
            "`auto_paste_keep_clipboard`, `clipboard_only`");
  EXPECT_EQ(json::read<InjectionMode>(json::Json(1)).error(),
            "invalid type: integer `1`, expected variant identifier");
}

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

TEST(ProbeRecordsJson, KeysInOrder) {
  using kestovane_base::json::dump_compact;
  EXPECT_EQ(dump_compact(kestovane_input::to_json(kestovane_input::platform_permission_status())),
            R"({"platform":"windows","accessibility_granted":true,"input_monitoring_granted":true,"detail":"Windows SendInput 可直接输入，管理员权限窗口需同步提权"})");
  EXPECT_EQ(dump_compact(kestovane_input::to_json(kestovane_input::ImeStatus{})),
            R"({"supported":false,"installed":false,"registered":false,"enabled":false,"connected":false,"active":false,"detail":"当前平台暂使用系统事件注入"})");
}

TEST(MouseInputEventJson, TaggedByKind) {
  using kestovane_base::json::dump_compact;
  using E = kestovane_input::MouseInputEvent;
  struct Case {
    E event;
    const char* json;
  };
  for (const auto& c : {Case{E{E::Button{"SW1", true}}, R"({"kind":"button","channel":"SW1","pressed":true})"},
                        Case{E{E::Scroll{-120}}, R"({"kind":"scroll","delta":-120})"},
                        Case{E{E::Motion{3, -1}}, R"({"kind":"motion","dx":3,"dy":-1})"},
                        Case{E{E::Reset{}}, R"({"kind":"reset"})"}}) {
    EXPECT_EQ(dump_compact(kestovane_input::to_json(c.event)), c.json);
  }
}

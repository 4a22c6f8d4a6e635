// The voice macro panel's three operations: a trial run of one stored macro, a typed
// sentence tested against the table, and the built-in table restored.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "kestovane_base/text.hpp"
#include "kestovane_core/engine.hpp"
#include "kestovane_core/engine_delivery.hpp"
#include "kestovane_core/macros.hpp"

namespace kestovane_core::engine {

namespace {

using macros::MacroTestResult;
using macros::VoiceMacro;

boost::asio::awaitable<std::expected<std::string, std::string>> execute_task(KestovaneEngine self,
                                                                             std::string id) {
  // The lock is held for the copy only; the steps run with it released.
  // Named, not a temporary of the co_await: GCC 12 mishandles capturing temporaries there.
  auto copy = [id](const EngineInner& s) -> std::optional<VoiceMacro> {
    for (const VoiceMacro& m : s.config.voice_macros)
      if (m.id == id) return m;
    return std::nullopt;
  };
  auto found = co_await self.read(std::move(copy));
  if (!found) co_return std::unexpected(fmt::format("未找到语音宏: {}", id));
  if (found->steps.empty())
    co_return std::unexpected(fmt::format("语音宏「{}」未配置任何动作步骤", found->name));
  // A trial run from the panel: neither the macro's own switch nor the master switch applies,
  // and the stored steps are performed as they stand.
  auto ran = co_await run_macro_steps_with_permission_prompt(
      found->steps, self.services().desktop(), self.macro_stop());
  if (!ran) co_return std::unexpected(std::move(ran).error());
  auto log = [name = found->name](EngineInner& s) {
    s.push_log("success", fmt::format("手动触发语音宏 [{}]", name));
  };
  co_await self.write(std::move(log));
  co_await self.emit_snapshot();
  co_return fmt::format("已执行语音宏「{}」", found->name);
}

struct MacroTable {
  bool enabled = false;
  std::vector<VoiceMacro> macros;
};

boost::asio::awaitable<std::expected<MacroTestResult, std::string>> test_task(KestovaneEngine self,
                                                                              std::string utterance,
                                                                              bool execute) {
  auto table = co_await self.read([](const EngineInner& s) {
    return MacroTable{s.config.voice_macros_enabled, s.config.voice_macros};
  });
  MacroTestResult result;
  if (!table.enabled) {
    result.message = "语音宏总开关当前已关闭";
    co_return result;
  }
  const std::string trimmed(kestovane_base::text::trim_white_space(utterance));
  auto match = macros::match_voice_macro(table.macros, utterance);
  if (!match) {
    result.message = fmt::format("未匹配到语音宏指令：「{}」", trimmed);
    co_return result;
  }
  result.matched = true;
  result.macro_id = match->id;
  result.macro_name = match->name;
  result.matched_trigger = match->matched_trigger;
  result.resolved_steps = match->steps;
  if (!execute) {
    result.message =
        fmt::format("匹配成功：「{}」（触发词：{}）", match->name, match->matched_trigger);
    co_return result;
  }
  // An empty step list goes to the runner too and counts as performed.
  auto ran = co_await run_macro_steps_with_permission_prompt(
      match->steps, self.services().desktop(), self.macro_stop());
  if (!ran) co_return std::unexpected(std::move(ran).error());
  auto log = [name = match->name, trimmed](EngineInner& s) {
    s.push_log("success", fmt::format("模拟语音宏已执行 [{}] ← 「{}」", name, trimmed));
  };
  co_await self.write(std::move(log));
  co_await self.emit_snapshot();
  result.executed = true;
  result.message =
      fmt::format("已匹配并执行「{}」（触发词：{}）", match->name, match->matched_trigger);
  co_return result;
}

kestovane_base::json::Json default_macros_patch() {
  kestovane_base::json::Json list = kestovane_base::json::Json::array();
  for (const VoiceMacro& m : macros::default_voice_macros()) list.push_back(m.to_json());
  kestovane_base::json::Json patch = kestovane_base::json::Json::object();
  patch["voice_macros"] = std::move(list);
  patch["macro_preset_version"] = macros::MACRO_PRESET_VERSION;
  patch["voice_macros_enabled"] = true;
  return patch;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>>
KestovaneEngine::execute_macro_by_id(std::string macro_id) const {
  return execute_task(*this, std::move(macro_id));
}

boost::asio::awaitable<std::expected<macros::MacroTestResult, std::string>>
KestovaneEngine::test_macro_utterance(std::string utterance, bool execute) const {
  return test_task(*this, std::move(utterance), execute);
}

boost::asio::awaitable<std::expected<AppSnapshot, std::string>>
KestovaneEngine::reset_default_macros() const {
  return patch_config(default_macros_patch());
}

}  // namespace kestovane_core::engine

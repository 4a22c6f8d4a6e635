/*
 * Routes a named command to its handler and sees that a call gets one answer. dispatch() finds the
 * handler and gives it a Reply, whose copies share one State. The first answer goes to the sink
 * and later ones are dropped; if the last copy goes without one, the State answers with an error.
 */
#include "kestovane_desktop/commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "kestovane_base/text.hpp"

namespace kestovane_desktop {

std::string unknown_command_text(std::string_view command) {
  // The name comes from the page and may be anything: only its start is repeated.
  return fmt::format("unknown command `{}`", kestovane_base::text::excerpt(command));
}
std::string arguments_not_object_text(std::string_view command) {
  return fmt::format("command `{}`: the arguments must be a JSON object", command);
}
std::string missing_argument_text(std::string_view command, std::string_view key) {
  return fmt::format("command `{}`: missing argument `{}`", command, key);
}
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return fmt::format("command `{}`: argument `{}`: {}", command, key, reason);
}
std::string no_reply_text(std::string_view command) {
  return fmt::format("command `{}` ended without a reply", command);
}

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(CommandResult result) {
    // Test and set are one atomic step: of two threads answering together, one sees false and goes
    // on. The flag is set before the sink runs, so an answer made from inside the sink is dropped
    // too.
    if (answered.exchange(true)) return;
    if (sink) sink(std::move(result));
  }
  ~State() {
    // Runs on whichever thread drops the last copy, so the sink must still be usable then.
    if (!answered.load()) answer(std::unexpected(no_reply_text(command)));
  }
};

Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Reply::resolve(CommandResult result) const {
  state_->answer(std::move(result));
}
bool Reply::answered() const {
  return state_->answered.load();
}

std::expected<JsonObject, std::string> JsonObject::from_json(kestovane_base::json::ValueRef v) {
  if (!v->is_object()) return std::unexpected(v.invalid_type("a JSON object"));
  return JsonObject{*v};
}

CommandTable& CommandTable::raw(std::string name, RawHandler handler) {
  // Registering a name again replaces its handler.
  handlers_.insert_or_assign(std::move(name), std::move(handler));
  return *this;
}

CommandTable& CommandTable::merge(CommandTable other) {
  // On a shared name the merged table wins. The key is copied because map keys are const; the
  // handler can be moved.
  for (auto& [name, handler] : other.handlers_)
    handlers_.insert_or_assign(name, std::move(handler));
  return *this;
}

bool CommandTable::contains(std::string_view name) const {
  return handlers_.contains(name);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

void CommandTable::dispatch(Invocation inv, const Json& args, Reply reply) const {
  auto it = handlers_.find(inv.command);
  if (it == handlers_.end()) return reply.fail(unknown_command_text(inv.command));
  // The arguments are passed by reference, so a handler that answers later must copy what it still
  // needs.
  it->second(std::move(inv), args, std::move(reply));
}

}  // namespace kestovane_desktop

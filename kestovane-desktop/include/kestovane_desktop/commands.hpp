// The command bridge's native side: a table from command names to handlers whose arguments
// are decoded, by type, before the handler runs.
//
//   CommandTable table;
//   table.task("touchpad_gain", rt.executor(),
//              Args<std::string, std::optional<std::uint8_t>>{{"address", "gain"}},
//              [](Invocation inv, std::string address, std::optional<std::uint8_t> gain)
//                  -> boost::asio::awaitable<CommandResult> { ... co_return Json(5); });
//   table.now("open_page", Args<>{}, [](Invocation inv) -> CommandResult { return Json(); });
//
// A page request {name, args} is answered by the table: a name it does not hold, arguments that
// are not a JSON object, a missing argument or one of the wrong JSON type are refused with the
// framework's own texts below and no handler runs. Arguments are read with kestovane_base's
// typed reader (json::read<T>): `std::uint8_t` takes 9 but refuses "9" and 300; an optional
// argument may be absent or null; `Json` takes anything; `JsonObject` only an object; a record
// type with a `from_json` reads as itself.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/json.hpp"
#include "kestovane_desktop/types.hpp"

namespace kestovane_desktop {

class App;
// The application handle: cheap to copy, usable from any thread (see app.hpp).
using AppHandle = std::shared_ptr<App>;

// A reply: the JSON value the page's promise resolves with, or a failure text the promise
// rejects with (as a string).
using CommandResult = std::expected<Json, std::string>;

// The framework's own refusals.
std::string unknown_command_text(std::string_view command);
std::string arguments_not_object_text(std::string_view command);
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);
std::string no_reply_text(std::string_view command);

// Where a request came from.
struct Invocation {
  AppHandle app;
  // Label of the window whose page sent the request.
  std::string window;
  std::string command;
};

// The one answer to one request. Copyable; may be answered from any thread; the first answer
// counts and later ones are dropped. When the last copy goes without an answer (a task that
// was cancelled or threw), the page gets no_reply_text.
class Reply {
 public:
  using Sink = std::function<void(CommandResult)>;
  Reply(std::string command, Sink sink);

  void resolve(CommandResult result) const;
  void ok(Json value) const { resolve(std::move(value)); }
  void fail(std::string text) const { resolve(std::unexpected(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Argument keys of a command, one per decoded type: Args<std::string, bool>{{"name", "autoPaste"}}.
template <class... T>
struct Args {
  std::array<std::string_view, sizeof...(T)> keys{};
};

// An argument that must be a JSON object (a settings patch).
struct JsonObject {
  Json value;
  static std::expected<JsonObject, std::string> from_json(kestovane_base::json::ValueRef v);
};

namespace detail {

template <class T>
struct is_optional_arg : std::false_type {};
template <class T>
struct is_optional_arg<std::optional<T>> : std::true_type {};

template <class T>
std::expected<T, std::string> decode_argument(const Json& args, std::string_view command,
                                              std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (is_optional_arg<T>::value) {
      return T{};
    } else {
      return std::unexpected(missing_argument_text(command, key));
    }
  }
  auto value = kestovane_base::json::read<T>(kestovane_base::json::ValueRef(*it));
  if (!value) return std::unexpected(invalid_argument_text(command, key, value.error()));
  return value;
}

// Decodes every argument in key order; the first refusal wins.
template <class... T, std::size_t... I>
std::expected<std::tuple<T...>, std::string> decode_arguments(const Json& args,
                                                              std::string_view command,
                                                              const Args<T...>& spec,
                                                              std::index_sequence<I...>) {
  if constexpr (sizeof...(T) == 0) {
    (void)args;
    (void)command;
    (void)spec;
    return std::tuple<>{};
  } else {
    if (!args.is_object()) return std::unexpected(arguments_not_object_text(command));
    std::tuple<std::expected<T, std::string>...> decoded{
        decode_argument<T>(args, command, spec.keys[I])...};
    std::string error;
    ((error.empty() && !std::get<I>(decoded) ? (void)(error = std::get<I>(decoded).error())
                                             : (void)0),
     ...);
    if (!error.empty()) return std::unexpected(std::move(error));
    return std::tuple<T...>{std::move(*std::get<I>(decoded))...};
  }
}

}  // namespace detail

class CommandTable {
 public:
  // Called with the raw argument value; the handler answers through the Reply.
  using RawHandler = std::function<void(Invocation, const Json& args, Reply)>;

  // Adds (or replaces) a command whose handler decodes for itself.
  CommandTable& raw(std::string name, RawHandler handler);

  // A handler that runs at once on the thread that receives the request (the main thread):
  // f(Invocation, T...) -> CommandResult.
  template <class... T, class F>
  CommandTable& now(std::string name, Args<T...> args, F f) {
    std::string command = name;
    return raw(std::move(name), [command, args, f = std::move(f)](
                                    Invocation inv, const Json& raw_args, Reply reply) {
      auto decoded =
          detail::decode_arguments(raw_args, command, args, std::index_sequence_for<T...>{});
      if (!decoded) return reply.fail(std::move(decoded).error());
      reply.resolve(std::apply(
          [&](auto&... a) -> CommandResult { return f(std::move(inv), std::move(a)...); },
          *decoded));
    });
  }

  // A handler that runs as a task on `executor` (the engine's runtime) and answers when it
  // ends: f(Invocation, T...) -> boost::asio::awaitable<CommandResult>. Take every argument by
  // value: the task outlives the request.
  template <class... T, class F>
  CommandTable& task(std::string name, kestovane_base::async::Executor executor, Args<T...> args,
                     F f) {
    std::string command = name;
    return raw(std::move(name), [command, executor, args, f = std::move(f)](
                                    Invocation inv, const Json& raw_args, Reply reply) {
      auto decoded =
          detail::decode_arguments(raw_args, command, args, std::index_sequence_for<T...>{});
      if (!decoded) return reply.fail(std::move(decoded).error());
      (void)kestovane_base::async::spawn(
          executor,
          [f, inv = std::move(inv), values = std::move(*decoded),
           reply]() mutable -> boost::asio::awaitable<void> {
            CommandResult result = co_await std::apply(
                [&](auto&... a) { return f(std::move(inv), std::move(a)...); }, values);
            reply.resolve(std::move(result));
          });
    });
  }

  // Moves every command of `other` in (other's win on equal names).
  CommandTable& merge(CommandTable other);

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

  // Answers one request: the handler of `name`, or unknown_command_text. Thread: the caller's.
  void dispatch(Invocation inv, const Json& args, Reply reply) const;

 private:
  std::map<std::string, RawHandler, std::less<>> handlers_;
};

}  // namespace kestovane_desktop

/*
 * Supplies what an application is started from: menu entries, the spec a Builder gathers, and two
 * plugins whose commands the page can call. Builder's setters only store into the spec; nothing
 * starts until build() hands it to the backend it is given. The plugins' handlers check the page's
 * arguments first and then work through the running application carried by the invocation. The
 * file dialog answers through a callback, the opener with its return value.
 */
#include "kestovane_desktop/app.hpp"

#include <fmt/format.h>

namespace kestovane_desktop {

MenuEntry MenuEntry::item(std::string id, std::string text, bool enabled) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.enabled = enabled;
  return e;
}

MenuEntry MenuEntry::check(std::string id, std::string text, bool checked, bool enabled) {
  // item() fills the shared fields and leaves the kind as Item, so the kind must be set after it.
  MenuEntry e = item(std::move(id), std::move(text), enabled);
  e.kind = Kind::Check;
  e.checked = checked;
  return e;
}

MenuEntry MenuEntry::submenu(std::string id, std::string text, std::vector<MenuEntry> children) {
  MenuEntry e = item(std::move(id), std::move(text));
  e.kind = Kind::Submenu;
  e.children = std::move(children);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

Builder& Builder::plugin(Plugin plugin) {
  // Plugins add up in call order, while a second invoke_handler() or setup() replaces the first.
  // The GTK back end merges in this order and the spec's own commands last, so the later handler
  // wins a duplicate name.
  spec_.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandTable commands) {
  spec_.commands = std::move(commands);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  spec_.setup = std::move(hook);
  return *this;
}

Expected<std::unique_ptr<RunningApp>> Builder::build(Context context, const Backend& backend) && {
  // The spec is given away on the next line, so the builder is spent even when the backend fails.
  spec_.context = std::move(context);
  return backend(std::move(spec_));
}

namespace {

std::expected<FileFilter, std::string> read_filter(const Json& v) {
  if (!v.is_object()) return std::unexpected("a filter must be an object");
  FileFilter f;
  // A missing or non-text name is tolerated and keeps the default; `extensions` is required,
  // though an empty array passes.
  if (auto it = v.find("name"); it != v.end() && it->is_string()) f.name = it->get<std::string>();
  auto ext = v.find("extensions");
  if (ext == v.end() || !ext->is_array()) return std::unexpected("a filter needs `extensions`");
  for (const auto& e : *ext) {
    if (!e.is_string()) return std::unexpected("an extension must be text");
    f.extensions.push_back(e.get<std::string>());
  }
  return f;
}

// The page may open web and mail addresses; files and folders are the client's to open.
bool page_may_open(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://", "mailto:", "tel:"})
    if (url.starts_with(scheme)) return true;
  return false;
}

}  // namespace

Plugin file_dialog_plugin() {
  Plugin p;
  p.name = "dialog";
  p.commands.raw("framework:dialog.open", [](Invocation inv, const Json& args, Reply reply) {
    FileDialogOptions options;
    // Null arguments are accepted and give a dialog with default options.
    if (!args.is_null() && !args.is_object())
      return reply.fail(arguments_not_object_text(inv.command));
    if (args.is_object()) {
      if (auto it = args.find("title"); it != args.end()) {
        if (!it->is_string() && !it->is_null())
          return reply.fail(invalid_argument_text(inv.command, "title", "expected text"));
        if (it->is_string()) options.title = it->get<std::string>();
      }
      if (auto it = args.find("filters"); it != args.end() && !it->is_null()) {
        if (!it->is_array())
          return reply.fail(invalid_argument_text(inv.command, "filters", "expected a sequence"));
        for (const auto& f : *it) {
          auto filter = read_filter(f);
          if (!filter)
            return reply.fail(invalid_argument_text(inv.command, "filters", filter.error()));
          options.filters.push_back(std::move(*filter));
        }
      }
    }
    // The callback holds a copy of the reply, which keeps the call open after this handler
    // returns.
    inv.app->pick_file(std::move(options), [reply](std::optional<std::filesystem::path> path) {
      // No path, as after a cancel, is a successful null and not a failure.
      reply.ok(path ? Json(path->string()) : Json(nullptr));
    });
  });
  return p;
}

Plugin opener_plugin() {
  Plugin p;
  p.name = "opener";
  p.commands.now("framework:opener.open_url", Args<std::string>{{"url"}},
                 [](Invocation inv, std::string url) -> CommandResult {
                   if (!page_may_open(url))
                     return std::unexpected(fmt::format("not allowed to open `{}`", url));
                   auto r = inv.app->open_url(std::move(url));
                   if (!r) return std::unexpected(r.error());
                   return Json(nullptr);
                 });
  return p;
}

}  // namespace kestovane_desktop

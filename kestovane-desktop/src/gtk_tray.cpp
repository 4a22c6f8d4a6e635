// The back end's tray icon: an Ayatana indicator with its menu.
#include "gtk_internal.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would reach into the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kestovane_desktop::gtk::internal {

GtkTray::~GtkTray() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
  std::error_code ec;
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ec);
}

struct ItemRef {
  GtkTray* tray;
  std::string id;
};

void GtkTray::on_activate(GtkMenuItem*, gpointer data) {
  auto* ref = static_cast<ItemRef*>(data);
  if (ref->tray->spec_.on_menu) ref->tray->spec_.on_menu(ref->tray->app_, ref->id);
}

GtkMenu* GtkTray::build_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& e : entries) {
    GtkWidget* w = nullptr;
    Item item;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Check:
        w = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
        item.check = true;
        break;
      case MenuEntry::Kind::Item:
        w = gtk_menu_item_new_with_label(e.text.c_str());
        break;
      case MenuEntry::Kind::Submenu:
        w = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), GTK_WIDGET(build_menu(e.children)));
        break;
    }
    if (e.kind != MenuEntry::Kind::Separator) gtk_widget_set_sensitive(w, e.enabled);
    if (e.kind == MenuEntry::Kind::Item || e.kind == MenuEntry::Kind::Check) {
      auto* ref = new ItemRef{this, e.id};
      item.handler = g_signal_connect_data(
          w, "activate", G_CALLBACK(&GtkTray::on_activate), ref,
          +[](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags{});
    }
    if (!e.id.empty()) {
      item.widget = w;
      items_.insert_or_assign(e.id, item);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

// Where no tray host (StatusNotifierWatcher) is on the bus, the indicator falls back to a
// GtkStatusIcon after a while. That is an X11 system-tray icon: on any other display it has no
// image widget, shows nothing and prints "gtk_widget_get_scale_factor: assertion
// 'GTK_IS_WIDGET (widget)' failed" for every icon it is given. Off X11 the indicator is made
// from a subclass without that fallback.
GType indicator_without_fallback_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(
        APP_INDICATOR_TYPE, "KestovaneIndicatorWithoutFallback", parent.class_size,
        +[](gpointer klass, gpointer) {
          auto* c = static_cast<AppIndicatorClass*>(klass);
          c->fallback = nullptr;
          c->unfallback = nullptr;
        },
        parent.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

AppIndicator* new_indicator(const std::string& id) {
  constexpr const char* kIcon = "application-x-executable";
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return app_indicator_new(id.c_str(), kIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  return APP_INDICATOR(g_object_new(indicator_without_fallback_type(), "id", id.c_str(), "category",
                                    "ApplicationStatus", "icon-name", kIcon, nullptr));
}

Result GtkTray::create() {
  indicator_ = new_indicator(spec_.id);
  if (indicator_ == nullptr) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  menu_ = build_menu(spec_.menu);
  g_object_ref_sink(menu_);
  app_indicator_set_menu(indicator_, menu_);
  if (spec_.icon) {
    if (auto r = set_icon(*spec_.icon); !r) return r;
  }
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result GtkTray::set_icon(const Image& icon) {
  auto png = icon.to_png();
  if (!png) return std::unexpected(png.error());
  // A new file name for every image: indicator hosts cache icons by name. A name left by an
  // earlier process of the same id is skipped, never reused.
  std::filesystem::path file;
  for (int attempt = 0;; ++attempt) {
    file = dir_ / (spec_.id + "-" + std::to_string(::getpid()) + "-" +
                   std::to_string(++icon_serial_) + ".png");
    auto written = private_files::write_new_file(file, *png);
    if (written) break;
    std::error_code ec;
    if (attempt >= 100 || !std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
      return std::unexpected("cannot write the tray icon: " + written.error());
  }
  app_indicator_set_icon_full(indicator_, file.c_str(), spec_.tooltip.c_str());
  std::error_code ec;
  if (!icon_file_.empty()) std::filesystem::remove(icon_file_, ec);
  icon_file_ = file;
  spec_.icon = icon;
  return {};
}

Result GtkTray::set_tooltip(std::string text) {
  spec_.tooltip = std::move(text);
  app_indicator_set_title(indicator_, spec_.tooltip.c_str());
  return {};
}

Expected<GtkTray::Item*> GtkTray::find(std::string_view item_id) {
  auto it = items_.find(item_id);
  if (it == items_.end()) return std::unexpected("no menu item `" + std::string(item_id) + "`");
  return &it->second;
}

Result GtkTray::set_item_text(std::string_view item_id, std::string text) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  gtk_menu_item_set_label(GTK_MENU_ITEM((*item)->widget), text.c_str());
  return {};
}

Result GtkTray::set_item_checked(std::string_view item_id, bool checked) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  if (!(*item)->check) return std::unexpected("`" + std::string(item_id) + "` is no check item");
  // The click handler is for the user's clicks only.
  g_signal_handler_block((*item)->widget, (*item)->handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM((*item)->widget), checked);
  g_signal_handler_unblock((*item)->widget, (*item)->handler);
  return {};
}

Expected<bool> GtkTray::is_item_checked(std::string_view item_id) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  if (!(*item)->check) return std::unexpected("`" + std::string(item_id) + "` is no check item");
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*item)->widget)) != FALSE;
}

Result GtkTray::set_item_enabled(std::string_view item_id, bool enabled) {
  auto item = find(item_id);
  if (!item) return std::unexpected(item.error());
  gtk_widget_set_sensitive((*item)->widget, enabled);
  return {};
}

}  // namespace kestovane_desktop::gtk::internal

// The back end's windows: a GTK window with its web view, the page's bridge and events, the
// layer-shell panel and the shape of a transparent window on an X screen without a compositor.
#include "gtk_internal.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would reach into the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace kestovane_desktop::gtk::internal {

GtkWin::~GtkWin() {
  if (renewal_ != 0) g_source_remove(renewal_);
  if (screen_watched_ != nullptr) g_signal_handlers_disconnect_by_data(screen_watched_, this);
  if (shape_ != nullptr) cairo_region_destroy(shape_);
  if (win_ != nullptr) gtk_widget_destroy(GTK_WIDGET(win_));
  if (css_ != nullptr) g_object_unref(css_);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  WindowEvent event{WindowEvent::CloseRequested{}};
  w->deliver(event);
  return std::get<WindowEvent::CloseRequested>(event.kind).prevent ? TRUE : FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view u = uri != nullptr ? uri : "";
  // New windows are never opened; the app's pages (and a blank page) are the only places.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_uri(u) || u == "about:blank"))
    return FALSE;
  klog::warn(kTarget, "refused navigation to {}", u);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* win = static_cast<GtkWin*>(self);
  if (event == WEBKIT_LOAD_STARTED) win->page_unloaded();
  // Loaded whether or not the window is on screen; the client benchmark times start-up by it.
  if (event == WEBKIT_LOAD_FINISHED) {
    klog::debug(kTarget, "window {}: page loaded", win->label());
    WindowEvent loaded{WindowEvent::PageLoaded{}};
    win->deliver(loaded);
    win->app().page_finished(win);
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer self) {
  static_cast<GtkWin*>(self)->web_process_ended(reason);
}

void GtkWin::create(WebKitWebContext* context, bool automation, GtkWin* related) {
  related_ = related;
  win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(win_);
  gtk_window_set_title(win_, config_.title.c_str());
  gtk_window_set_default_size(win_, static_cast<int>(config_.width),
                              static_cast<int>(config_.height));
  gtk_window_set_resizable(win_, config_.resizable);
  gtk_window_set_decorated(win_, config_.decorations);
  if (config_.min_width || config_.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config_.min_width.value_or(1));
    hints.min_height = static_cast<int>(config_.min_height.value_or(1));
    gtk_window_set_geometry_hints(win_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config_.centered) gtk_window_set_position(win_, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(win_, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(win_, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(win_, config_.skip_taskbar);
  if (!config_.focusable) {
    gtk_window_set_accept_focus(win_, FALSE);
    gtk_window_set_focus_on_map(win_, FALSE);
    if (!config_.decorations) gtk_window_set_type_hint(win_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }
  if (config_.visible_on_all_workspaces) gtk_window_stick(win_);
  if (config_.transparent) {
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win_))))
      gtk_widget_set_visual(GTK_WIDGET(win_), v);
    gtk_widget_set_app_paintable(GTK_WIDGET(win_), TRUE);
    follow_compositing();
  }
  if (config_.overlay_panel) make_layer_surface();

  ucm_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "kestovane",
                                                                         nullptr);
  g_signal_connect(ucm_, "script-message-with-reply-received::kestovane",
                   G_CALLBACK(&GtkApp::on_bridge_message), &app_);
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, script);
  webkit_user_script_unref(script);

  make_view(context, automation);
  g_object_unref(ucm_);  // the view holds it
  g_signal_connect(win_, "delete-event", G_CALLBACK(on_delete), this);
  // Whoever shows or hides the window (our requests, the driver, the user's close), the
  // handler hears it from GTK itself.
  g_signal_connect(win_, "show", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     WindowEvent event{WindowEvent::Shown{}};
                     static_cast<GtkWin*>(self)->deliver(event);
                     static_cast<GtkWin*>(self)->app_.visibility_changed();
                   }),
                   this);
  g_signal_connect(win_, "hide", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     WindowEvent event{WindowEvent::Hidden{}};
                     static_cast<GtkWin*>(self)->deliver(event);
                     static_cast<GtkWin*>(self)->app_.visibility_changed();
                   }),
                   this);
  g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<GtkWin*>(self);
                     w->view_ = nullptr;
                     w->ucm_ = nullptr;
                     // Our reference goes with the window; every request now fails as closed.
                     GtkWindow* win = w->win_;
                     w->win_ = nullptr;
                     g_object_unref(win);
                   }),
                   this);
}

void GtkWin::make_view(WebKitWebContext* context, bool automation) {
  // Every view has a content manager of its own: it carries the window's bridge, and the
  // bridge tells the windows apart by it. A related view shares the web process of `related`
  // and takes its settings object as it is, already set: the settings are the same for every
  // window, and a related view whose own settings were changed after it was made (the
  // acceleration policy) crashed the shared web process.
  WebKitWebView* related = related_ != nullptr ? related_->view_ : nullptr;
  if (related == nullptr) {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // Before any page loads: the web processes it starts need EGL.
    app_.let_gl_in();
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, automation);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                app_.options().console_to_stdout);
    if (!app_.render_choice().hardware)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else {
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                     webkit_web_view_get_settings(related), "user-content-manager", ucm_,
                     "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  }
  if (config_.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    // Without a size request the view asks for more than the window's size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(config_.width),
                                static_cast<int>(config_.height));
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // A page closing its view only hides the window; WebDriver ending its session needs the
  // window gone.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* w = static_cast<GtkWin*>(self);
                     if (w->win_ == nullptr) return;
                     if (w->app_.options().automation)
                       gtk_widget_destroy(GTK_WIDGET(w->win_));
                     else
                       gtk_widget_hide(GTK_WIDGET(w->win_));
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

gboolean GtkWin::renew_view(gpointer self) {
  auto* w = static_cast<GtkWin*>(self);
  w->renewal_ = 0;
  if (w->win_ == nullptr || w->view_ == nullptr) return G_SOURCE_REMOVE;
  // The content manager, and with it the window's bridge, goes over to the new view (and the
  // context too, should the first window have closed meanwhile).
  WebKitWebContext* context = webkit_web_view_get_context(w->view_);
  g_object_ref(w->ucm_);
  gtk_container_remove(GTK_CONTAINER(w->win_), GTK_WIDGET(w->view_));
  w->view_ = nullptr;
  w->make_view(context, w->app_.options().automation);
  g_object_unref(w->ucm_);
  w->load_page();
  return G_SOURCE_REMOVE;
}

void GtkWin::web_process_ended(WebKitWebProcessTerminationReason reason) {
  // Nothing runs the page any more: events wait for the next one.
  bridge_ready_ = false;
  if (view_ == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string_view why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const auto now = std::chrono::steady_clock::now();
  const Options& options = app_.options();
  while (!reloads_.empty() && now - reloads_.front() >= options.web_process_reload_period)
    reloads_.pop_front();
  if (reloads_.size() >= options.web_process_reloads) {
    klog::error(kTarget,
                "window {}: web process {}; not reloading the page again after {} reloads "
                "within {} s",
                config_.label, why, reloads_.size(), options.web_process_reload_period.count());
    return;
  }
  reloads_.push_back(now);
  klog::warn(kTarget, "window {}: web process {}; reloading the page", config_.label, why);
  // The first window reloads its page at once, so that by the time this runs its page has a
  // new web process to share.
  if (related_ != nullptr && related_->view_ != nullptr) {
    if (renewal_ == 0) renewal_ = g_idle_add(&GtkWin::renew_view, this);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri != nullptr && is_app_uri(uri))
    webkit_web_view_reload(view_);
  else
    load_page();
}

void GtkWin::load_page() {
  if (view_ == nullptr) return;
  const std::string uri = std::string(kAppOrigin) + config_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

Result GtkWin::show() {
  if (win_ == nullptr) return closed();
  if (config_.focusable)
    gtk_window_present(win_);
  else
    gtk_widget_show(GTK_WIDGET(win_));
  return {};
}
Result GtkWin::hide() {
  if (win_ == nullptr) return closed();
  gtk_widget_hide(GTK_WIDGET(win_));
  return {};
}
Result GtkWin::unminimize() {
  if (win_ == nullptr) return closed();
  gtk_window_deiconify(win_);
  return {};
}
Result GtkWin::set_focus() {
  if (win_ == nullptr) return closed();
  if (!config_.focusable) return std::unexpected(std::string("the window takes no focus"));
  gtk_window_present_with_time(win_, GDK_CURRENT_TIME);
  return {};
}
Expected<bool> GtkWin::is_visible() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  return gtk_widget_get_visible(GTK_WIDGET(win_)) != FALSE;
}
Expected<PhysicalPosition> GtkWin::outer_position() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  int x = 0, y = 0;
  gtk_window_get_position(win_, &x, &y);
  return PhysicalPosition{x * scale(), y * scale()};
}
Result GtkWin::set_outer_position(PhysicalPosition p) {
  if (win_ == nullptr) return closed();
  if (layer_) return set_layer_position(p);
  gtk_window_move(win_, p.x / scale(), p.y / scale());
  return {};
}

void GtkWin::make_layer_surface() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  if (!gtk_layer_is_supported()) {
    klog::warn(kTarget,
               "window {}: the compositor offers no layer shell; it places the window and may "
               "give it the focus",
               config_.label);
    return;
  }
  // Before the window is realized: it then never becomes an ordinary toplevel.
  gtk_layer_init_for_window(win_);
  gtk_layer_set_namespace(win_, config_.label.c_str());
  gtk_layer_set_layer(win_, GTK_LAYER_SHELL_LAYER_OVERLAY);
  // Anchored to the bottom edge alone, the compositor centres it across the output's free
  // area (what panels leave) and keeps it off the panels.
  gtk_layer_set_anchor(win_, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
  gtk_layer_set_keyboard_mode(win_, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  gtk_layer_set_exclusive_zone(win_, 0);
  // No output named: the compositor shows it on the one the user works on, which only it
  // knows (Wayland tells no client where the pointer is).
  gtk_layer_set_monitor(win_, nullptr);
  layer_ = true;
  klog::info(kTarget, "window {}: a layer-shell overlay panel", config_.label);
}

Result GtkWin::set_layer_position(PhysicalPosition p) {
  // The position keeps its distance from the bottom of the monitor it was worked out for;
  // the compositor centres the panel and chooses the output.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(win_));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    const Monitor physical = monitor_of(m, i);
    const PhysicalRect& r = physical.rect;
    if (p.x < r.position.x || p.y < r.position.y ||
        p.x >= r.position.x + static_cast<std::int64_t>(r.size.width) ||
        p.y >= r.position.y + static_cast<std::int64_t>(r.size.height))
      continue;
    const int s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    const int bottom = g.y + g.height - p.y / s - static_cast<int>(config_.height);
    gtk_layer_set_margin(win_, GTK_LAYER_SHELL_EDGE_BOTTOM, std::max(0, bottom));
    return {};
  }
  return std::unexpected(std::string("the position is on no monitor"));
}

void GtkWin::follow_compositing() {
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(win_));
  if (!GDK_IS_X11_SCREEN(screen)) return;
  auto update = +[](GdkScreen* screen, gpointer self) {
    auto* w = static_cast<GtkWin*>(self);
    if (w->win_ == nullptr) return;
    const bool shaped = gdk_screen_is_composited(screen) == FALSE;
    if (shaped == (w->shape_ != nullptr)) return;
    if (shaped) {
      // Nothing shows until the window has drawn something.
      w->shape_ = cairo_region_create();
    } else {
      cairo_region_destroy(w->shape_);
      w->shape_ = nullptr;
    }
    klog::info(kTarget, "window {}: {}", w->config_.label,
               shaped ? "no compositor: shaped to what it draws" : "a compositor: unshaped");
    w->apply_shape();
    gtk_widget_queue_draw(GTK_WIDGET(w->win_));
  };
  update(screen, this);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(update), this);
  screen_watched_ = screen;
  // The shape goes to the X window once it exists, and every showing draws the whole window
  // (an empty shape gets no exposures from the server).
  g_signal_connect_after(win_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                           static_cast<GtkWin*>(self)->apply_shape();
                         }),
                         this);
  g_signal_connect_after(
      win_, "map", G_CALLBACK(+[](GtkWidget* w, gpointer) { gtk_widget_queue_draw(w); }), nullptr);
  g_signal_connect_after(win_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) {
                           static_cast<GtkWin*>(self)->shape_to_drawing(cr);
                           return FALSE;
                         }),
                         this);
}

void GtkWin::shape_to_drawing(cairo_t* cr) {
  if (shape_ == nullptr) return;
  // What the window has just drawn (children included) is in the paint buffer: the drawn
  // area's pixels decide the shape there, and the rest of the shape stays as it was.
  cairo_surface_t* target = cairo_get_target(cr);
  cairo_surface_flush(target);
  double ox = 0, oy = 0;
  cairo_surface_get_device_offset(target, &ox, &oy);
  cairo_surface_t* image = cairo_surface_map_to_image(target, nullptr);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_format(image) != CAIRO_FORMAT_ARGB32) {
    cairo_surface_unmap_image(target, image);
    return;
  }
  const int iw = cairo_image_surface_get_width(image);
  const int ih = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  cairo_region_t* drawn = cairo_region_create();
  cairo_region_t* opaque = cairo_region_create();
  cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
  auto take = [&](double x, double y, double w, double h) {
    double x0 = x, y0 = y, x1 = x + w, y1 = y + h;
    cairo_user_to_device(cr, &x0, &y0);
    cairo_user_to_device(cr, &x1, &y1);
    // Buffer pixels, inside the buffer.
    const int bx0 = std::clamp(static_cast<int>(std::floor(std::min(x0, x1))), 0, iw);
    const int by0 = std::clamp(static_cast<int>(std::floor(std::min(y0, y1))), 0, ih);
    const int bx1 = std::clamp(static_cast<int>(std::ceil(std::max(x0, x1))), 0, iw);
    const int by1 = std::clamp(static_cast<int>(std::ceil(std::max(y0, y1))), 0, ih);
    if (bx1 <= bx0 || by1 <= by0) return;
    // The window's own pixels are the buffer's less its offset.
    const int wx = -static_cast<int>(ox), wy = -static_cast<int>(oy);
    const cairo_rectangle_int_t area{bx0 + wx, by0 + wy, bx1 - bx0, by1 - by0};
    cairo_region_union_rectangle(drawn, &area);
    for (int y = by0; y < by1; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      int run = -1;
      for (int x = bx0; x <= bx1; ++x) {
        // Half covered or more counts: edges and soft shadows cannot blend without a
        // compositor, and the fainter half of them would show as dark fringes.
        const bool solid = x < bx1 && (row[x] >> 24) >= 128;
        if (solid && run < 0) run = x;
        if (!solid && run >= 0) {
          const cairo_rectangle_int_t span{run + wx, y + wy, x - run, 1};
          cairo_region_union_rectangle(opaque, &span);
          run = -1;
        }
      }
    }
  };
  if (clip->status == CAIRO_STATUS_SUCCESS) {
    for (int i = 0; i < clip->num_rectangles; ++i)
      take(clip->rectangles[i].x, clip->rectangles[i].y, clip->rectangles[i].width,
           clip->rectangles[i].height);
  } else {
    double x1, y1, x2, y2;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    take(x1, y1, x2 - x1, y2 - y1);
  }
  cairo_rectangle_list_destroy(clip);
  cairo_surface_unmap_image(target, image);
  cairo_region_t* next = cairo_region_copy(shape_);
  cairo_region_subtract(next, drawn);
  cairo_region_union(next, opaque);
  cairo_region_destroy(drawn);
  cairo_region_destroy(opaque);
  if (cairo_region_equal(next, shape_)) {
    cairo_region_destroy(next);
    return;
  }
  cairo_region_destroy(shape_);
  shape_ = next;
  apply_shape();
}

void GtkWin::apply_shape() {
  GdkWindow* gw = win_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(win_)) : nullptr;
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  // Straight to the X window: GDK would also clip its own drawing to a shape it knows of,
  // and the window must keep drawing where the shape may grow.
  if (shape_ == nullptr) {
    XShapeCombineMask(dpy, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  const int n = cairo_region_num_rectangles(shape_);
  std::vector<XRectangle> rects(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(shape_, i, &r);
    rects[static_cast<std::size_t>(i)] = {static_cast<short>(r.x), static_cast<short>(r.y),
                                          static_cast<unsigned short>(r.width),
                                          static_cast<unsigned short>(r.height)};
  }
  XShapeCombineRectangles(dpy, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, rects.data(), n, ShapeSet,
                          Unsorted);
}
Result GtkWin::set_icon(const Image& icon) {
  if (win_ == nullptr) return closed();
  if (icon.width == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return std::unexpected(std::string("the icon has no pixels or a wrong size"));
  GdkPixbuf* pb = pixbuf_of(icon);
  gtk_window_set_icon(win_, pb);
  g_object_unref(pb);
  return {};
}
Expected<Theme> GtkWin::theme() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  return theme_of_settings();
}
Expected<std::optional<Monitor>> GtkWin::current_monitor() {
  if (win_ == nullptr) return std::unexpected(closed().error());
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win_));
  GdkDisplay* display = gdk_display_get_default();
  if (gw == nullptr || display == nullptr) return std::optional<Monitor>{};
  GdkMonitor* m = gdk_display_get_monitor_at_window(display, gw);
  if (m == nullptr) return std::optional<Monitor>{};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == m) return std::optional<Monitor>{monitor_of(m, i)};
  return std::optional<Monitor>{monitor_of(m, 0)};
}
Result GtkWin::set_shadow(bool) {
  // Server-side decorated X11 windows get their shadow (if any) from the window manager; an
  // undecorated window has none. Nothing to ask of GTK.
  if (win_ == nullptr) return closed();
  return {};
}
Result GtkWin::set_background_color(Rgba c) {
  if (win_ == nullptr) return closed();
  if (css_ == nullptr) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(win_)),
                                   GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: rgba(" + std::to_string(c.r) + "," +
                          std::to_string(c.g) + "," + std::to_string(c.b) + "," +
                          std::to_string(c.a / 255.0) + "); }";
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  return {};
}
Result GtkWin::set_webview_background_color(Rgba c) {
  if (view_ == nullptr) return closed();
  const GdkRGBA colour{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &colour);
  return {};
}
Result GtkWin::set_always_on_top(bool on) {
  if (win_ == nullptr) return closed();
  gtk_window_set_keep_above(win_, on);
  return {};
}
Result GtkWin::set_visible_on_all_workspaces(bool on) {
  if (win_ == nullptr) return closed();
  if (on)
    gtk_window_stick(win_);
  else
    gtk_window_unstick(win_);
  return {};
}

void GtkWin::emit(const std::string& event, const Json& payload) {
  if (view_ == nullptr) return;
  if (bridge_ready_) return run_emit(event, payload);
  std::size_t same = 0;
  for (const auto& [name, _] : waiting_) same += name == event ? 1 : 0;
  if (same < kQueuedEventsPerName) waiting_.emplace_back(event, payload);
}

void GtkWin::page_started() {
  bridge_ready_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& [event, payload] : waiting) run_emit(event, payload);
}

void GtkWin::run_emit(const std::string& event, const Json& payload) {
  const std::string js = "window.__kestovaneEmit && window.__kestovaneEmit(" + dump(Json(event)) +
                         "," + dump(payload) + ")";
  webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace kestovane_desktop::gtk::internal

// The back end's application: start-up and the single-instance guard, the windows and
// set-up, the main loop and its queue, monitors, the file dialog and the trays.
#include "gtk_internal.hpp"

namespace kestovane_desktop::gtk::internal {

GtkApp::GtkApp(AppSpec spec, Options options)
    : context_(std::move(spec.context)), options_(std::move(options)) {
  for (auto& p : spec.plugins) commands_.merge(std::move(p.commands));
  commands_.merge(std::move(spec.commands));
  if (!context_.default_icon_png.empty()) {
    if (auto img = Image::from_png(context_.default_icon_png)) default_icon_ = std::move(*img);
  }
  {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) executable_.assign(self, static_cast<std::size_t>(n));
  }
  runtime_dir_ = options_.runtime_dir.value_or(std::filesystem::path{});
  if (runtime_dir_.empty()) {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r != nullptr && *r == '/')
      runtime_dir_ = std::filesystem::path(r) / context_.identity.identifier;
    else
      runtime_dir_ = std::filesystem::temp_directory_path() /
                     (context_.identity.identifier + "-" + std::to_string(::getuid()));
  }
}

GtkApp::~GtkApp() {
  if (hidden_pages_timer_ != 0) g_source_remove(hidden_pages_timer_);
  if (release_timer_ != 0) g_source_remove(release_timer_);
  // The desktop's settings object outlives this application: its theme handlers go first.
  if (theme_watched_ != nullptr) g_signal_handlers_disconnect_by_data(theme_watched_, this);
  trays_.clear();
  if (tray_folder_ && tray_folder_->fresh) {
    std::error_code ec;
    std::filesystem::remove(tray_folder_->path, ec);  // empty once the trays are gone
  }
  windows_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (gapp_ != nullptr) g_object_unref(gapp_);
}

Expected<bool> GtkApp::start() {
  if (!options_.automation) {
    // WebKit opens a remote inspector port when these are set; only automation wants that.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // The windows carry the application's id as their WM_CLASS (X11) and app id (Wayland),
  // whatever the executable is called: the desktop entry named after the id matches them.
  // The name before the display opens; the class after, as GTK's start-up sets its own (the
  // name with a capital) and the windows take it when they are realized.
  const bool named = g_application_id_is_valid(context_.identity.identifier.c_str());
  if (named) g_set_prgname(context_.identity.identifier.c_str());
  bool overlay_panel = false;
  for (const WindowConfig& w : context_.windows) overlay_panel = overlay_panel || w.overlay_panel;
  const DisplayFacts facts = probe_display(overlay_panel);
  const DisplayChoice display = choose_display(facts);
  if (display.x11) gdk_set_allowed_backends("x11");
  // Before the application registers: its start-up would end the process without a display.
  // GDK probes GLX for its visuals as the display opens, WebKit's UI side EGL as its context
  // and first view are made: let_gl_in() once that view is made.
  no_gl_.emplace(display.x11 || (!facts.wayland_session && facts.gdk_backend.empty()));
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    no_gl_.reset();
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  if (named) gdk_set_program_class(context_.identity.identifier.c_str());
  klog::info(kTarget, "display: {}", display.reason);
  render_ = choose_rendering(probe_rendering());
  klog::info(kTarget, "web views: {}", render_.reason);
  const bool unique = options_.single_instance && !options_.automation &&
                      g_application_id_is_valid(context_.identity.identifier.c_str());
  gapp_ = gtk_application_new(unique ? context_.identity.identifier.c_str() : nullptr,
                              unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(gapp_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* app = static_cast<GtkApp*>(self);
                     // The first activation is our own start; later ones come from a second
                     // start of the client, which wants the main window.
                     if (!app->activated_once_) {
                       app->activated_once_ = true;
                       return;
                     }
                     if (GtkWin* main = app->find_window(app->options_.main_window)) {
                       (void)main->unminimize();
                       (void)main->show();
                       (void)main->set_focus();
                     }
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(gapp_), nullptr, &error)) {
    // No session bus: run on our own, without the single-instance guard.
    klog::warn(kTarget,
               "cannot register on the session bus ({}); running without the "
               "single-instance guard",
               take_error(error, "unknown error"));
  }
  if (g_application_get_is_remote(G_APPLICATION(gapp_))) {
    klog::info(kTarget, "another instance is running; bringing it forward");
    // Running the remote instance sends the activation and then unregisters it from the bus,
    // which a bare activation leaves for the destructor (and GIO warns about).
    g_application_run(G_APPLICATION(gapp_), 0, nullptr);
    return false;
  }
  return true;
}

Result GtkApp::build_windows_and_setup(std::vector<Plugin>& plugins, SetupHook& setup) {
  const std::string& ident = context_.identity.identifier;
  const std::filesystem::path data =
      options_.data_dir.value_or(xdg_dir("XDG_DATA_HOME", ".local/share") / ident / "webview");
  const std::filesystem::path cache = xdg_dir("XDG_CACHE_HOME", ".cache") / ident / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(
      memory, static_cast<double>(options_.web_process_memory_check.count()));
  web_context_ =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  use_web_extension();
  webkit_web_context_register_uri_scheme(web_context_, kScheme, &GtkApp::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Emitted just before a web process is spawned: the start's records time its launch by it.
  g_signal_connect(web_context_, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) {
                     klog::debug(kTarget, "a web process is starting");
                   }),
                   nullptr);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(
        web_context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto* app = static_cast<GtkApp*>(self);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
          webkit_application_info_set_version(info, 0, 1, 0);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                auto* app = static_cast<GtkApp*>(self);
                if (app->windows_.empty()) return nullptr;
                GtkWin* first = app->windows_.front().get();
                if (first->win_ != nullptr) gtk_widget_show(GTK_WIDGET(first->win_));
                return first->view();
              }),
              self);
        }),
        this);
  }

  // One web process for all the windows: the first window's view (the main window, the one
  // the driver gets under automation) is made on its own, every later one is related to it.
  // A crash of that process ends every page: the first window reloads its page, and every
  // other window's page comes back in a new view related to it (a view reloaded on its own
  // would get a web process of its own).
  if (context_.windows.size() > 1)
    klog::info(kTarget, "{}",
               options_.shared_web_process ? "the windows share one web process"
                                           : "each window has a web process of its own");
  for (const WindowConfig& config : context_.windows) {
    auto w = std::make_unique<GtkWin>(*this, config);
    w->create(web_context_, options_.automation,
              options_.shared_web_process && !windows_.empty() ? windows_.front().get() : nullptr);
    gtk_application_add_window(gapp_, w->win_);
    windows_.push_back(std::move(w));
  }
  if (default_icon_) {
    for (auto& w : windows_) (void)w->set_icon(*default_icon_);
  }
  // The theme of every window follows the desktop's settings.
  if (GtkSettings* s = gtk_settings_get_default()) {
    auto changed = +[](GObject*, GParamSpec*, gpointer self) {
      auto* app = static_cast<GtkApp*>(self);
      const Theme theme = theme_of_settings();
      for (auto& w : app->windows_) {
        WindowEvent event{WindowEvent::ThemeChanged{theme}};
        w->deliver(event);
      }
    };
    g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(changed), this);
    g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(changed), this);
    theme_watched_ = s;
  }
  // What is on screen first gets the web process first: the hidden windows' pages wait for
  // the shown windows' pages (the HUD's boot would otherwise share the one web process's
  // thread with the main page's).
  for (auto& w : windows_)
    if (w->config_.visible && !options_.automation) shown_loading_.push_back(w.get());
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    GtkWin& w = *windows_[i];
    const bool shown = w.config_.visible && !options_.automation;
    if (!shown && !shown_loading_.empty()) {
      hidden_waiting_.push_back(&w);
      continue;
    }
    // Under automation the driver loads the first window's page itself.
    if (!(options_.automation && i == 0)) w.load_page();
    if (shown) (void)w.show();
  }
  if (!hidden_waiting_.empty()) {
    hidden_pages_timer_ = g_timeout_add(
        static_cast<guint>(options_.hidden_pages_wait.count()),
        +[](gpointer self) -> gboolean {
          auto* app = static_cast<GtkApp*>(self);
          app->hidden_pages_timer_ = 0;
          app->load_hidden_pages();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  klog::debug(kTarget, "windows created, their pages loading");

  for (auto& p : plugins) {
    if (!p.setup) continue;
    if (auto r = p.setup(*this); !r) return r;
  }
  if (setup) {
    if (auto r = setup(*this); !r) return r;
  }
  klog::debug(kTarget, "set-up done");
  return {};
}

void GtkApp::use_web_extension() {
  std::vector<std::filesystem::path> candidates;
  if (options_.web_extensions_dir) {
    candidates.push_back(*options_.web_extensions_dir);
  } else if (!executable_.empty()) {
    // A build tree keeps it beside the executable; an installed client under its prefix's
    // lib folder (/usr/bin/.. for the package, wherever an unpacked copy lies).
    const std::filesystem::path bin = std::filesystem::path(executable_).parent_path();
    candidates.push_back(bin / "web-extensions");
    candidates.push_back((bin / ".." / KESTOVANE_WEB_EXTENSIONS_SUBDIR).lexically_normal());
  }
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / kWebExtensionFile, ec)) continue;
    webkit_web_context_set_web_extensions_directory(web_context_, dir.c_str());
    web_extension_ = true;
    klog::debug(kTarget, "web process extension in {}", dir.string());
    return;
  }
  klog::warn(kTarget,
             "no web process extension in {}: the pages' memory is released only under memory "
             "pressure",
             candidates.empty() ? std::string("(no folder)") : candidates.back().string());
}

void GtkApp::visibility_changed() {
  if (!web_extension_ || !running_) return;
  bool any_shown = false;
  for (const auto& w : windows_)
    any_shown = any_shown || (w->win_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(w->win_)));
  if (any_shown) {
    if (release_timer_ != 0) g_source_remove(release_timer_);
    release_timer_ = 0;
    return;
  }
  if (release_timer_ != 0) return;  // the last window went: the wait runs from the first
  release_timer_ = g_timeout_add(
      static_cast<guint>(options_.release_memory_after.count()),
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        app->release_timer_ = 0;
        app->release_memory();
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::release_memory() {
  // One page a web process: with the shared process, the first window's.
  for (const auto& w : windows_) {
    if (w->view_ == nullptr || !w->bridge_ready_) continue;
    webkit_web_view_send_message_to_page(
        w->view_, webkit_user_message_new(kReleaseMemoryMessage, nullptr), nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          WebKitUserMessage* reply =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (reply == nullptr) {
            klog::debug(kTarget, "the web process did not release its memory: {}",
                        take_error(error, "no answer"));
            return;
          }
          GVariant* params = webkit_user_message_get_parameters(reply);
          if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(sttx)"))) {
            const char* how = nullptr;
            guint64 before = 0;
            guint64 after = 0;
            gint64 took = 0;
            g_variant_get(params, "(&sttx)", &how, &before, &after, &took);
            klog::debug(kTarget,
                        "web process released memory ({}): {:.1f} MB of its own before, {:.1f} "
                        "MB after, in {:.1f} ms",
                        how, static_cast<double>(before) / 1024.0,
                        static_cast<double>(after) / 1024.0, static_cast<double>(took) / 1000.0);
          }
          g_object_unref(reply);
        },
        nullptr);
    if (options_.shared_web_process) break;
  }
}

void GtkApp::page_finished(GtkWin* win) {
  std::erase(shown_loading_, win);
  if (shown_loading_.empty()) load_hidden_pages();
}

void GtkApp::load_hidden_pages() {
  shown_loading_.clear();
  if (hidden_pages_timer_ != 0) {
    g_source_remove(hidden_pages_timer_);
    hidden_pages_timer_ = 0;
  }
  auto waiting = std::exchange(hidden_waiting_, {});
  for (GtkWin* w : waiting) w->load_page();
}

int GtkApp::run_loop(const RunHandler& handler) {
  // The windows and the tray keep the process alive, not a window count.
  g_application_hold(G_APPLICATION(gapp_));
  // Ctrl+C in a terminal, or a session ending, quits as the tray's quit does: through the
  // exit event, so the engine shuts down in order.
  auto quit = +[](gpointer self) -> gboolean {
    static_cast<GtkApp*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, quit, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, quit, this);
  running_ = true;
  schedule_drain();
  if (handler) handler(*this, RunEvent{RunEvent::Ready{}});
  klog::debug(kTarget, "event loop running");
  g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  g_source_remove(sigint);
  g_source_remove(sigterm);
  running_ = false;
  // What is still queued runs before the exit event, so no request is lost silently.
  drain(this);
  {
    std::lock_guard lk(m_);
    ended_ = true;
    queue_.clear();
  }
  const int code = exit_code_.load();
  if (handler) handler(*this, RunEvent{RunEvent::Exit{code}});
  if (restart_) {
    // The new process must be able to take the single-instance name.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_)))
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
    if (!executable_.empty()) {
      char* argv[] = {executable_.data(), nullptr};
      ::execv(executable_.c_str(), argv);
    }
    klog::error(kTarget, "restart failed: cannot start {} again",
                executable_.empty() ? std::string("the client") : executable_);
  }
  return code;
}

Result GtkApp::post(std::function<void(App&)> task) {
  {
    std::lock_guard lk(m_);
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    queue_.push_back(std::move(task));
  }
  schedule_drain();
  return {};
}

void GtkApp::schedule_drain() {
  {
    std::lock_guard lk(m_);
    if (drain_scheduled_ || queue_.empty()) return;
    drain_scheduled_ = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, this, nullptr);
}

gboolean GtkApp::drain(gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  for (;;) {
    std::function<void(App&)> task;
    {
      std::lock_guard lk(app->m_);
      if (app->queue_.empty()) {
        app->drain_scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(app->queue_.front());
      app->queue_.pop_front();
    }
    task(*app);
  }
}

void GtkApp::exit(int code) {
  exit_code_ = code;
  // Through the main context, so a call from any thread ends the loop on the main thread.
  g_main_context_invoke(
      nullptr,
      +[](gpointer self) -> gboolean {
        g_application_quit(G_APPLICATION(static_cast<GtkApp*>(self)->gapp_));
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkApp::restart() {
  restart_ = true;
  exit(0);
}

Result GtkApp::emit_to(std::string_view label, std::string event, Json payload) {
  bool known = false;
  for (const WindowConfig& w : context_.windows) known = known || w.label == label;
  if (!known) return std::unexpected("no window `" + std::string(label) + "`");
  return post(
      [label = std::string(label), event = std::move(event), payload = std::move(payload)](App& a) {
        if (GtkWin* w = static_cast<GtkApp&>(a).find_window(label)) w->emit(event, payload);
      });
}

Result GtkApp::emit_all(std::string event, Json payload) {
  return post([event = std::move(event), payload = std::move(payload)](App& a) {
    for (auto& w : static_cast<GtkApp&>(a).windows_) w->emit(event, payload);
  });
}

Result GtkApp::open_url(std::string url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return std::unexpected(take_error(error, "cannot open " + url));
  return {};
}

void GtkApp::pick_file(FileDialogOptions options,
                       std::function<void(std::optional<std::filesystem::path>)> done) {
  auto posted = post([options = std::move(options), done](App& a) mutable {
    auto& app = static_cast<GtkApp&>(a);
    if (auto answer = automation_file_answer(app.options_.automation)) {
      done(std::move(*answer));
      return;
    }
    GtkWin* main = app.find_window(app.options_.main_window);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.c_str(), main != nullptr ? main->win_ : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    auto* held = new std::function<void(std::optional<std::filesystem::path>)>(std::move(done));
    g_signal_connect(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* cb = static_cast<std::function<void(std::optional<std::filesystem::path>)>*>(data);
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = path;
              g_free(path);
            }
          }
          (*cb)(chosen);
          delete cb;
          g_object_unref(d);
        }),
        held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!posted) done(std::nullopt);
}

std::vector<Window*> GtkApp::windows() {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

GtkWin* GtkApp::find_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w.get();
  return nullptr;
}

GtkWin* GtkApp::window_of(WebKitUserContentManager* ucm) {
  for (auto& w : windows_)
    if (w->content_manager() == ucm) return w.get();
  return nullptr;
}

Expected<std::vector<Monitor>> GtkApp::available_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display"));
  std::vector<Monitor> out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(monitor_of(gdk_display_get_monitor(display, i), i));
  return out;
}

Expected<std::optional<Monitor>> GtkApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display"));
  // Wayland has no primary monitor: the first one stands in.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0)
    primary = gdk_display_get_monitor(display, 0);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    if (gdk_display_get_monitor(display, i) == primary)
      return std::optional<Monitor>{monitor_of(primary, i)};
  return std::optional<Monitor>{};
}

Expected<PhysicalPosition> GtkApp::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  // GDK would answer with the pointer's place on one of our own surfaces, if any, taken for
  // desktop coordinates: no answer is better.
  if (display != nullptr && GDK_IS_WAYLAND_DISPLAY(display))
    return std::unexpected(std::string("Wayland does not tell clients where the pointer is"));
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::unexpected(std::string("no pointer"));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

Expected<Tray*> GtkApp::create_tray(TraySpec spec) {
  if (tray_by_id(spec.id) != nullptr)
    return std::unexpected("a tray icon `" + spec.id + "` exists already");
  if (!tray_folder_) {
    // The cache folder is the fall-back when the runtime folder's place is not private.
    auto folder = private_files::private_folder(
        runtime_dir_, xdg_dir("XDG_CACHE_HOME", ".cache") / context_.identity.identifier);
    if (!folder) return std::unexpected("cannot create the tray icon folder: " + folder.error());
    tray_folder_ = std::move(*folder);
  }
  auto tray = std::make_unique<GtkTray>(*this, std::move(spec), tray_folder_->path);
  if (auto r = tray->create(); !r) return std::unexpected(r.error());
  trays_.push_back(std::move(tray));
  return trays_.back().get();
}

Tray* GtkApp::tray_by_id(std::string_view id) {
  for (auto& t : trays_)
    if (t->id() == id) return t.get();
  return nullptr;
}

}  // namespace kestovane_desktop::gtk::internal

// The back end's `kestovane://app/` scheme and the command bridge of the app's pages.
#include "gtk_internal.hpp"

namespace kestovane_desktop::gtk::internal {

// ---- the scheme -----------------------------------------------------------------------------

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  // WebKit calls this as a plain C callback, so the application arrives as the user data pointer.
  auto* app = static_cast<GtkApp*>(self);
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  const std::string_view uri = uri_text != nullptr ? uri_text : "";
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Only the app's own host serves anything; the asset table is looked up by exact path, so
  // no path can reach outside it.
  const Asset* asset = is_app_uri(uri) ? app->context_.assets.find(path) : nullptr;

  static constexpr std::string_view kNotFound = "not found";
  // The bytes are wrapped, not copied, so the asset table must stay unchanged while WebKit is
  // still reading the stream. The same goes for the fallback text, which is static.
  GBytes* bytes = asset != nullptr ? g_bytes_new_static(asset->data.data(), asset->data.size())
                                   : g_bytes_new_static(kNotFound.data(), kNotFound.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string mime = asset != nullptr ? mime_type_for(path) : "text/plain";
  webkit_uri_scheme_response_set_status(response, asset != nullptr ? 200 : 404,
                                        asset != nullptr ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // With sniffing off, the engine refuses a script whose type is not a JavaScript one. A new kind
  // of page file therefore needs its entry in `mime_type_for`.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!app->context_.content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                app->context_.content_security_policy.c_str());
  // The response takes ownership of the headers, which is why they are not freed below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  if (asset == nullptr) klog::debug(kTarget, "no page file for {}", uri);
}

// ---- the bridge -----------------------------------------------------------------------------

void GtkApp::answer(WebKitScriptMessageReply* reply, JSCContext* jsc, CommandResult result) {
  // Ends a request that went through the command table. It gives up the references to `reply` and
  // `jsc` taken in `on_bridge_message`, so it must run exactly once per request.
  if (result) {
    JSCValue* v = jsc_value_new_from_json(jsc, dump(*result).c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    // The page's promise rejects with the text itself (the bridge script parses it back).
    webkit_script_message_reply_return_error_message(reply, dump(Json(result.error())).c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(jsc);
}

namespace {
void return_null(WebKitScriptMessageReply* reply, JSCValue* value) {
  // The null has to be made in the message's own script context; the context is borrowed from
  // `value` and not unreferenced.
  JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
}
}  // namespace

gboolean GtkApp::on_bridge_message(WebKitUserContentManager* ucm, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The sender is found through its content manager, and the check below uses the address the view
  // shows now, not anything the message claims.
  GtkWin* win = app->window_of(ucm);
  const char* page =
      win != nullptr && win->view() != nullptr ? webkit_web_view_get_uri(win->view()) : nullptr;
  auto refuse = [&](const std::string& text) {
    // The text is sent as a JSON string, so `denied` travels as `"denied"` and the script's
    // `JSON.parse` gives the page the plain text back.
    webkit_script_message_reply_return_error_message(reply, dump(Json(text)).c_str());
    return TRUE;
  };
  // Pages can change settings the engine acts on; only the app's own pages may ask.
  if (win == nullptr || page == nullptr || !is_app_uri(page)) {
    klog::warn(kTarget, "refused a bridge message from {}",
               page != nullptr ? page : "an unknown page");
    return refuse("refused: the bridge answers only the app's own pages");
  }
  // The bridge script sends JSON text; the reader bounds the nesting and the work.
  if (!jsc_value_is_string(value)) return refuse("refused: a bridge message is {cmd, args}");
  // The string is a fresh copy owned by this function, freed as soon as the reader is done with
  // it.
  gchar* raw = jsc_value_to_string(value);
  auto request = kestovane_base::json::parse(raw != nullptr ? raw : "");
  g_free(raw);
  if (!request) return refuse("refused: the bridge message cannot be read: " + request.error());
  // The order matters: `contains` guards the lookup, since indexing a missing key would insert a
  // null, and indexing a value that is not an object would throw.
  if (!request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string())
    return refuse("refused: a bridge message is {cmd, args}");
  const std::string command = (*request)["cmd"].get<std::string>();
  const Json args = request->contains("args") ? (*request)["args"] : Json::object();

  // The two framework messages are answered here and do not reach the command table. The script
  // sends this one after it has defined its emit entry point, so events can be delivered from then
  // on.
  if (command == "framework:page.started") {
    win->page_started();
    return_null(reply, value);
    return TRUE;
  }
  if (command == "framework:page.rendered") {
    klog::debug(kTarget, "window {}: page rendered ({})", win->label(), page);
    return_null(reply, value);
    return TRUE;
  }

  // WebKit's reply object is only borrowed during this callback, while a command may answer later.
  // The extra references keep the reply and its script context alive until `answer` drops them.
  webkit_script_message_reply_ref(reply);
  JSCContext* jsc = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // A weak reference keeps a command that holds on to its `Reply` from keeping the application
  // alive.
  std::weak_ptr<App> weak = app->weak_from_this();
  Reply answer(command, [weak, reply, jsc](CommandResult result) {
    auto strong = weak.lock();
    if (!strong) return;
    auto* gapp = static_cast<GtkApp*>(strong.get());
    (void)gapp->post([gapp, reply, jsc, result = std::move(result)](App&) mutable {
      gapp->answer(reply, jsc, std::move(result));
    });
  });
  app->commands_.dispatch(Invocation{app->handle(), win->label(), command}, args, answer);
  // TRUE tells WebKit that the message is handled, even though the reply may still be to come.
  return TRUE;
}

}  // namespace kestovane_desktop::gtk::internal

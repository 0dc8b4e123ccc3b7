#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>

#include "assets.hpp"
#include "problem.hpp"
#include "shell/gtk_services.hpp"
#include "shell/router.hpp"
#include "shell/window_state.hpp"
#include "util/text.hpp"

namespace lv::shell {

namespace {

constexpr const char* kChannel = "lvIpc";
// The quoted placeholder in the shell script that becomes the web view's token.
constexpr std::string_view kTokenPlaceholder = "\"__LV_IPC_TOKEN__\"";

struct WebWindow {
  App::Impl* owner = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string token;
  std::string committed_url;
  bool fullscreen = false;
  std::function<void(App&, const std::string&, PageLoad)> on_page_load;
};

std::string random_token() {
  gchar* uuid = g_uuid_string_random();
  std::string t(uuid);
  g_free(uuid);
  return t;
}

std::string replace_token(std::string_view script, const std::string& token) {
  std::string s(script);
  if (const auto at = s.find(kTokenPlaceholder); at != std::string::npos)
    s.replace(at, kTokenPlaceholder.size(), "\"" + token + "\"");
  return s;
}

}  // namespace

struct App::Impl {
  App* self = nullptr;
  ShellContext ctx;
  std::vector<Plugin> plugins;
  SetupFn setup;
  GtkApplication* gapp = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
  EventRegistry events;
  std::unique_ptr<Router> router;
  StateRegistry registry;
  GtkDialogs gtk_dialogs{[this](const std::string& label) -> void* {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second->window;
  }};
  GtkClipboardService gtk_clipboard;
  GioOpener gio_opener;
  std::unique_ptr<WindowStateStore> window_state;
  bool set_up = false;
  int exit_status = 0;
  // Window titles by label, readable from any thread; a label is here while its window exists.
  std::mutex titles_mutex;
  std::map<std::string, std::string, std::less<>> titles;

  WebWindow* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  template <class T>
  const T* plugin() const {
    for (const auto& p : plugins)
      if (const auto* v = std::get_if<T>(&p)) return v;
    return nullptr;
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->set_up) {
      impl->set_up = true;
      if (impl->setup) {
        if (auto r = impl->setup(*impl->self); !r) {
          report_setup_failure(r.error());
          impl->exit_status = 1;
          impl->close_all();
          g_application_quit(G_APPLICATION(impl->gapp));
        }
      }
      return;
    }
    // Activation after the first: a second launch of the program.
    if (const auto* si = impl->plugin<SingleInstancePlugin>(); si && si->on_second_launch)
      si->on_second_launch(*impl->self, {}, {});
  }

  static void report_setup_failure(const std::string& error) {
    unexpected_problem("Failed to setup app: " + error);
  }

  void close_all() {
    std::vector<GtkWindow*> open;
    for (auto& [label, w] : windows) open.push_back(w->window);
    for (auto* w : open) gtk_widget_destroy(GTK_WIDGET(w));
  }

  void save_window_state(WebWindow& w) {
    if (!window_state) return;
    WindowGeometry g;
    gtk_window_get_size(w.window, &g.width, &g.height);
    gtk_window_get_position(w.window, &g.x, &g.y);
    g.maximized = gtk_window_is_maximized(w.window);
    g.decorated = gtk_window_get_decorated(w.window);
    g.fullscreen = w.fullscreen;
    window_state->save(w.label, g);
  }

  void restore_window_state(WebWindow& w) {
    if (!window_state) return;
    const auto g = window_state->load(w.label);
    if (!g) return;
    gtk_window_set_default_size(w.window, g->width, g->height);
    gtk_window_move(w.window, g->x, g->y);
    gtk_window_set_decorated(w.window, g->decorated);
    if (g->maximized) gtk_window_maximize(w.window);
    if (g->fullscreen) gtk_window_fullscreen(w.window);
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const auto served = assets::serve(*impl->ctx.assets, webkit_uri_scheme_request_get_path(request));
    if (!served) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not available");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    const std::string mime(served->content_type.substr(0, served->content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    if (event == WEBKIT_LOAD_COMMITTED) {
      // From here on the page's calls are judged by this address; the old page's listeners go.
      w->committed_url = url;
      w->owner->events.clear(w->label);
    }
    if (!w->on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED) w->on_page_load(*w->owner->self, url, PageLoad::started);
    if (event == WEBKIT_LOAD_FINISHED) w->on_page_load(*w->owner->self, url, PageLoad::finished);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    Impl* impl = w->owner;
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    auto responder = std::make_shared<Responder>([reply, js](bool ok, Json result) {
      const Json answer = ok ? Json{{"ok", true}, {"value", std::move(result)}}
                             : Json{{"ok", false}, {"error", std::move(result)}};
      std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
      post_to_main([reply, js, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });

    gchar* raw_json = jsc_value_to_json(value, 0);
    const Json msg = Json::parse(raw_json ? raw_json : "", nullptr, false);
    g_free(raw_json);
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      responder->reject("invalid message to the shell");
      return TRUE;
    }
    CommandMessage call;
    call.command = msg["cmd"].get<std::string>();
    call.window = w->label;
    call.webview = w->label;
    call.url = w->committed_url;
    call.responder = responder;
    call.app = impl->self;
    // Only the top frame's shell script knows the view's token; a call without it comes from
    // elsewhere (another frame) and is refused like any call that the access list does not allow.
    if (!msg.contains("token") || !msg["token"].is_string() || msg["token"].get<std::string>() != w->token) {
      responder->reject(acl::refusal_text(call.command));
      return TRUE;
    }
    if (msg.contains("raw") && msg["raw"].is_string()) {
      gsize len = 0;
      guchar* bytes = g_base64_decode(msg["raw"].get_ref<const std::string&>().c_str(), &len);
      call.raw_body = std::string(reinterpret_cast<const char*>(bytes), len);
      g_free(bytes);
      call.payload = nullptr;
    } else {
      const auto& p = msg.contains("payload") && msg["payload"].is_string()
                          ? msg["payload"].get_ref<const std::string&>()
                          : std::string("{}");
      call.payload = Json::parse(p, nullptr, false);
      if (call.payload.is_discarded()) {
        responder->reject("invalid message to the shell");
        return TRUE;
      }
    }
    if (msg.contains("headers") && msg["headers"].is_object())
      for (const auto& [k, v] : msg["headers"].items())
        if (v.is_string()) call.headers[ascii::to_lower(k)] = v.get<std::string>();
    impl->router->dispatch(call, assets::is_local_url(call.url));
    return TRUE;
  }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

App::~App() {
  impl_->close_all();
  if (impl_->gapp) g_object_unref(impl_->gapp);
}

int App::run() {
  const int status = g_application_run(G_APPLICATION(impl_->gapp), 0, nullptr);
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

std::expected<void, std::string> App::create_window(const WindowOptions& o) {
  if (impl_->find(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
  auto w = std::make_unique<WebWindow>();
  w->owner = impl_.get();
  w->label = o.label;
  w->token = random_token();
  w->on_page_load = o.on_page_load;

  // One user-content manager per web view: the page object, the plugin members and the window's
  // own script, in the top frame only, before the page's scripts.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr)) {
    g_object_unref(ucm);
    return std::unexpected("cannot register the IPC channel");
  }
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(Impl::on_message), w.get());
  const auto add_script = [ucm](const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  if (impl_->ctx.config.global_page_api)
    for (const auto script : impl_->ctx.page_scripts) add_script(replace_token(script, w->token));
  if (!o.init_script.empty()) add_script(o.init_script);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  w->content = ucm;  // owned by the web view from here on
  g_object_unref(ucm);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(Impl::on_load_changed), w.get());

  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window, o.title.c_str());
  gtk_window_set_default_size(w->window, o.width, o.height);
  gtk_window_set_resizable(w->window, o.resizable);
  if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), o.width, o.height);
  gtk_window_set_decorated(w->window, o.decorations);
  if (o.min_size) {
    GdkGeometry g{};
    g.min_width = o.min_size->first;
    g.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  impl_->restore_window_state(*w);

  g_signal_connect(
      w->window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) {
        static_cast<WebWindow*>(data)->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
      }),
      w.get());
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* ww = static_cast<WebWindow*>(data);
                     ww->owner->save_window_state(*ww);
                     return FALSE;
                   }),
                   w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* ww = static_cast<WebWindow*>(data);
                     Impl* impl = ww->owner;
                     // The web view and its content manager may outlive this record.
                     g_signal_handlers_disconnect_by_data(ww->view, ww);
                     g_signal_handlers_disconnect_by_data(ww->content, ww);
                     impl->events.clear(ww->label);
                     {
                       std::lock_guard lock(impl->titles_mutex);
                       impl->titles.erase(ww->label);
                     }
                     impl->windows.erase(ww->label);
                   }),
                   w.get());
  gtk_application_add_window(impl_->gapp, w->window);

  const std::string url = o.local ? std::string(assets::kOrigin) + "/" + o.url : o.url;
  webkit_web_view_load_uri(w->view, url.c_str());
  WebWindow* raw = w.get();
  {
    std::lock_guard lock(impl_->titles_mutex);
    impl_->titles[o.label] = o.title;
  }
  impl_->windows.emplace(o.label, std::move(w));
  if (o.visible) gtk_window_present(raw->window);
  return {};
}

bool App::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

void App::show(const std::string& label) {
  if (auto* w = impl_->find(label)) gtk_widget_show(GTK_WIDGET(w->window));
}

void App::focus(const std::string& label) {
  auto* w = impl_->find(label);
  if (w && gtk_widget_get_visible(GTK_WIDGET(w->window))) gtk_window_present(w->window);
}

void App::unminimize(const std::string& label) {
  if (auto* w = impl_->find(label)) gtk_window_deiconify(w->window);
}

void App::close(const std::string& label) {
  if (auto* w = impl_->find(label)) gtk_window_close(w->window);
}

std::optional<std::string> App::current_url(const std::string& label) const {
  if (auto* w = impl_->find(label)) return w->committed_url;
  return std::nullopt;
}

std::filesystem::path App::data_dir() const {
  return std::filesystem::path(g_get_user_data_dir()) / impl_->ctx.config.identifier;
}

const ShellContext& App::context() const { return impl_->ctx; }

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  post_to_main([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
    auto* w = impl->find(label);
    if (!w) return;
    if (auto script = impl->events.delivery_script(label, event, payload))
      webkit_web_view_evaluate_javascript(w->view, script->c_str(), static_cast<gssize>(script->size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void App::run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }
StateRegistry& App::state() { return impl_->registry; }
Dialogs& App::dialogs() { return impl_->gtk_dialogs; }
Clipboard& App::clipboard() { return impl_->gtk_clipboard; }
Opener& App::opener() { return impl_->gio_opener; }

void App::set_title(std::string_view label, std::string_view title) {
  {
    std::lock_guard lock(impl_->titles_mutex);
    const auto it = impl_->titles.find(label);
    if (it == impl_->titles.end()) return;
    it->second = std::string(title);
  }
  post_to_main([impl = impl_.get(), label = std::string(label), title = std::string(title)] {
    if (auto* w = impl->find(label)) gtk_window_set_title(w->window, title.c_str());
  });
}

std::optional<std::string> App::title(std::string_view label) {
  std::lock_guard lock(impl_->titles_mutex);
  const auto it = impl_->titles.find(label);
  if (it == impl_->titles.end()) return std::nullopt;
  return it->second;
}

// The launcher-entry progress signal on the session bus, for the docks and panels that show it.
void App::set_progress(std::optional<double> fraction) {
  post_to_main([impl = impl_.get(), fraction] {
    // The application's own session-bus connection; none without a session bus.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->gapp));
    if (!bus) return;
    const std::string uri = "application://" + impl->ctx.package.package_name + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction.value_or(0.0)));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(fraction.has_value()));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/loomvault",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
  });
}

void App::prepare_exec() {
  for (auto& [label, w] : impl_->windows) impl_->save_window_state(*w);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->gapp));
  if (!bus) return;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName",
                                            g_variant_new("(s)", impl_->ctx.config.identifier.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, BuildError> Builder::build(ShellContext context) {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(BuildError{std::string("cannot open the display")});
  auto impl = std::make_unique<App::Impl>();
  impl->ctx = std::move(context);
  impl->plugins = std::move(plugins_);
  impl->setup = std::move(setup_);

  const std::string id = impl->ctx.config.identifier;
  if (!g_application_id_is_valid(id.c_str()))
    return std::unexpected(BuildError{"invalid application identifier " + id});
  impl->gapp = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  std::unique_ptr<App> app(new App(std::move(impl)));
  App::Impl* p = app->impl_.get();
  p->router = std::make_unique<Router>(p->ctx.acl, std::move(handler_), p->events);
  g_signal_connect(p->gapp, "activate", G_CALLBACK(App::Impl::on_activate), p);

  // Single instance: when another instance owns the name, hand this launch over and stop.
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(p->gapp), nullptr, &err)) {
    std::string text = err ? err->message : "cannot register the application";
    if (err) g_error_free(err);
    return std::unexpected(BuildError{text});
  }
  if (g_application_get_is_remote(G_APPLICATION(p->gapp))) {
    if (p->plugin<SingleInstancePlugin>()) {
      g_application_activate(G_APPLICATION(p->gapp));
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      // The process ends now; disposing of a remote GtkApplication only warns about D-Bus.
      g_object_ref(p->gapp);
      return std::unexpected(BuildError{HandedOver{}});
    }
  }

  if (const auto* ws = p->plugin<WindowStatePlugin>())
    p->window_state = std::make_unique<WindowStateStore>(app->data_dir() / ws->file_name, ws->denied);
  if (p->ctx.default_icon_rgba.size() == 32 * 32 * 4) {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(p->ctx.default_icon_rgba.data()),
                                 GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  p->ctx.assets->setup();
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, std::string(assets::kScheme).c_str(), App::Impl::serve_asset, p,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        std::string(assets::kScheme).c_str());
  return app;
}

}  // namespace lv::shell

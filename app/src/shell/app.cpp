/*
 * Implements the shell on GTK and WebKitGTK: Builder::build registers the application and the
 * local page scheme, App::run turns the loop, and the first activation runs the set-up that
 * creates windows. Each window is a WebWindow record whose raw pointer goes to its signal
 * handlers, and its destroy handler is the one place that removes the record. Calls from a page
 * enter through on_message, go to the router and are answered from the main loop. GTK and WebKit
 * are touched on the main thread only, so methods open to other threads post a task and look the
 * window up again by label when it runs.
 */
#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <map>
#include <mutex>

#include "shell/error_page.hpp"
#include "shell/first_loads.hpp"
#include "shell/gtk_services.hpp"
#include "shell/message.hpp"
#include "shell/page_load.hpp"
#include "shell/router.hpp"
#include "shell/window_state.hpp"
#include "util/text.hpp"

namespace lv::shell {

namespace {

// create_window uses this name twice, to register the message handler and as the detail of the
// signal it connects; the two must agree or no message arrives.
constexpr const char* kChannel = "lvIpc";
// The quoted placeholder in the shell script that becomes the web view's token.
constexpr std::string_view kTokenPlaceholder = "\"__LV_IPC_TOKEN__\"";
// How long a shown window's loaded first page may take to reach the screen, and how long a hidden
// window's first page waits for the shown windows at most.
constexpr guint kFirstFrameWaitMs = 1000;
constexpr guint kHeldLoadLimitMs = 3000;
// The script world in which the shell itself asks pages something.
constexpr const char* kShellWorld = "loomvault-shell";

// A window named by its label, for callbacks that may run after the window has gone.
struct WindowRef {
  // Not guarded by the label: the Impl must still exist when the callback runs.
  App::Impl* impl;
  std::string label;
};

// One window and its web view, owned by Impl::windows. The signal handlers hold its raw address,
// which stays the same when the unique_ptr moves into the map.
struct WebWindow {
  App::Impl* owner = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Written into this window's page scripts and compared again when a message is decoded.
  std::string token;
  std::string address;  // the window's own address, its first page
  // Set when a load commits and then given to the access check as the caller's address, so it must
  // not run ahead to a page that is still loading.
  std::string committed_url;
  // Kept up to date by the window-state-event handler, since GTK 3 has no call that asks a window
  // for it.
  bool fullscreen = false;
  std::function<void(AppHandle&, const std::string&, PageLoad)> on_page_load;
  std::function<bool(AppHandle&, const std::string&)> on_navigation;
  std::function<CaptureResponse(AppHandle&, std::string_view, CaptureKind)> on_capture;
  LoadTracker loads;
  // A window built shown whose first page is not on screen yet.
  bool first_page_pending = false;
};

// A signal that asks the application to quit.
struct QuitSignal {
  // Owned by App::run while the loop turns; the signal sources hold raw pointers to these.
  App::Impl* impl = nullptr;
  int number = 0;
  const char* name = "";
};

// One action of the menu bar.
struct MenuAction {
  App::Impl* owner = nullptr;
  std::string id;         // an ordinary item's id
  StandardItem standard;  // otherwise
  bool is_standard = false;
};

// The "std-" prefix keeps these actions apart from ordinary ones: set_menu_bar refuses an item id
// that begins with it.
const char* standard_action_name(StandardItem s) {
  switch (s) {
    case StandardItem::about:
      return "std-about";
    case StandardItem::hide:
      return "std-hide";
    case StandardItem::hide_others:
      return "std-hide-others";
    case StandardItem::show_all:
      return "std-show-all";
    case StandardItem::quit:
      return "std-quit";
    case StandardItem::close_window:
      return "std-close-window";
    case StandardItem::undo:
      return "std-undo";
    case StandardItem::redo:
      return "std-redo";
    case StandardItem::cut:
      return "std-cut";
    case StandardItem::copy:
      return "std-copy";
    case StandardItem::paste:
      return "std-paste";
    case StandardItem::select_all:
      return "std-select-all";
    case StandardItem::fullscreen:
      return "std-fullscreen";
  }
  return "std-none";
}

const char* standard_text(StandardItem s) {
  switch (s) {
    case StandardItem::about:
      return "About";
    case StandardItem::hide:
      return "Hide";
    case StandardItem::hide_others:
      return "Hide Others";
    case StandardItem::show_all:
      return "Show All";
    case StandardItem::quit:
      return "Quit";
    case StandardItem::close_window:
      return "Close Window";
    case StandardItem::undo:
      return "Undo";
    case StandardItem::redo:
      return "Redo";
    case StandardItem::cut:
      return "Cut";
    case StandardItem::copy:
      return "Copy";
    case StandardItem::paste:
      return "Paste";
    case StandardItem::select_all:
      return "Select All";
    case StandardItem::fullscreen:
      return "Toggle Full Screen";
  }
  return "";
}

// The keys of the standard items. The editing keys (copy, paste, ...) are left to the web view:
// the page must see them first.
const char* standard_accel(StandardItem s) {
  // A null result makes set_menu_bar register no key for the item.
  switch (s) {
    case StandardItem::quit:
      return "<Primary>q";
    case StandardItem::close_window:
      return "<Primary>w";
    case StandardItem::fullscreen:
      return "F11";
    default:
      return nullptr;
  }
}

// A fresh random UUID for each window. GLib allocates the text, so it is copied and then freed.
std::string random_token() {
  gchar* uuid = g_uuid_string_random();
  std::string t(uuid);
  g_free(uuid);
  return t;
}

// Replaces the first occurrence only. The quotes belong to the placeholder and are put back around
// the token; a script without it comes back unchanged.
std::string replace_token(std::string_view script, const std::string& token) {
  std::string s(script);
  if (const auto at = s.find(kTokenPlaceholder); at != std::string::npos)
    s.replace(at, kTokenPlaceholder.size(), "\"" + token + "\"");
  return s;
}

}  // namespace

// The state behind App, shared by the static signal handlers, which receive a pointer to it or to
// a record that leads to it. App owns it, so it must outlive the loop and the sources attached to
// it.
struct App::Impl {
  App* self = nullptr;
  ShellOptions ctx;
  std::vector<Plugin> plugins;
  SetupFn setup;
  GtkApplication* gapp = nullptr;
  // For the main thread only: emit_to and set_title post a task before they look a window up. An
  // entry goes in at the end of create_window and leaves in the destroy handler.
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
  EventRegistry events;
  std::unique_ptr<Router> router;
  StateRegistry registry;
  // The parent window is looked up at each call, so a label whose window has gone gives a null
  // parent and no stale pointer.
  GtkDialogs gtk_dialogs{[this](const std::string& label) -> void* {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second->window;
  }};
  GtkClipboardService gtk_clipboard;
  GioOpener gio_opener;
  // Stays null without a WindowStatePlugin, and saving and restoring then do nothing.
  std::unique_ptr<WindowStateStore> window_state;
  // The GTK handlers hold the raw addresses, which unique_ptr keeps fixed while the vector grows.
  std::vector<std::unique_ptr<MenuAction>> menu_actions;
  std::function<void(AppHandle&, const std::string&)> menu_handler;
  bool set_up = false;
  // Raised at the start of quit(), so that a further quit signal ends the process at once.
  bool quitting = false;
  int exit_status = 0;
  FirstLoads first_loads;
  bool held_limit_set = false;
  // Window titles by label, readable from any thread; a label is here while its window exists.
  std::mutex titles_mutex;
  std::map<std::string, std::string, std::less<>> titles;

  WebWindow* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // A window that closed while its page was held is no longer found and is skipped.
  void start_loads(const std::vector<FirstLoads::Load>& loads) {
    for (const auto& load : loads)
      if (auto* w = find(load.label)) webkit_web_view_load_uri(w->view, load.url.c_str());
  }

  // The first page of a shown window is on screen (or the window goes): held loads may start.
  void first_page_shown(WebWindow& w) {
    // The frame answer, the timeout and the window's end all come here. The first one clears the
    // flag and the later ones do nothing.
    if (!w.first_page_pending) return;
    w.first_page_pending = false;
    start_loads(first_loads.shown_page(w.label));
  }

  // Once the first page of a shown window has loaded, it is on screen when the page has begun
  // its second frame (asked in a script world of the shell's own, so the page's scripts see
  // nothing of it). A page that draws no frame counts as shown a moment later.
  void await_first_frame(WebWindow& w) {
    // An animation callback runs before its frame is drawn, so only the second callback shows that
    // a first frame has gone by.
    static constexpr std::string_view kTwoFrames =
        "return new Promise(function (done) { requestAnimationFrame(function () { "
        "requestAnimationFrame(function () { done(true); }); }); });";
    webkit_web_view_call_async_javascript_function(
        w.view, kTwoFrames.data(), static_cast<gssize>(kTwoFrames.size()), nullptr, kShellWorld, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          // Taking ownership first frees the reference on each path. A failed call gives no value
          // but still counts as shown, so it cannot hold back other windows.
          std::unique_ptr<WindowRef> ref(static_cast<WindowRef*>(data));
          if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                                  result, nullptr))
            g_object_unref(v);
          if (auto* ww = ref->impl->find(ref->label)) ref->impl->first_page_shown(*ww);
        },
        new WindowRef{this, w.label});
    // Runs beside the script above, not after it. It has a WindowRef of its own, freed with the
    // timer, because the script's callback frees the other one.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFirstFrameWaitMs,
        +[](gpointer data) -> gboolean {
          const auto* ref = static_cast<const WindowRef*>(data);
          if (auto* ww = ref->impl->find(ref->label)) ref->impl->first_page_shown(*ww);
          return G_SOURCE_REMOVE;
        },
        new WindowRef{this, w.label}, +[](gpointer data) { delete static_cast<WindowRef*>(data); });
  }

  // A held first page waits no longer than this.
  void limit_held_loads() {
    // The limit counts from the first held page; a second one does not restart it.
    if (held_limit_set) return;
    held_limit_set = true;
    g_timeout_add(
        kHeldLoadLimitMs,
        +[](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->start_loads(impl->first_loads.release_all());
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Finds the first plugin of this type, or null. The pointer leads into the vector and is good
  // only while that does not change.
  template <class T>
  const T* plugin() const {
    for (const auto& p : plugins)
      if (const auto* v = std::get_if<T>(&p)) return v;
    return nullptr;
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->set_up) {
      // Raised before the set-up runs, so that an activation arriving meanwhile cannot start it a
      // second time.
      impl->set_up = true;
      if (impl->setup) {
        if (auto r = impl->setup(*impl->self); !r) {
          // The error is a variant, and only a text is reported and makes the exit status 1. In
          // either case the windows go and the loop ends.
          if (const auto* error = std::get_if<std::string>(&r.error())) {
            impl->report_setup_failure(*error);
            impl->exit_status = 1;
          }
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

  void report_setup_failure(const std::string& error) const {
    if (ctx.setup_failed) ctx.setup_failed(error);
  }

  std::string local_origin() const { return ctx.local_pages.scheme + "://" + ctx.local_pages.host; }
  // Addresses of the packed local pages.
  bool is_local(std::string_view url) const {
    const auto origin = local_origin();
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
  }

  // The application's Quit: every window goes, the state of those that were on screen saved as
  // when the user closes them (a window never shown keeps what an earlier run saved), and the
  // event loop ends.
  void quit() {
    quitting = true;
    // Saved here because close_all destroys the windows outright, which skips the delete-event
    // handler that saves a window closed by the user. It must come first, while the windows still
    // have their geometry.
    for (auto& [label, w] : windows)
      if (gtk_widget_get_realized(GTK_WIDGET(w->window))) save_window_state(*w);
    close_all();
    g_application_quit(G_APPLICATION(gapp));
  }

  // A quit request of the desktop (a logout, a kill, Ctrl+C in a terminal) quits as the menu's
  // Quit does; a second one while the program winds down ends the process at once.
  static gboolean on_quit_signal(gpointer data) {
    auto* request = static_cast<QuitSignal*>(data);
    Impl* impl = request->impl;
    if (impl->quitting) {
      // With the default action restored, raising the signal again ends the process by that
      // signal, so its parent sees the true cause.
      std::signal(request->number, SIG_DFL);
      std::raise(request->number);
      return G_SOURCE_CONTINUE;
    }
    if (impl->ctx.quit_signal) impl->ctx.quit_signal(request->name);
    impl->quit();
    // Keeps the source installed, so that a second signal reaches the branch above.
    return G_SOURCE_CONTINUE;
  }

  void close_all() {
    // Destroying a window erases its map entry through the destroy handler, which would break a
    // loop over the map. The handles are therefore collected first.
    std::vector<GtkWindow*> open;
    for (auto& [label, w] : windows) open.push_back(w->window);
    for (auto* w : open) gtk_widget_destroy(GTK_WIDGET(w));
  }

  void save_window_state(WebWindow& w) {
    if (!window_state) return;
    WindowGeometry g;
    // This is the size that gtk_window_set_default_size takes back in restore_window_state.
    gtk_window_get_size(w.window, &g.width, &g.height);
    gtk_window_get_position(w.window, &g.x, &g.y);
    g.maximized = gtk_window_is_maximized(w.window);
    g.decorated = gtk_window_get_decorated(w.window);
    g.fullscreen = w.fullscreen;
    window_state->save(w.label, g);
  }

  // create_window calls this after it has applied its options and before the window is shown, so
  // saved values replace the options. With nothing saved, the options stand.
  void restore_window_state(WebWindow& w) {
    if (!window_state) return;
    auto saved = window_state->load(w.label);
    if (!saved) return;
    // The monitors may have changed since: what would lie off every screen comes back on one.
    std::vector<Monitor> monitors;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      // The work area leaves out panels and docks, so a window is fitted into space it can really
      // use.
      gdk_monitor_get_workarea(m, &area);
      monitors.push_back({{area.x, area.y, area.width, area.height}, gdk_monitor_is_primary(m) != FALSE});
    }
    const auto g = fit_on_screen(*saved, monitors);
    gtk_window_set_default_size(w.window, g.width, g.height);
    gtk_window_move(w.window, g.x, g.y);
    gtk_window_set_decorated(w.window, g.decorated);
    if (g.maximized) gtk_window_maximize(w.window);
    if (g.fullscreen) gtk_window_fullscreen(w.window);
  }

  // WebKit calls this for each request of the local scheme. A missing path is served as "/", and a
  // path without a page, or no serve function at all, ends in a not-found error.
  static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    const auto served =
        impl->ctx.local_pages.serve ? impl->ctx.local_pages.serve(path ? path : "/") : std::nullopt;
    if (!served) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not available");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // g_bytes_new copies the body. WebKit may read the stream after this function has returned,
    // when the served page is gone.
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
    // Cuts the parameters off: "text/html; charset=utf-8" becomes "text/html". Without a
    // semicolon, npos keeps the whole text.
    const std::string mime(served->content_type.substr(0, served->content_type.find(';')));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Follows a load through its started, committed and finished events. The shell's own records are
  // brought up to date before the program's callback, so that the callback finds them current, and
  // also when a window has no callback.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const gchar* uri = webkit_web_view_get_uri(view);
    const std::string url = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) w->loads.started();
    // Any finished load counts here, an error page included, so a first page that fails does not
    // hold back the other windows.
    if (event == WEBKIT_LOAD_FINISHED && w->first_page_pending) w->owner->await_first_frame(*w);
    if (event == WEBKIT_LOAD_COMMITTED) {
      // From here on the page's calls are judged by this address; the old page's listeners go.
      w->loads.committed();
      w->committed_url = url;
      w->owner->events.clear(w->label);
    }
    if (!w->on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED) w->on_page_load(*w->owner->self, url, PageLoad::started);
    // WebKit ends a failed load with a finished event too, so the tracker decides whether this one
    // counts as a page.
    if (event == WEBKIT_LOAD_FINISHED && w->loads.finished())
      w->on_page_load(*w->owner->self, url, PageLoad::finished);
  }

  // A failed load: no page of WebKit's own with its raw error text, but one of ours that says
  // what the computer must reach and offers to load the window's address again (a load that does
  // not count as a page). Cancelled loads show nothing.
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    // A cancelled load, one stopped by a policy decision and one taken over by a plugin are not
    // failures that the user should see.
    const bool quiet = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                       g_error_matches(error, WEBKIT_POLICY_ERROR,
                                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                       g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
    // Tells the tracker whether an error page follows, which is the case exactly when the failure
    // is not quiet.
    w->loads.failed(!quiet);
    // TRUE marks the failure as handled; otherwise WebKit would load its stock error page.
    if (quiet) return TRUE;
    const char* title = gtk_window_get_title(w->window);
    const std::string html = error_page_html({title ? title : "", w->owner->ctx.product_name, w->address,
                                              error && error->message ? error->message : ""});
    // Loaded under the failing address, so the view goes on naming the page that was asked for.
    webkit_web_view_load_alternate_html(view, html.c_str(), failing_uri, nullptr);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show is not saved anywhere: files reach the disk only when the page
      // hands them over.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // FALSE leaves the decision to WebKit, which then shows the response.
      return FALSE;
    }
    // The two types left, navigation and new window, both come as navigation decisions, so this
    // cast holds for either.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string target = uri ? uri : "";
    // Without a policy callback each address is allowed. A request without an address is judged as
    // empty text.
    const bool allowed = !w->on_navigation || w->on_navigation(*w->owner->self, target);
    // The program opens no second window: a page's request for one only goes through the policy.
    if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      webkit_policy_decision_ignore(decision);
    else
      webkit_policy_decision_use(decision);
    return TRUE;
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // WebKit refuses
    if (!w->on_capture) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // One request may want microphone and camera together, and the policy is asked about each. A
    // single deny refuses the request and only a full set of allows grants it: microphone allowed
    // and camera denied is refused. Any other mix goes to the user.
    std::vector<CaptureKind> kinds;
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(CaptureKind::microphone);
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(CaptureKind::camera);
    // Keeps the list from being empty, since all_allowed starts true and would otherwise grant a
    // request that nobody was asked about.
    if (kinds.empty()) kinds.push_back(CaptureKind::other);
    bool all_allowed = true, any_denied = false;
    for (const auto kind : kinds) {
      const auto r = w->on_capture(*w->owner->self, w->label, kind);
      all_allowed = all_allowed && r == CaptureResponse::allow;
      any_denied = any_denied || r == CaptureResponse::deny;
    }
    if (any_denied) {
      webkit_permission_request_deny(request);
    } else if (all_allowed) {
      webkit_permission_request_allow(request);
    } else {
      // Left to the user: WebKit itself would refuse, so ask.
      g_object_ref(request);
      // The reference taken above keeps the request alive until the user answers, which may be
      // long after this handler has returned. The answer callback releases it.
      MessageDialog d;
      d.title = gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : "";
      d.text = "This page asks to capture your screen or another device. Allow it?";
      d.kind = MessageKind::info;
      d.ok_label = "Allow";
      d.cancel_label = "Deny";
      d.parent = w->label;
      w->owner->gtk_dialogs.message(std::move(d), [request](bool allow) {
        if (allow)
          webkit_permission_request_allow(request);
        else
          webkit_permission_request_deny(request);
        g_object_unref(request);
      });
    }
    return TRUE;
  }

  static void on_menu_action(GSimpleAction*, GVariant*, gpointer data) {
    auto* a = static_cast<MenuAction*>(data);
    Impl* impl = a->owner;
    if (!a->is_standard) {
      if (impl->menu_handler) impl->menu_handler(*impl->self, a->id);
      return;
    }
    GtkWindow* active = gtk_application_get_active_window(impl->gapp);
    // Stays null when no window is active or the active one has no record here; the editing
    // commands and the fullscreen toggle then do nothing.
    WebWindow* w = nullptr;
    for (auto& [label, ww] : impl->windows)
      if (ww->window == active) w = ww.get();
    const auto edit = [w](const char* command) {
      if (w) webkit_web_view_execute_editing_command(w->view, command);
    };
    switch (a->standard) {
      case StandardItem::about:
        gtk_show_about_dialog(active, "program-name", impl->ctx.product_name.c_str(), "version",
                              impl->version_text().c_str(), nullptr);
        break;
      case StandardItem::hide:
        // Windows not yet shown stay as they are (the hidden main window is shown by the reveal).
        for (auto& [label, ww] : impl->windows)
          if (gtk_widget_get_visible(GTK_WIDGET(ww->window))) gtk_window_iconify(ww->window);
        break;
      case StandardItem::hide_others:
        break;  // no other applications to hide here
      case StandardItem::show_all:
        for (auto& [label, ww] : impl->windows)
          if (gtk_widget_get_visible(GTK_WIDGET(ww->window))) gtk_window_deiconify(ww->window);
        break;
      case StandardItem::quit:
        impl->quit();
        break;
      case StandardItem::close_window:
        // Closing, unlike destroying, goes through delete-event, so the window's state is saved.
        if (active) gtk_window_close(active);
        break;
      case StandardItem::undo:
        edit(WEBKIT_EDITING_COMMAND_UNDO);
        break;
      case StandardItem::redo:
        edit(WEBKIT_EDITING_COMMAND_REDO);
        break;
      case StandardItem::cut:
        edit(WEBKIT_EDITING_COMMAND_CUT);
        break;
      case StandardItem::copy:
        edit(WEBKIT_EDITING_COMMAND_COPY);
        break;
      case StandardItem::paste:
        edit(WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case StandardItem::select_all:
        edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        break;
      case StandardItem::fullscreen:
        if (w) {
          // The flag follows the window-state-event, so the toggle starts from the state the
          // window is really in and not from the last request.
          if (w->fullscreen)
            gtk_window_unfullscreen(w->window);
          else
            gtk_window_fullscreen(w->window);
        }
        break;
    }
  }

  std::string version_text() const { return ctx.version; }

  // Handles one call from a page: the message is decoded and its token checked, the call is filled
  // in with what the shell knows about the window, and the router takes over. The answer goes back
  // through the responder, now or later.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    Impl* impl = w->owner;
    // This reference and the one on the reply are held until the posted task below has answered,
    // so a handler may take its time.
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // The answer becomes text on the thread that responds, and the JavaScript value is made on the
    // main thread, where WebKit must be called.
    auto responder = std::make_shared<Responder>([reply, js](bool ok, Json result) {
      const Json answer = ok ? Json{{"ok", true}, {"value", std::move(result)}}
                             : Json{{"ok", false}, {"error", std::move(result)}};
      // Invalid UTF-8 in a result is replaced, since the default error handler would throw here.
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
    auto decoded = decode_page_message(raw_json ? raw_json : "", w->token);
    g_free(raw_json);
    if (!decoded) {
      // A wrong token gets the same refusal text as a forbidden command, if the shell has one. The
      // other decoding errors get the fixed text for an invalid message.
      if (decoded.error().kind == MessageError::Kind::wrong_token)
        responder->reject(impl->ctx.access.refusal_text
                              ? impl->ctx.access.refusal_text(decoded.error().command)
                              : std::string(kInvalidMessageText));
      else
        responder->reject(std::string(kInvalidMessageText));
      // TRUE tells WebKit that the reply has been taken on and will be answered.
      return TRUE;
    }
    CommandMessage call;
    call.command = std::move(decoded->command);
    call.payload = std::move(decoded->payload);
    call.raw_body = std::move(decoded->raw_body);
    call.headers = std::move(decoded->headers);
    // Each window holds one web view, so one label serves for both.
    call.window = w->label;
    call.webview = w->label;
    // Taken from the shell's record of the committed page and not from the message, so a page
    // cannot choose the address it is judged by.
    call.url = w->committed_url;
    call.responder = std::move(responder);
    call.app = impl->self;
    impl->router->dispatch(call, impl->is_local(call.url));
    return TRUE;
  }
};

// The Impl is built first, so it learns its App only here. The callbacks pass this pointer on as
// their handle.
App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

App::~App() {
  // The windows go first, because their destroy handlers still use the maps, the event registry
  // and the held loads.
  impl_->close_all();
  // What the program registered (and the work it owns) goes while the shell is still whole.
  impl_->registry.clear();
  if (impl_->gapp) g_object_unref(impl_->gapp);
}

int App::run() {
  // The sources get the raw addresses of these records, so the records must live until the sources
  // are removed below.
  std::vector<std::unique_ptr<QuitSignal>> requests;
  std::vector<guint> sources;
  // GLib delivers these signals from the main loop and not inside a signal handler, so
  // on_quit_signal is free to call GTK.
  for (const auto& [number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    requests.push_back(std::make_unique<QuitSignal>(QuitSignal{impl_.get(), number, name}));
    sources.push_back(g_unix_signal_add(number, Impl::on_quit_signal, requests.back().get()));
  }
  const int status = g_application_run(G_APPLICATION(impl_->gapp), 0, nullptr);
  // The loop is over and the program now winds down: a signal ends the process at once.
  for (const guint id : sources) g_source_remove(id);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) std::signal(number, SIG_DFL);
  // A failed set-up outweighs the loop's own status, which says nothing about it.
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

// Builds the record, the script channel, the view and the GTK window in that order, then loads or
// holds the first page. The label must be unused. The record enters the map near the end, before a
// visible window is presented.
std::expected<void, std::string> App::create_window(const WindowOptions& o) {
  if (impl_->find(o.label)) return std::unexpected("a window labelled " + o.label + " already exists");
  auto w = std::make_unique<WebWindow>();
  w->owner = impl_.get();
  w->label = o.label;
  w->token = random_token();
  w->on_page_load = o.on_page_load;
  w->on_navigation = o.on_navigation;
  w->on_capture = o.on_capture;

  // One user-content manager per web view: the page object, the plugin members and the window's
  // own script, in the top frame only, before the page's scripts.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr)) {
    // The manager has no view to own it yet, so it is released by hand on this path.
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
  // Scripts run in the order they are added, so the window's own script can rely on the page
  // scripts. Only the page scripts get the token; the window's own is added as it stands.
  if (impl_->ctx.global_page_api)
    for (const auto script : impl_->ctx.page_scripts) add_script(replace_token(script, w->token));
  if (!o.init_script.empty()) add_script(o.init_script);

  // The content manager can be set only while the view is being constructed, hence g_object_new.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  w->content = ucm;  // owned by the web view from here on
  g_object_unref(ucm);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(Impl::on_load_changed), w.get());
  g_signal_connect(w->view, "load-failed", G_CALLBACK(Impl::on_load_failed), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "permission-request", G_CALLBACK(Impl::on_permission_request), w.get());
  if (o.media_stream) {
    webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(w->view), TRUE);
    if (impl_->ctx.mock_capture_devices)
      webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(w->view), TRUE);
  }
  if (!o.accept_drops) gtk_drag_dest_unset(GTK_WIDGET(w->view));

  w->window = GTK_WINDOW(gtk_application_window_new(impl_->gapp));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), o.show_menu_bar);
  gtk_window_set_title(w->window, o.title.c_str());
  gtk_window_set_default_size(w->window, o.width, o.height);
  gtk_window_set_resizable(w->window, o.resizable);
  // GTK shrinks a window of fixed size to what its content asks for and ignores the default size,
  // so the view itself asks for the size.
  if (!o.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), o.width, o.height);
  gtk_window_set_decorated(w->window, o.decorations);
  if (o.min_size) {
    GdkGeometry g{};
    g.min_width = o.min_size->first;
    g.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(w->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // An empty colour or one that does not parse leaves the usual background.
  if (GdkRGBA bg; !o.background.empty() && gdk_rgba_parse(&bg, o.background.c_str())) {
    // No light box before the first paint: the view and the window under it take the page's colour.
    webkit_web_view_set_background_color(w->view, &bg);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + o.background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w->window)),
                                     GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  impl_->restore_window_state(*w);

  g_signal_connect(
      w->window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) {
        static_cast<WebWindow*>(data)->fullscreen = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
      }),
      w.get());
  // FALSE lets GTK go on and destroy the window, which leads to the handler below. The state is
  // saved here while the window still has its geometry.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* ww = static_cast<WebWindow*>(data);
                     ww->owner->save_window_state(*ww);
                     return FALSE;
                   }),
                   w.get());
  // Clean-up for a window however it goes: closed by the user, by close() or by close_all().
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* ww = static_cast<WebWindow*>(data);
                     Impl* impl = ww->owner;
                     // The web view and its content manager may outlive this record.
                     g_signal_handlers_disconnect_by_data(ww->view, ww);
                     g_signal_handlers_disconnect_by_data(ww->content, ww);
                     // Drops the listeners of the window's page, so that a later window with the
                     // same label starts without them.
                     impl->events.clear(ww->label);
                     (void)impl->first_loads.release(ww->label);
                     impl->first_page_shown(*ww);  // a shown window that goes holds back nothing
                     {
                       std::lock_guard lock(impl->titles_mutex);
                       impl->titles.erase(ww->label);
                     }
                     // Deletes the record that ww points to, so it has to be the last step.
                     impl->windows.erase(ww->label);
                   }),
                   w.get());

  const std::string url = o.local ? impl_->local_origin() + "/" + o.url : o.url;
  w->address = url;
  if (o.visible) {
    // Noted before another window asks hold(), so that a hidden window created later finds this
    // page still pending and waits for it.
    w->first_page_pending = true;
    impl_->first_loads.showing(o.label);
  }
  // A hidden window's page waits until the shown ones are on screen.
  if (o.visible || !impl_->first_loads.hold(o.label, url))
    webkit_web_view_load_uri(w->view, url.c_str());
  else
    impl_->limit_held_loads();
  // The map takes the unique_ptr below; the record does not move, so this pointer stays good.
  WebWindow* raw = w.get();
  {
    std::lock_guard lock(impl_->titles_mutex);
    impl_->titles[o.label] = o.title;
  }
  impl_->windows.emplace(o.label, std::move(w));
  // Presented last, when the record can be found by its label and the handlers are connected. A
  // hidden window waits for show().
  if (o.visible) gtk_window_present(raw->window);
  return {};
}

bool App::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void App::show(std::string_view label) {
  auto* w = impl_->find(label);
  if (!w) return;
  // Showing a window ends its wait: a page still held is loaded now. One that has already been
  // loaded is not held any more and is not loaded twice.
  if (const auto url = impl_->first_loads.release(label)) webkit_web_view_load_uri(w->view, url->c_str());
  gtk_widget_show(GTK_WIDGET(w->window));
}

void App::focus(std::string_view label) {
  auto* w = impl_->find(label);
  // gtk_window_present would also show a hidden window, so visibility is tested first.
  if (w && gtk_widget_get_visible(GTK_WIDGET(w->window))) gtk_window_present(w->window);
}

void App::unminimize(std::string_view label) {
  if (auto* w = impl_->find(label)) gtk_window_deiconify(w->window);
}

void App::close(std::string_view label) {
  // Works like a click on the close button, so delete-event saves the state before the window is
  // destroyed.
  if (auto* w = impl_->find(label)) gtk_window_close(w->window);
}

std::optional<std::string> App::current_url(std::string_view label) const {
  // Empty text until the first load commits; nullopt means that there is no such window.
  if (auto* w = impl_->find(label)) return w->committed_url;
  return std::nullopt;
}

void App::eval_script(std::string_view label, std::string_view script) {
  // Runs in the page's own script world, since no world is named. With no callback given, results
  // and errors are dropped.
  if (auto* w = impl_->find(label))
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Turns the menu description into a GMenu model and one application action per item name. The
// model carries only texts and action names; a click comes back through on_menu_action with the
// MenuAction record.
std::expected<void, std::string> App::set_menu_bar(const MenuBar& bar) {
  Impl* impl = impl_.get();
  GMenu* model = g_menu_new();
  for (const auto& sub : bar.submenus) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    // Separators become section borders. An empty section is not added, so a separator at either
    // end or two in a row draw nothing extra. It always opens a fresh section, which is why one is
    // left to release after the last call.
    const auto end_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : sub.items) {
      if (item.kind == MenuItem::Kind::separator) {
        end_section();
        continue;
      }
      auto action = std::make_unique<MenuAction>();
      action->owner = impl;
      std::string name;
      std::string text;
      std::optional<std::string> accel;
      if (item.kind == MenuItem::Kind::standard) {
        action->is_standard = true;
        action->standard = item.standard;
        name = standard_action_name(item.standard);
        text = item.text.value_or(standard_text(item.standard));
        if (const char* a = standard_accel(item.standard)) accel = a;
      } else {
        if (!g_action_name_is_valid(item.id.c_str()) || std::string_view(item.id).starts_with("std-")) {
          // An early return must release the three models built so far.
          g_object_unref(section);
          g_object_unref(menu);
          g_object_unref(model);
          return std::unexpected("invalid menu item id " + item.id);
        }
        action->id = item.id;
        name = item.id;
        text = item.text.value_or("");
        // A shortcut that gtk_accelerator refuses leaves the item without a key but still in the
        // menu.
        if (item.accelerator) accel = gtk_accelerator(*item.accelerator);
      }
      // A name used twice shares the action registered first, and the second record is dropped.
      if (!g_action_map_lookup_action(G_ACTION_MAP(impl->gapp), name.c_str())) {
        GSimpleAction* ga = g_simple_action_new(name.c_str(), nullptr);
        // hide_others is greyed out whatever the item says, because its handler has nothing to do.
        g_simple_action_set_enabled(ga, item.enabled && !(item.kind == MenuItem::Kind::standard &&
                                                          item.standard == StandardItem::hide_others));
        // The handler gets the raw address, which stays good after the record moves into
        // menu_actions below.
        g_signal_connect(ga, "activate", G_CALLBACK(Impl::on_menu_action), action.get());
        g_action_map_add_action(G_ACTION_MAP(impl->gapp), G_ACTION(ga));
        g_object_unref(ga);
        impl->menu_actions.push_back(std::move(action));
      }
      // GTK reaches actions of the application, as opposed to those of a window, under the prefix
      // "app.".
      const std::string detailed = "app." + name;
      if (accel) {
        // GTK expects a list of keys that ends with a null pointer.
        const gchar* accels[] = {accel->c_str(), nullptr};
        gtk_application_set_accels_for_action(impl->gapp, detailed.c_str(), accels);
      }
      g_menu_append(section, text.c_str(), detailed.c_str());
    }
    end_section();
    g_object_unref(section);
    g_menu_append_submenu(model, sub.title.c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  gtk_application_set_menubar(impl->gapp, G_MENU_MODEL(model));
  g_object_unref(model);
  return {};
}

void App::on_menu_event(std::function<void(AppHandle&, const std::string& id)> handler) {
  impl_->menu_handler = std::move(handler);
}

void App::run_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  // Rounded up, so that the task does not run early: 1 ns becomes 1 ms and 1.2 ms becomes 2 ms. A
  // negative delay counts as zero.
  const auto ms = static_cast<guint>(
      std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(delay).count()));
  // GLib takes a plain pointer, so the task is boxed on the heap. The destroy notification frees
  // it, also when the timer is removed without having run.
  auto* boxed = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::filesystem::path App::data_dir() const {
  // The user's data folder with the application identifier below it; the folder is not created
  // here.
  return std::filesystem::path(g_get_user_data_dir()) / impl_->ctx.identifier;
}

void App::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  // Everything is copied into the task, since it runs after this call has returned. The window is
  // looked up only then, so an event for a window that has closed is dropped, as is one for which
  // the registry gives no script.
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
    // The stored title changes at once under the lock, so title() on any thread sees it before the
    // GTK window follows. The lock is released before the task is posted.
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
  // Returns a copy made under the lock, because the stored text may change as soon as the lock is
  // released.
  return it->second;
}

// The launcher-entry progress signal on the session bus, for the docks and panels that show it.
void App::set_progress(std::optional<double> fraction) {
  // No fraction hides the bar: progress is sent as 0 with progress-visible false. A fraction of
  // 0.5 is sent as it is, with the bar visible.
  post_to_main([impl = impl_.get(), fraction] {
    // The application's own session-bus connection; none without a session bus.
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->gapp));
    if (!bus) return;
    // Docks find the launcher entry by its desktop file, which is named here after the application
    // identifier.
    const std::string uri = "application://" + impl->ctx.identifier + ".desktop";
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction.value_or(0.0)));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(fraction.has_value()));
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/loomvault",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", uri.c_str(), &props), nullptr);
  });
}

// Saves the windows' state and gives up the application's bus name. While this process holds the
// name, a newly started one would register as remote and be taken for a second launch.
void App::prepare_exec() {
  for (auto& [label, w] : impl_->windows) impl_->save_window_state(*w);
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->gapp));
  if (!bus) return;
  // A synchronous call, so the name has been given up before this function goes on. It waits at
  // most 2000 ms, and a failure only leaves the result null.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ReleaseName",
                                            g_variant_new("(s)", impl_->ctx.identifier.c_str()), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  // Sends out what is still queued on the connection before the caller continues.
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

// Joins the options with what the builder has collected and registers the application before
// anything visible exists. The plugins, the set-up function and the handler are moved out, so a
// builder serves for one build.
std::expected<std::unique_ptr<App>, BuildError> Builder::build(ShellOptions options) {
  // Returns false without a display, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(BuildError{std::string("cannot open the display")});
  auto impl = std::make_unique<App::Impl>();
  impl->ctx = std::move(options);
  impl->plugins = std::move(plugins_);
  impl->setup = std::move(setup_);

  const std::string id = impl->ctx.identifier;
  // Tested first, because gtk_application_new accepts only a valid identifier and this gives the
  // caller a readable error.
  if (!g_application_id_is_valid(id.c_str()))
    return std::unexpected(BuildError{"invalid application identifier " + id});
  impl->gapp = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // From here on the App owns everything, so the early returns below clean up through its
  // destructor.
  std::unique_ptr<App> app(new App(std::move(impl)));
  App::Impl* p = app->impl_.get();
  p->router = std::make_unique<Router>(p->ctx.access, std::move(handler_), p->events);
  g_signal_connect(p->gapp, "activate", G_CALLBACK(App::Impl::on_activate), p);

  // Single instance: when another instance owns the name, hand this launch over and stop.
  GError* err = nullptr;
  // Registering now, and not first inside run(), settles at this point whether another instance
  // already holds the name.
  if (!g_application_register(G_APPLICATION(p->gapp), nullptr, &err)) {
    std::string text = err ? err->message : "cannot register the application";
    if (err) g_error_free(err);
    return std::unexpected(BuildError{text});
  }
  if (g_application_get_is_remote(G_APPLICATION(p->gapp))) {
    if (p->plugin<SingleInstancePlugin>()) {
      // Reaches the first instance as a further activation, which its on_activate passes to
      // on_second_launch. The message is only queued, so the flush below must send it before this
      // process ends.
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

  // Made after the App, because the file's folder comes from data_dir().
  if (const auto* ws = p->plugin<WindowStatePlugin>())
    p->window_state = std::make_unique<WindowStateStore>(app->data_dir() / ws->file_name, ws->denied);
  // Windows carry the icon that the installation put in the icon theme under the application's
  // identifier (the launcher shows the same one, at every size it has); without it, the packed
  // 32 x 32 picture.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme != nullptr && gtk_icon_theme_has_icon(theme, id.c_str())) {
    gtk_window_set_default_icon_name(id.c_str());
  } else if (p->ctx.default_icon_rgba.size() == 32 * 32 * 4) {
    // The pixbuf does not copy the 32 * 32 * 4 = 4096 bytes and has no function to free them. They
    // stay in the options, which must therefore live as long as the icon.
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(p->ctx.default_icon_rgba.data()),
                                 GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  WebKitWebContext* web = webkit_web_context_get_default();
  // serve_asset gets the Impl as a raw pointer, so local pages can be served only while the App
  // exists.
  webkit_web_context_register_uri_scheme(web, p->ctx.local_pages.scheme.c_str(), App::Impl::serve_asset, p,
                                         nullptr);
  // Has WebKit treat the packed pages as a secure origin, as it does https pages.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        p->ctx.local_pages.scheme.c_str());
  // Nothing is downloaded behind the user's back: files reach the disk only when the page hands
  // them over.
  g_signal_connect(web, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  return app;
}

}  // namespace lv::shell

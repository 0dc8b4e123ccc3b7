/*
 * Carries out dialogs, printing, clipboard writes and opening of addresses with GTK, GIO and
 * Poppler. Dialog and print requests are posted to the main loop, so the caller returns before a
 * window appears and the answer comes later through a callback. Once makes sure that callback runs
 * a single time, and its lifetime is tied to the GTK object through the signal's closure data.
 * Attachment counts per window label are changed on the main thread only; they go up when a dialog
 * or print starts and down when it ends, and printing is refused while the count is above zero.
 */
#include "shell/gtk_services.hpp"

#include <gtk/gtk.h>
#include <poppler.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "util/text.hpp"

namespace lv::shell {

namespace {

// Drops a reference once the main loop is idle: for an object whose own signal is running.
void unref_when_idle(gpointer object) {
  // Releasing the object inside its own handler could free it while GTK still uses it; the idle
  // source runs after that handler has returned to the loop.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer obj) -> gboolean {
        g_object_unref(obj);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
}

}  // namespace

// Works from any thread, because GLib locks the main context while adding a source. The task is
// queued even when the caller is already on the main thread, so it does not run inside this call.
void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  // The destroy notify owns the boxed task: it is freed after its one run, and also when the
  // source is dropped without running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// Hands a dialog's answer to its callback exactly once; when the dialog goes away without one,
// the fallback answer is given. `on_end` runs first, in either case.
template <class T>
class Once {
 public:
  Once(std::function<void(T)> done, T fallback, std::function<void()> on_end = {})
      : done_(std::move(done)), fallback_(std::move(fallback)), on_end_(std::move(on_end)) {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  // Covers a dialog destroyed with no response; after a real answer done_ is empty and this does
  // nothing.
  ~Once() { answer(std::move(fallback_)); }

  void answer(T value) {
    if (!done_) return;
    // done_ is emptied before any callback runs, so an answer that arrives from inside one finds
    // nothing left to call. The explicit null is needed because a moved-from std::function has no
    // specified state.
    auto done = std::move(done_);
    done_ = nullptr;
    // The window is detached before the caller hears the answer, so a callback that goes on to
    // print does not find it busy with this same dialog.
    if (on_end_) std::exchange(on_end_, nullptr)();
    done(std::move(value));
  }

 private:
  std::function<void(T)> done_;
  T fallback_;
  std::function<void()> on_end_;
};

// Matches GClosureNotify: GLib calls it when the handler is disconnected or its object goes away,
// which ends the life of the handler's data.
template <class T>
void delete_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// Prefers a local path and falls back to the URI for a location that has none, such as an
// unmounted network place. The chooser hands over a reference to the file, and both strings are
// allocated copies, so each is released here.
DialogAnswer answer_of(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return DialogAnswer::none();
  DialogAnswer answer;
  if (gchar* path = g_file_get_path(file)) {
    answer = DialogAnswer::chosen(std::filesystem::path(path));
    g_free(path);
  } else if (gchar* uri = g_file_get_uri(file)) {
    answer = DialogAnswer::address(uri);
    g_free(uri);
  }
  g_object_unref(file);
  return answer;
}

// One print operation: the document, and the window it is attached to until it is done.
struct PrintRun {
  PopplerDocument* doc = nullptr;
  std::function<void()> detach;
  // Runs when the print operation drops its draw-page closure, so the document outlives the
  // drawing of every page.
  ~PrintRun() {
    if (detach) detach();
    if (doc) g_object_unref(doc);
  }
};

// Draws one page scaled down to fit the printable area; a page whose orientation differs from
// the sheet's is turned a quarter.
void draw_page(GtkPrintOperation*, GtkPrintContext* context, gint page_nr, gpointer data) {
  auto* run = static_cast<PrintRun*>(data);
  PopplerPage* page = poppler_document_get_page(run->doc, page_nr);
  if (!page) return;
  double pw = 0, ph = 0;
  poppler_page_get_size(page, &pw, &ph);
  const double cw = gtk_print_context_get_width(context);
  const double ch = gtk_print_context_get_height(context);
  if (pw > 0 && ph > 0) {
    // Sizes are compared after the turn. A 1000x500 page on a 400x600 sheet is turned, giving w =
    // 500 and h = 1000, and the scale is min(1, 0.8, 0.6) = 0.6. The 1.0 keeps small pages at
    // their own size.
    const bool turn = (pw > ph) != (cw > ch);
    const double w = turn ? ph : pw;
    const double h = turn ? pw : ph;
    const double scale = std::min({1.0, cw / w, ch / h});
    cairo_t* cr = gtk_print_context_get_cairo_context(context);
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    if (turn) {
      // The quarter turn sends (x, y) to (-y, x), left of the sheet; moving by ph first brings it
      // back to (ph - y, x), which stays within 0..ph across and 0..pw down.
      cairo_translate(cr, ph, 0);
      cairo_rotate(cr, G_PI / 2);
    }
    poppler_page_render_for_printing(page, cr);
    cairo_restore(cr);
  }
  g_object_unref(page);
}

}  // namespace

std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = ascii::to_lower(c);
    const char upper = ascii::to_upper(c);
    if (lower == upper) {
      // Characters with a meaning in glob patterns are escaped so that they match only themselves.
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

int GtkDialogs::attached(const std::string& label) const {
  const auto it = attached_.find(label);
  return it == attached_.end() ? 0 : it->second;
}

// Counts only when the window was found, so a caller must call detach only after a non-null
// result.
void* GtkDialogs::attach(const std::optional<std::string>& label) {
  if (!label) return nullptr;
  void* window = parent_(*label);
  if (window) ++attached_[*label];
  return window;
}

void GtkDialogs::detach(const std::optional<std::string>& label) {
  if (!label) return;
  const auto it = attached_.find(*label);
  // Entries are erased at zero, so the map holds just the windows that have something attached.
  if (it != attached_.end() && --it->second <= 0) attached_.erase(it);
}

void GtkDialogs::message(MessageDialog d, std::function<void(bool)> done) {
  post_to_main([this, d = std::move(d), done = std::move(done)]() mutable {
    GtkWindow* parent = static_cast<GtkWindow*>(attach(d.parent));
    // Remembers the label only if attach counted it; otherwise the later detach would take away
    // another dialog's count.
    const std::optional<std::string> counted = parent ? d.parent : std::nullopt;
    auto* once = new Once<bool>(std::move(done), false, [this, counted] { detach(counted); });
    const GtkMessageType type = d.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                : d.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    if (d.cancel_label)
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Closing the window also arrives here with a response other than OK and counts as false. The
    // widget's destruction then frees once.
    g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                            static_cast<Once<bool>*>(data)->answer(response == GTK_RESPONSE_OK);
                            gtk_widget_destroy(GTK_WIDGET(self));
                          }),
                          once, delete_closure_data<Once<bool>>, GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

// The shared path of the three choosers; action holds a GtkFileChooserAction as an int, which
// keeps GTK types out of the header.
void GtkDialogs::file_dialog(int action, FileDialog d, FileChoice done) {
  post_to_main([this, action, d = std::move(d), done = std::move(done)]() mutable {
    GtkWindow* parent = static_cast<GtkWindow*>(attach(d.parent));
    const std::optional<std::string> counted = parent ? d.parent : std::nullopt;
    auto* once =
        new Once<DialogAnswer>(std::move(done), DialogAnswer::none(), [this, counted] { detach(counted); });
    // A native chooser is a plain object rather than a widget, so no toplevel list owns it: the
    // reference made here is ours until the response handler gives it up.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        d.title.c_str(), parent, static_cast<GtkFileChooserAction>(action), nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(fc, filter);
    }
    if (d.start_folder) gtk_file_chooser_set_current_folder(fc, d.start_folder->c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!d.default_name.empty()) gtk_file_chooser_set_current_name(fc, d.default_name.c_str());
    }
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
          auto* pending = static_cast<Once<DialogAnswer>*>(data);
          pending->answer(response == GTK_RESPONSE_ACCEPT ? answer_of(GTK_FILE_CHOOSER(self))
                                                          : DialogAnswer::cancel());
          // Dropped once the signal has returned; that also frees `once`.
          unref_when_idle(self);
        }),
        once, delete_closure_data<Once<DialogAnswer>>, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkDialogs::pick_folder(FileDialog d, FileChoice done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(d), std::move(done));
}
void GtkDialogs::open_file(FileDialog d, FileChoice done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(d), std::move(done));
}
void GtkDialogs::save_file(FileDialog d, FileChoice done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(d), std::move(done));
}

// Checks run in order: no_window, then busy, then failed for a document that cannot be read or has
// no pages. Nothing is attached until all have passed, so these early returns have nothing to
// undo.
void GtkDialogs::print_pdf(PrintJob job, std::function<void(PrintOutcome)> done) {
  // When the task is dropped without running (the main loop ended), the answer is `failed`.
  auto once = std::make_shared<Once<PrintOutcome>>(std::move(done), PrintOutcome::failed);
  post_to_main([this, job = std::move(job), once]() mutable {
    GtkWindow* parent = static_cast<GtkWindow*>(parent_(job.parent));
    if (!parent) return once->answer(PrintOutcome::no_window);
    if (attached(job.parent) > 0) return once->answer(PrintOutcome::busy);

    // The document keeps the bytes, without a copy, for as long as it lives.
    auto* held = new std::string(std::move(job.pdf));
    // The string is moved to the heap before its data is taken, because moving a short string
    // later would change its address.
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GError* err = nullptr;
    PopplerDocument* doc = poppler_document_new_from_bytes(bytes, nullptr, &err);
    g_bytes_unref(bytes);
    if (err) g_error_free(err);
    if (!doc || poppler_document_get_n_pages(doc) < 1) {
      if (doc) g_object_unref(doc);
      return once->answer(PrintOutcome::failed);
    }

    auto* run = new PrintRun;
    run->doc = doc;
    // Counts the print like a dialog, so a second print for the same window gets busy until this
    // one ends.
    attach(job.parent);
    run->detach = [this, label = job.parent] { detach(label); };

    GtkPrintOperation* op = gtk_print_operation_new();
    gtk_print_operation_set_job_name(op, job.title.c_str());
    gtk_print_operation_set_n_pages(op, poppler_document_get_n_pages(doc));
    gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
    gtk_print_operation_set_allow_async(op, TRUE);
    gtk_print_operation_set_show_progress(op, TRUE);
    // From here the operation owns run; dropping the operation frees the document and detaches the
    // window.
    g_signal_connect_data(op, "draw-page", G_CALLBACK(draw_page), run, delete_closure_data<PrintRun>,
                          GConnectFlags{});
    // The operation ends, answered or not: the window is free again once it is dropped.
    g_signal_connect(op, "done", G_CALLBACK(+[](GtkPrintOperation* self, GtkPrintOperationResult, gpointer) {
                       g_object_set_data(G_OBJECT(self), "lv-done", self);
                       unref_when_idle(self);
                     }),
                     nullptr);
    const GtkPrintOperationResult result =
        gtk_print_operation_run(op, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, &err);
    if (err) g_error_free(err);
    if (result == GTK_PRINT_OPERATION_RESULT_ERROR) {
      // If "done" has already fired, its handler has scheduled the unref, and a second one here
      // would release the object twice.
      if (!g_object_get_data(G_OBJECT(op), "lv-done")) g_object_unref(op);
      return once->answer(PrintOutcome::failed);
    }
    // Reports only that printing got under way without an error; what the user does in the print
    // dialog is not passed on.
    once->answer(PrintOutcome::opened);
  });
}

bool GtkClipboardService::write_text(const std::string& text) {
  const auto write = [](const std::string& t) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<gint>(t.size()));
    gtk_clipboard_store(cb);
  };
  // GTK may be used only from the main thread. Elsewhere the write is posted with its own copy of
  // the text, and true then means queued, not written.
  if (g_main_context_is_owner(g_main_context_default())) {
    write(text);
  } else {
    post_to_main([text, write] { write(text); });
  }
  return true;
}

bool GioOpener::open_url(const std::string& url) {
  GError* err = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
  if (err) g_error_free(err);
  return ok;
}

bool GioOpener::open_path(const std::filesystem::path& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err);
  if (!uri) {
    if (err) g_error_free(err);
    return false;
  }
  const bool ok = open_url(uri);
  g_free(uri);
  return ok;
}

}  // namespace lv::shell

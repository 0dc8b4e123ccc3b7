#include "shell/gtk_services.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace lv::shell {

void post_to_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkDialogs::message(MessageDialog d, std::function<void(bool)> done) {
  post_to_main([this, d = std::move(d), done = std::move(done)]() mutable {
    GtkWindow* parent = d.parent ? static_cast<GtkWindow*>(parent_(*d.parent)) : nullptr;
    const GtkMessageType type = d.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                : d.kind == MessageKind::error ? GTK_MESSAGE_ERROR
                                                               : GTK_MESSAGE_INFO;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    if (d.cancel_label)
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* cb = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK);
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

void GtkDialogs::file_dialog(int action, FileDialog d, PathChoice done) {
  post_to_main([this, action, d = std::move(d), done = std::move(done)]() mutable {
    GtkWindow* parent = d.parent ? static_cast<GtkWindow*>(parent_(*d.parent)) : nullptr;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        d.title.c_str(), parent, static_cast<GtkFileChooserAction>(action), nullptr, nullptr);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
      if (!d.default_name.empty())
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), d.default_name.c_str());
    }
    auto* cb = new PathChoice(std::move(done));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
              chosen = std::filesystem::path(name);
              g_free(name);
            }
          }
          (*static_cast<PathChoice*>(data))(chosen);
          g_object_unref(self);
        }),
        cb, [](gpointer data, GClosure*) { delete static_cast<PathChoice*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

void GtkDialogs::pick_folder(FileDialog d, PathChoice done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(d), std::move(done));
}
void GtkDialogs::open_file(FileDialog d, PathChoice done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, std::move(d), std::move(done));
}
void GtkDialogs::save_file(FileDialog d, PathChoice done) {
  file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, std::move(d), std::move(done));
}

bool GtkClipboardService::write_text(const std::string& text) {
  const auto write = [](const std::string& t) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(cb, t.c_str(), static_cast<gint>(t.size()));
    gtk_clipboard_store(cb);
  };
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

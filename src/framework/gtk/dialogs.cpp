// Dialogs: message boxes and the folder chooser.
#include "framework/gtk/backend.h"

namespace korvo::fw {

void show_message_box(const AppHandle& app, std::string_view title, std::string_view text) {
  post_to_ui(app, [title = std::string(title), text = std::string(text)] {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
  });
}

namespace {

using FolderAnswer = Result<std::optional<std::string>>;

// The one answer of a folder chooser. Let go unanswered (its work was dropped because the loop ended)
// it answers that the application has ended, so the caller's future never breaks.
class FolderReply {
 public:
  FolderReply() = default;
  FolderReply(const FolderReply&) = delete;
  FolderReply& operator=(const FolderReply&) = delete;
  ~FolderReply() { answer(ended_result<FolderAnswer>()); }
  std::future<FolderAnswer> future() { return promise_.get_future(); }
  void answer(FolderAnswer a) {
    if (std::exchange(answered_, true)) return;
    promise_.set_value(std::move(a));
  }

 private:
  std::promise<FolderAnswer> promise_;
  bool answered_ = false;
};

FolderAnswer chosen_folder(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (!file) return std::nullopt;
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return std::unexpected(std::string("the chosen folder is not on this computer"));
  std::string out(path);
  g_free(path);
  return out;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<std::shared_ptr<FolderReply>*>(data);
  FolderAnswer answer = std::nullopt;  // cancelled, or closed without a choice
  if (response == GTK_RESPONSE_ACCEPT) answer = chosen_folder(GTK_FILE_CHOOSER(dialog));
  (*reply)->answer(std::move(answer));
  delete reply;
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

void open_chooser(AppState& s, std::shared_ptr<FolderReply> reply, const std::string& label, const std::string& title,
                  const std::optional<std::string>& initial_folder) {
  WindowEntry* w = find_window(s, label);
  if (!w) {
    reply->answer(std::unexpected(no_window(label)));
    return;
  }
  // Modal to its owner only: a window group of the owner's own keeps the other windows usable.
  if (!gtk_window_has_group(w->window)) {
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, w->window);
    g_object_unref(group);
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), w->window,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // A folder that cannot be opened leaves the chooser where it starts by itself.
  if (initial_folder) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initial_folder->c_str());
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), new std::shared_ptr<FolderReply>(std::move(reply)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

std::future<Result<std::optional<std::string>>> pick_folder(const AppHandle& app, std::string_view label,
                                                            std::string title,
                                                            std::optional<std::string> initial_folder) {
  auto reply = std::make_shared<FolderReply>();
  auto future = reply->future();
  AppState& s = app.state();
  if (s.ended.load()) return future;  // `reply` answers as it goes
  // Shown without waiting for the user: the answer comes through the chooser's response.
  queue_on_ui(s, [state = &s, reply = std::move(reply), label = std::string(label), title = std::move(title),
                  initial_folder = std::move(initial_folder)]() mutable {
    open_chooser(*state, std::move(reply), label, title, initial_folder);
  });
  return future;
}

}  // namespace korvo::fw

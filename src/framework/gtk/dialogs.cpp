// Dialogs: message boxes.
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

}  // namespace korvo::fw

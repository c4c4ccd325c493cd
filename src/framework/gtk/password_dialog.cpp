// Prompts that ask the person at the keyboard to prove who they are: the password dialog, and the
// prompt shown while another check (a fingerprint reader) waits.
#include <string.h>

#include <chrono>
#include <utility>

#include "framework/gtk/backend.h"

namespace korvo::fw {

// Copies the text into a new buffer one byte longer and ends it with a terminator, so the buffer
// also reads as a C string. `size_` does not count the terminator: "abc" takes 4 bytes and `size_`
// is 3.
SecretText::SecretText(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
  std::copy(text.begin(), text.end(), data_);
  data_[size_] = '\0';
}

// Leaves `other` with a null buffer and a size of zero, so its destructor's `wipe` frees nothing.
SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Wipes the buffer it holds before it takes `other`'s buffer. The self-move check is needed,
// because without it `wipe` would erase the very buffer about to be taken.
SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

// Erases `size_ + 1` bytes, terminator included, before freeing them; explicit_bzero is a write
// the compiler may not drop. The reset runs even when the buffer was already null, so calling
// `wipe` twice is harmless.
void SecretText::wipe() {
  if (data_) {
    explicit_bzero(data_, size_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

namespace {

// A missing label, or a label that names no open window, gives no owner. The dialog is then
// centred on the screen rather than on a window.
GtkWindow* owner_window(AppState& s, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  WindowEntry* w = find_window(s, *label);
  return w ? w->window : nullptr;
}

// Builds a modal dialog of fixed size. With an owner, the dialog stays above that window, is
// centred on it and is destroyed along with it.
GtkWidget* new_dialog(GtkWindow* owner, const std::string& caption) {
  GtkWidget* dialog = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  // A dialog to the window manager, which offers to move and close it but not to maximise it.
  gtk_window_set_type_hint(GTK_WINDOW(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
  // The GDK window exists only once the widget is realized, so the window-manager functions (move
  // and close only) are set at that point.
  g_signal_connect(dialog, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     gdk_window_set_functions(gtk_widget_get_window(w),
                                              static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                   }),
                   nullptr);
  if (owner) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), owner);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  } else {
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  }
  return dialog;
}

// Wrapped at spaces, and inside a word too long for a line, so that no text widens the dialog past
// its buttons.
GtkWidget* wrapped_label(const std::string& text) {
  // Caps the natural width at 50 characters and aligns wrapped lines to the left edge.
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// A vertical box with 12-pixel spacing and border, filling the dialog's content area; callers pack
// their rows into it.
GtkWidget* content_box(GtkWidget* dialog) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);
  return box;
}

// The password dialog's answer. Touched on the user-interface thread only, except the future.
struct PasswordAnswer {
  std::promise<std::optional<SecretText>> promise;
  bool answered = false;
  GtkEntry* entry = nullptr;

  // The promise may be set only once, and a second set_value would throw. A press of OK is
  // followed by the dialog's destroy, and both reach here, so `answered` makes the second call a
  // no-op.
  void give(std::optional<SecretText> password) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(password));
  }
};

// Only OK, and only before any answer, reads the entry. Cancel, Escape and closing the window all
// answer with nothing. Destroying the dialog fires "destroy", and its handler's `give` then does
// nothing.
void on_password_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& answer = **static_cast<std::shared_ptr<PasswordAnswer>*>(data);
  if (response == GTK_RESPONSE_OK && !answer.answered) {
    SecretText password(gtk_entry_get_text(answer.entry));
    gtk_entry_set_text(answer.entry, "");  // the entry's buffer overwrites what it held
    answer.give(std::move(password));
  } else {
    answer.give(std::nullopt);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also when the owner window goes and takes the dialog with it: that counts as cancelling.
void on_password_destroyed(GtkWidget*, gpointer data) {
  (*static_cast<std::shared_ptr<PasswordAnswer>*>(data))->give(std::nullopt);
}

void show_password_dialog(AppState& s, const std::optional<std::string>& owner_label, const PasswordPrompt& prompt,
                          std::shared_ptr<PasswordAnswer> answer) {
  // Follow-up for the dialog built here: one heap-held shared pointer serves both handlers. The
  // destroy handler's closure deletes it, so the answer stays alive for as long as the dialog's
  // signals can fire.
  GtkWidget* dialog = new_dialog(owner_window(s, owner_label), prompt.caption);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), prompt.cancel_text.c_str(), GTK_RESPONSE_CANCEL, prompt.ok_text.c_str(),
                         GTK_RESPONSE_OK, nullptr);
  // OK is the default response.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* box = content_box(dialog);
  gtk_box_pack_start(GTK_BOX(box), wrapped_label(prompt.message), FALSE, FALSE, 0);
  if (!prompt.notice.empty()) {
    GtkWidget* notice = wrapped_label("");
    // Escaping keeps markup characters in the notice as plain text inside the bold tags.
    gchar* markup = g_markup_printf_escaped("<b>%s</b>", prompt.notice.c_str());
    gtk_label_set_markup(GTK_LABEL(notice), markup);
    g_free(markup);
    gtk_box_pack_start(GTK_BOX(box), notice, FALSE, FALSE, 0);
  }
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  GtkWidget* user_label = gtk_label_new(prompt.user_label.c_str());
  gtk_label_set_xalign(GTK_LABEL(user_label), 1);
  GtkWidget* user_name = gtk_label_new(prompt.user_name.c_str());
  gtk_label_set_xalign(GTK_LABEL(user_name), 0);
  GtkWidget* password_label = gtk_label_new(prompt.password_label.c_str());
  gtk_label_set_xalign(GTK_LABEL(password_label), 1);
  // Hidden characters, with the password purpose passed on to input methods.
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  // Return in the entry answers at once: going through the default button would first show it pressed
  // for a quarter of a second.
  g_signal_connect(entry, "activate",
                   G_CALLBACK(+[](GtkEntry*, gpointer d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); }),
                   dialog);
  gtk_widget_set_hexpand(entry, TRUE);
  // Ties the label's mnemonic to the entry.
  gtk_label_set_mnemonic_widget(GTK_LABEL(password_label), entry);
  gtk_grid_attach(GTK_GRID(grid), user_label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), user_name, 1, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), password_label, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), entry, 1, 1, 1, 1);
  gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);

  // The response handler reads the password from this entry, which stays valid until the dialog is
  // destroyed.
  answer->entry = GTK_ENTRY(entry);
  auto* data = new std::shared_ptr<PasswordAnswer>(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(on_password_response), data);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_password_destroyed), data,
                        +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<PasswordAnswer>*>(p); },
                        G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
  // Focus goes to the entry so the password can be typed at once.
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The waiting prompt's state, on the user-interface thread only.
struct WaitingState {
  // Null until the dialog is shown, and null again once it is destroyed or closed.
  GtkWidget* dialog = nullptr;
  GtkWidget* notice = nullptr;  // a label of the dialog, hidden until there is a notice
  std::string pending_notice;   // one given before the dialog was shown
  bool closed = false;
  std::function<void()> on_cancel;

  // Runs `on_cancel` at most once. The exchange empties it before the call, so a cancel that
  // starts again during the callback finds `closed` already set.
  void cancel() {
    if (closed) return;
    closed = true;
    if (auto f = std::exchange(on_cancel, nullptr)) f();
  }
};

void set_waiting_notice(WaitingState& state, const std::string& text) {
  // Before the dialog exists, only the latest notice is kept, and it is applied when the dialog is
  // shown.
  if (!state.notice) {
    state.pending_notice = text;
    return;
  }
  gchar* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(state.notice), markup);
  g_free(markup);
  // The label is excluded from show_all, so it stays hidden until this call.
  gtk_widget_show(state.notice);
}

// Every response, the Cancel button or a close of the window, counts as cancelling. The copy of
// the shared pointer keeps the state alive while the dialog is destroyed.
void on_waiting_response(GtkDialog* dialog, gint, gpointer data) {
  auto state = *static_cast<std::shared_ptr<WaitingState>*>(data);
  state->cancel();
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_waiting_destroyed(GtkWidget*, gpointer data) {
  auto state = *static_cast<std::shared_ptr<WaitingState>*>(data);
  // Cleared first, so that a later notice or close never touches a destroyed widget. The cancel
  // that follows does nothing when `close` already marked the state closed.
  state->dialog = nullptr;
  state->notice = nullptr;
  state->cancel();
}

void show_waiting_dialog(AppState& s, const std::optional<std::string>& owner_label, const WaitingPrompt& prompt,
                         const std::shared_ptr<WaitingState>& state) {
  if (state->closed) return;  // closed before its turn came
  GtkWidget* dialog = new_dialog(owner_window(s, owner_label), prompt.caption);
  gtk_dialog_add_button(GTK_DIALOG(dialog), prompt.cancel_text.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* box = content_box(dialog);
  gtk_box_pack_start(GTK_BOX(box), wrapped_label(prompt.message), FALSE, FALSE, 0);
  GtkWidget* notice = wrapped_label("");
  // Kept out of show_all below, so it appears only once there is a notice.
  gtk_widget_set_no_show_all(notice, TRUE);
  gtk_box_pack_start(GTK_BOX(box), notice, FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("auth-fingerprint-symbolic", GTK_ICON_SIZE_DIALOG),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), wrapped_label(prompt.instruction), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  state->dialog = dialog;
  state->notice = notice;
  // Applies the notice that arrived before the dialog was shown.
  if (!state->pending_notice.empty()) set_waiting_notice(*state, std::exchange(state->pending_notice, {}));
  auto* data = new std::shared_ptr<WaitingState>(state);
  g_signal_connect(dialog, "response", G_CALLBACK(on_waiting_response), data);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_waiting_destroyed), data,
                        +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<WaitingState>*>(p); },
                        G_CONNECT_DEFAULT);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Blocks the calling thread until the dialog answers. The dialog runs on the user-interface loop,
// so waiting on that loop's own thread could never end. The wait polls every 200 ms so it can see
// the loop end.
Result<std::optional<SecretText>> ask_password(const AppHandle& app, const std::optional<std::string>& owner_label,
                                               const PasswordPrompt& prompt) {
  AppState& s = app.state();
  if (std::this_thread::get_id() == s.ui_thread) {
    return std::unexpected(std::string("the password prompt cannot wait on the user-interface thread"));
  }
  auto answer = std::make_shared<PasswordAnswer>();
  auto future = answer->promise.get_future();
  // When the queue drops the task unrun, `answer` goes with it and the future reports a broken promise.
  const bool queued = queue_on_ui(s, [app, owner_label, prompt, answer = std::move(answer)]() mutable {
    show_password_dialog(app.state(), owner_label, prompt, std::move(answer));
  });
  // The queue refused the task, so the dialog will never be shown.
  if (!queued) return ended_result<Result<std::optional<SecretText>>>();
  // A dialog still open when the loop ends never answers.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (s.ended.load()) return ended_result<Result<std::optional<SecretText>>>();
  }
  // Throws `future_error` with a broken promise when the queued task was dropped without running.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return ended_result<Result<std::optional<SecretText>>>();
  }
}

// Returns at once. `close` and `notice` each queue their work on the user-interface thread, in
// order behind the task that shows the dialog.
Result<WaitingPromptControl> show_waiting_prompt(const AppHandle& app, const std::optional<std::string>& owner_label,
                                                 WaitingPrompt prompt, std::function<void()> on_cancel) {
  AppState& s = app.state();
  auto state = std::make_shared<WaitingState>();
  state->on_cancel = std::move(on_cancel);
  const bool queued = queue_on_ui(s, [app, owner_label, prompt = std::move(prompt), state] {
    show_waiting_dialog(app.state(), owner_label, prompt, state);
  });
  if (!queued) return ended_result<Result<WaitingPromptControl>>();
  return WaitingPromptControl{
      .close =
          [app, state] {
            queue_on_ui(app.state(), [state] {
              if (state->closed) return;
              // Marking the state closed and dropping `on_cancel` before the destroy keeps the
              // destroy handler's cancel from reporting this as a cancel. A close that runs before
              // the dialog was shown makes that show return early.
              state->closed = true;
              state->on_cancel = nullptr;
              if (GtkWidget* dialog = std::exchange(state->dialog, nullptr)) gtk_widget_destroy(dialog);
            });
          },
      .notice =
          [app, state](std::string text) {
            queue_on_ui(app.state(), [state, text = std::move(text)] {
              // A notice that arrives after closing is dropped.
              if (!state->closed) set_waiting_notice(*state, text);
            });
          },
  };
}

}  // namespace korvo::fw

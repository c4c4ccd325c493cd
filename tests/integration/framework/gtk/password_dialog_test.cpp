// The password and waiting prompts as real dialogs, answered on the user-interface thread the way a
// person's clicks would (run inside the display application).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "display_app.h"
#include "framework/gtk/backend.h"

namespace korvo::fw {
namespace {
using namespace std::chrono_literals;

// A snapshot of one dialog taken on the user-interface thread; labels and entries are gathered in
// tree order by collect, and the widget pointers are borrowed, so they stay usable only while the
// dialog exists.
struct DialogView {
  GtkWidget* dialog = nullptr;
  GtkWindow* transient_for = nullptr;
  bool modal = false;
  std::vector<std::string> labels;
  std::vector<GtkEntry*> entries;
};

// Walks the widget tree depth first, so a label nested in boxes is still found; an entry is never
// also checked as a label.
void collect(GtkWidget* widget, DialogView& view) {
  if (GTK_IS_ENTRY(widget)) view.entries.push_back(GTK_ENTRY(widget));
  else if (GTK_IS_LABEL(widget)) view.labels.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    // The returned list is new and must be freed, but its children are not owned here, so only the
    // list is freed and not the widgets.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), view);
    g_list_free(children);
  }
}

// The shown dialog with that title, looked at on the user-interface thread; waits up to 5 s for it.
std::optional<DialogView> find_dialog(const std::string& title) {
  AppState& s = test::display_app().state();
  // Polls every 50 ms for up to 5 s, because the dialog appears only after the asking thread has
  // queued it; each pass runs on the user-interface thread, where GTK widgets may be touched.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    auto found = on_ui(s, [&]() -> std::optional<DialogView> {
      GList* windows = gtk_window_list_toplevels();
      std::optional<DialogView> view;
      // The !view test stops the walk at the first matching dialog, so two shown dialogs with one
      // title yield the earlier in the toplevel list.
      for (GList* w = windows; w && !view; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        const char* t = gtk_window_get_title(window);
        // Hidden, untitled and non-dialog windows are skipped; title != t compares the text, not
        // the pointer.
        if (!GTK_IS_DIALOG(window) || !gtk_widget_get_visible(GTK_WIDGET(window)) || !t || title != t) continue;
        view = DialogView{GTK_WIDGET(window), gtk_window_get_transient_for(window), gtk_window_get_modal(window) == TRUE};
        collect(GTK_WIDGET(window), *view);
      }
      // Only the list is freed; the windows in it are not referenced by gtk_window_list_toplevels.
      g_list_free(windows);
      return view;
    });
    if (found) return found;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Checks once, without waiting, and unlike find_dialog ignores visibility, so a dialog that is
// only hidden still counts as present.
bool dialog_gone(const std::string& title) {
  return on_ui(test::display_app().state(), [&] {
    GList* windows = gtk_window_list_toplevels();
    bool gone = true;
    for (GList* w = windows; w; w = w->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
      if (GTK_IS_DIALOG(w->data) && t && title == t) gone = false;
    }
    g_list_free(windows);
    return gone;
  });
}

// Saves the screen as a person sees it now, for the record (build/screenshots).
void save_screenshot(const std::string& name) {
  const char* dir = std::getenv("KORVO_SCREENSHOTS");
  // Without KORVO_SCREENSHOTS nothing is saved and nothing is checked, so runs without a display
  // recorder still pass.
  if (!dir) return;
  std::filesystem::create_directories(dir);
  // ImageMagick's import grabs the whole root window; a nonzero exit status is recorded as a test
  // failure but does not stop the test.
  const std::string grab = "import -window root " + std::string(dir) + "/" + name + ".png";
  EXPECT_EQ(std::system(grab.c_str()), 0);
}

// Matches a whole label exactly, not a substring, so "alice" does not match "alice smith".
bool has_label(const DialogView& view, std::string_view text) {
  return std::find(view.labels.begin(), view.labels.end(), text) != view.labels.end();
}

// The caption is also the window title that find_dialog searches for, so each test uses its own
// caption to avoid finding another test's dialog.
PasswordPrompt prompt_with(std::string caption, std::string notice) {
  return PasswordPrompt{.caption = std::move(caption), .message = "Confirm the test decision",
                        .user_label = "User name:", .user_name = "alice", .password_label = "Password:",
                        .notice = std::move(notice), .ok_text = "OK", .cancel_text = "Cancel"};
}

TEST(PasswordDialog, TypedPasswordComesBackAndTheEntryIsEmptied) {
  const AppHandle& app = test::display_app();
  // ask_password blocks until the dialog is answered, so it runs on another thread while this
  // thread plays the user.
  auto answer = std::async(std::launch::async, [&] {
    return ask_password(app, std::string("main"), prompt_with("password dialog typed", "That was wrong."));
  });
  const auto view = find_dialog("password dialog typed");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->modal);
  EXPECT_EQ(view->transient_for, on_ui(app.state(), [&] { return find_window(app.state(), "main")->window; }));
  EXPECT_TRUE(has_label(*view, "Confirm the test decision"));
  EXPECT_TRUE(has_label(*view, "That was wrong."));
  EXPECT_TRUE(has_label(*view, "alice"));  // the name is shown, and only the password can be typed
  // One entry only: the user name appears as a label, so the password is the only field that can
  // be typed into.
  ASSERT_EQ(view->entries.size(), 1u);
  GtkEntry* entry = view->entries[0];
  on_ui(app.state(), [&] {
    EXPECT_FALSE(gtk_entry_get_visibility(entry));
    gtk_entry_set_text(entry, "pa55 wörd");
    return true;
  });
  std::this_thread::sleep_for(300ms);  // drawn
  save_screenshot("password-dialog");
  on_ui(app.state(), [&] {
    // The extra reference keeps the entry alive after the response closes and destroys the dialog,
    // so its text can still be read afterwards; it is released once that read is done.
    g_object_ref(entry);
    gtk_dialog_response(GTK_DIALOG(view->dialog), GTK_RESPONSE_OK);
    return true;
  });
  // The answer is wrapped twice: the outer value is empty when asking was refused, the inner one
  // is empty when the user cancelled or closed.
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  auto password = answer.get();
  ASSERT_TRUE(password);
  ASSERT_TRUE(*password);
  EXPECT_EQ((*password)->view(), "pa55 wörd");
  on_ui(app.state(), [&] {
    // After answering, the entry must be emptied so the typed password does not stay in the
    // widget.
    EXPECT_STREQ(gtk_entry_get_text(entry), "");
    g_object_unref(entry);
    return true;
  });
  EXPECT_TRUE(dialog_gone("password dialog typed"));
}

TEST(PasswordDialog, CancelOrCloseAnswersNothing) {
  struct Case {
    const char* title;
    GtkResponseType response;
  } cases[] = {
      {"password dialog cancelled", GTK_RESPONSE_CANCEL},
      {"password dialog closed", GTK_RESPONSE_DELETE_EVENT},
  };
  const AppHandle& app = test::display_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // With no parent named, the dialog is shown without a transient parent, as checked next.
    auto answer = std::async(std::launch::async, [&] { return ask_password(app, std::nullopt, prompt_with(c.title, "")); });
    const auto view = find_dialog(c.title);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->transient_for, nullptr);
    // An empty notice must add no empty label line.
    EXPECT_FALSE(has_label(*view, ""));  // no empty notice line
    on_ui(app.state(), [&] {
      // Text typed before cancelling must still give no password; at(0) throws rather than reading
      // past an empty list.
      gtk_entry_set_text(view->entries.at(0), "typed, then cancelled");
      // GTK_RESPONSE_DELETE_EVENT is the response GTK gives when the window's close button is
      // used.
      gtk_dialog_response(GTK_DIALOG(view->dialog), c.response);
      return true;
    });
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    auto password = answer.get();
    ASSERT_TRUE(password);
    EXPECT_FALSE(*password);
  }
}

// The window manager's functions the dialog offers (_MOTIF_WM_HINTS), or nothing when it sets none.
std::optional<unsigned long> wm_functions(GtkWidget* dialog) {
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Reads up to five longs of the property, of any type, without deleting it; the call fails or
  // gives no data when the dialog never set it.
  if (!gdk_property_get(gtk_widget_get_window(dialog), gdk_atom_intern_static_string("_MOTIF_WM_HINTS"),
                        GDK_NONE, 0, 5, FALSE, &type, &format, &length, &data) || !data) {
    return std::nullopt;
  }
  // At format 32 the data holds one C long per item, so on a 64-bit build each item takes 8 bytes.
  const auto* hints = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
  std::optional<unsigned long> functions;
  // Bit 1 of the first field says the functions field is filled; at least two items must be
  // present, e.g. 16 bytes with 8-byte longs.
  if (format == 32 && length >= static_cast<gint>(2 * sizeof(long)) && (hints[0] & 1)) functions = hints[1];
  g_free(data);
  return functions;
}

// A prompt made of one long word wraps inside it, so the dialog stays narrower than the screen with its
// buttons on it; the dialog is a dialog to the window manager, which offers no maximise.
TEST(PasswordDialog, LongWordsWrapAndNoMaximise) {
  const AppHandle& app = test::display_app();
  // Neither the 400-W notice nor the 600-M message has a space, so wrapping has to break inside a
  // word.
  PasswordPrompt prompt = prompt_with("password dialog long", std::string(400, 'W'));
  prompt.message = std::string(600, 'M');
  auto answer = std::async(std::launch::async, [&] { return ask_password(app, std::string("main"), prompt); });
  const auto view = find_dialog("password dialog long");
  ASSERT_TRUE(view);
  save_screenshot("password-dialog-long-word");
  struct Shape {
    int width, screen_width;
    GdkWindowTypeHint hint;
    std::optional<unsigned long> functions;
  };
  const Shape shape = on_ui(app.state(), [&] {
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                            gtk_widget_get_window(view->dialog));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return Shape{gtk_widget_get_allocated_width(view->dialog), area.width,
                 gtk_window_get_type_hint(GTK_WINDOW(view->dialog)), wm_functions(view->dialog)};
  });
  // On a 1920 px monitor the dialog must stay under 960 px wide.
  EXPECT_LT(shape.width, shape.screen_width / 2) << "the dialog is " << shape.width << " px wide";
  EXPECT_EQ(shape.hint, GDK_WINDOW_TYPE_HINT_DIALOG);
  ASSERT_TRUE(shape.functions) << "no window-manager functions set";
  // Motif function bits: all is 1, maximise 16, close 32; the all bit must be clear too, since
  // with it set the other bits name functions taken away.
  constexpr unsigned long all = 1, maximize = 1 << 4, close = 1 << 5;
  EXPECT_EQ(*shape.functions & (all | maximize), 0u);
  EXPECT_NE(*shape.functions & close, 0u);
  on_ui(app.state(), [&] {
    // The prompt must be answered, or destroying the std::async future at the end of the test
    // would block on it.
    gtk_dialog_response(GTK_DIALOG(view->dialog), GTK_RESPONSE_CANCEL);
    return true;
  });
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
}

TEST(PasswordDialog, RefusedOnTheUserInterfaceThread) {
  const AppHandle& app = test::display_app();
  // On the user-interface thread ask_password cannot wait for clicks that only that thread could
  // deliver, so it refuses with an empty outer answer and shows nothing.
  const bool refused = on_ui(app.state(), [&] { return !ask_password(app, std::nullopt, prompt_with("never", "")); });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(dialog_gone("never"));
}

TEST(WaitingPrompt, CancelRunsOnceAndClosingDoesNotCancel) {
  const AppHandle& app = test::display_app();
  const WaitingPrompt prompt{.caption = "waiting prompt", .message = "Confirm the test decision",
                             .instruction = "Touch the reader.", .cancel_text = "Cancel"};
  {
    SCOPED_TRACE("the user cancels");
    // Atomic because the callback runs on the user-interface thread while this thread reads it.
    std::atomic<int> cancels = 0;
    // show_waiting_prompt returns without waiting; its handle is later used to add notices and to
    // close the prompt.
    auto close = show_waiting_prompt(app, std::string("main"), prompt, [&] { ++cancels; });
    ASSERT_TRUE(close);
    const auto view = find_dialog("waiting prompt");
    ASSERT_TRUE(view);
    EXPECT_TRUE(has_label(*view, "Touch the reader."));
    EXPECT_TRUE(view->entries.empty());
    on_ui(app.state(), [&] {
      gtk_dialog_response(GTK_DIALOG(view->dialog), GTK_RESPONSE_CANCEL);
      return true;
    });
    // Closing after the user has already cancelled must not run the cancel callback a second time,
    // which the count of 1 checks.
    close->close();
    on_ui(app.state(), [] { return true; });  // the close has run
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_TRUE(dialog_gone("waiting prompt"));
  }
  {
    SCOPED_TRACE("the caller closes it");
    std::atomic<int> cancels = 0;
    auto close = show_waiting_prompt(app, std::nullopt, prompt, [&] { ++cancels; });
    ASSERT_TRUE(close);
    ASSERT_TRUE(find_dialog("waiting prompt"));
    // A failed try is told on the prompt that stays open.
    close->notice("Not recognised. Try again.");
    // The same empty round trip as after the first close, so the notice has been applied before
    // the dialog is read again.
    on_ui(app.state(), [] { return true; });
    const auto view = find_dialog("waiting prompt");
    ASSERT_TRUE(view);
    EXPECT_TRUE(has_label(*view, "Not recognised. Try again."));
    EXPECT_TRUE(has_label(*view, "Touch the reader."));
    close->close();
    on_ui(app.state(), [] { return true; });
    EXPECT_TRUE(dialog_gone("waiting prompt"));
    // A close by the caller is not a cancel, so the callback never ran.
    EXPECT_EQ(cancels.load(), 0);
  }
}

}  // namespace
}  // namespace korvo::fw

// Message dialogs with GTK; notifications through the application's
// notification service.

#include <gtk/gtk.h>

#include "core/notifications.h"
#include "menu/update/update.h"

namespace lorvane::menu::update {

namespace {

// These are positive ids, so they cannot collide with GTK's predefined responses, which are
// negative; only kAccept is tested.
enum { kAccept = 1, kDecline = 2 };

// Runs f on the main thread, from the main loop.
void on_main(std::function<void()> f) {
  // With a null context this targets the default main context: on the thread that owns that
  // context f runs at once, otherwise it is queued. The heap copy of f is deleted by the destroy
  // notify after its single run.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Outside text reaches GTK only as "%s" arguments, never as a format.
GtkWidget* message_dialog(const std::string& title, const std::string& message) {
  // The dialog has no parent, no flags and no buttons; callers add their own buttons.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                             title.c_str());
  // tell passes the title as the message when it has none, so the same text is not shown twice.
  if (message != title) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

using Answer = std::function<void(bool)>;

// Any response other than kAccept answers false, including kDecline and closing the window.
void on_ask_response(GtkDialog* dialog, gint response, gpointer) {
  // Taking the answer out first: destroying the dialog frees what it holds.
  auto* held = static_cast<Answer*>(g_object_steal_data(G_OBJECT(dialog), "lorvane-answer"));
  // Destroying fires on_ask_destroy synchronously. The data was already stolen, so that handler
  // finds nothing and the answer is given once.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (held) {
    Answer answer = std::move(*held);
    delete held;
    answer(response == kAccept);
  }
}

// Closed without a button (destroyed): declined.
void on_ask_destroy(GtkWidget* dialog, gpointer) {
  auto* held = static_cast<Answer*>(g_object_steal_data(G_OBJECT(dialog), "lorvane-answer"));
  if (held) {
    Answer answer = std::move(*held);
    delete held;
    answer(false);
  }
}

class DesktopDialogs : public Dialogs {
 public:
  explicit DesktopDialogs(std::shared_ptr<core::Notifications> notifications)
      : notifications_(std::move(notifications)) {}

  void ask(const std::string& title, const std::string& message, const std::string& accept,
           const std::string& decline, std::function<void(bool)> answer) override {
    // The strings are captured by copy because the lambda may run later on the main thread;
    // mutable lets answer be moved out.
    on_main([title, message, accept, decline, answer = std::move(answer)]() mutable {
      GtkWidget* dialog = message_dialog(title, message);
      gtk_dialog_add_button(GTK_DIALOG(dialog), accept.c_str(), kAccept);
      gtk_dialog_add_button(GTK_DIALOG(dialog), decline.c_str(), kDecline);
      // Activating the default, for example with Enter, gives kAccept.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAccept);
      // Freed with the dialog: an answer never given counts as declining.
      g_object_set_data_full(G_OBJECT(dialog), "lorvane-answer", new Answer(std::move(answer)),
                             [](gpointer data) { delete static_cast<Answer*>(data); });
      g_signal_connect(dialog, "response", G_CALLBACK(on_ask_response), nullptr);
      g_signal_connect(dialog, "destroy", G_CALLBACK(on_ask_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  void tell(const std::string& title, const std::string& message, const std::string& button) override {
    on_main([title, message, button] {
      GtkWidget* dialog = message_dialog(title, message);
      gtk_dialog_add_button(GTK_DIALOG(dialog), button.c_str(), GTK_RESPONSE_OK);
      // Any response, including closing the window, destroys the dialog; the response id is not
      // read.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
    });
  }

  // Posted without waiting; a failure is ignored.
  void notify(const std::string& title, const std::string& body) override {
    // Without a notification service the notification is dropped.
    if (notifications_) notifications_->post(title, body);
  }

 private:
  std::shared_ptr<core::Notifications> notifications_;
};

}  // namespace

// Notifications may be null; the dialogs still work without them.
std::shared_ptr<Dialogs> desktop_dialogs(std::shared_ptr<core::Notifications> notifications) {
  return std::make_shared<DesktopDialogs>(std::move(notifications));
}

}  // namespace lorvane::menu::update

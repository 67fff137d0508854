// The message boxes (gtk::MessageBoxes) and the file chooser of the GTK backend.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "desktop/gtk/layout_threads.hpp"
#include "desktop/gtk/shell.hpp"

namespace desktop {

namespace {

using gtk::GObjectPtr;

// Returns a reference the caller owns, or null when the bytes do not decode as PNG.
GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  // Closing tells the loader that the data is complete, so a truncated image may fail only there.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                               png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns its pixbuf, so an extra reference is taken before the loader goes out of
  // scope.
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

}  // namespace

namespace gtk {

// Builds the dialog without running it; run() and ask_without_waiting() share it, and both turn a
// null result into the answer false.
GtkWidget* MessageBoxes::build(std::string_view title, std::string_view message, bool with_cancel,
                               std::string_view ok, std::string_view cancel, bool warning) {
  // A dialog the process cannot lay out is not shown: the answer is its cancel (nothing done
  // without the user's consent).
  if (auto threads = layout_threads(); !threads) {
    std::fprintf(stderr, "dialog \"%s\" not shown: %s\n", std::string(title).c_str(),
                 threads.error().c_str());
    return nullptr;
  }
  GtkWindow* parent = shell_->first_window();
  // Title and message go through "%s", since GTK reads these arguments as printf formats and a
  // text such as "100% done" would be misread.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL,
                                             warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", std::string(title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  if (shell_->dialog_icon != nullptr) {
    gtk_window_set_icon(GTK_WINDOW(dialog), shell_->dialog_icon);
    // The image widget keeps its own reference, so the scaled copy can be released at the end of
    // the block.
    GObjectPtr<GdkPixbuf> scaled(
        gdk_pixbuf_scale_simple(shell_->dialog_icon, 64, 64, GDK_INTERP_BILINEAR));
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled.get());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(image);
  }
  if (with_cancel)
    gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(cancel).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(ok).c_str(), GTK_RESPONSE_OK);
  // Pressing Enter then confirms, in warnings too.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return dialog;
}

bool MessageBoxes::run(std::string_view title, std::string_view message, bool with_cancel,
                       std::string_view ok, std::string_view cancel, bool warning) {
  GtkWidget* dialog = build(title, message, with_cancel, ok, cancel, warning);
  if (dialog == nullptr) return false;
  // gtk_dialog_run() spins a nested main loop, so other events and queued work are handled while
  // this call waits.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Escape and the close button give responses other than OK and so count as false.
  return response == GTK_RESPONSE_OK;
}

void MessageBoxes::ask_without_waiting(const Question& question,
                                       std::function<void(bool)> answer) {
  GtkWidget* dialog = build(question.title, question.message, true, question.confirm,
                            question.cancel, question.warning);
  if (dialog == nullptr) {
    // Here the answer is delivered before the function returns, so a caller must be ready for
    // that.
    answer(false);
    return;
  }
  using Answer = std::function<void(bool)>;
  // The answer lives as long as the dialog: a dialog destroyed unanswered (with its window,
  // when the shell goes) drops it.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_object_set_data_full(G_OBJECT(dialog), "qvx-answer", new Answer(std::move(answer)),
                         +[](gpointer p) { delete static_cast<Answer*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer) {
                     // Stealing takes the answer off the dialog without running its deleter, so
                     // destroying the box leaves it alive. The box goes first, and the answer runs
                     // with the dialog already closed.
                     auto* held = static_cast<Answer*>(
                         g_object_steal_data(G_OBJECT(box), "qvx-answer"));
                     gtk_widget_destroy(GTK_WIDGET(box));
                     // Null when a response has already been handled, which limits the answer to
                     // one call.
                     if (held == nullptr) return;
                     std::unique_ptr<Answer> answer(held);
                     (*answer)(response == GTK_RESPONSE_OK);
                   }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace gtk

Dialogs& Shell::dialogs() {
  return impl_->dialogs;
}

FileChooser& Shell::file_chooser() {
  return impl_->file_chooser;
}

// The old icon is dropped whatever the new bytes hold; if they do not decode, the icon is null and
// build() leaves the image out.
void Shell::set_dialog_icon(std::string_view png) {
  if (impl_->dialog_icon != nullptr) g_object_unref(impl_->dialog_icon);
  impl_->dialog_icon = pixbuf_from_png(png);
}

}  // namespace desktop

// GTK backend of desktop::FileChooser (GtkFileChooserNative). Included by the GTK backend only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>
#include <utility>

#include "desktop/file_dialogs.hpp"

namespace desktop {

class NativeFileChooser final : public FileChooser {
 public:
  // `parent` gives the window the dialogs are transient for, or null.
  explicit NativeFileChooser(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  // Shows a modal GtkFileChooserNative and answers from its "response" signal. A local path
  // is answered in the file system's bytes; a location without one fails with
  // kNotLocalPath.
  void show(const FileDialog& dialog, std::function<void(FileChoice)> done) override;

  static constexpr std::string_view kNotLocalPath = "所选位置不是本地路径";

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace desktop

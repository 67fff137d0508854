/*
 * Sends two dialog kinds to native boxes and hands the others back to WebKit.
 */
#include "desktop/script_dialogs.hpp"

namespace desktop {

std::optional<bool> run_script_dialog(ScriptDialogKind kind, std::string_view message,
                                      Dialogs& dialogs) {
  switch (kind) {
    case ScriptDialogKind::alert:
      dialogs.alert(kAlertTitle, message);
      return true;
    case ScriptDialogKind::confirm:
      return dialogs.confirm(kConfirmTitle, message);
    case ScriptDialogKind::prompt:
    case ScriptDialogKind::before_unload:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators; it counts as not ours.
  return std::nullopt;
}

}  // namespace desktop

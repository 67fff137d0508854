// The page's alert() and confirm() answered by native message boxes.
//
// WebKit asks the web view for every script dialog; alert and confirm get a native box with
// the texts below, prompt and beforeunload keep WebKit's own treatment. Called on the main
// thread; the box is modal, so confirm() stays synchronous for the page.
#pragma once

#include <optional>
#include <string_view>

#include "desktop/gui.hpp"

namespace desktop {

inline constexpr std::string_view kAlertTitle = "提示";
inline constexpr std::string_view kConfirmTitle = "操作确认";
inline constexpr std::string_view kOkButton = "确定";
inline constexpr std::string_view kCancelButton = "取消";

enum class ScriptDialogKind { alert, confirm, prompt, before_unload };

// Shows the box for `kind`. Returns nothing when the dialog is not ours (WebKit's default
// runs); for alert, true; for confirm, the answer ("确定" true, "取消" or Escape false).
std::optional<bool> run_script_dialog(ScriptDialogKind kind, std::string_view message,
                                      Dialogs& dialogs);

}  // namespace desktop

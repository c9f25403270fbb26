// The message boxes of the account windows.
//
// Thread contract: GUI thread only.
#pragma once

#include <QMessageBox>

#include "lib/tuq_types.h"

class QWidget;

namespace qev {

// " Attention", a warning, Yes and No with No as the default; the button pressed.
QMessageBox::StandardButton ShowAttentionBox(QWidget* aParent, const UnicodeString& aText);
// " Error", an error icon and OK.
void ShowErrorBox(QWidget* aParent, const UnicodeString& aText);
// Asks before an account is deleted: "You are going to delete" and Text.
QMessageBox::StandardButton ConfirmDeleteAccount(QWidget* aParent, const UnicodeString& aText);

}  // namespace qev

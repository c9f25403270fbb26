/*
 * Builds the account windows' message boxes on one helper: each box shows its text as plain text,
 * is application-modal, and returns the button that was pressed.
 */
#include "gui/tuq_qev_accounts_ui.h"

#include "gui/tuq_qev_gui_controls.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

QMessageBox::StandardButton RunBox(QWidget* aParent, QMessageBox::Icon aIcon, const UnicodeString& aCaption,
                                   const UnicodeString& aText, QMessageBox::StandardButtons aButtons,
                                   QMessageBox::StandardButton aDefault) {
  // Owned by this stack frame, so the box is gone as soon as its answer is known.
  QMessageBox box(aIcon, ToQ(aCaption), ToQ(aText), aButtons, aParent);
  // Account texts are the user's own; none of them is markup.
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(aDefault);
  // No window of the program takes input until the box is answered.
  box.setWindowModality(Qt::ApplicationModal);
  // exec returns the pressed button's code, cast back to its button value.
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

QMessageBox::StandardButton ShowAttentionBox(QWidget* aParent, const UnicodeString& aText) {
  return RunBox(aParent, QMessageBox::Warning, u" Attention", aText, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::No);
}

void ShowErrorBox(QWidget* aParent, const UnicodeString& aText) {
  // Appended in steps: GCC 12 misreads a literal joined in front (-Wrestrict).
  UnicodeString caption = u" ";
  caption += TextError();
  RunBox(aParent, QMessageBox::Critical, caption, aText, QMessageBox::Ok, QMessageBox::Ok);
}

QMessageBox::StandardButton ConfirmDeleteAccount(QWidget* aParent, const UnicodeString& aText) {
  // The line break sets the account's text on a line of its own, below the warning.
  return ShowAttentionBox(aParent, u"You are going to delete\r\n" + aText);
}

}  // namespace qev

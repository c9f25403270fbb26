/*
 * Gives each of the program's secondary windows a top-level Qt window titled from the program's
 * texts. The clear and disconnect calls hide their window, and the access form keeps a connected
 * flag through MarkConnected and MarkDisconnected. The Execute functions return 0 or false to the
 * main window.
 */
#include "gui/tuq_qev_gui_windows.h"

#include "net/tuq_qev_message.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

// Hands the program's UTF-16 text to Qt through fromStdU16String.
QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

}  // namespace

// Qt::Window makes the form a top-level window with its own frame and title even though it has a
// parent, which still owns it.
TMessagesForm::TMessagesForm(QWidget* aParent) : QWidget(aParent, Qt::Window) {
  setWindowTitle(Q(TextMessages()));
}
void TMessagesForm::InitOnConnect() {}
void TMessagesForm::ClearOnDisconnect() {}
void TMessagesForm::ReceivedMessage(std::unique_ptr<TQEVMessage>) {}
void TMessagesForm::SelfMessageBack(std::unique_ptr<TQEVMessage>) {}
void TMessagesForm::Wake(const UnicodeString&, const UnicodeString&) {}
void TMessagesForm::SetNetworkTab(const UnicodeString&) {}

Tfrm_BlockMute_Custom::Tfrm_BlockMute_Custom(QWidget* aParent) : QWidget(aParent, Qt::Window) {}
void Tfrm_BlockMute_Custom::PutBMData(const TQEVBlockMuteArray&) {}
// Hides the window, for both the block list and the mute list windows that derive from this class.
void Tfrm_BlockMute_Custom::ClearBMData() {
  hide();
}

// The block and mute list windows share their base class and, in what is shown here, differ only
// in their title.
Tfrm_Blocks_List::Tfrm_Blocks_List(QWidget* aParent) : Tfrm_BlockMute_Custom(aParent) {
  setWindowTitle(Q(TextBlockedClients()));
}
Tfrm_Mutes_List::Tfrm_Mutes_List(QWidget* aParent) : Tfrm_BlockMute_Custom(aParent) {
  setWindowTitle(Q(TextMutedClients()));
}

Tfrm_Admins_List::Tfrm_Admins_List(QWidget* aParent) : QWidget(aParent, Qt::Window) {
  setWindowTitle(Q(TextAdministrators()));
}
void Tfrm_Admins_List::PutAdminsArray(const TQEVAdminsArray&) {}
void Tfrm_Admins_List::ClearAdminData() {
  hide();
}

TAccessControlForm::TAccessControlForm(QWidget* aParent) : QWidget(aParent, Qt::Window) {
  setWindowTitle(Q(TextAccessList()));
}
void TAccessControlForm::UpdateRightsList(const TQEVRightsArray&) {}
void TAccessControlForm::UpdateModeAccessEnabled(bool) {}
void TAccessControlForm::UpdateModeTalkEnabled(bool) {}
void TAccessControlForm::UpdateNotice(const UnicodeString&) {}
// Only the flag is recorded; the privilege passed in is not kept.
void TAccessControlForm::MarkConnected(TQEVClientPrivilege) {
  f_Connected = true;
}
// Clears the flag and hides the window in one step.
void TAccessControlForm::MarkDisconnected() {
  f_Connected = false;
  hide();
}

// Unlike the other windows, this is a QDialog, and its title is a fixed English text rather than
// one from the texts module.
TAbout_Form::TAbout_Form(QWidget* aParent) : QDialog(aParent) {
  setWindowTitle(QStringLiteral("About program"));
}

int32_t ExecuteTempMuteBlockForm(QWidget*, bool, const UnicodeString&) {
  return 0;
}
bool ExecuteMoveClientForm(QWidget*, TQEVMoveClientData&) {
  return false;
}
void ExecuteAudioSelectForm(QWidget*, TQEVManager&) {}
bool ExecuteInternetConnectionOptionsForm(QWidget*) {
  return false;
}
bool ExecuteRadioOptionsForm(QWidget*, const TQEVCfgSection_Radio&, TQEVCfgSection_Radio&) {
  return false;
}
void ExecuteSystemManagerForm(QWidget*, TQEVManager&) {}
void ShowAccountsForm(QWidget*, TQEVManager*, const TLangInfoArray&, const std::function<void(const TQEVAccount&)>&,
                      const TQEVAccount*, const UnicodeString&) {}

}  // namespace qev

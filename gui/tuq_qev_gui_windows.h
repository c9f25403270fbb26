// The windowed program's other windows and dialogs, as the main window uses
// them: the messages window, the administrative list windows, the about box
// and the option, account, temporary mute/block and move dialogs. Each is
// built out in its own unit; until then what is here keeps the main window's
// calls in place and does nothing the user would see beyond an empty window.
//
// Thread contract: GUI thread only.
#pragma once

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

namespace qev {

class TQEVManager;
class TQEVMessage;

// ---- messages window

class TMessagesForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMessagesForm(QWidget* aParent = nullptr);

  // Gets each new outgoing message (and takes it over).
  std::function<void(std::unique_ptr<TQEVMessage> aMessage)> f_OnSendQEVMessage;

  void InitOnConnect();
  void ClearOnDisconnect();
  void ReceivedMessage(std::unique_ptr<TQEVMessage> aMessage);
  void SelfMessageBack(std::unique_ptr<TQEVMessage> aMessage);
  void Wake(const UnicodeString& aCallsignAndName, const UnicodeString& aClientId);
  void SetNetworkTab(const UnicodeString& aName);
};

// ---- administrative lists

class Tfrm_BlockMute_Custom : public QWidget {
  Q_OBJECT

 public:
  explicit Tfrm_BlockMute_Custom(QWidget* aParent = nullptr);

  // Lifts the ban or mute of the client id given.
  std::function<void(const UnicodeString& aClientId)> OnUnAction;

  void PutBMData(const TQEVBlockMuteArray& aData);
  void ClearBMData();
};

class Tfrm_Blocks_List : public Tfrm_BlockMute_Custom {
  Q_OBJECT

 public:
  explicit Tfrm_Blocks_List(QWidget* aParent = nullptr);
};

class Tfrm_Mutes_List : public Tfrm_BlockMute_Custom {
  Q_OBJECT

 public:
  explicit Tfrm_Mutes_List(QWidget* aParent = nullptr);
};

class Tfrm_Admins_List : public QWidget {
  Q_OBJECT

 public:
  explicit Tfrm_Admins_List(QWidget* aParent = nullptr);

  std::function<void(const UnicodeString& aClientId)> OnDeleteAdmin;

  void PutAdminsArray(const TQEVAdminsArray& aData);
  void ClearAdminData();
};

class TAccessControlForm : public QWidget {
  Q_OBJECT

 public:
  explicit TAccessControlForm(QWidget* aParent = nullptr);

  std::function<void(bool aValue)> OnAccessOnlyEnabled;
  std::function<void(bool aValue)> OnTalkOnlyMarkedEnabled;
  std::function<void(const UnicodeString& aEMail)> OnAddEmail;
  std::function<void(const UnicodeString& aEMail)> OnDeleteEMail;
  std::function<void(const UnicodeString& aEMail)> OnMarkEMail;
  std::function<void(const UnicodeString& aEMail)> OnUnmarkEMail;
  std::function<void(const UnicodeString& aText)> OnNotice;

  void UpdateRightsList(const TQEVRightsArray& aData);
  void UpdateModeAccessEnabled(bool aValue);
  void UpdateModeTalkEnabled(bool aValue);
  void UpdateNotice(const UnicodeString& aText);
  void MarkConnected(TQEVClientPrivilege aPrivilege);
  void MarkDisconnected();
  bool Connected() const { return f_Connected; }

 private:
  bool f_Connected = false;
};

class TAbout_Form : public QDialog {
  Q_OBJECT

 public:
  explicit TAbout_Form(QWidget* aParent = nullptr);
};

// ---- dialogs run by one routine each

// What the main window asks of a move and what it gets back.
struct TQEVMoveClientData {
  TQEVNetworksArray mcd_Networks;
  UnicodeString mcd_CurrentNetwork;
  UnicodeString mcd_ClientCaption;
  UnicodeString mcd_ChosenNetwork;  // result
  UnicodeString mcd_ClientId;
  bool mcd_Temporary = false;
  int32_t mcd_Time = 0;  // result, seconds
};

// Seconds chosen, 0 when cancelled.
int32_t ExecuteTempMuteBlockForm(QWidget* aOwner, bool aBlock, const UnicodeString& aClientCaption);
bool ExecuteMoveClientForm(QWidget* aOwner, TQEVMoveClientData& aData);
void ExecuteAudioSelectForm(QWidget* aOwner, TQEVManager& aManager);
// True when the proxy settings changed (SetupData is saved then).
bool ExecuteInternetConnectionOptionsForm(QWidget* aOwner);
bool ExecuteRadioOptionsForm(QWidget* aOwner, const TQEVCfgSection_Radio& aSource, TQEVCfgSection_Radio& aResult);
void ExecuteSystemManagerForm(QWidget* aOwner, TQEVManager& aManager);
void ShowAccountsForm(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                      const std::function<void(const TQEVAccount& aAccount)>& aOnNewActiveAccount,
                      const TQEVAccount* pCurrentAccount, const UnicodeString& aAccountsFileName);

}  // namespace qev

// The administrative list windows: bans and mutes (one base), the
// administrators, and the access list with its modes and notice. The
// manager's list events fill them; every action is an event that the main
// window turns into a manager call. They live as long as the program and
// are hidden, not destroyed, when closed.
//
// Thread contract: GUI thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <utility>
#include <vector>

#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QStatusBar;
class QTableView;

namespace qev {

class TQEVRowsModel;

// How list windows show a server's time: local time with the time-zone
// bias of that very moment; empty for 0 (no time).
QString ListTimeText(int64_t aUnixSeconds);

// The popup of a list row: one action on the client, then its copy items.
class TQEVListPopup {
 public:
  TQEVListPopup(QWidget* aOwner, const char* aActionName);
  QMenu* Menu() const { return f_Menu; }
  // The menu's action item, and the same action as a window shortcut
  // (Ctrl+Delete), which acts on the current row.
  QAction* Action() const { return f_Action; }
  QAction* Shortcut() const { return f_Shortcut; }
  // Shows the copy items that have a value, with captions naming it.
  void Fill(const TQEVClientRec& aRec, const UnicodeString& aActionCaption);
  QAction* CopyItem(int aIndex) const { return f_Copy[static_cast<size_t>(aIndex)]; }

 private:
  QMenu* f_Menu;
  QAction* f_Action;
  QAction* f_Shortcut;
  std::vector<QAction*> f_Copy;
  TQEVClientRec f_Rec;
};

// ---- bans and mutes

class Tfrm_BlockMute_Custom : public QWidget {
  Q_OBJECT

 public:
  explicit Tfrm_BlockMute_Custom(QWidget* aParent = nullptr);

  // Lifts the ban or mute of the client id given.
  std::function<void(const UnicodeString& aClientId)> OnUnAction;

  void PutBMData(const TQEVBlockMuteArray& aData);
  void ClearBMData();
  void RefreshLanguage();

  // ---- for tests
  QTableView* Grid() const { return grd; }
  TQEVRowsModel* Model() const { return f_Model; }
  QPushButton* UnButton() const { return btn_Un; }
  QMenu* Popup() const { return f_Popup.Menu(); }
  const TQEVClientRec& PopupRec() const { return f_PopupRec; }
  // Opens the popup for the current row (false when there is none).
  bool pmnu_UnPopup(const QPoint& aGlobalPos);
  void btn_UnClick();

 protected:
  // The window's caption and the name of its undo action.
  virtual std::pair<UnicodeString, UnicodeString> GetListNames() const = 0;

 private:
  void UnAction();
  void CopyCurrentRow();
  void UpdateButtons();

  QTableView* grd = nullptr;
  TQEVRowsModel* f_Model = nullptr;
  QPushButton* btn_Un = nullptr;
  QPushButton* btn_Close = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  TQEVListPopup f_Popup;
  std::vector<TQEVBlockMuteRec> f_Data;
  UnicodeString f_UnActionName;
  TQEVClientRec f_PopupRec;
};

class Tfrm_Blocks_List : public Tfrm_BlockMute_Custom {
  Q_OBJECT

 public:
  explicit Tfrm_Blocks_List(QWidget* aParent = nullptr);

 protected:
  std::pair<UnicodeString, UnicodeString> GetListNames() const override;
};

class Tfrm_Mutes_List : public Tfrm_BlockMute_Custom {
  Q_OBJECT

 public:
  explicit Tfrm_Mutes_List(QWidget* aParent = nullptr);

 protected:
  std::pair<UnicodeString, UnicodeString> GetListNames() const override;
};

// ---- administrators

class Tfrm_Admins_List : public QWidget {
  Q_OBJECT

 public:
  explicit Tfrm_Admins_List(QWidget* aParent = nullptr);

  std::function<void(const UnicodeString& aClientId)> OnDeleteAdmin;

  void PutAdminsArray(const TQEVAdminsArray& aData);
  void ClearAdminData();
  void RefreshLanguage();

  // ---- for tests
  QTableView* Grid() const { return grd; }
  TQEVRowsModel* Model() const { return f_Model; }
  QPushButton* DeleteButton() const { return btn_Delete; }
  QMenu* Popup() const { return f_Popup.Menu(); }
  bool PopupGridMenu(const QPoint& aGlobalPos);
  void btn_DeleteClick();
  // The id of the current row; empty when none.
  UnicodeString CurrentId() const;

 private:
  void UpdateButtons();

  QTableView* grd = nullptr;
  TQEVRowsModel* f_Model = nullptr;
  QPushButton* btn_Close = nullptr;
  QPushButton* btn_Delete = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  TQEVListPopup f_Popup;
  std::vector<TQEVAdminRec> f_Data;
  TQEVAdminRec f_PopupRec;
};

// ---- access list

class TAccessControlForm : public QWidget {
  Q_OBJECT

 public:
  explicit TAccessControlForm(QWidget* aParent = nullptr);

  std::function<void(bool aValue)> OnAccessOnlyEnabled;
  std::function<void(bool aValue)> OnTalkOnlyMarkedEnabled;
  std::function<void(const UnicodeString& aEMail)> OnAddEmail;
  std::function<void(const UnicodeString& aEMail)> OnMarkEMail;
  std::function<void(const UnicodeString& aEMail)> OnUnmarkEMail;
  std::function<void(const UnicodeString& aEMail)> OnDeleteEMail;
  std::function<void(const UnicodeString& aText)> OnNotice;

  void UpdateRightsList(const TQEVRightsArray& aData);
  void UpdateModeAccessEnabled(bool aValue);
  void UpdateModeTalkEnabled(bool aValue);
  void UpdateNotice(const UnicodeString& aText);
  void MarkConnected(TQEVClientPrivilege aPrivilege);
  void MarkDisconnected();
  void RefreshLanguage();
  bool Connected() const { return f_Connected; }

  // ---- for tests
  QTableView* Grid() const { return grd_AccessList; }
  TQEVRowsModel* Model() const { return f_Model; }

 private:
  void UpdateControls();
  bool CurrentRow(int& aRow) const;
  bool TalkChanged(int aRow, bool aValue);
  void SetCurrentTalk(bool aValue);

  QCheckBox* cbx_OnlyAccess = nullptr;
  QCheckBox* cbx_TalkEnable = nullptr;
  QTableView* grd_AccessList = nullptr;
  TQEVRowsModel* f_Model = nullptr;
  QLabel* lbl_EMail = nullptr;
  QLineEdit* edt_EMail = nullptr;
  QPushButton* btn_AddEmail = nullptr;
  QPushButton* btn_Mark = nullptr;
  QPushButton* btn_Unmark = nullptr;
  QPushButton* btn_Delete = nullptr;
  QLabel* lbl_Notice = nullptr;
  QLineEdit* edt_Notice = nullptr;
  // The server's notice as it came (without the closing tags the edit drops)
  // and as the edit shows it: applied unchanged, it goes back as it came.
  UnicodeString f_ServerNotice;
  QString f_ShownNotice;
  QPushButton* btn_Apply = nullptr;
  QPushButton* btn_Close = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  bool f_Updating = false;
  bool f_Buttoned = false;
  bool f_Connected = false;
};

}  // namespace qev

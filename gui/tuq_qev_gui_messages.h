// The messages window: the public chat of the current network and one tab
// per client with whom private messages are exchanged. It lives as long as
// the program; closing it only hides it.
//
// Thread contract: GUI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "lib/tuq_types.h"

class QLineEdit;
class QPushButton;
class QStackedWidget;
class QStatusBar;
class QTabBar;

namespace qev {

class TQEVMessage;

// A conversation's lines never exceed this; the oldest go first.
inline constexpr int kConversationMaxLines = 5000;

// One conversation, shown as plain text whatever its lines hold.
class TQEVMessageShower : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TQEVMessageShower(QWidget* aParent);

  UnicodeString LastShowedName;  // the network name last announced here
  UnicodeString EditLine;        // the unsent text while another tab is active

 protected:
  // Over a line whose name is drawn shortened: the whole name.
  bool event(QEvent* aEvent) override;
};

class TMessagesForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMessagesForm(QWidget* aParent = nullptr);

  // Gets each new outgoing message and takes it over.
  std::function<void(std::unique_ptr<TQEVMessage> aMessage)> f_OnSendQEVMessage;

  void InitOnConnect();
  void ClearOnDisconnect();
  void ReceivedMessage(std::unique_ptr<TQEVMessage> aMessage);
  void SelfMessageBack(std::unique_ptr<TQEVMessage> aMessage);
  void Wake(const UnicodeString& aCallsignAndName, const UnicodeString& aClientId);
  void RefreshLanguage();
  void SetNetworkTab(const UnicodeString& aName);

  // The name the user's own lines carry; empty: the account's callsign and name.
  const UnicodeString& CallsignAndOperatorName() const { return f_CallsignAndOperatorName; }
  void SetCallsignAndOperatorName(const UnicodeString& aName);

  // ---- for tests
  int TabCount() const;
  int ActiveTab() const;
  void SetActiveTab(int aIndex);
  UnicodeString TabClientId(int aIndex) const;
  QString TabCaption(int aIndex) const;
  // nullptr when there is no conversation with that id.
  TQEVMessageShower* Shower(const UnicodeString& aClientId) const;
  QLineEdit* TextEdit() const { return edt_Text; }
  void btn_SendClick();
  void btn_CloseActiveTabClick();

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  // The tab of the id, added with aCaption when missing; its caption
  // becomes aCaption when it exists. Returns its index.
  int AddTab(const UnicodeString& aCaption, const UnicodeString& aClientId);
  int TabOf(const UnicodeString& aClientId) const;
  // Names the tab (the whole name in its tooltip).
  void SetTabName(int aIndex, const UnicodeString& aName, const UnicodeString& aClientId);
  void ShowActiveTab();
  // Texts from the network are drawn as tuq_qev_gui_shown.h says; a sender
  // without a name is shown by its id.
  void Append(TQEVMessageShower* aShower, const UnicodeString& aName, const UnicodeString& aClientId,
              const TQEVMessage& aMessage);
  void Append(TQEVMessageShower* aShower, const UnicodeString& aName, const UnicodeString& aText);
  void AppendHeader(TQEVMessageShower* aShower, const UnicodeString& aName, const UnicodeString& aClientId);
  void AppendNameLine(TQEVMessageShower* aShower, const QString& aLine, const UnicodeString& aName);
  UnicodeString OwnName() const;

  QTabBar* tbc_Clients = nullptr;
  QStackedWidget* f_Pages = nullptr;
  QLineEdit* edt_Text = nullptr;
  QPushButton* btn_Send = nullptr;
  QPushButton* btn_CloseActiveTab = nullptr;
  QPushButton* btn_Close = nullptr;
  QStatusBar* StatusBar1 = nullptr;

  std::map<UnicodeString, TQEVMessageShower*> f_ClientIdList;
  std::map<UnicodeString, UnicodeString> f_TabNames;  // the name each tab shows, by client id
  UnicodeString f_CallsignAndOperatorName;
  UnicodeString f_PrevClientIdU;
  bool f_HasPrev = false;
  int f_ShowerNumber = 0;
};

}  // namespace qev

// The messages window: the public chat of the current network and one tab
// per client with whom private messages are exchanged. It lives as long as
// the program; closing it only hides it.
//
// Thread contract: GUI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>
#include <cstdint>
#include <deque>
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

// A conversation's lines never exceed this, nor its text kConversationMaxChars
// (UTF-16 units); the oldest go first.
inline constexpr int kConversationMaxLines = 5000;
inline constexpr int64_t kConversationMaxChars = 1024 * 1024;

// One conversation, shown as plain text whatever its lines hold; it is
// made only when its conversation is first seen, and holds what it was last
// shown of it.
class TQEVMessageShower : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TQEVMessageShower(QWidget* aParent);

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
  // Says that received messages were dropped before they reached the window.
  void MessagesDropped(int64_t aCount);

  // The name the user's own lines carry; empty: the account's callsign and name.
  const UnicodeString& CallsignAndOperatorName() const { return f_CallsignAndOperatorName; }
  void SetCallsignAndOperatorName(const UnicodeString& aName);

  // ---- for tests
  int TabCount() const;
  int ActiveTab() const;
  void SetActiveTab(int aIndex);
  UnicodeString TabClientId(int aIndex) const;
  QString TabCaption(int aIndex) const;
  // The conversation's shower brought up to date (made if need be), as it
  // would be when seen; nullptr when there is no conversation with that id.
  TQEVMessageShower* Shower(const UnicodeString& aClientId);
  // Whether the conversation has a shower yet (it gets one when seen).
  bool HasShower(const UnicodeString& aClientId) const;
  QString StatusText() const;
  // Messages received so far (ReceivedMessage).
  int64_t ReceivedCount() const { return f_ReceivedCount; }
  // Lines the conversation holds; -1 when there is none.
  int LineCount(const UnicodeString& aClientId) const;
  QLineEdit* TextEdit() const { return edt_Text; }
  void btn_SendClick();
  void btn_CloseActiveTabClick();

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  // A line as drawn; TipName is the whole name of a header line whose name
  // is drawn shortened.
  struct TShownLine {
    QString Text;
    std::shared_ptr<const UnicodeString> TipName;  // shared by a sender's lines
    bool Header = false;  // drawn bold: no line of a message passes for one
  };
  // Lines are kept as text and laid out only where they are seen: a flood
  // into a conversation nobody looks at costs its text, not its drawing.
  struct TConversation {
    std::deque<TShownLine> Lines;  // at most kConversationMaxLines, newest last
    int64_t Chars = 0;             // what Lines hold, at most kConversationMaxChars
    size_t Unshown = 0;            // the newest lines not yet in the shower
    bool Reload = false;           // the shower is to be filled again from Lines
    bool HasTab = false;
    TQEVMessageShower* Shower = nullptr;  // owned by f_Pages; made when first seen
    UnicodeString LastShowedName;  // the network name last announced here
    UnicodeString EditLine;        // the unsent text while another tab is active
  };

  // The tab of the id, added with aCaption when missing; its caption
  // becomes aCaption when it exists. Returns the conversation.
  TConversation& AddTab(const UnicodeString& aCaption, const UnicodeString& aClientId);
  int TabOf(const UnicodeString& aClientId) const;
  TConversation* Find(const UnicodeString& aClientId);
  // Names the tab (the whole name in its tooltip).
  void SetTabName(int aIndex, const UnicodeString& aName, const UnicodeString& aClientId);
  void ShowActiveTab();
  // Texts from the network are drawn as tuq_qev_gui_shown.h says; a sender
  // without a name is shown by its id.
  void Append(TConversation& aTo, const UnicodeString& aName, const UnicodeString& aClientId,
              const TQEVMessage& aMessage);
  void Append(TConversation& aTo, const UnicodeString& aName, const UnicodeString& aText);
  void AppendHeader(TConversation& aTo, const UnicodeString& aName, const UnicodeString& aClientId);
  void AppendLine(TConversation& aTo, QString aLine, const UnicodeString& aTipName = {}, bool aHeader = false);
  // The whole name for the tooltip of a line that draws it shortened, made
  // once for a sender's run of lines; null when it is drawn whole.
  std::shared_ptr<const UnicodeString> TipOf(const UnicodeString& aName);
  // Lines added to a conversation in view reach its shower once the current
  // event is done, together.
  void Added(TConversation& aTo);
  bool Seen(const TConversation& aConversation) const;
  void BringUpToDate(TConversation& aConversation);
  void FlushSeen();
  UnicodeString OwnName() const;

  QTabBar* tbc_Clients = nullptr;
  QStackedWidget* f_Pages = nullptr;
  QLineEdit* edt_Text = nullptr;
  QPushButton* btn_Send = nullptr;
  QPushButton* btn_CloseActiveTab = nullptr;
  QPushButton* btn_Close = nullptr;
  QStatusBar* StatusBar1 = nullptr;

  std::map<UnicodeString, TConversation> f_ClientIdList;  // by client id; the public chat's is empty
  std::map<UnicodeString, UnicodeString> f_TabNames;       // the name each tab shows, by client id
  UnicodeString f_CallsignAndOperatorName;
  UnicodeString f_PrevClientIdU;
  bool f_HasPrev = false;
  bool f_FlushPosted = false;
  int64_t f_ReceivedCount = 0;
  qint64 f_StampSecond = 0;
  QString f_Stamp;
  std::shared_ptr<const UnicodeString> f_LastTip;
  int f_ShowerNumber = 0;
};

// Hands aForm a share (TQEVMessageShare) of the messages aNext gives, until
// it gives nil; the count handed. The rest waits for the next turn.
int32_t ReceiveMessageShare(TMessagesForm& aForm, const std::function<std::unique_ptr<TQEVMessage>()>& aNext);

}  // namespace qev

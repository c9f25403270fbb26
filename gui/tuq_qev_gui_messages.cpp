#include "gui/tuq_qev_gui_messages.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QHBoxLayout>
#include <algorithm>
#include <vector>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QHelpEvent>
#include <QTabBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>
#include <QToolTip>
#include <QVBoxLayout>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_mq.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

constexpr int kMinWidth = 501;
constexpr int kMinHeight = 349;
// A line without a name drawn shortened.
const UnicodeString kNoTip;

// A name as a tab's caption: '&' is no mnemonic.
QString TabText(const UnicodeString& aName, const UnicodeString& aClientId) {
  return ShownNameAlone(aName, aClientId).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The whole name of a header line whose name is drawn shortened; its
// tooltip is made only when asked for, so that an append costs the same
// whatever the name's length.
class TNameTip : public QTextBlockUserData {
 public:
  explicit TNameTip(std::shared_ptr<const UnicodeString> aName) : Name(std::move(aName)) {}
  const std::shared_ptr<const UnicodeString> Name;
};

// The conversations' tabs. The bar measures every tab again whenever one
// is added; a tab's size depends on its caption alone here (captions are
// never cut), so each is measured once while its caption stays, and many
// conversations stay cheap.
class TConversationTabs : public QTabBar {
 public:
  using QTabBar::QTabBar;

 protected:
  QSize tabSizeHint(int aIndex) const override {
    if (aIndex < 0) return QTabBar::tabSizeHint(aIndex);
    const QString text = tabText(aIndex);
    if (static_cast<size_t>(aIndex) >= f_Sizes.size()) f_Sizes.resize(static_cast<size_t>(aIndex) + 1);
    TMeasured& m = f_Sizes[static_cast<size_t>(aIndex)];
    if (!m.Size.isValid() || m.Text != text) {
      m.Text = text;
      m.Size = QTabBar::tabSizeHint(aIndex);
    }
    return m.Size;
  }
  QSize minimumTabSizeHint(int aIndex) const override { return tabSizeHint(aIndex); }
  void tabRemoved(int aIndex) override {
    if (static_cast<size_t>(aIndex) < f_Sizes.size()) f_Sizes.erase(f_Sizes.begin() + aIndex);
    QTabBar::tabRemoved(aIndex);
  }
  void changeEvent(QEvent* aEvent) override {
    if (aEvent->type() == QEvent::FontChange || aEvent->type() == QEvent::StyleChange) f_Sizes.clear();
    QTabBar::changeEvent(aEvent);
  }

 private:
  struct TMeasured {
    QString Text;
    QSize Size;
  };
  mutable std::vector<TMeasured> f_Sizes;
};

}  // namespace

bool TQEVMessageShower::event(QEvent* aEvent) {
  if (aEvent->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(aEvent);
    const QTextBlock block = cursorForPosition(viewport()->mapFrom(this, help->pos())).block();
    if (const auto* tip = dynamic_cast<const TNameTip*>(block.userData())) {
      QToolTip::showText(help->globalPos(), NameToolTip(*tip->Name), this);
    } else {
      QToolTip::hideText();
      aEvent->ignore();
    }
    return true;
  }
  return QPlainTextEdit::event(aEvent);
}

TQEVMessageShower::TQEVMessageShower(QWidget* aParent) : QPlainTextEdit(aParent) {
  MakeReadOnlyText(*this);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setMaximumBlockCount(kConversationMaxLines);
  // Nothing here is ever undone; an undo history would keep every line
  // that the oldest-first trimming drops.
  document()->setUndoRedoEnabled(false);
}

TMessagesForm::TMessagesForm(QWidget* aParent) : QWidget(aParent, Qt::Window) {
  setObjectName(QStringLiteral("TMessagesForm"));
  setWindowTitle(QStringLiteral(" Messages"));
  setMinimumSize(kMinWidth, kMinHeight);

  tbc_Clients = MakeTabBar(*this, "tbc_Clients", new TConversationTabs(this));
  tbc_Clients->setExpanding(false);
  // A caption is drawn whole (a long name is shortened where it is made,
  // with the whole name in the tab's tooltip), never cut by the bar: however
  // many conversations are open, the tabs scroll within the window, which
  // keeps its width.
  tbc_Clients->setElideMode(Qt::ElideNone);
  tbc_Clients->setUsesScrollButtons(true);
  tbc_Clients->setSizePolicy(QSizePolicy::Ignored, tbc_Clients->sizePolicy().verticalPolicy());
  f_Pages = new QStackedWidget(this);
  edt_Text = new QLineEdit(this);
  edt_Text->setObjectName(QStringLiteral("edt_Text"));
  edt_Text->setMaxLength(QEVMessageMaxChars);
  btn_Send = new QPushButton(this);
  btn_Send->setObjectName(QStringLiteral("btn_Send"));
  btn_CloseActiveTab = new QPushButton(this);
  btn_CloseActiveTab->setObjectName(QStringLiteral("btn_CloseActiveTab"));
  btn_Close = new QPushButton(this);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));
  StatusBar1 = new QStatusBar(this);

  auto* row = new QHBoxLayout;
  row->addWidget(edt_Text, 1);
  row->addWidget(btn_Send);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btn_CloseActiveTab);
  buttons->addStretch(1);
  buttons->addWidget(btn_Close);
  auto* all = new QVBoxLayout(this);
  all->addWidget(tbc_Clients);
  all->addWidget(f_Pages, 1);
  all->addLayout(row);
  all->addLayout(buttons);
  all->addWidget(StatusBar1);

  connect(btn_Send, &QPushButton::clicked, this, [this] { btn_SendClick(); });
  connect(btn_CloseActiveTab, &QPushButton::clicked, this, [this] { btn_CloseActiveTabClick(); });
  connect(btn_Close, &QPushButton::clicked, this, &QWidget::close);
  connect(tbc_Clients, &QTabBar::currentChanged, this, [this] {
    ShowActiveTab();
    if (edt_Text->isEnabled() && isVisible()) edt_Text->setFocus();
  });
  BindEscapeTo(this, btn_Close);
  // The send button is the window's default: Return in the edit sends too.
  AnswerReturn(*this, btn_Send, {{edt_Text, btn_Send}});

  RefreshLanguage();
  InitOnConnect();
}

void TMessagesForm::RefreshLanguage() {
  setWindowTitle(ToQ(TextMessages()));
  btn_Send->setText(ToQ(TextSendMessage()));
  btn_CloseActiveTab->setText(ToQ(TextCloseTab()));
  btn_Close->setText(ToQ(TextClose()));
}

void TMessagesForm::SetCallsignAndOperatorName(const UnicodeString& aName) {
  f_CallsignAndOperatorName = TrimWhiteSpace(aName);
  setWindowTitle(f_CallsignAndOperatorName.empty() ? ToQ(TextMessages())
                                                   : ToQ(TextMessages() + u": " + f_CallsignAndOperatorName));
}

UnicodeString TMessagesForm::OwnName() const {
  return f_CallsignAndOperatorName.empty() ? AccountTagValueON(SetupData.Auth) : f_CallsignAndOperatorName;
}

int TMessagesForm::TabOf(const UnicodeString& aClientId) const {
  const QString id = ToQ(aClientId);
  for (int i = 0; i < tbc_Clients->count(); ++i)
    if (tbc_Clients->tabData(i).toString() == id) return i;
  return -1;
}

TMessagesForm::TConversation* TMessagesForm::Find(const UnicodeString& aClientId) {
  const auto it = f_ClientIdList.find(aClientId);
  return it == f_ClientIdList.end() ? nullptr : &it->second;
}

TMessagesForm::TConversation& TMessagesForm::AddTab(const UnicodeString& aCaption, const UnicodeString& aClientId) {
  TConversation& c = f_ClientIdList[aClientId];
  if (c.HasTab) {
    // A flood from one sender names its tab again with every message: the
    // tab is looked for only when the name changes.
    const auto it = f_TabNames.find(aClientId);
    if (it == f_TabNames.end() || it->second != aCaption) {
      const int index = TabOf(aClientId);
      if (index >= 0) SetTabName(index, aCaption, aClientId);
    }
    return c;
  }
  const int index = tbc_Clients->addTab(QString());
  tbc_Clients->setTabData(index, ToQ(aClientId));
  c.HasTab = true;
  f_TabNames.erase(aClientId);
  SetTabName(index, aCaption, aClientId);
  return c;
}

void TMessagesForm::SetTabName(int aIndex, const UnicodeString& aName, const UnicodeString& aClientId) {
  const auto it = f_TabNames.find(aClientId);
  if (it != f_TabNames.end() && it->second == aName) return;
  f_TabNames[aClientId] = aName;
  tbc_Clients->setTabText(aIndex, TabText(aName, aClientId));
  tbc_Clients->setTabToolTip(aIndex, NameToolTip(aName));
}

bool TMessagesForm::Seen(const TConversation& aConversation) const {
  return isVisible() && aConversation.Shower && f_Pages->currentWidget() == aConversation.Shower;
}

TQEVMessageShower* TMessagesForm::Shower(const UnicodeString& aClientId) {
  TConversation* c = Find(aClientId);
  if (!c) return nullptr;
  BringUpToDate(*c);
  return c->Shower;
}

bool TMessagesForm::HasShower(const UnicodeString& aClientId) const {
  const auto it = f_ClientIdList.find(aClientId);
  return it != f_ClientIdList.end() && it->second.Shower;
}

int TMessagesForm::LineCount(const UnicodeString& aClientId) const {
  const auto it = f_ClientIdList.find(aClientId);
  return it == f_ClientIdList.end() ? -1 : static_cast<int>(it->second.Lines.size());
}

QString TMessagesForm::StatusText() const {
  return StatusBar1->currentMessage();
}

void TMessagesForm::BringUpToDate(TConversation& aConversation) {
  TConversation& c = aConversation;
  if (!c.Shower) {
    c.Shower = new TQEVMessageShower(f_Pages);
    c.Shower->setObjectName(QStringLiteral("ms_%1").arg(++f_ShowerNumber));
    f_Pages->addWidget(c.Shower);
    c.Reload = true;
  }
  if (c.Unshown == 0 && !c.Reload) return;
  QTextDocument& doc = *c.Shower->document();
  QScrollBar* bar = c.Shower->verticalScrollBar();
  const bool atEnd = c.Reload || bar->value() >= bar->maximum();
  // Everything the shower misses is newer than what it holds: one edit,
  // laid out once, whatever the count of lines.
  if (c.Unshown >= c.Lines.size()) c.Reload = true;
  const size_t first = c.Reload ? 0 : c.Lines.size() - c.Unshown;
  QTextCursor cursor(&doc);
  cursor.beginEditBlock();
  if (c.Reload) {
    doc.clear();
  } else {
    // The oldest lines the conversation has let go.
    const int extra = doc.blockCount() - static_cast<int>(first);
    if (extra > 0) {
      cursor.movePosition(QTextCursor::Start);
      cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, extra);
      cursor.removeSelectedText();
    }
  }
  cursor.movePosition(QTextCursor::End);
  // Each line with its own format, so that a header's bold never passes to
  // the lines after it.
  QTextCharFormat body;
  body.setFontWeight(QFont::Normal);
  QTextCharFormat header;
  header.setFontWeight(QFont::Bold);
  // A new document's one empty block takes the first line.
  bool intoFirst = c.Reload;
  for (size_t i = first; i < c.Lines.size(); ++i) {
    if (!intoFirst) cursor.insertBlock(QTextBlockFormat(), body);
    intoFirst = false;
    cursor.insertText(c.Lines[i].Text, c.Lines[i].Header ? header : body);
    if (c.Lines[i].TipName) cursor.block().setUserData(new TNameTip(c.Lines[i].TipName));
  }
  cursor.endEditBlock();
  c.Unshown = 0;
  c.Reload = false;
  if (atEnd) {
    c.Shower->moveCursor(QTextCursor::End);
    c.Shower->ensureCursorVisible();
  }
}

void TMessagesForm::FlushSeen() {
  f_FlushPosted = false;
  const int index = tbc_Clients->currentIndex();
  if (index < 0) return;
  if (TConversation* c = Find(TabClientId(index)); c && Seen(*c)) BringUpToDate(*c);
}

void TMessagesForm::Added(TConversation& aTo) {
  if (!Seen(aTo) || f_FlushPosted) return;
  f_FlushPosted = true;
  QMetaObject::invokeMethod(this, [this] { FlushSeen(); }, Qt::QueuedConnection);
}

void TMessagesForm::ShowActiveTab() {
  const int index = tbc_Clients->currentIndex();
  if (index < 0) return;
  const UnicodeString id = TabClientId(index);
  TConversation* c = Find(id);
  if (!c) return;
  if (!f_HasPrev || id != f_PrevClientIdU) {
    if (TConversation* prev = f_HasPrev ? Find(f_PrevClientIdU) : nullptr) prev->EditLine = FromQ(edt_Text->text());
    edt_Text->setText(ToQ(c->EditLine));
    f_PrevClientIdU = id;
    f_HasPrev = true;
  }
  // A conversation is drawn only once it is seen.
  if (!isVisible()) return;
  BringUpToDate(*c);
  f_Pages->setCurrentWidget(c->Shower);
}

void TMessagesForm::InitOnConnect() {
  if (TabOf(u"") < 0) AddTab(TextPublicChat(), u"");
  ShowActiveTab();
}

void TMessagesForm::ClearOnDisconnect() {}

void TMessagesForm::SetNetworkTab(const UnicodeString& aName) {
  InitOnConnect();
  SetTabName(0, aName, TabClientId(0));
  TConversation* first = Find(TabClientId(0));
  if (first && first->LastShowedName != aName) {
    first->LastShowedName = aName;
    if (!first->Lines.empty()) AppendLine(*first, QString());
    AppendLine(*first, QStringLiteral("[") + ShownName(aName) + QStringLiteral("]"),
               NameIsShortened(aName) ? aName : kNoTip, true);
    Added(*first);
  }
  ShowActiveTab();
}

void TMessagesForm::MessagesDropped(int64_t aCount) {
  StatusBar1->showMessage(ToQ(TextMessagesDropped(aCount)));
}

std::shared_ptr<const UnicodeString> TMessagesForm::TipOf(const UnicodeString& aName) {
  if (aName.empty()) return nullptr;
  if (!f_LastTip || *f_LastTip != aName) f_LastTip = std::make_shared<const UnicodeString>(aName);
  return f_LastTip;
}

void TMessagesForm::AppendLine(TConversation& aTo, QString aLine, const UnicodeString& aTipName, bool aHeader) {
  std::shared_ptr<const UnicodeString> tip = TipOf(aTipName);
  const int64_t chars = static_cast<int64_t>(aLine.size()) + (tip ? static_cast<int64_t>(tip->size()) : 0);
  aTo.Lines.push_back({std::move(aLine), std::move(tip), aHeader});
  aTo.Chars += chars;
  ++aTo.Unshown;
  // The newest line stays however long.
  while (aTo.Lines.size() > 1 &&
         (aTo.Lines.size() > static_cast<size_t>(kConversationMaxLines) || aTo.Chars > kConversationMaxChars)) {
    const TShownLine& old = aTo.Lines.front();
    aTo.Chars -= static_cast<int64_t>(old.Text.size()) + (old.TipName ? static_cast<int64_t>(old.TipName->size()) : 0);
    aTo.Lines.pop_front();
  }
  aTo.Unshown = std::min(aTo.Unshown, aTo.Lines.size());
}

void TMessagesForm::AppendHeader(TConversation& aTo, const UnicodeString& aName, const UnicodeString& aClientId) {
  // The stamp shows whole seconds: made once a second, not once a message.
  const qint64 second = QDateTime::currentSecsSinceEpoch();
  if (second != f_StampSecond || f_Stamp.isEmpty()) {
    const QLocale locale = QLocale::system();
    f_StampSecond = second;
    f_Stamp = locale.toString(QDate::currentDate(), QLocale::ShortFormat) + QLatin1Char(' ') +
              locale.toString(QTime::currentTime(), QLocale::LongFormat);
  }
  const QString& stamp = f_Stamp;
  // A blank line parts messages; the first of a conversation needs none.
  if (!aTo.Lines.empty()) AppendLine(aTo, QString());
  AppendLine(aTo, stamp + QStringLiteral(": ") + ShownName(aName, aClientId),
             NameIsShortened(aName) ? aName : kNoTip, true);
}

void TMessagesForm::Append(TConversation& aTo, const UnicodeString& aName, const UnicodeString& aClientId,
                           const TQEVMessage& aMessage) {
  AppendHeader(aTo, aName, aClientId);
  for (int32_t i = 0; i < aMessage.Count(); ++i) AppendLine(aTo, ShownText(aMessage.getLine(i)));
  Added(aTo);
}

void TMessagesForm::Append(TConversation& aTo, const UnicodeString& aName, const UnicodeString& aText) {
  AppendHeader(aTo, aName, {});
  AppendLine(aTo, ShownText(aText));
  Added(aTo);
}

void TMessagesForm::ReceivedMessage(std::unique_ptr<TQEVMessage> aMessage) {
  if (!aMessage) return;
  ++f_ReceivedCount;
  const TQEVClientRec& from = aMessage->ClientFromRec;
  const UnicodeString& name = from.cr_CallsignOpname;
  if (!aMessage->PrivateMessage || from.cr_ClientIdU.empty()) {
    if (const TConversation* chat = Find(UnicodeString()); !chat || !chat->HasTab) InitOnConnect();
    Append(f_ClientIdList[UnicodeString()], name, from.cr_ClientIdU, *aMessage);
    return;
  }
  Append(AddTab(name, from.cr_ClientIdU), name, from.cr_ClientIdU, *aMessage);
}

void TMessagesForm::SelfMessageBack(std::unique_ptr<TQEVMessage> aMessage) {
  if (!aMessage) return;
  const TQEVClientRec& rec = aMessage->ClientFromRec;
  const UnicodeString name = rec.cr_CallsignOpname.empty() ? aMessage->ClientIdToU : rec.cr_CallsignOpname;
  UnicodeString id;
  if (aMessage->PrivateMessage) id = rec.cr_ClientIdU.empty() ? aMessage->ClientIdToU : rec.cr_ClientIdU;
  if (id.empty()) {
    InitOnConnect();
    Append(f_ClientIdList[id], name, id, *aMessage);
  } else {
    Append(AddTab(name, id), name, id, *aMessage);
  }
}

void TMessagesForm::Wake(const UnicodeString& aCallsignAndName, const UnicodeString& aClientId) {
  AddTab(aCallsignAndName, aClientId);
  tbc_Clients->setCurrentIndex(TabOf(aClientId));
  ShowActiveTab();
}

void TMessagesForm::btn_SendClick() {
  edt_Text->setFocus();
  const UnicodeString text = TrimWhiteSpace(CutUnicode(TrimWhiteSpace(FromQ(edt_Text->text())), QEVMessageMaxChars));
  edt_Text->clear();
  if (text.empty()) return;
  const int index = tbc_Clients->currentIndex();
  if (index < 0) return;
  const UnicodeString id = TabClientId(index);
  std::unique_ptr<TQEVMessage> message = CreateOutgoingMessage(fms_OutGUI, id, text);
  if (index > 0) {
    if (TConversation* c = Find(id)) Append(*c, OwnName(), text);
  }
  if (f_OnSendQEVMessage) f_OnSendQEVMessage(std::move(message));
}

void TMessagesForm::btn_CloseActiveTabClick() {
  // The keyboard stays on the button, which closes the next tab as well.
  if (tbc_Clients->count() <= 1) {
    close();
    return;
  }
  const int index = tbc_Clients->currentIndex();
  // The public chat stays.
  if (index <= 0) return;
  const UnicodeString id = TabClientId(index);
  TQEVMessageShower* shower = nullptr;
  if (TConversation* c = Find(id)) shower = c->Shower;
  f_ClientIdList.erase(id);
  f_TabNames.erase(id);
  // The unsent text belonged to the conversation that goes.
  f_HasPrev = false;
  {
    const QSignalBlocker block(tbc_Clients);
    tbc_Clients->removeTab(index);
    tbc_Clients->setCurrentIndex(std::min(index, tbc_Clients->count() - 1));
  }
  if (shower) {
    f_Pages->removeWidget(shower);
    shower->deleteLater();
  }
  ShowActiveTab();
}

void TMessagesForm::showEvent(QShowEvent* aEvent) {
  QWidget::showEvent(aEvent);
  // What came while the window was hidden is drawn now, once.
  ShowActiveTab();
  edt_Text->setFocus();
}

int TMessagesForm::TabCount() const {
  return tbc_Clients->count();
}
int TMessagesForm::ActiveTab() const {
  return tbc_Clients->currentIndex();
}
void TMessagesForm::SetActiveTab(int aIndex) {
  tbc_Clients->setCurrentIndex(aIndex);
}
UnicodeString TMessagesForm::TabClientId(int aIndex) const {
  return FromQ(tbc_Clients->tabData(aIndex).toString());
}
QString TMessagesForm::TabCaption(int aIndex) const {
  return tbc_Clients->tabText(aIndex).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

int32_t ReceiveMessageShare(TMessagesForm& aForm, const std::function<std::unique_ptr<TQEVMessage>()>& aNext) {
  // Paints wait behind every other queued event, and a flood's notices come
  // one after another: what a key or a click changed is drawn first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
  TQEVMessageShare share;
  int32_t n = 0;
  while (share.Open()) {
    std::unique_ptr<TQEVMessage> m = aNext();
    if (!m) break;
    share.Add(*m);
    aForm.ReceivedMessage(std::move(m));
    ++n;
  }
  return n;
}

}  // namespace qev

#include "gui/tuq_qev_gui_messages.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QHelpEvent>
#include <QTabBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTime>
#include <QToolTip>
#include <QVBoxLayout>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

constexpr int kMinWidth = 501;
constexpr int kMinHeight = 349;

// A name as a tab's caption: '&' is no mnemonic.
QString TabText(const UnicodeString& aName, const UnicodeString& aClientId) {
  return ShownNameAlone(aName, aClientId).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The whole name of a header line whose name is drawn shortened; its
// tooltip is made only when asked for, so that an append costs the same
// whatever the name's length.
class TNameTip : public QTextBlockUserData {
 public:
  explicit TNameTip(UnicodeString aName) : Name(std::move(aName)) {}
  const UnicodeString Name;
};

}  // namespace

bool TQEVMessageShower::event(QEvent* aEvent) {
  if (aEvent->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(aEvent);
    const QTextBlock block = cursorForPosition(viewport()->mapFrom(this, help->pos())).block();
    if (const auto* tip = dynamic_cast<const TNameTip*>(block.userData())) {
      QToolTip::showText(help->globalPos(), NameToolTip(tip->Name), this);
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

  tbc_Clients = MakeTabBar(*this, "tbc_Clients");
  tbc_Clients->setExpanding(false);
  tbc_Clients->setElideMode(Qt::ElideRight);
  // However many conversations are open, the window keeps its width: the
  // tabs scroll within it.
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

int TMessagesForm::AddTab(const UnicodeString& aCaption, const UnicodeString& aClientId) {
  int index = TabOf(aClientId);
  if (index >= 0) {
    SetTabName(index, aCaption, aClientId);
    return index;
  }
  // A conversation whose tab went missing is opened again, with its lines.
  TQEVMessageShower*& shower = f_ClientIdList[aClientId];
  if (!shower) {
    shower = new TQEVMessageShower(f_Pages);
    shower->setObjectName(QStringLiteral("ms_%1").arg(++f_ShowerNumber));
    f_Pages->addWidget(shower);
  }
  index = tbc_Clients->addTab(QString());
  tbc_Clients->setTabData(index, ToQ(aClientId));
  f_TabNames.erase(aClientId);
  SetTabName(index, aCaption, aClientId);
  return index;
}

void TMessagesForm::SetTabName(int aIndex, const UnicodeString& aName, const UnicodeString& aClientId) {
  // A flood from one sender names its tab again with every message.
  const auto it = f_TabNames.find(aClientId);
  if (it != f_TabNames.end() && it->second == aName) return;
  f_TabNames[aClientId] = aName;
  tbc_Clients->setTabText(aIndex, TabText(aName, aClientId));
  tbc_Clients->setTabToolTip(aIndex, NameToolTip(aName));
}

TQEVMessageShower* TMessagesForm::Shower(const UnicodeString& aClientId) const {
  const auto it = f_ClientIdList.find(aClientId);
  return it == f_ClientIdList.end() ? nullptr : it->second;
}

void TMessagesForm::ShowActiveTab() {
  const int index = tbc_Clients->currentIndex();
  if (index < 0) return;
  const UnicodeString id = TabClientId(index);
  TQEVMessageShower* shower = Shower(id);
  if (!shower) return;
  if (!f_HasPrev || id != f_PrevClientIdU) {
    if (TQEVMessageShower* prev = f_HasPrev ? Shower(f_PrevClientIdU) : nullptr)
      prev->EditLine = FromQ(edt_Text->text());
    edt_Text->setText(ToQ(shower->EditLine));
    f_PrevClientIdU = id;
    f_HasPrev = true;
  }
  f_Pages->setCurrentWidget(shower);
}

void TMessagesForm::InitOnConnect() {
  if (TabOf(u"") < 0) AddTab(TextPublicChat(), u"");
  ShowActiveTab();
}

void TMessagesForm::ClearOnDisconnect() {}

void TMessagesForm::SetNetworkTab(const UnicodeString& aName) {
  InitOnConnect();
  SetTabName(0, aName, TabClientId(0));
  TQEVMessageShower* first = Shower(TabClientId(0));
  if (first && first->LastShowedName != aName) {
    first->LastShowedName = aName;
    first->appendPlainText(QString());
    AppendNameLine(first, QStringLiteral("[") + ShownName(aName) + QStringLiteral("]"), aName);
  }
  ShowActiveTab();
}

void TMessagesForm::AppendNameLine(TQEVMessageShower* aShower, const QString& aLine, const UnicodeString& aName) {
  aShower->appendPlainText(aLine);
  QTextBlock block = aShower->document()->lastBlock();
  if (NameIsShortened(aName)) block.setUserData(new TNameTip(aName));
  // Drawn bold, so that no line of a message, whatever it holds, passes for
  // a header. Bold only where the line is drawn: a format of the text would
  // pass to the lines appended after it.
  QTextCharFormat bold;
  bold.setFontWeight(QFont::Bold);
  block.layout()->setFormats({{0, static_cast<int>(aLine.size()), bold}});
  aShower->document()->markContentsDirty(block.position(), block.length());
}

void TMessagesForm::AppendHeader(TQEVMessageShower* aShower, const UnicodeString& aName,
                                 const UnicodeString& aClientId) {
  const QLocale locale = QLocale::system();
  const QString stamp = locale.toString(QDate::currentDate(), QLocale::ShortFormat) + QLatin1Char(' ') +
                        locale.toString(QTime::currentTime(), QLocale::LongFormat);
  aShower->appendPlainText(QString());
  AppendNameLine(aShower, stamp + QStringLiteral(": ") + ShownName(aName, aClientId), aName);
}

void TMessagesForm::Append(TQEVMessageShower* aShower, const UnicodeString& aName, const UnicodeString& aClientId,
                           const TQEVMessage& aMessage) {
  AppendHeader(aShower, aName, aClientId);
  for (int32_t i = 0; i < aMessage.Count(); ++i) aShower->appendPlainText(ShownText(aMessage.getLine(i)));
}

void TMessagesForm::Append(TQEVMessageShower* aShower, const UnicodeString& aName, const UnicodeString& aText) {
  AppendHeader(aShower, aName, {});
  aShower->appendPlainText(ShownText(aText));
}

void TMessagesForm::ReceivedMessage(std::unique_ptr<TQEVMessage> aMessage) {
  if (!aMessage) return;
  const TQEVClientRec& from = aMessage->ClientFromRec;
  const UnicodeString name = from.cr_CallsignOpname;
  const UnicodeString id = aMessage->PrivateMessage ? from.cr_ClientIdU : UnicodeString();
  const int tab = id.empty() ? TabOf(u"") : AddTab(name, id);
  if (tab < 0) InitOnConnect();
  Append(Shower(id), name, from.cr_ClientIdU, *aMessage);
}

void TMessagesForm::SelfMessageBack(std::unique_ptr<TQEVMessage> aMessage) {
  if (!aMessage) return;
  const TQEVClientRec& rec = aMessage->ClientFromRec;
  const UnicodeString name = rec.cr_CallsignOpname.empty() ? aMessage->ClientIdToU : rec.cr_CallsignOpname;
  UnicodeString id;
  if (aMessage->PrivateMessage) id = rec.cr_ClientIdU.empty() ? aMessage->ClientIdToU : rec.cr_ClientIdU;
  if (id.empty())
    InitOnConnect();
  else
    AddTab(name, id);
  Append(Shower(id), name, id, *aMessage);
}

void TMessagesForm::Wake(const UnicodeString& aCallsignAndName, const UnicodeString& aClientId) {
  const int index = AddTab(aCallsignAndName, aClientId);
  tbc_Clients->setCurrentIndex(index);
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
    if (TQEVMessageShower* shower = Shower(id)) Append(shower, OwnName(), text);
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
  TQEVMessageShower* shower = Shower(id);
  f_ClientIdList.erase(id);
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

}  // namespace qev

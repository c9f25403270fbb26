// The messages window: conversations per client, the public chat, sending.
#include <QLineEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QtTest>

#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_message.h"
#include "tests/gui/gui_dialog_util.h"

namespace qev {

using namespace guitest;

namespace {

QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

std::unique_ptr<TQEVMessage> Incoming(const char* id, const char* name, bool aPrivate,
                                      std::initializer_list<const char*> lines) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_ClientIdU = Utf8StrToUnicodeStr(id);
  m->ClientFromRec.cr_CallsignOpname = Utf8StrToUnicodeStr(name);
  m->PrivateMessage = aPrivate;
  for (const char* l : lines) m->AddLine(Utf8StrToUnicodeStr(l));
  return m;
}

QString Text(TMessagesForm& w, const char* id) {
  TQEVMessageShower* s = w.Shower(Utf8StrToUnicodeStr(id));
  return s ? s->toPlainText() : QString();
}

}  // namespace

class GuiMessagesTest : public QObject {
  Q_OBJECT

 private:
  std::vector<std::unique_ptr<TQEVMessage>> sent;

  std::unique_ptr<TMessagesForm> Window() {
    auto w = std::make_unique<TMessagesForm>();
    w->f_OnSendQEVMessage = [this](std::unique_ptr<TQEVMessage> m) { sent.push_back(std::move(m)); };
    return w;
  }

 private slots:
  void init() {
    sent.clear();
    InitSetupData(SetupData);
    SetupData.Auth.acc_Callsign = u"LA9ME";
    SetupData.Auth.acc_OperatorName = u"Me";
  }

  void startsWithThePublicChat() {
    auto w = Window();
    QCOMPARE(w->windowTitle(), QString("Messages"));
    QVERIFY(w->minimumWidth() >= 501 && w->minimumHeight() >= 349);
    QCOMPARE(w->TabCount(), 1);
    QCOMPARE(w->TabCaption(0), QString("Public chat"));
    QVERIFY(w->TabClientId(0).empty());
    QCOMPARE(w->TextEdit()->maxLength(), 500);
  }

  void sendingCutsTrimsAndSkipsEmptyText() {
    auto w = Window();
    w->TextEdit()->setText("   ");
    w->btn_SendClick();
    QVERIFY(sent.empty());
    QVERIFY(w->TextEdit()->text().isEmpty());

    // The edit takes at most 500 characters; a text set around it is cut too.
    const QString long600 = QString(" ") + QString(600, QChar('x'));
    w->TextEdit()->setText(long600);
    QCOMPARE(w->TextEdit()->text().size(), 500);
    w->btn_SendClick();
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(Q(sent[0]->getLine(0)), QString(499, QChar('x')));
    QVERIFY(!sent[0]->PrivateMessage);
    QVERIFY(sent[0]->ClientIdToU.empty());
    // A public message is not echoed: the server sends it back.
    QVERIFY(!Text(*w, "").contains("xxx"));

    w->Wake(u"LA1AB, Per", u"c1");
    QCOMPARE(w->ActiveTab(), 1);
    w->TextEdit()->setText(" hello ");
    w->btn_SendClick();
    QCOMPARE(sent.size(), size_t(2));
    QVERIFY(sent[1]->PrivateMessage);
    QCOMPARE(Q(sent[1]->ClientIdToU), QString("c1"));
    QCOMPARE(Q(sent[1]->getLine(0)), QString("hello"));
    // A private one is: with the user's own name.
    QVERIFY(Text(*w, "c1").endsWith(": \u2068LA9ME, Me\u2069\nhello"));
  }

  void switchingTabsKeepsEachUnsentText() {
    auto w = Window();
    w->Wake(u"LA1AB", u"c1");
    w->TextEdit()->setText("for c1");
    w->SetActiveTab(0);
    QVERIFY(w->TextEdit()->text().isEmpty());
    w->TextEdit()->setText("for all");
    w->Wake(u"LA2CD", u"c2");
    QVERIFY(w->TextEdit()->text().isEmpty());
    w->SetActiveTab(1);
    QCOMPARE(w->TextEdit()->text(), QString("for c1"));
    w->SetActiveTab(0);
    QCOMPARE(w->TextEdit()->text(), QString("for all"));
  }

  void messagesFindTheirConversation() {
    auto w = Window();
    w->ReceivedMessage(Incoming("c1", "LA1AB", false, {"to everyone"}));
    QCOMPARE(w->TabCount(), 1);
    QVERIFY(Text(*w, "").endsWith(": \u2068LA1AB\u2069\nto everyone"));
    w->ReceivedMessage(Incoming("c2", "R&D <b>Lab</b>", true, {"line 1", "<i>line 2</i>"}));
    QCOMPARE(w->TabCount(), 2);
    QCOMPARE(Q(w->TabClientId(1)), QString("c2"));
    // Network text is never markup, nor a mnemonic.
    QCOMPARE(w->TabCaption(1), QString("R&D <b>Lab</b>"));
    QVERIFY(Text(*w, "c2").endsWith(": \u2068R&D <b>Lab</b>\u2069\nline 1\n<i>line 2</i>"));
    // The same client again: the same tab.
    w->ReceivedMessage(Incoming("c2", "R&D <b>Lab</b>", true, {"again"}));
    QCOMPARE(w->TabCount(), 2);

    // The own message coming back from the command channel goes to its receiver's tab.
    auto back = std::make_unique<TQEVMessage>(fms_OutChannel);
    back->PrivateMessage = true;
    back->ClientIdToU = u"c3";
    back->AddLine(u"from the channel");
    w->SelfMessageBack(std::move(back));
    QCOMPARE(w->TabCount(), 3);
    QCOMPARE(w->TabCaption(2), QString("c3"));
    QVERIFY(Text(*w, "c3").endsWith(": \u2068c3\u2069\nfrom the channel"));

    w->SetNetworkTab(u"Main");
    w->SetNetworkTab(u"Main");
    QCOMPARE(w->TabCaption(0), QString("Main"));
    QCOMPARE(Text(*w, "").count("[\u2068Main\u2069]"), 1);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->SetActiveTab(1);
    SaveShot(*w, "messages_window");
  }

  void aConversationKeepsItsNewestLines() {
    auto w = Window();
    for (int i = 0; i < 2000; ++i) w->ReceivedMessage(Incoming("c1", "LA1AB", true, {"n"}));
    TQEVMessageShower* s = w->Shower(u"c1");
    QVERIFY(s->document()->blockCount() <= kConversationMaxLines);
    w->ReceivedMessage(Incoming("c1", "LA1AB", true, {"newest"}));
    QCOMPARE(w->Shower(u"c1"), s);
    QCOMPARE(s->document()->lastBlock().text(), QString("newest"));
  }

  void closingTabs() {
    auto w = Window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->Wake(u"LA1AB", u"c1");
    w->Wake(u"LA2CD", u"c2");
    w->SetActiveTab(1);
    w->btn_CloseActiveTabClick();
    QCOMPARE(w->TabCount(), 2);
    QCOMPARE(Q(w->TabClientId(1)), QString("c2"));
    QVERIFY(w->Shower(u"c1") == nullptr);
    // The public chat stays.
    w->SetActiveTab(0);
    w->btn_CloseActiveTabClick();
    QCOMPARE(w->TabCount(), 2);
    w->SetActiveTab(1);
    w->btn_CloseActiveTabClick();
    QCOMPARE(w->TabCount(), 1);
    QVERIFY(w->isVisible());
    // With the public chat alone, closing the tab hides the window.
    w->btn_CloseActiveTabClick();
    QVERIFY(!w->isVisible());
    // A message for a closed conversation opens it again.
    w->ReceivedMessage(Incoming("c1", "LA1AB", true, {"back"}));
    QCOMPARE(w->TabCount(), 2);
    w->show();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QVERIFY(!w->isVisible());
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiMessagesTest)
#include "gui_messages_test.moc"

// The messages window: conversations per client, the public chat, sending.
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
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

  // A conversation keeps its newest lines, at most so many and so much text,
  // however it was flooded; the shower holds what the conversation holds.
  void aConversationKeepsItsNewestLines_data() {
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("chars");
    QTest::addColumn<int>("lines");
    QTest::newRow("many short") << 2000 << 1 << 1;
    QTest::newRow("long lines") << 1200 << 2000 << 1;
    QTest::newRow("many lines") << 40 << 20 << 400;
  }
  void aConversationKeepsItsNewestLines() {
    QFETCH(int, messages);
    QFETCH(int, chars);
    QFETCH(int, lines);
    auto w = Window();
    const QByteArray line(chars, 'n');
    std::vector<const char*> body(static_cast<size_t>(lines), line.constData());
    for (int i = 0; i < messages; ++i) {
      auto m = Incoming("c1", "LA1AB", true, {});
      for (const char* l : body) m->AddLine(Utf8StrToUnicodeStr(l));
      w->ReceivedMessage(std::move(m));
      // Seen halfway: from then on the shower is brought up to date.
      if (i == messages / 2) QVERIFY(w->Shower(u"c1"));
    }
    QVERIFY(w->LineCount(u"c1") <= kConversationMaxLines);
    TQEVMessageShower* s = w->Shower(u"c1");
    QCOMPARE(s->document()->blockCount(), w->LineCount(u"c1"));
    QVERIFY(s->document()->characterCount() <= kConversationMaxChars + kConversationMaxLines);
    w->ReceivedMessage(Incoming("c1", "LA1AB", true, {"newest"}));
    QCOMPARE(w->Shower(u"c1"), s);
    QCOMPARE(s->document()->lastBlock().text(), QString("newest"));
    QCOMPARE(s->document()->blockCount(), w->LineCount(u"c1"));
  }

  // Lines are drawn only where they are seen: nothing for a window never
  // shown, the conversation in view once shown (its newest lines, and new
  // ones as they come), another one when its tab is chosen.
  void conversationsAreDrawnOnlyWhereSeen() {
    auto w = Window();
    const auto showers = [&] { return w->findChildren<TQEVMessageShower*>().size(); };
    const auto current = [&] {
      return qobject_cast<TQEVMessageShower*>(w->findChild<QStackedWidget*>()->currentWidget());
    };
    for (int i = 0; i < 300; ++i) w->ReceivedMessage(Incoming("c1", "LA1AB", true, {"private"}));
    w->ReceivedMessage(Incoming("c2", "LA2CD", false, {"public"}));
    QCoreApplication::processEvents();
    QCOMPARE(showers(), 0);
    QVERIFY(!w->HasShower(u"") && !w->HasShower(u"c1"));

    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(showers(), 1);
    QVERIFY(current() && current()->toPlainText().endsWith("\npublic"));
    w->ReceivedMessage(Incoming("c2", "LA2CD", false, {"next"}));
    QTRY_VERIFY(current()->toPlainText().endsWith("\nnext"));
    // The view follows the newest line.
    QCOMPARE(current()->verticalScrollBar()->value(), current()->verticalScrollBar()->maximum());

    w->SetActiveTab(1);
    QCOMPARE(showers(), 2);
    QCOMPARE(current()->toPlainText().count("private"), 300);
    QCOMPARE(current()->verticalScrollBar()->value(), current()->verticalScrollBar()->maximum());

    // Hidden, the window draws nothing; shown again, it draws what came.
    w->hide();
    w->ReceivedMessage(Incoming("c1", "LA1AB", true, {"later"}));
    QCoreApplication::processEvents();
    QVERIFY(!current()->toPlainText().endsWith("later"));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QVERIFY(current()->toPlainText().endsWith("\nlater"));
    QCOMPARE(current()->toPlainText().count("private"), 300);
  }

  // Many conversations cost a tab each; the only shower is the one seen.
  // A caption is drawn whole, or shortened with the whole name in its
  // tooltip; the bar scrolls within the window.
  void manyConversationsAreTabsDrawnWhole() {
    auto w = Window();
    constexpr int kMany = 1000;
    for (int i = 0; i < kMany; ++i) {
      const std::string id = "id" + std::to_string(i);
      const std::string name = i % 10 == 0 ? "R1" + std::string(100, 'L') : "R1ABC, Ivan " + std::to_string(i);
      w->ReceivedMessage(Incoming(id.c_str(), name.c_str(), true, {"hello"}));
    }
    QCOMPARE(w->TabCount(), kMany + 1);
    w->resize(w->minimumSize());
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QCOMPARE(w->findChildren<TQEVMessageShower*>().size(), 1);
    auto* bar = w->findChild<QTabBar*>();
    for (int i : {1, 2, 10, 11, kMany / 2, kMany}) {
      w->SetActiveTab(i);
      const QString caption = bar->tabText(i);
      QVERIFY2(bar->tabRect(i).width() >= bar->fontMetrics().horizontalAdvance(caption),
               qPrintable(QString("tab %1 \"%2\" is %3 pixels wide").arg(i).arg(caption).arg(bar->tabRect(i).width())));
      if ((i - 1) % 10 == 0) {
        QVERIFY(caption.endsWith(QChar(0x2026)));
        QVERIFY(bar->tabToolTip(i).remove(QStringLiteral("<br>")).contains(QString(100, 'L')));
      }
    }
    QCOMPARE(w->findChildren<TQEVMessageShower*>().size(), 7);
    QVERIFY(w->frameGeometry().width() <= w->screen()->availableGeometry().width());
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

// Texts from the network as the windows draw them: direction controls shown
// as marks, names isolated from what is drawn around them, long names
// shortened (whole in a tooltip), an empty name shown by its id; what the
// server sent is kept as it came. And a flood from a member with a very long
// name costs the window about what the same flood from a short name does.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QTableView>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>
#include <time.h>

#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_lists.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "net/tuq_qev_message.h"

namespace qev {

namespace {

struct TControl {
  char16_t Char;
  const char* Mark;
};
const TControl kControls[] = {
    {u'\u202A', "LRE"}, {u'\u202B', "RLE"}, {u'\u202C', "PDF"}, {u'\u202D', "LRO"},
    {u'\u202E', "RLO"}, {u'\u2066', "LRI"}, {u'\u2067', "RLI"}, {u'\u2068', "FSI"},
    {u'\u2069', "PDI"}, {u'\u200E', "LRM"}, {u'\u200F', "RLM"}, {u'\u061C', "ALM"}};

constexpr QChar kFsi(0x2068);
constexpr QChar kPdi(0x2069);

QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

QString Mark(const char* aName) {
  return QChar(0x2039) + QLatin1String(aName) + QChar(0x203A);
}

bool IsControl(QChar aChar) {
  for (const TControl& c : kControls)
    if (aChar.unicode() == c.Char) return true;
  return false;
}

// Direction controls other than the isolate pairs the drawing adds.
bool HasForeignControl(const QString& aText) {
  int depth = 0;
  for (QChar c : aText) {
    if (c == kFsi) {
      ++depth;
    } else if (c == kPdi && depth > 0) {
      --depth;
    } else if (IsControl(c)) {
      return true;
    }
  }
  return depth != 0;
}

// Whether every character of aText that has a glyph is drawn to the right of
// the one before it in a left-to-right line: the visual order is the logical
// order, nothing reversed or moved.
bool DrawnInOrder(const QString& aText) {
  QTextLayout layout(aText, QFont());
  QTextOption option;
  option.setTextDirection(Qt::LeftToRight);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e7);
  layout.endLayout();
  qreal last = -1;
  for (int i = 0; i < aText.size(); ++i) {
    if (IsControl(aText[i]) || aText[i].isSpace()) continue;
    const QList<QGlyphRun> runs = layout.glyphRuns(i, 1);
    if (runs.isEmpty() || runs.front().positions().isEmpty()) continue;
    const qreal x = runs.front().positions().front().x();
    if (x <= last) return false;
    last = x;
  }
  return true;
}

std::unique_ptr<TQEVMessage> Incoming(const UnicodeString& aId, const UnicodeString& aName, bool aPrivate,
                                      const UnicodeString& aLine) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_ClientIdU = aId;
  m->ClientFromRec.cr_CallsignOpname = aName;
  m->PrivateMessage = aPrivate;
  m->AddLine(aLine);
  return m;
}

// The lines of a conversation as the window holds them.
QStringList Lines(TMessagesForm& aWindow, const UnicodeString& aId) {
  TQEVMessageShower* s = aWindow.Shower(aId);
  return s ? s->toPlainText().split(QLatin1Char('\n')) : QStringList();
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

class GuiShownTextTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    InitSetupData(SetupData);
    SetupData.Auth.acc_Callsign = u"LA9ME";
  }

  void eachDirectionControlIsShownAsAMark_data() {
    QTest::addColumn<int>("control");
    for (int i = 0; i < static_cast<int>(std::size(kControls)); ++i)
      QTest::newRow(kControls[i].Mark) << i;
  }
  void eachDirectionControlIsShownAsAMark() {
    QFETCH(int, control);
    const TControl& c = kControls[control];
    const UnicodeString name = UnicodeString(u"R5RLO,") + c.Char + u"NAME-REVERSED";
    const QString plain = QStringLiteral("R5RLO,") + Mark(c.Mark) + QStringLiteral("NAME-REVERSED");
    QCOMPARE(ShownNameAlone(name), plain);
    QCOMPARE(ShownName(name), kFsi + plain + kPdi);
    QVERIFY(DrawnInOrder(QStringLiteral("12:00: ") + ShownName(name) + QStringLiteral(" and after")));
    // A line of a message: the rest of it keeps its order.
    const UnicodeString greeting = UnicodeString(u"Hello ") + c.Char + u"rest of the line";
    QCOMPARE(ShownText(greeting), QStringLiteral("Hello ") + Mark(c.Mark) + QStringLiteral("rest of the line"));
    QVERIFY(DrawnInOrder(ShownText(greeting)));
  }

  void theCheckSeesAReversal() {
    // Without the marks the line is drawn reversed: the check above can fail.
    QVERIFY(!DrawnInOrder(QStringLiteral("12:00: R5RLO,\u202ENAME-REVERSED and after")));
    QCOMPARE(ShownText(u"\u202Eexe.live\u202C"), Mark("RLO") + QStringLiteral("exe.live") + Mark("PDF"));
    QVERIFY(DrawnInOrder(ShownName(u"\u202Eexe.live\u202C")));
  }

  void namesAreShortenedAndEmptyOnesShownByTheirId() {
    const UnicodeString huge(3000, u'W');
    QCOMPARE(ShownNameAlone(huge).size(), kShownNameMaxChars + 1);
    QVERIFY(ShownNameAlone(huge).endsWith(QChar(0x2026)));
    QVERIFY(NameIsShortened(huge));
    QCOMPARE(NameToolTip(huge).remove(QLatin1Char('\n')), Q(huge));
    const UnicodeString exact(kShownNameMaxChars, u'W');
    QCOMPARE(ShownNameAlone(exact), Q(exact));
    QVERIFY(NameToolTip(exact).isEmpty());
    // A surrogate pair is never cut in two.
    UnicodeString pairs;
    for (int i = 0; i < kShownNameMaxChars; ++i) pairs += u"\U0001F600";
    const QString cut = ShownNameAlone(pairs);
    QVERIFY(!cut.chopped(1).back().isHighSurrogate());
    QCOMPARE(ShownNameAlone(u"", u"id42"), QStringLiteral("id42"));
    QCOMPARE(ShownNameAlone(u"  \t ", u"id42"), QStringLiteral("id42"));
    QCOMPARE(ShownName(u"", u"id42"), kFsi + QStringLiteral("id42") + kPdi);
    QCOMPARE(ShownName(u""), QString());
    // Line breaks would end the isolate: they are drawn as blanks.
    QCOMPARE(ShownNameAlone(u"A\nB\u2029C"), QStringLiteral("A B C"));
  }

  void theClientListDrawsNamesAndKeepsWhatCame() {
    TQEVClientListModel model;
    TQEVClientsArray clients(4);
    clients[0].cr_ClientIdU = u"id1";
    clients[0].cr_CallsignOpname = u"R5RLO,\u202ENAME-REVERSED";
    clients[0].cr_CityCityPart = u"\u202Eexe.live\u202C";
    clients[1].cr_ClientIdU = u"id2";
    clients[2].cr_ClientIdU = u"id3";
    clients[2].cr_CallsignOpname = UnicodeString(3000, u'N');
    clients[3].cr_ClientIdU = u"id4";
    clients[3].cr_Description = u"\u2067desc\u200F";
    model.SetRows(clients, {});
    auto shown = [&](int aRow, int aColumn) { return model.data(model.index(aRow, aColumn)).toString(); };
    QCOMPARE(shown(0, TQEVClientListModel::col_Callsign), QStringLiteral("R5RLO,") + Mark("RLO") + "NAME-REVERSED");
    QCOMPARE(shown(0, TQEVClientListModel::col_City), Mark("RLO") + "exe.live" + Mark("PDF"));
    QCOMPARE(shown(1, TQEVClientListModel::col_Callsign), QStringLiteral("id2"));
    QCOMPARE(shown(2, TQEVClientListModel::col_Callsign).size(), kShownNameMaxChars + 1);
    QCOMPARE(model.data(model.index(2, TQEVClientListModel::col_Callsign), Qt::ToolTipRole).toString().remove('\n'),
             Q(clients[2].cr_CallsignOpname));
    QCOMPARE(shown(3, TQEVClientListModel::col_Description), Mark("RLI") + "desc" + Mark("RLM"));
    for (int row = 0; row < model.rowCount(); ++row)
      for (int column = 0; column < model.columnCount(); ++column)
        QVERIFY2(!HasForeignControl(shown(row, column)), qPrintable(QString("%1,%2").arg(row).arg(column)));
    // The record stays as the server sent it (it is what goes back).
    QCOMPARE(model.Client(0).cr_CallsignOpname, clients[0].cr_CallsignOpname);
    QCOMPARE(model.Client(0).cr_CityCityPart, clients[0].cr_CityCityPart);
  }

  void theAdminListsDrawNamesAndActOnWhatCame() {
    Tfrm_Admins_List admins;
    TQEVAdminsArray list(1);
    list[0].ar_ClientIdU = u"adm\u202E1";
    list[0].ar_CallsignOpname = u"R5RLO,\u202ENAME-REVERSED";
    admins.PutAdminsArray(list);
    auto* grid = admins.findChild<QTableView*>(QStringLiteral("grd"));
    QVERIFY(grid);
    const QAbstractItemModel* m = grid->model();
    QCOMPARE(m->data(m->index(0, 0)).toString(), QStringLiteral("R5RLO,") + Mark("RLO") + "NAME-REVERSED");
    for (int column = 0; column < m->columnCount(); ++column)
      QVERIFY(!HasForeignControl(m->data(m->index(0, column)).toString()));
    UnicodeString deleted;
    admins.OnDeleteAdmin = [&](const UnicodeString& aId) { deleted = aId; };
    auto* button = admins.findChild<QAbstractButton*>(QStringLiteral("btn_Delete"));
    QVERIFY(button && button->isEnabled());
    button->click();
    QCOMPARE(deleted, list[0].ar_ClientIdU);
  }

  void theMessagesWindowDrawsNamesAndRepliesToWhatCame() {
    TMessagesForm w;
    std::vector<std::unique_ptr<TQEVMessage>> sent;
    w.f_OnSendQEVMessage = [&](std::unique_ptr<TQEVMessage> m) { sent.push_back(std::move(m)); };
    const UnicodeString id = u"id\u202E7";
    const UnicodeString name = u"R5RLO,\u202ENAME-REVERSED";
    w.ReceivedMessage(Incoming(id, name, true, u"Hi \u202Ereversed greeting"));
    QCOMPARE(w.TabCount(), 2);
    QCOMPARE(w.TabCaption(1), QStringLiteral("R5RLO,") + Mark("RLO") + "NAME-REVERSED");
    QCOMPARE(w.TabClientId(1), id);
    const QStringList lines = Lines(w, id);
    const QString header = lines.value(lines.size() - 2);
    QVERIFY2(header.endsWith(QStringLiteral(": ") + ShownName(name)), qPrintable(header));
    QVERIFY(!HasForeignControl(header));
    QVERIFY(DrawnInOrder(header));
    QCOMPARE(lines.back(), QStringLiteral("Hi ") + Mark("RLO") + "reversed greeting");
    QVERIFY(DrawnInOrder(lines.back()));
    // The reply goes to the id as it came.
    w.SetActiveTab(1);
    w.TextEdit()->setText(QStringLiteral("answer"));
    w.btn_SendClick();
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent[0]->ClientIdToU, id);

    // A sender without a name is shown by its id, one with a huge name shortened.
    w.ReceivedMessage(Incoming(u"id8", u"", true, u"anonymous"));
    QCOMPARE(w.TabCaption(2), QStringLiteral("id8"));
    QVERIFY(Lines(w, u"id8").join('\n').endsWith(QStringLiteral(": ") + kFsi + "id8" + kPdi + "\nanonymous"));
    const UnicodeString huge(3000, u'H');
    w.ReceivedMessage(Incoming(u"id9", huge, true, u"long"));
    QCOMPARE(w.TabCaption(3).size(), kShownNameMaxChars + 1);
    QVERIFY(Lines(w, u"id9").value(Lines(w, u"id9").size() - 2).size() < kShownNameMaxChars + 64);
    w.ReceivedMessage(Incoming(u"id9", huge, false, u"public"));
    QVERIFY(Lines(w, u"").back() == QStringLiteral("public"));
    QVERIFY(Lines(w, u"").value(Lines(w, u"").size() - 2).size() < kShownNameMaxChars + 64);
  }

  void theNetworkNameIsDrawnAsAName() {
    TMessagesForm w;
    w.SetNetworkTab(u"NET\u202EWORK");
    QCOMPARE(w.TabCaption(0), QStringLiteral("NET") + Mark("RLO") + "WORK");
    QCOMPARE(Lines(w, u"").back(), QStringLiteral("[") + ShownName(u"NET\u202EWORK") + "]");
  }

  void longNamesDoNotStretchTheMessagesWindow() {
    auto widthWith = [](const UnicodeString& aName) {
      TMessagesForm w;
      w.Wake(aName, u"id1");
      return w.sizeHint().width();
    };
    const int hint = widthWith(UnicodeString(kShownNameMaxChars + 1, u'W'));
    QCOMPARE(widthWith(UnicodeString(1000, u'W')), hint);
    QCOMPARE(widthWith(UnicodeString(3000, u'W')), hint);
    // Nor do many tabs: the tab bar scrolls within the window.
    TMessagesForm many;
    many.Wake(UnicodeString(1000, u'W'), u"id1");
    for (char16_t c = u'a'; c <= u'k'; ++c) many.Wake(UnicodeString(40, c), UnicodeString(u"id") + c);
    QCOMPARE(many.sizeHint().width(), hint);
    TMessagesForm w;
    w.Wake(UnicodeString(1000, u'W'), u"id1");
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(w.frameGeometry().width() <= w.screen()->availableGeometry().width());
  }

  // A key typed behind a flood of messages waits until they are handled:
  // behind the flood from a sender with a name of 3000 characters it waits as
  // long as behind one whose name is drawn whole, and not much longer than
  // behind the same flood from a short name. What waits
  // is measured as an event queued after the flood; thread CPU time, the best
  // of a few rounds, so that other processes on the machine do not count.
  void aLongNameFloodDelaysAKeyAsAShortOneDoes() {
    const UnicodeString names[] = {u"R5AB, Operator", UnicodeString(kShownNameMaxChars, u'L'),
                                   UnicodeString(3000, u'L')};
    std::vector<std::unique_ptr<TMessagesForm>> windows;
    for (const UnicodeString& name : names) {
      auto w = std::make_unique<TMessagesForm>();
      w->resize(600, 400);
      w->show();
      QVERIFY(QTest::qWaitForWindowExposed(w.get()));
      // The conversation at its line limit, where each new line drops the oldest.
      for (int i = 0; i < kConversationMaxLines / 3 + 10; ++i) w->ReceivedMessage(Incoming(u"id5", name, false, u"x"));
      windows.push_back(std::move(w));
    }
    QCoreApplication::processEvents();
    // The rounds take turns, so that a busier moment of the machine falls on all.
    double best[3] = {1e12, 1e12, 1e12};
    for (int round = 0; round < 5; ++round) {
      for (int n = 0; n < 3; ++n) {
        TMessagesForm* w = windows[static_cast<size_t>(n)].get();
        const UnicodeString& name = names[n];
        bool reached = false;
        const double start = ThreadCpuMs();
        for (int i = 0; i < 200; ++i)
          QMetaObject::invokeMethod(
              w, [w, &name] { w->ReceivedMessage(Incoming(u"id5", name, false, u"flood line")); },
              Qt::QueuedConnection);
        QMetaObject::invokeMethod(w, [&reached] { reached = true; }, Qt::QueuedConnection);
        while (!reached) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        best[n] = std::min(best[n], ThreadCpuMs() - start);
      }
    }
    qInfo("behind 200 messages (CPU): short name %.1f ms, %d characters %.1f ms, 3000 characters %.1f ms", best[0],
          kShownNameMaxChars, best[1], best[2]);
    // Past the length drawn, a name costs nothing more.
    QVERIFY2(best[2] <= 1.5 * best[1], qPrintable(QString("ratio %1").arg(best[2] / best[1])));
    QVERIFY2(best[2] <= 3.0 * best[0], qPrintable(QString("ratio %1").arg(best[2] / best[0])));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiShownTextTest)
#include "gui_shown_text_test.moc"

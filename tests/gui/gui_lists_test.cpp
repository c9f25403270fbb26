// The administrative list windows, and the temporary mute/block and move
// dialogs with their durations.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <ctime>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_lists.h"
#include "gui/tuq_qev_gui_tempmute.h"
#include "lib/tuq_convert.h"
#include "tests/gui/gui_dialog_util.h"

namespace qev {

using namespace guitest;

namespace {

// Converts an engine UTF-16 string to a QString, so QCOMPARE prints both sides as readable text
// when they differ.
QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

// Finds a widget by its object name anywhere below w. The checks below therefore depend on the
// forms keeping these object names.
template <class T>
T* Child(QWidget& w, const char* aName) {
  return w.findChild<T*>(QLatin1String(aName));
}

// Builds a local date-time as a day count plus a fraction of a day. This is the form
// ParseDurationRelease takes as its base, so one second is 1/86400.
TDateTime LocalTime(int y, int mo, int d, int h, int mi) {
  TDateTime date = 0, time = 0;
  TryEncodeDate(y, mo, d, date);
  TryEncodeTime(h, mi, 0, 0, time);
  return date + time;
}

// 2024-07-01 12:00:00 and 2024-01-15 12:00:00 UTC: summer and winter in Berlin.
constexpr int64_t kSummerNoonUtc = 1719835200;
constexpr int64_t kWinterNoonUtc = 1705320000;

// A gateway record whose location is "-". A release of 0 leaves the ReleaseTime cell empty, and
// the "-" location hides the popup's copy-location item.
TQEVBlockMuteRec Ban(const char* id, const char* callsign, int64_t added, int64_t release) {
  TQEVBlockMuteRec r;
  r.bmr_ClientID = id;
  r.bmr_CallsignOpname = Utf8StrToUnicodeStr(callsign);
  r.bmr_ByAdmin = u"Admin1";
  r.bmr_Country = u"Norway";
  r.bmr_CityCityPart = u"-";
  r.bmr_BandChannel = u"145.500";
  r.bmr_ClientType = clt_GATEWAY;
  r.bmr_RegisterEpoch = added;
  r.bmr_ReleaseEpoch = release;
  return r;
}

// Every administrator gets the same register time. Only id and callsign tell them apart in the
// checks.
TQEVAdminRec Admin(const char* id, const char* callsign) {
  TQEVAdminRec r;
  r.ar_ClientIdU = Utf8StrToUnicodeStr(id);
  r.ar_CallsignOpname = Utf8StrToUnicodeStr(callsign);
  r.ar_CityCityPart = u"Oslo";
  r.ar_Country = u"Norway";
  r.ar_RegisterEpoch = kWinterNoonUtc;
  return r;
}

// An access-list entry registered at summer noon. In Berlin it is shown as 14:00.
TQEVRightRec Right(const char* email, bool mark) {
  TQEVRightRec r;
  r.rr_EMailA = email;
  r.rr_Mark = mark;
  r.rr_CallsignOpname = u"LA1AB, Per";
  r.rr_Country = u"Norway";
  r.rr_RegisterEpoch = kSummerNoonUtc;
  return r;
}

}  // namespace

// Qt Test runs each private slot as a test function, and each _data slot supplies the rows for its
// namesake. initTestCase runs once before all of them.
class GuiListsTest : public QObject {
  Q_OBJECT

 private slots:
  // tzset makes the C library reread TZ now. Without it, the local-time strings below could be
  // produced in the zone the process started with.
  void initTestCase() {
    // A zone with daylight saving, so that each date's own bias shows.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
  }

  // ---- durations

  void durations_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("seconds");  // 0: refused
    const QDateTime jan15(QDate(2024, 1, 15), QTime(10, 0));
    QTest::newRow("1d") << "1d" << jan15 << 86400;
    // From 2024-01-15 one month ends on 2024-02-15: the 16 days left in January plus 15 in
    // February make 31 days.
    QTest::newRow("1o to the same day") << "1o" << jan15 << 31 * 86400;
    // From 2024-01-31 one month lands on 2024-02-29, the last day of that leap February. That is
    // 29 days, not 31.
    QTest::newRow("1o from the 31st") << "1o" << QDateTime(QDate(2024, 1, 31), QTime(10, 0)) << 29 * 86400;
    // From 2023-03-01 to 2024-03-01 the span includes 2024-02-29, so it is 366 days.
    QTest::newRow("1y over a leap day") << "1y" << QDateTime(QDate(2023, 3, 1), QTime(10, 0)) << 366 * 86400;
    QTest::newRow("mixed units") << "2d 3h" << jan15 << 2 * 86400 + 3 * 3600;
    QTest::newRow("hours and minutes") << "1h30m" << jan15 << 5400;
    QTest::newRow("bare seconds") << "90" << jan15 << 90;
    QTest::newRow("zero") << "0" << jan15 << 0;
    QTest::newRow("empty") << "" << jan15 << 0;
    QTest::newRow("unknown unit") << "1x" << jan15 << 0;
    // A unit given twice makes the whole text refused, not summed.
    QTest::newRow("unit twice") << "1d1d" << jan15 << 0;
    QTest::newRow("70 years") << "70y" << jan15 << 0;
    // 2024-01-15 to 2087-01-15 is 22,995 days plus 16 leap days (2024 to 2084), i.e. 23,011 days
    // or 1,988,150,400 s. This fits in int32_t; 70 years, about 2.21e9 s, would not.
    QTest::newRow("63 years") << "63y" << jan15 << 1988150400;
  }
  // got starts at -1, so a result the parser never wrote cannot pass for any expected value.
  void durations() {
    QFETCH(QString, text);
    QFETCH(QDateTime, now);
    QFETCH(int, seconds);
    const TDateTime base =
        LocalTime(now.date().year(), now.date().month(), now.date().day(), now.time().hour(), now.time().minute());
    TDateTime release = 0;
    int32_t got = -1;
    const bool ok = ParseDurationRelease(text.toStdU16String(), base, release, got);
    // Zero and refused share one expectation: a row passes only if the parse succeeds exactly when
    // its seconds are above 0.
    QCOMPARE(ok, seconds > 0);
    if (!ok) return;
    QCOMPARE(got, seconds);
    // The release is the start (200 ms from now) plus the duration.
    QVERIFY(std::abs((release - base) * 86400.0 - (seconds + 0.2)) < 0.01);
  }

  // WhenModal queues a callback that runs on the dialog once it is shown modally. run->Ran proves
  // the callback ran before the dialog returned.
  void tempMuteBlockDialog() {
    auto run = WhenModal<TQEV_TempMuteBlock_Form>([](TQEV_TempMuteBlock_Form& f) {
      QCOMPARE(f.windowTitle(), QString("Temporary block"));
      QCOMPARE(Child<QLabel>(f, "Label1")->text(), QString("Temporary block for:"));
      QCOMPARE(Child<QLabel>(f, "lbl_TimeTo")->text(), QString("Time to block:"));
      QCOMPARE(Child<QLabel>(f, "lbl_For")->text(), QString("\"LA1AB, Per; Oslo\""));
      auto* ok = Child<QPushButton>(f, "btn_OK");
      QVERIFY(!ok->isEnabled());
      auto* time = Child<QLineEdit>(f, "edt_Time");
      // A typed "0" is a refused duration. OK stays disabled and no seconds are shown.
      QTest::keyClicks(time, "0");
      QVERIFY(!ok->isEnabled());
      QVERIFY(Child<QLabel>(f, "lbl_CalcTime")->text().isEmpty());
      // Blanks around the text are ignored: " 1d " gives 86400.
      time->setText(" 1d ");
      QVERIFY(ok->isEnabled());
      QCOMPARE(Child<QLabel>(f, "lbl_CalcTime")->text(), QString("86400"));
      // The release depends on the clock, so only its yyyy-MM-dd hh:mm:ss shape is checked.
      QVERIFY(QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$")
                  .match(Child<QLabel>(f, "lbl_Release")->text())
                  .hasMatch());
      SaveShot(f, "temporary_block_dialog");
      ok->click();
    });
    // The second argument true selects the block wording. Once OK is clicked, the call returns the
    // parsed seconds.
    QCOMPARE(ExecuteTempMuteBlockForm(nullptr, true, u"\"LA1AB, Per; Oslo\""), 86400);
    QVERIFY(run->Ran);

    // With false the dialog speaks of muting. Escape cancels, so the call returns 0 even though
    // "2h" was typed.
    WhenModal<TQEV_TempMuteBlock_Form>([](TQEV_TempMuteBlock_Form& f) {
      QCOMPARE(Child<QLabel>(f, "lbl_TimeTo")->text(), QString("Time to mute:"));
      Child<QLineEdit>(f, "edt_Time")->setText("2h");
      QTest::keyClick(&f, Qt::Key_Escape);
    });
    QCOMPARE(ExecuteTempMuteBlockForm(nullptr, false, u"x"), 0);
  }

  void moveDialog_data() {
    QTest::addColumn<bool>("temporary");
    QTest::addColumn<QString>("time");
    QTest::addColumn<int>("seconds");
    QTest::newRow("permanent") << false << "" << 0;
    QTest::newRow("temporary") << true << "2h" << 7200;
  }
  void moveDialog() {
    QFETCH(bool, temporary);
    QFETCH(QString, time);
    QFETCH(int, seconds);
    TQEVMoveClientData data;
    // mcd_Time starts at 99, so the checks below show the dialog overwrites it: 0 for a permanent
    // move, 7200 for "2h".
    data.mcd_Networks = {{u"Main"}, {u"Second"}, {u"Third"}};
    data.mcd_CurrentNetwork = u"Main";
    data.mcd_ClientCaption = u"\"LA1AB\"";
    data.mcd_ClientId = u"a1";
    data.mcd_Temporary = temporary;
    data.mcd_Time = 99;
    WhenModal<TQEV_MoveClient_Form>([&](TQEV_MoveClient_Form& f) {
      auto* box = Child<QComboBox>(f, "cbx_Networks");
      auto* ok = Child<QPushButton>(f, "btn_OK");
      // The current network, "Main", is left out, which leaves "Second" and "Third".
      QCOMPARE(box->count(), 2);
      QCOMPARE(box->itemText(0), QString("Second"));
      // Nothing is preselected, so OK starts disabled until a network is chosen.
      QCOMPARE(box->currentIndex(), -1);
      QCOMPARE(Child<QLineEdit>(f, "edt_Time")->isEnabled(), temporary);
      QVERIFY(!ok->isEnabled());
      // Index 1 is "Third", the network expected in mcd_ChosenNetwork.
      box->setCurrentIndex(1);
      // A temporary move wants a time as well.
      QCOMPARE(ok->isEnabled(), !temporary);
      Child<QLineEdit>(f, "edt_Time")->setText(time);
      QVERIFY(ok->isEnabled());
      SaveShot(f, temporary ? "move_temporary_dialog" : "move_dialog");
      ok->click();
    });
    QVERIFY(ExecuteMoveClientForm(nullptr, data));
    QCOMPARE(Q(data.mcd_ChosenNetwork), QString("Third"));
    QCOMPARE(data.mcd_Time, seconds);

    // Cancel returns false even after a network was picked.
    WhenModal<TQEV_MoveClient_Form>([](TQEV_MoveClient_Form& f) {
      Child<QComboBox>(f, "cbx_Networks")->setCurrentIndex(0);
      Child<QPushButton>(f, "btn_Cancel")->click();
    });
    QVERIFY(!ExecuteMoveClientForm(nullptr, data));
  }

  // ---- bans and mutes

  void bansShowLocalTimesAndLiftTheChosenClient() {
    // Berlin is UTC+2 in summer and UTC+1 in winter. Noon UTC therefore shows as 14:00 and 13:00.
    QCOMPARE(ListTimeText(kSummerNoonUtc), QString("2024-07-01 14:00:00"));
    QCOMPARE(ListTimeText(kWinterNoonUtc), QString("2024-01-15 13:00:00"));
    Tfrm_Blocks_List w;
    QCOMPARE(w.windowTitle(), QString("Blocked clients"));
    QCOMPARE(w.UnButton()->text(), QString("Unblock"));
    QVERIFY(!w.UnButton()->isEnabled());
    QStringList lifted;
    w.OnUnAction = [&](const UnicodeString& id) { lifted << Q(id); };
    // c1 was added in winter and is released in summer. c2, added in summer, has no release time.
    w.PutBMData({Ban("c1", "LA1AB, Per", kWinterNoonUtc, kSummerNoonUtc), Ban("c2", "LA2CD", kSummerNoonUtc, 0)});
    TQEVRowsModel& m = *w.Model();
    QCOMPARE(m.rowCount(), 2);
    // Column 7 holds the added time, column 8 the release time and column 5 the client id.
    QCOMPARE(m.headerData(8, Qt::Horizontal).toString(), QString("ReleaseTime"));
    QCOMPARE(m.headerData(0, Qt::Horizontal).toString(), QString("Callsign and name"));
    // Each date with the bias of its own season.
    QCOMPARE(m.Cell(0, 7).toString(), QString("2024-01-15 13:00:00"));
    QCOMPARE(m.Cell(0, 8).toString(), QString("2024-07-01 14:00:00"));
    QCOMPARE(m.Cell(1, 7).toString(), QString("2024-07-01 14:00:00"));
    QVERIFY(m.Cell(1, 8).toString().isEmpty());
    QCOMPARE(m.Cell(1, 5).toString(), QString("c2"));

    // Choosing a row enables Unblock. btn_UnClick hands that row's client id to OnUnAction.
    w.Grid()->setCurrentIndex(w.Grid()->model()->index(1, 0));
    QVERIFY(w.UnButton()->isEnabled());
    w.btn_UnClick();
    QCOMPARE(lifted, QStringList{"c2"});

    // The popup names the row; copy items only for what the row has.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    SaveShot(w, "blocks_list");
    w.Grid()->setCurrentIndex(w.Grid()->model()->index(0, 0));
    // With row 0 current, the popup builds its items for c1.
    QVERIFY(w.pmnu_UnPopup(w.mapToGlobal(QPoint(10, 10))));
    QMenu* popup = w.Popup();
    // U+2068 and U+2069 isolate each field. Right-to-left text in one field then cannot reorder
    // its neighbours or the quotes.
    QCOMPARE(popup->actions().at(0)->text(), QString("Unblock \"\u2068LA1AB, Per\u2069; \u2068145.500\u2069; \u2068-\u2069; \u2068Norway\u2069\""));
    auto item = [popup](const char* aName) { return popup->findChild<QAction*>(QLatin1String(aName)); };
    QVERIFY(item("pmu_Copy_Call")->isVisible());
    QCOMPARE(item("pmu_Copy_Call")->text(), QString("Copy callsign \"\u2068LA1AB, Per\u2069\""));
    QVERIFY(item("pmu_Copy_Band")->isVisible());
    QVERIFY(!item("pmu_Copy_Location")->isVisible());
    QVERIFY(item("pmu_Copy_ID")->isVisible());
    // The first item lifts the popup's row, c1, after c2 was lifted by the button.
    popup->actions().at(0)->trigger();
    popup->close();
    QCOMPARE(lifted, (QStringList{"c2", "c1"}));

    // A new list keeps the row of the same client current.
    w.PutBMData({Ban("c0", "LA0", 0, 0), Ban("c1", "LA1AB, Per", 0, 0)});
    QCOMPARE(w.Grid()->currentIndex().row(), 1);
    // Clearing hides the window, disables the button and empties the same model the reference m
    // points to.
    w.ClearBMData();
    QVERIFY(!w.isVisible());
    QVERIFY(!w.UnButton()->isEnabled());
    QCOMPARE(m.rowCount(), 0);
  }

  // The same list window with mute wording. Its lift action still reports through OnUnAction.
  void mutesWindowNamesItsAction() {
    Tfrm_Mutes_List w;
    QCOMPARE(w.windowTitle(), QString("Muted clients"));
    QCOMPARE(w.UnButton()->text(), QString("Unmute"));
    QStringList lifted;
    w.OnUnAction = [&](const UnicodeString& id) { lifted << Q(id); };
    w.PutBMData({Ban("m1", "LA3EF", kWinterNoonUtc, 0)});
    // Ctrl+Delete acts on the current row.
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The window must be active for the key click on the grid to reach the shortcut.
    w.activateWindow();
    QTest::keyClick(w.Grid(), Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(lifted, QStringList{"m1"});
    SaveShot(w, "mutes_list");
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(!w.isVisible());
  }

  // ---- administrators

  void adminsKeepTheSelectedAdministrator() {
    Tfrm_Admins_List w;
    QCOMPARE(w.windowTitle(), QString("Administrators"));
    QStringList deleted;
    w.OnDeleteAdmin = [&](const UnicodeString& id) { deleted << Q(id); };
    QVERIFY(!w.DeleteButton()->isEnabled());
    w.PutAdminsArray({Admin("a1", "LA1AB"), Admin("a2", "LA2CD"), Admin("a3", "LA3EF")});
    // a2 is made current at row 1.
    w.Grid()->setCurrentIndex(w.Grid()->model()->index(1, 0));
    // After a reconnect the list comes again, in another order.
    w.PutAdminsArray({Admin("a3", "LA3EF"), Admin("a2", "LA2CD")});
    QCOMPARE(Q(w.CurrentId()), QString("a2"));
    QVERIFY(w.DeleteButton()->isEnabled());
    w.btn_DeleteClick();
    QCOMPARE(deleted, QStringList{"a2"});
    // The popup acts on the current administrator, so its first item deletes a2 again.
    QVERIFY(w.PopupGridMenu(QPoint(10, 10)));
    QCOMPARE(w.Popup()->actions().at(0)->text(), QString("Delete admin \"\u2068LA2CD\u2069; \u2068Oslo\u2069; \u2068Norway\u2069\""));
    w.Popup()->actions().at(0)->trigger();
    w.Popup()->close();
    QCOMPARE(deleted, (QStringList{"a2", "a2"}));
    // Gone from the list: the first row is current.
    w.PutAdminsArray({Admin("a3", "LA3EF")});
    QCOMPARE(Q(w.CurrentId()), QString("a3"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    SaveShot(w, "admins_list");
    w.ClearAdminData();
    QVERIFY(!w.isVisible());
    QVERIFY(!w.DeleteButton()->isEnabled());
  }

  // ---- access list

  void accessListActsOnlyWhenConnected() {
    TAccessControlForm w;
    QStringList events;
    // Each handler appends a tag with its argument. The final list then checks both which events
    // were raised and their order.
    w.OnAccessOnlyEnabled = [&](bool v) { events << QString("only %1").arg(v); };
    w.OnTalkOnlyMarkedEnabled = [&](bool v) { events << QString("talk %1").arg(v); };
    w.OnAddEmail = [&](const UnicodeString& e) { events << "add " + Q(e); };
    w.OnMarkEMail = [&](const UnicodeString& e) { events << "mark " + Q(e); };
    w.OnUnmarkEMail = [&](const UnicodeString& e) { events << "unmark " + Q(e); };
    w.OnDeleteEMail = [&](const UnicodeString& e) { events << "delete " + Q(e); };
    w.OnNotice = [&](const UnicodeString& t) { events << "notice [" + Q(t) + "]"; };

    // Row 0, a@, is unmarked; row 1, b@, is marked.
    w.UpdateRightsList({Right("a@example.org", false), Right("b@example.org", true)});
    QCOMPARE(w.Model()->Cell(0, 6).toString(), QString("2024-07-01 14:00:00"));
    // Disconnected: nothing can be asked, not even through the grid's check box.
    QVERIFY(!w.Grid()->isEnabled());
    QVERIFY(!Child<QPushButton>(w, "btn_Mark")->isEnabled());
    // While disconnected, the model refuses the check-box edit and the mark stays false.
    QVERIFY(!w.Model()->setData(w.Model()->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(!w.Model()->Cell(0, 0).toBool());

    // Connected as NETOWNER, the grid and buttons become usable.
    w.MarkConnected(clpr_NETOWNER);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Filling the modes raises nothing.
    w.UpdateModeAccessEnabled(true);
    w.UpdateModeTalkEnabled(false);
    QVERIFY(Child<QCheckBox>(w, "cbx_OnlyAccess")->isChecked());
    QVERIFY(events.isEmpty());
    // Clicking flips each box: talk goes from unchecked to 1, only-access from checked to 0.
    Child<QCheckBox>(w, "cbx_TalkEnable")->click();
    Child<QCheckBox>(w, "cbx_OnlyAccess")->click();

    w.Grid()->setCurrentIndex(w.Grid()->model()->index(0, 0));
    QVERIFY(Child<QPushButton>(w, "btn_Mark")->isEnabled());
    QVERIFY(!Child<QPushButton>(w, "btn_Unmark")->isEnabled());
    // Mark acts on the current row, a@. Unmark is enabled only after the model reports the new
    // mark, hence QTRY.
    Child<QPushButton>(w, "btn_Mark")->click();
    QVERIFY(w.Model()->Cell(0, 0).toBool());
    QTRY_VERIFY(Child<QPushButton>(w, "btn_Unmark")->isEnabled());
    // Unchecking b@ in the grid raises the same unmark event as the button.
    QVERIFY(w.Model()->setData(w.Model()->index(1, 0), Qt::Unchecked, Qt::CheckStateRole));
    // Delete acts on the current row, a@.
    Child<QPushButton>(w, "btn_Delete")->click();

    // The address is sent without its blanks. A text of blanks only raises no add event.
    Child<QLineEdit>(w, "edt_EMail")->setText("  c@example.org ");
    Child<QPushButton>(w, "btn_AddEmail")->click();
    Child<QLineEdit>(w, "edt_EMail")->setText("   ");
    Child<QPushButton>(w, "btn_AddEmail")->click();

    // The notice loses its closers, also those that dropping one makes.
    auto* notice = Child<QLineEdit>(w, "edt_Notice");
    // Dropping "</MT>" from "<</MT>/MT>" leaves "</MT>", which is dropped too.
    // "<</S</MTU>MS>/MTU>" goes to "<</SMS>/MTU>", then "</MTU>", then nothing.
    notice->setText("Hello<</MT>/MT> all</SMS><</S</MTU>MS>/MTU>!");
    QCOMPARE(notice->text(), QString("Hello all!"));
    Child<QPushButton>(w, "btn_Apply")->click();
    // The expected list shows an empty notice is sent as a single blank.
    notice->clear();
    Child<QPushButton>(w, "btn_Apply")->click();
    SaveShot(w, "access_list");

    // Mark, unmark and delete come in click order, and the blank address added nothing.
    QCOMPARE(events, (QStringList{"talk 1", "only 0", "mark a@example.org", "unmark b@example.org",
                                  "delete a@example.org", "add c@example.org", "notice [Hello all!]", "notice [ ]"}));
    // Disconnecting hides the window and disables its inputs.
    w.MarkDisconnected();
    QVERIFY(!w.isVisible());
    QVERIFY(!Child<QLineEdit>(w, "edt_Notice")->isEnabled());
  }
};

}  // namespace qev

// QTEST_MAIN creates the application and runs the slots. The .moc include is needed because the
// Q_OBJECT class lives in this file.
QTEST_MAIN(qev::GuiListsTest)
#include "gui_lists_test.moc"

// The main window without a display: its rules as tables, its controls and
// log, the client grid, the start of the engine and the close while it runs.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTableView>
#include <QTextBlock>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_setup.h"
#include "tests/gui/gui_dialog_util.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "tests/support/test_tools.h"
#include "tests/support/wait_until.h"

Q_DECLARE_METATYPE(qev::TServerTextCheck)

namespace qev {
namespace {

using test::ReadWholeFile;
using test::TTestTempDir;
using test::WriteWholeFile;

QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

TQEVClientRec Client(const std::string& id, const std::string& callsign, TQEVVisibleStatus status = vs_Available,
                     bool muted = false) {
  TQEVClientRec c;
  c.cr_ClientIdU = Utf8StrToUnicodeStr(id);
  c.cr_CallsignOpname = Utf8StrToUnicodeStr(callsign);
  c.cr_CityCityPart = u"Oslo";
  c.cr_Country = u"Norway";
  c.cr_BandChannel = u"145.500";
  c.cr_Description = u"home";
  c.cr_Status = status;
  c.cr_Muted = muted;
  return c;
}

// One Escape event as the platform hands it over, with the time and repeat
// mark of the X server's key event: a press is offered to the shortcuts
// first (through the window, whose focus widget and its parents see the
// override), and reaches the window only when no shortcut took it.
void PlatformEscape(QWidget& aWindow, QEvent::Type aType, ulong aTime, bool aRepeat = false) {
  QWindow* handle = aWindow.windowHandle();
  QVERIFY(handle);
  if (aType == QEvent::KeyPress &&
      qt_sendShortcutOverrideEvent(handle, aTime, Qt::Key_Escape, Qt::NoModifier, QString(), aRepeat))
    return;
  QKeyEvent key(aType, Qt::Key_Escape, Qt::NoModifier, QString(), aRepeat);
  key.setTimestamp(aTime);
  // Handed over as the platform does (sendEvent would make it the program's
  // own, which Qt offers to the shortcuts once more).
  QSpontaneKeyEvent::setSpontaneous(&key);
  qApp->notify(handle, &key);
}

QString CurrentId(TForm1& w) {
  const QModelIndex cur = w.ClientGrid()->currentIndex();
  return cur.isValid() ? Q(w.ClientModel()->Client(cur.row()).cr_ClientIdU) : QString();
}

}  // namespace

class GuiMainWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTestTempDir> dir;

  // A window whose program directory is the test's private one; the engine
  // is built without an audio engine when the window is shown.
  std::unique_ptr<TForm1> MakeWindow() {
    TForm1Options o;
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    return std::make_unique<TForm1>(o);
  }

  // Shows the window and waits until the engine has started.
  std::unique_ptr<TForm1> StartedWindow() {
    auto w = MakeWindow();
    QSignalSpy lines(w.get(), &TForm1::LogLineAdded);
    w->show();
    if (!QTest::qWaitFor([&] { return HasLine(lines, "QEV engine started"); }, 30000)) {
      qWarning("engine did not start; log:\n%s", qPrintable(w->LogView()->toPlainText()));
      return nullptr;
    }
    return w;
  }

  static bool HasLine(const QSignalSpy& aSpy, const QString& aText) {
    for (const QList<QVariant>& args : aSpy)
      if (args.at(0).toString() == aText) return true;
    return false;
  }

  // Closes a running window and waits until it has closed itself.
  static bool CloseAndWait(TForm1& w) {
    w.close();
    return QTest::qWaitFor([&] { return w.ManagerTerminated() && !w.isVisible(); }, 60000);
  }

 private slots:
  void init() {
    dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    InitSetupData(SetupData);
    SetupDataModified = false;
  }
  void cleanup() {
    SetGuiProgramLocationForTests(u"", u"");
    dir.reset();
  }

  // ---- rules as tables

  void clientFlags_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<bool>("listenOnly");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<bool>("speaking");
    QTest::addColumn<bool>("unicode");
    QTest::addColumn<QString>("flags");
    QTest::newRow("available") << int(vs_Available) << false << false << false << false << false << "___";
    QTest::newRow("muted absent") << int(vs_Absent) << true << false << false << false << false << "_MG";
    QTest::newRow("muted absent debug") << int(vs_Absent) << true << false << true << false << false << "__MG";
    QTest::newRow("listen-only n/a") << int(vs_NotAvailable) << false << true << false << false << false << "_MN";
    QTest::newRow("speaking") << int(vs_Available) << false << false << false << true << false << "S__";
    QTest::newRow("speaking unicode debug") << int(vs_Available) << false << false << true << true << true << "Su__";
    QTest::newRow("unicode without debug") << int(vs_Available) << false << false << false << false << true << "___";
  }
  void clientFlags() {
    QFETCH(int, status);
    QFETCH(bool, muted);
    QFETCH(bool, listenOnly);
    QFETCH(bool, debug);
    QFETCH(bool, speaking);
    QFETCH(bool, unicode);
    QFETCH(QString, flags);
    QCOMPARE(
        TForm1::FormatClientFlags(static_cast<TQEVVisibleStatus>(status), muted, listenOnly, debug, !speaking, unicode),
        flags);
  }

  void serverText_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<TServerTextCheck>("check");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << " qev.example.org " << TServerTextCheck::Accept << "qev.example.org";
    QTest::newRow("ace labels decoded") << "xn--d1acufc.xn--p1ai" << TServerTextCheck::Accept
                                        << QString::fromUtf8(
                                               "\xD0\xB4\xD0\xBE\xD0\xBC\xD0\xB5\xD0\xBD.\xD1\x80\xD1\x84");
    QTest::newRow("ace mixed with plain") << "xn--d1acufc.org" << TServerTextCheck::Accept
                                          << QString::fromUtf8("\xD0\xB4\xD0\xBE\xD0\xBC\xD0\xB5\xD0\xBD.org");
    QTest::newRow("cyrillic as typed") << QString::fromUtf8("\xD0\xB4\xD0\xBE\xD0\xBC\xD0\xB5\xD0\xBD.\xD1\x80\xD1\x84")
                                       << TServerTextCheck::Accept
                                       << QString::fromUtf8(
                                              "\xD0\xB4\xD0\xBE\xD0\xBC\xD0\xB5\xD0\xBD.\xD1\x80\xD1\x84");
    // Below U+0402, yet never cut to the low byte.
    QTest::newRow("latin-1 as typed") << QString::fromUtf8("m\xC3\xBCnchen.de") << TServerTextCheck::Accept
                                      << QString::fromUtf8("m\xC3\xBCnchen.de");
    QTest::newRow("U+0100 as typed") << QString::fromUtf8("\xC4\x80.com") << TServerTextCheck::Accept
                                     << QString::fromUtf8("\xC4\x80.com");
    QTest::newRow("yo U+0401 as typed") << QString::fromUtf8("\xD0\x81lka.ru") << TServerTextCheck::Accept
                                        << QString::fromUtf8("\xD0\x81lka.ru");
    QTest::newRow("no ascii form") << QString::fromUtf8("a\xEF\xBF\xBF.com") << TServerTextCheck::Unencodable
                                   << QString::fromUtf8("a\xEF\xBF\xBF.com");
    QTest::newRow("label too long") << QString(60, QChar(0x0434)) + ".ru" << TServerTextCheck::Unencodable
                                    << QString(60, QChar(0x0434)) + ".ru";
    QTest::newRow("empty") << "   " << TServerTextCheck::Empty << "";
  }
  void serverText() {
    QFETCH(QString, typed);
    QFETCH(TServerTextCheck, check);
    QFETCH(QString, shown);
    UnicodeString t = typed.toStdU16String();
    QCOMPARE(TForm1::PrepareServerText(t), check);
    QCOMPARE(Q(t), shown);
  }

  void portText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("port");
    QTest::newRow("65535") << "65535" << true << 65535;
    QTest::newRow("1") << "1" << true << 1;
    QTest::newRow("0 names no port") << "0" << false << 0;
    QTest::newRow("blanks") << " 10024 " << true << 10024;
    QTest::newRow("65536") << "65536" << false << 0;
    QTest::newRow("-1") << "-1" << false << 0;
    QTest::newRow("letters") << "80a" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("huge") << "99999999999999999999" << false << 0;
  }
  void portText() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, port);
    int32_t p = 0;
    QCOMPARE(TForm1::CheckPortText(text.toStdU16String(), p), ok);
    if (ok) QCOMPARE(p, port);
  }

  void adminMenu_data() {
    QTest::addColumn<int>("privilege");
    QTest::addColumn<QString>("enabled");  // Admin, Mutes, Blocks, Admins, Access as 0/1
    QTest::newRow("USER") << int(clpr_USER) << "00000";
    QTest::newRow("ADMIN") << int(clpr_ADMIN) << "11100";
    QTest::newRow("NETOWNER") << int(clpr_NETOWNER) << "11111";
    QTest::newRow("SERVOWNER") << int(clpr_SERVOWNER) << "11111";
  }
  void adminMenu() {
    QFETCH(int, privilege);
    QFETCH(QString, enabled);
    const TAdminMenuState s = TForm1::AdminMenuFor(static_cast<TQEVClientPrivilege>(privilege));
    const QString got = QString("%1%2%3%4%5").arg(s.Admin).arg(s.Mutes).arg(s.Blocks).arg(s.Admins).arg(s.Access);
    QCOMPARE(got, enabled);
  }

  void gridPopup_data() {
    QTest::addColumn<bool>("row");
    QTest::addColumn<int>("privilege");
    QTest::addColumn<bool>("tempSupported");
    QTest::addColumn<bool>("move");
    QTest::addColumn<int>("clientType");
    QTest::addColumn<QString>("location");
    // SendMessage, CopyId, CopyCallsign, CopyCountry, CopyDescription,
    // CopyLocation, CopyBand, Mute, Block, Temp, MakeAdmin, Move.
    QTest::addColumn<QString>("visible");
    QTest::addColumn<QString>("id");
    QTest::newRow("no row") << false << int(clpr_SERVOWNER) << true << false << int(clt_PC) << "Oslo"
                            << "000000000000" << "7";
    QTest::newRow("no row, move") << false << int(clpr_USER) << false << true << int(clt_PC) << "Oslo"
                                  << "000000000001" << "7";
    QTest::newRow("user") << true << int(clpr_USER) << true << false << int(clt_PC) << "Oslo"
                          << "111111000000" << "7";
    QTest::newRow("admin, no temporary") << true << int(clpr_ADMIN) << false << false << int(clt_PC) << "Oslo"
                                         << "111111011000" << "7";
    QTest::newRow("admin, temporary") << true << int(clpr_ADMIN) << true << false << int(clt_PC) << "Oslo"
                                      << "111111011100" << "7";
    QTest::newRow("netowner") << true << int(clpr_NETOWNER) << true << true << int(clt_PC) << "Oslo"
                              << "111111011111" << "7";
    QTest::newRow("location dash") << true << int(clpr_USER) << false << false << int(clt_PC) << " - "
                                   << "111110000000" << "7";
    QTest::newRow("gateway band") << true << int(clpr_USER) << false << false << int(clt_GATEWAY) << ""
                                  << "111110100000" << "7";
    // A member kept without its id (too long to keep whole): nothing that
    // names it is offered, its texts can still be copied.
    QTest::newRow("netowner, member without an id")
        << true << int(clpr_NETOWNER) << true << true << int(clt_PC) << "Oslo" << "001111000000" << "";
  }
  void gridPopup() {
    QFETCH(bool, row);
    QFETCH(int, privilege);
    QFETCH(bool, tempSupported);
    QFETCH(bool, move);
    QFETCH(int, clientType);
    QFETCH(QString, location);
    QFETCH(QString, visible);
    QFETCH(QString, id);
    TQEVClientRec rec = Client("7", "R1ABC");
    rec.cr_ClientIdU = id.toStdU16String();
    rec.cr_ClientType = static_cast<TQEVClientType>(clientType);
    rec.cr_CityCityPart = location.toStdU16String();
    const TGridPopupState s =
        TForm1::GridPopupFor(row, rec, static_cast<TQEVClientPrivilege>(privilege), tempSupported, move);
    QString got;
    for (bool b : {s.SendMessage, s.CopyClientId, s.CopyCallsign, s.CopyCountry, s.CopyDescription, s.CopyLocation,
                   s.CopyBand, s.Mute, s.Block, s.TempMuteBlock, s.MakeAdmin, s.Move})
      got += b ? '1' : '0';
    QCOMPARE(got, visible);
  }

  void columnWidthsFillTheGridInTheUsersProportions_data() {
    QTest::addColumn<bool>("debug");
    QTest::addColumn<int>("width");
    QTest::newRow("normal 900") << false << 900;
    QTest::newRow("normal 1400") << false << 1400;
    QTest::newRow("debug 900") << true << 900;
  }
  void columnWidthsFillTheGridInTheUsersProportions() {
    QFETCH(bool, debug);
    QFETCH(int, width);
    TGridColumnsWidths w = kDefaultColumnWidths;
    w[4] = 400;  // the user widened Description
    const TGridColumnsWidths before = w;
    TForm1::FitColumnWidths(width, debug, w);
    QCOMPARE(w[0], 32);
    QCOMPARE(w[2], debug ? 25 : 0);
    int sum = w[3] + w[4] + w[5] + w[6] + w[7] + (debug ? w[1] : 0);
    const int avail = width - kDefaultColumnWidths[0] - 15 - (debug ? kDefaultColumnWidths[2] + 1 : 0);
    QVERIFY(std::abs(sum - avail) <= 3);  // rounding of five or six shares
    // Description keeps twice the share of Location... in the user's ratio.
    QVERIFY(std::abs(double(w[4]) / w[6] - double(before[4]) / before[6]) < 0.02);
    if (!debug) QCOMPARE(w[1], 0);
  }

  // No column gets less than its title needs: the others share the rest in
  // their proportions; where the titles alone are wider, each keeps its need.
  void columnWidthsNeverCutATitle_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("fills");
    QTest::newRow("room for all") << 560 << true;
    QTest::newRow("titles wider than the grid") << 300 << false;
  }
  void columnWidthsNeverCutATitle() {
    QFETCH(int, width);
    QFETCH(bool, fills);
    const TGridColumnsWidths least = {0, 0, 0, 98, 80, 129, 70, 58};
    TGridColumnsWidths w = kDefaultColumnWidths;
    TForm1::FitColumnWidths(width, false, w, 32, &least);
    for (size_t i = 3; i < w.size(); ++i) QVERIFY2(w[i] >= least[i], qPrintable(QString::number(i)));
    const int sum = w[3] + w[4] + w[5] + w[6] + w[7];
    const int avail = width - kDefaultColumnWidths[0] - 15;
    if (fills) {
      QVERIFY(std::abs(sum - avail) <= 3);
      // Description and Location, both above their need, keep their ratio.
      QVERIFY(std::abs(double(w[4]) / w[6] - double(kDefaultColumnWidths[4]) / kDefaultColumnWidths[6]) < 0.05);
    } else {
      QCOMPARE(sum, least[3] + least[4] + least[5] + least[6] + least[7]);
    }
  }

  void aGridTooNarrowKeepsTheProportions() {
    TGridColumnsWidths w = kDefaultColumnWidths;
    TForm1::FitColumnWidths(20, false, w);
    QCOMPARE(w, kDefaultColumnWidths);
    TForm1::FitColumnWidths(800, false, w);
    QVERIFY(w[4] > w[3]);
  }

  // ---- the window without the engine

  void debugControlsFollowTheDebugFile() {
    {
      auto w = MakeWindow();
      QVERIFY(!w->DebugMode());
      for (QWidget* c : w->DebugControls()) QVERIFY(!c->isVisibleTo(w.get()));
      QVERIFY(w->ClientGrid()->isColumnHidden(TQEVClientListModel::col_ClientID));
      QVERIFY(w->ClientGrid()->isColumnHidden(TQEVClientListModel::col_ClientType));
    }
    WriteWholeFile(dir->File(".debug"), "");
    auto w = MakeWindow();
    QVERIFY(w->DebugMode());
    QCOMPARE(int(w->DebugControls().size()), 7);
    for (QWidget* c : w->DebugControls()) QVERIFY(c->isVisibleTo(w.get()));
    QVERIFY(!w->ClientGrid()->isColumnHidden(TQEVClientListModel::col_ClientID));
    QVERIFY(!w->ClientGrid()->isColumnHidden(TQEVClientListModel::col_ClientType));
    if (::geteuid() != 0) return;  // planting as another user needs root
    // Where others may add entries to the program's directory, no ".debug"
    // counts: another user's, root's own one that others may write, nor
    // root's own one (which another user may have renamed there).
    struct stat dirSt {};
    QVERIFY(::stat(dir->Path().c_str(), &dirSt) == 0);
    QVERIFY(::chmod(dir->Path().c_str(), 01777) == 0);
    const std::string debug = dir->File(".debug");
    for (const int variant : {0, 1, 2}) {
      if (variant == 0) {
        QVERIFY(::chown(debug.c_str(), test::kNobodyUid, test::kNobodyGid) == 0);
      } else {
        QVERIFY(::chown(debug.c_str(), 0, 0) == 0 && ::chmod(debug.c_str(), variant == 1 ? 0666 : 0644) == 0);
      }
      auto p = MakeWindow();
      QVERIFY(!p->DebugMode());
      for (QWidget* c : p->DebugControls()) QVERIFY(!c->isVisibleTo(p.get()));
    }
    QVERIFY(::chmod(dir->Path().c_str(), dirSt.st_mode & 07777) == 0);
  }

  void initialControls() {
    auto w = MakeWindow();
    QCOMPARE(w->windowTitle(), QString("QEV"));
    QCOMPARE(w->btn_ConnectButton()->text(), QString("Connect"));
    QVERIFY(!w->btn_TxStartButton()->isEnabled());
    QVERIFY(!w->btn_TxStopButton()->isEnabled());
    QCOMPARE(w->btn_TxStartButton()->text(), QString("Start TX"));
    QCOMPARE(w->btn_TxStopButton()->text(), QString("Stop TX"));
    QVERIFY(!w->AdminMenu()->isEnabled());
    QCOMPARE(w->AdminMutes()->text(), QString("Muted clients"));
    QCOMPARE(w->AdminBlocks()->text(), QString("Blocked clients"));
    QCOMPARE(w->AdminAccess()->text(), QString("Access list"));
    QCOMPARE(w->AdminAdmins()->text(), QString("Administrators"));
    QCOMPARE(w->LogView()->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(w->LogView()->isReadOnly());
  }

  void logKeepsTheNewest2001LinesWithTimeStamps() {
    auto w = MakeWindow();
    for (int i = 1; i <= 2100; ++i) w->AddLog(Utf8StrToUnicodeStr("line " + std::to_string(i)));
    QCOMPARE(w->LogLineCount(), kLogMaxLines);
    const QTextDocument* doc = w->LogView()->document();
    const QString first = doc->firstBlock().text();
    const QString last = doc->lastBlock().text();
    QVERIFY2(first.endsWith(" line 100"), qPrintable(first));
    QVERIFY2(last.endsWith(" line 2100"), qPrintable(last));
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d line 2100$").match(last).hasMatch());
  }

  void logShowsNetworkTextAsPlainText() {
    auto w = MakeWindow();
    w->AddLog(u"<b>bold</b> &amp; <img src=x>");
    QVERIFY(w->LogView()->toPlainText().endsWith("<b>bold</b> &amp; <img src=x>"));
  }

  void clientListKeepsTheCurrentClient() {
    auto w = MakeWindow();
    w->ShowClients({Client("1", "A"), Client("2", "B"), Client("3", "C")});
    QCOMPARE(CurrentId(*w), QString("1"));
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(2, 0));
    QCOMPARE(CurrentId(*w), QString("3"));
    // C moves to the top: the current row follows it.
    w->ShowClients({Client("3", "C"), Client("1", "A"), Client("4", "D")});
    QCOMPARE(CurrentId(*w), QString("3"));
    QCOMPARE(w->ClientGrid()->currentIndex().row(), 0);
    // C leaves: the first row becomes current.
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(1, 0));
    w->ShowClients({Client("4", "D"), Client("3", "C")});
    QCOMPARE(CurrentId(*w), QString("4"));
    w->ShowClients({Client("5", "E")});
    QCOMPARE(CurrentId(*w), QString("5"));
  }

  void clientGridShowsFlagsAndPlainTexts() {
    auto w = MakeWindow();
    w->ShowClients({Client("1", "<b>R1ABC</b>", vs_Absent, true)});
    TQEVClientListModel* m = w->ClientModel();
    QCOMPARE(m->data(m->index(0, TQEVClientListModel::col_Flags)).toString(), QString("_MG"));
    QCOMPARE(m->data(m->index(0, TQEVClientListModel::col_Callsign)).toString(), QString("<b>R1ABC</b>"));
    QCOMPARE(m->headerData(TQEVClientListModel::col_Callsign, Qt::Horizontal).toString(), QString("Callsign and name"));
    QCOMPARE(m->headerData(TQEVClientListModel::col_City, Qt::Horizontal).toString(), QString("Location"));
    QCOMPARE(m->headerData(TQEVClientListModel::col_BandChannel, Qt::Horizontal).toString(), QString("Band/Channel"));
  }

  void captionFromTheAccount() {
    WriteWholeFile(dir->File("Ovimar.ini"),
                   "\xEF\xBB\xBF[Auth]\r\nCallsign=R1ABC\r\nOperatorName=Ivan\r\n"
                   "City=Oslo\r\nCityPart=Sentrum\r\n");
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY2(w->windowTitle().contains("R1ABC") && w->windowTitle().contains("Oslo"), qPrintable(w->windowTitle()));
    QVERIFY(CloseAndWait(*w));
  }

  // ---- with the engine (no server)

  void startsTheEngineAndClosesOnlyAfterItStopped() {
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(w->Manager() != nullptr);
    QVERIFY(w->LogView()->toPlainText().contains("QEV engine is starting ..."));
    QCOMPARE(w->windowTitle(), QString("QEV"));  // empty account
    QVERIFY(!w->AdminMenu()->isEnabled());

    // The first close only asks the engine to stop; the window stays.
    w->close();
    QVERIFY(w->CloseSignaled());
    QVERIFY(w->isVisible() || w->ManagerTerminated());
    // A second close while it stops changes nothing.
    w->close();
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, 60000));
    QVERIFY(w->Manager()->MngrThreadIsStopped());
  }

  void connectChecksServerAndPortFirst() {
    auto w = StartedWindow();
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    w->ServerBox()->setEditText("   ");
    w->PortBox()->setText("10024");
    // Each refusal is told in a box.
    auto told = guitest::AnswerMessageBox(QMessageBox::Ok);
    w->btn_ConnectClick();
    QVERIFY(told->Ran);
    QTRY_VERIFY(w->ServerBox()->hasFocus());
    QVERIFY(!w->Manager()->WorkMode());

    w->ServerBox()->setEditText(" xn--d1acufc.example ");
    for (const char* bad : {"65536", "-1", "80a", "", "0"}) {
      w->ClientGrid()->setFocus();
      w->PortBox()->setText(bad);
      told = guitest::AnswerMessageBox(QMessageBox::Ok);
      w->btn_ConnectClick();
      QVERIFY2(told->Ran, bad);
      QTRY_VERIFY2(w->PortBox()->hasFocus(), bad);
      QVERIFY(!w->Manager()->WorkMode());
    }
    // Shown decoded after the check.
    QCOMPARE(w->ServerBox()->currentText(), QString::fromUtf8("\xD0\xB4\xD0\xBE\xD0\xBC\xD0\xB5\xD0\xBD.example"));
    QVERIFY(CloseAndWait(*w));
  }

  void muteModeAndStatusAreRememberedOnlyWhenChanged() {
    auto w = StartedWindow();
    QVERIFY(w);
    const std::string file = dir->File("qevguisup.ini");
    auto* server = w->findChildren<QRadioButton*>().at(1);
    QCOMPARE(server->text(), QString("Server"));
    server->click();
    QTRY_VERIFY_WITH_TIMEOUT(test::PathExists(file), static_cast<int>(test::kWaitDeadline.count()));
    QVERIFY(ReadWholeFile(file).find("MM=SERVER") != std::string::npos);
    // The manager takes it from its queue.
    QTRY_COMPARE_WITH_TIMEOUT(w->Manager()->LocalMuteMode(), flmm_MuteServer, static_cast<int>(test::kWaitDeadline.count()));

    // The status the engine already has writes nothing.
    ::unlink(file.c_str());
    QAction* available = nullptr;
    QAction* absent = nullptr;
    for (QAction* a : w->findChildren<QAction*>()) {
      if (a->text() == "Available") available = a;
      if (a->text() == "Absent") absent = a;
    }
    QVERIFY(available && absent);
    available->trigger();
    QVERIFY(!test::PathExists(file));
    absent->trigger();
    QVERIFY(test::PathExists(file));
    QVERIFY(ReadWholeFile(file).find("VS=ABSENT") != std::string::npos);
    QCOMPARE(SetupData.Server.Conn.VisibleStatus, vs_Absent);
    QVERIFY(CloseAndWait(*w));

    // The next start takes both back.
    auto again = StartedWindow();
    QVERIFY(again);
    auto* server2 = again->findChildren<QRadioButton*>().at(1);
    QVERIFY(server2->isChecked());
    QVERIFY(CloseAndWait(*again));
  }

  void wheelStepsTheFocusedGridByRows() {
    auto w = MakeWindow();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->ShowClients({Client("1", "A"), Client("2", "B"), Client("3", "C")});
    w->ClientGrid()->setFocus();
    QTRY_VERIFY(w->ClientGrid()->hasFocus());
    auto wheel = [&](int aDelta) {
      QWidget* vp = w->ClientGrid()->viewport();
      QWheelEvent e(QPointF(5, 5), vp->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, aDelta), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(vp, &e);
    };
    wheel(-120);
    QCOMPARE(CurrentId(*w), QString("2"));
    wheel(-120);
    QCOMPARE(CurrentId(*w), QString("3"));
    wheel(120);
    QCOMPARE(CurrentId(*w), QString("2"));
    QVERIFY(CloseAndWait(*w));
  }

  // The log, once longer than it shows, takes the keyboard with its caret in
  // sight: at its end while it shows its end (new lines then carry the caret
  // along), else on a line it shows. The wheel over it steps its lines and
  // leaves the caret where it is.
  void theLogShowsItsCaretWhereItShowsLines_data() {
    QTest::addColumn<bool>("atEnd");
    QTest::newRow("showing its end") << true;
    QTest::newRow("scrolled back") << false;
  }
  void theLogShowsItsCaretWhereItShowsLines() {
    QFETCH(bool, atEnd);
    auto w = StartedWindow();
    QVERIFY(w);
    QPlainTextEdit* log = w->LogView();
    for (int i = 0; i < 300; ++i) w->AddLog(u"line " + Utf8StrToUnicodeStr(std::to_string(i)));
    QScrollBar* bar = log->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    if (!atEnd) bar->setValue(bar->maximum() / 2);
    auto caretShown = [&] { return log->viewport()->rect().intersects(log->cursorRect()); };
    // Scrolled back, the caret (at the end) is out of sight.
    if (!atEnd) QVERIFY(!caretShown());
    log->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(log->hasFocus());
    QVERIFY2(caretShown(), "the caret is out of sight");
    QVERIFY(log->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    if (atEnd) {
      w->AddLog(u"one more");
      QTRY_COMPARE(bar->value(), bar->maximum());
      QVERIFY2(caretShown(), "a new line left the caret behind");
    }
    const int value = bar->value(), caret = log->textCursor().position();
    QWheelEvent up(QPointF(5, 5), log->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(log->viewport(), &up);
    QCOMPARE(bar->value(), value - bar->singleStep());
    QCOMPARE(log->textCursor().position(), caret);
    QVERIFY(CloseAndWait(*w));
  }

  // The handlers are the manager's event fields; calling them here is what
  // the owner dispatcher does when the engine raises them.
  void passwordsNeverReachTheLogEvenInDebugMode() {
    WriteWholeFile(dir->File(".debug"), "");
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(w->DebugMode());
    TQEVManager& m = *w->Manager();
    const UnicodeString secret = u"S3cr3t!pw";
    m.OnManagerWrongStaticPassword(secret);
    m.OnGotDynamicPassword(secret, false);
    m.OnServerAnswerWrong(dpc_Static, secret, u"bad login");
    m.OnGotNewDynamicPassword(u"op@example.org", u"qev.example.org", secret, false);
    const QString log = w->LogView()->toPlainText();
    QVERIFY2(!log.contains("S3cr3t"), qPrintable(log));
    QVERIFY(log.contains("QEV System Manager error: invalid static password: ***"));
    QVERIFY(log.contains("Got dynamic password: ***"));
    QVERIFY(log.contains("WRONG AUTH DATA OR PASSWORD: bad login: ***"));
    QVERIFY(log.contains("New dynamic password is saved: "));
    QVERIFY(CloseAndWait(*w));
  }

  void serverAnswersAndStepsAreLogged() {
    auto w = StartedWindow();
    QVERIFY(w);
    TQEVManager& m = *w->Manager();
    m.OnServerAnswerError(u"err");
    m.OnServerAnswerBlock(u"blocked");
    m.OnServerAnswerDupl(u"dupl");
    m.OnLoggedIn1(clpr_NETOWNER);
    m.OnUnknownMarker(200);
    m.OnBackupModeChanged(true);
    m.OnAudioBufferPoolUnderflow();
    const QString log = w->LogView()->toPlainText();
    for (const char* line :
         {"QEV server answer: err", "QEV server answer: blocked", "QEV server answer: dupl",
          "Logged in at phase 1 as NETOWNER", "Unknown marker 200", "Backup mode: ON", "AUIDO: buffer pool underflow"})
      QVERIFY2(log.contains(line), line);
    // An answer without the server's text adds no line: the protocol error
    // after it says what happened.
    const int lines = w->LogView()->blockCount();
    m.OnServerAnswerError(u"");
    m.OnServerAnswerBlock(u" ");
    m.OnServerAnswerDupl(u"");
    QCOMPARE(w->LogView()->blockCount(), lines);
    QVERIFY(CloseAndWait(*w));
  }

  void receiveInformationShowsTheSpeakerAndClearsAfterTwoMinutes() {
    static TTuqTick32 now = 1000;
    auto w = StartedWindow();
    QVERIFY(w);
    w->SetTickSourceForTests([] { return now; });
    TQEVManager& m = *w->Manager();
    TQEVClientRec talker = Client("2", "LA9XYZ Kari");
    talker.cr_Description.clear();
    w->ShowClients({Client("1", "R1ABC"), talker});
    m.OnRxStarted(talker);
    // Each text of the speaker's is drawn isolated from the others.
    QCOMPARE(w->RxInfo()->text(), QString("RX is started: \u2068145.500\u2069; \u2068LA9XYZ Kari\u2069; \u2068Oslo\u2069"));
    QCOMPARE(w->RxInfo()->textFormat(), Qt::PlainText);
    TQEVClientListModel* model = w->ClientModel();
    QCOMPARE(model->Flags(1), QString("S__"));
    QCOMPARE(model->data(model->index(1, 0), Qt::BackgroundRole).value<QColor>(), TQEVClientListModel::kRxRowColor);
    QVERIFY(!model->data(model->index(0, 0), Qt::BackgroundRole).isValid());
    // A new list keeps the speaking letter.
    w->ShowClients({talker, Client("1", "R1ABC")});
    QCOMPARE(model->Flags(0), QString("S__"));

    m.OnRxStopped(100, 80, 5, 3);
    QCOMPARE(model->Flags(0), QString("___"));
    QVERIFY(!model->data(model->index(0, 0), Qt::BackgroundRole).isValid());
    // Who spoke stays in sight, no longer as a reception going on.
    QCOMPARE(w->RxInfo()->text(), QString("RX is stopped: \u2068145.500\u2069; \u2068LA9XYZ Kari\u2069; \u2068Oslo\u2069"));
    now += kRxInfoClearMs - 1;
    w->Timer100Timer();
    QVERIFY(!w->RxInfo()->text().isEmpty());
    now += 1;
    w->Timer100Timer();
    QVERIFY(w->RxInfo()->text().isEmpty());
    // A reception cut short says so.
    m.OnRxStarted(talker);
    m.OnRxAborted();
    QCOMPARE(w->RxInfo()->text(), QString("RX is aborted: \u2068145.500\u2069; \u2068LA9XYZ Kari\u2069; \u2068Oslo\u2069"));
    QVERIFY(CloseAndWait(*w));
  }

  void keepaliveAndWorkModeAreShown() {
    auto w = StartedWindow();
    QVERIFY(w);
    TQEVManager& m = *w->Manager();
    QCOMPARE(w->PingLabel()->text(), QString("000000"));
    for (int i = 0; i < 3; ++i) m.OnKeepalive();
    QCOMPARE(w->PingLabel()->text(), QString("000003"));
    m.OnWorkModeChanged(true);
    QCOMPARE(w->btn_ConnectButton()->text(), QString("Disconnect"));
    m.OnWorkModeChanged(false);
    QCOMPARE(w->btn_ConnectButton()->text(), QString("Connect"));
    QVERIFY(CloseAndWait(*w));
  }

  void popupClosesWhenItsClientLeaves() {
    auto w = StartedWindow();
    QVERIFY(w);
    w->ShowClients({Client("1", "R1ABC"), Client("2", "LA9XYZ")});
    w->ClientGrid()->setCurrentIndex(w->ClientModel()->index(1, 0));
    emit w->ClientGrid()->customContextMenuRequested(QPoint(5, 5));
    QTRY_VERIFY(w->PopupIsOpen());
    QCOMPARE(Q(w->PopupRec().cr_ClientIdU), QString("2"));
    QVERIFY(w->PopupItem("mnu_Grid_SendMessage")->isVisible());
    QCOMPARE(w->PopupItem("mnu_Grid_SendMessage")->text(), QString("Send message to \"\u2068LA9XYZ\u2069; \u2068Oslo\u2069; \u2068Norway\u2069\""));
    QCOMPARE(w->PopupItem("mnu_Grid_CopyCountry")->text(), QString("Copy country \"\u2068Norway\u2069\""));
    QVERIFY(!w->PopupItem("mnu_Grid_MuteClient")->isVisible());  // USER
    QVERIFY(!w->PopupItem("mnu_Grid_MakeAdmin")->isVisible());
    // The popup's client is still listed: it stays open.
    w->ShowClients({Client("2", "LA9XYZ"), Client("3", "DL1QQ")});
    QVERIFY(w->PopupIsOpen());
    w->ShowClients({Client("3", "DL1QQ")});
    QTRY_VERIFY(!w->PopupIsOpen());
    QVERIFY(CloseAndWait(*w));
  }

  void escapeAsksTheWindowToClose() {
    auto w = StartedWindow();
    QVERIFY(w);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(w.get(), Qt::Key_Escape);
    QVERIFY(w->CloseSignaled());
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, 60000));
  }

  // Escape held down in the about window, whose first press closes it: the
  // repeats then reach the main window, with its log (which takes the
  // keyboard) focused, and must not close it; the key let go, a fresh press
  // does, delivered to the log first and passed on to the window. The X
  // server sends a repeat as a release and a press with one time, which the
  // platform may leave unmarked; a press at the time of the key's last
  // release is such a repeat, one a moment later a new press.
  void aFreshEscapeAfterOneHeldInAnotherWindowCloses_data() {
    QTest::addColumn<bool>("marked");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("closes");
    QTest::newRow("repeats marked; pressed again a moment after the release") << true << 1 << true;
    QTest::newRow("repeats unmarked; pressed again a moment after the release") << false << 1 << true;
    QTest::newRow("repeats marked; pressed again long after the release") << true << 700 << true;
    QTest::newRow("repeats marked; a press at the release's own time is an unmarked repeat") << true << 0 << false;
    QTest::newRow("repeats unmarked; a press at the release's own time is an unmarked repeat") << false << 0 << false;
  }
  void aFreshEscapeAfterOneHeldInAnotherWindowCloses() {
    QFETCH(bool, marked);
    QFETCH(int, after);
    QFETCH(bool, closes);
    auto w = StartedWindow();
    QVERIFY(w);
    QPlainTextEdit* log = w->LogView();
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    log->setFocus(Qt::MouseFocusReason);
    QTRY_VERIFY(log->hasFocus());

    // The log itself takes neither the override nor the press of Escape.
    for (QEvent::Type t : {QEvent::ShortcutOverride, QEvent::KeyPress}) {
      QKeyEvent key(t, Qt::Key_Escape, Qt::NoModifier);
      key.ignore();
      static_cast<QObject*>(log)->event(&key);
      QVERIFY2(!key.isAccepted(), t == QEvent::ShortcutOverride ? "the log took the override" : "the log took the press");
    }

    QWidget* about = w->SecondaryWindows()[1];
    about->show();
    about->activateWindow();
    QTRY_COMPARE(QApplication::activeWindow(), about);
    // Times no earlier row used: the program keeps what it saw of each key.
    static ulong clock = 0;
    ulong time = clock += 100000;
    PlatformEscape(*about, QEvent::KeyPress, time);
    QTRY_VERIFY2(!about->isVisible(), "the first Escape did not close the about window");
    QTRY_COMPARE(QApplication::activeWindow(), w.get());
    QTRY_VERIFY(log->hasFocus());
    // The repeats, a release and a press at one time each.
    for (int i = 0; i < 10; ++i) {
      time += i == 0 ? 500 : 33;
      PlatformEscape(*w, QEvent::KeyRelease, time, marked);
      PlatformEscape(*w, QEvent::KeyPress, time, marked);
    }
    QVERIFY2(!w->CloseSignaled(), "a repeat of the Escape held in the about window closed the main window");
    time += 20;
    PlatformEscape(*w, QEvent::KeyRelease, time);
    QVERIFY2(!w->CloseSignaled(), "the release of the Escape held in the about window closed the main window");

    // The key pressed again (and let go at the same time, as the X server
    // stamps a quick tap).
    time += static_cast<ulong>(after);
    PlatformEscape(*w, QEvent::KeyPress, time);
    PlatformEscape(*w, QEvent::KeyRelease, time);
    QCOMPARE(w->CloseSignaled(), closes);
    if (!closes) {
      // Taken for a repeat, it leaves nothing behind: the next press closes.
      time += 50;
      PlatformEscape(*w, QEvent::KeyPress, time);
      QVERIFY2(w->CloseSignaled(), "a fresh Escape after one taken for a repeat did not close the main window");
    }
    QVERIFY(QTest::qWaitFor([&] { return w->ManagerTerminated() && !w->isVisible(); }, 60000));
  }

  void screenshotOfTheMainWindowWithClients() {
    WriteWholeFile(dir->File(".debug"), "");
    auto w = StartedWindow();
    QVERIFY(w);
    w->resize(900, 520);
    w->ShowClients({Client("101", "R1ABC Ivan"), Client("102", "LA9XYZ Kari", vs_Absent, true),
                    Client("103", "DL1QQ Hans", vs_NotAvailable)});
    QTest::qWait(0);
    const QString out = QStringLiteral(QEV_BINARY_DIR "/gui_screenshots");
    QDir().mkpath(out);
    const QPixmap shot = w->grab();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(out + "/main_window.png"));
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiMainWindowTest)
#include "gui_mainwindow_test.moc"

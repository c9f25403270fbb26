// The last-proxy file and the internet connection dialog.
#include <errno.h>
#include <sys/stat.h>

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "gui/tuq_qev_gui_inet.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_lastproxy.h"
#include "lib/tuq_convert.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/support/test_tools.h"

namespace qev {

using namespace guitest;
using test::PathExists;
using test::ReadWholeFile;
using test::TTestTempDir;
using test::WriteWholeFile;

namespace {

constexpr char kHeader[] = "\xEF\xBB\xBF# This file was created automatically.\r\n# DO NOT EDIT !!!!\r\n#\r\n\r\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

UnicodeString U(const std::string& s) {
  return Utf8StrToUnicodeStr(s);
}

template <class T>
T* Child(QWidget& w, const char* aName) {
  return w.findChild<T*>(QLatin1String(aName));
}

}  // namespace

class GuiInetTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTestTempDir> dir;
  QString oldCwd;

  std::string LastProxy() const { return dir->File("lastproxy.dat"); }

  // Runs the dialog on SetupData; aDrive acts on it while it is up.
  bool Run(std::function<void(TInternetConnectionOptionsForm&)> aDrive) {
    auto run = WhenModal<TInternetConnectionOptionsForm>(aDrive);
    const bool result = ExecuteInternetConnectionOptionsForm(nullptr);
    if (!run->Ran) qWarning("the dialog never came up");
    return result;
  }

 private slots:
  void init() {
    dir = std::make_unique<TTestTempDir>();
    oldCwd = QDir::currentPath();
    // The file is named without a directory: it goes where the process is.
    QDir::setCurrent(QString::fromStdString(dir->Path()));
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    SetGuiFileEventerForTests(nullptr);
    InitSetupData(SetupData);
    SetupDataUnread = 0;
  }
  void cleanup() {
    SetGuiFileEventerForTests(nullptr);
    SetGuiProgramLocationForTests(u"", u"");
    QDir::setCurrent(oldCwd);
    dir.reset();
  }

  // ---- the file

  void fileRoundTrip() {
    TQEVProxySettingsList list = {{QEV_PROXY_TYPE_SOCKS5, U("\xD1\x85\xD0\xBE\xD1\x81\xD1\x82.example"), 1081},
                                  {QEV_PROXY_TYPE_NONE, u"ignored", 1},
                                  {QEV_PROXY_TYPE_HTTP, u"proxy.example.org", 3128},
                                  {QEV_PROXY_TYPE_SOCKS4, u"10.0.0.1", 1080}};
    SaveLastProxyFile(u"lastproxy.dat", list);
    const std::string bytes = ReadWholeFile(LastProxy());
    QCOMPARE(QByteArray::fromStdString(bytes.substr(0, 68)), QByteArray(kHeader));
    QCOMPARE(QByteArray::fromStdString(bytes.substr(68)),
             QByteArray("SOCKS5 \xD1\x85\xD0\xBE\xD1\x81\xD1\x82.example 1081\r\nHTTP proxy.example.org 3128\r\n"
                        "SOCKS4 10.0.0.1 1080\r\n"));
    QCOMPARE(ModeOf(LastProxy()), mode_t(0600));
    const TQEVProxySettingsList back = ReadLastProxyFile(u"lastproxy.dat");
    QCOMPARE(back.size(), size_t(3));
    QCOMPARE(int(back[0].psr_ProxyType), int(QEV_PROXY_TYPE_SOCKS5));
    QCOMPARE(Q(back[0].psr_ProxyAddress), Q(list[0].psr_ProxyAddress));
    QCOMPARE(back[0].psr_ProxyPort, 1081);
    QCOMPARE(Q(back[1].psr_ProxyAddress), QString("proxy.example.org"));
    QCOMPARE(back[2].psr_ProxyPort, 1080);
  }

  void lineRules_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("socks5") << QByteArray("SOCKS5 host 1080") << true << int(QEV_PROXY_TYPE_SOCKS5) << "host" << 1080;
    QTest::newRow("any case") << QByteArray("socks5 host 1080") << true << int(QEV_PROXY_TYPE_SOCKS5) << "host" << 1080;
    QTest::newRow("short word") << QByteArray("S4 h 1") << true << int(QEV_PROXY_TYPE_SOCKS4) << "h" << 1;
    QTest::newRow("tabs and runs") << QByteArray("HTTP\t \th\t  65535") << true << int(QEV_PROXY_TYPE_HTTP) << "h"
                                   << 65535;
    QTest::newRow("text after the port") << QByteArray("HTTP h 8080 more") << true << int(QEV_PROXY_TYPE_HTTP) << "h"
                                         << 8080;
    QTest::newRow("port 0") << QByteArray("SOCKS5 host 0") << false << 0 << "" << 0;
    QTest::newRow("port too big") << QByteArray("HTTP host 65536") << false << 0 << "" << 0;
    QTest::newRow("port not a number") << QByteArray("HTTP host 80x") << false << 0 << "" << 0;
    QTest::newRow("two fields") << QByteArray("HTTP host") << false << 0 << "" << 0;
    QTest::newRow("unknown kind") << QByteArray("FTP host 21") << false << 0 << "" << 0;
    QTest::newRow("control byte") << QByteArray("HTTP ho\x01st 80") << false << 0 << "" << 0;
  }
  void lineRules() {
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    TQEVProxySettingsRec e;
    QCOMPARE(ParseLastProxyLine(line.constData(), static_cast<int32_t>(line.size()), e), valid);
    if (!valid) return;
    QFETCH(int, type);
    QFETCH(QString, host);
    QFETCH(int, port);
    QCOMPARE(int(e.psr_ProxyType), type);
    QCOMPARE(Q(e.psr_ProxyAddress), host);
    QCOMPARE(e.psr_ProxyPort, port);
  }

  void readingSkipsWhatIsNotAnEntry() {
    WriteWholeFile(LastProxy(), std::string("\xEF\xBB\xBF  HTTP first 1\r\n# HTTP commented 2\n; SOCKS4 x 3\n\n"
                                            "SOCKS4 s4 0\r\nSOCKS4 s4 4\r\nHTTP second 5\r\n") +
                                    "SOCKS5 " + std::string(3000, 'a') + " 6\r\n");
    const TQEVProxySettingsList l = ReadLastProxyFile(u"lastproxy.dat");
    // One entry per kind, the later line winning; the overlong line loses its port.
    QCOMPARE(l.size(), size_t(2));
    QCOMPARE(Q(l[0].psr_ProxyAddress), QString("second"));
    QCOMPARE(l[0].psr_ProxyPort, 5);
    QCOMPARE(Q(l[1].psr_ProxyAddress), QString("s4"));
    QVERIFY(ReadLastProxyFile(u"missing.dat").empty());
  }

  // A host read from the file is written back as it was read.
  void hostsReadAreWrittenBack_data() {
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("DEL inside") << QByteArray("pro\x7Fxy.example");
    QTest::newRow("DEL at the end") << QByteArray("proxy.example\x7F");
    QTest::newRow("DEL alone") << QByteArray("\x7F");
    QTest::newRow("no-break space") << QByteArray("a\xC2\xA0" "b");
    QTest::newRow("next-line character") << QByteArray("a\xC2\x85" "b");
    QTest::newRow("bad UTF-8") << QByteArray("a\xFF" "b");
  }
  void hostsReadAreWrittenBack() {
    QFETCH(QByteArray, host);
    WriteWholeFile(LastProxy(), std::string(kHeader) + "SOCKS5 " + host.toStdString() + " 1080\r\n");
    const TQEVProxySettingsList read = ReadLastProxyFile(u"lastproxy.dat");
    QCOMPARE(read.size(), size_t(1));
    SaveLastProxyFile(u"lastproxy.dat", read);
    const TQEVProxySettingsList again = ReadLastProxyFile(u"lastproxy.dat");
    QCOMPARE(again.size(), size_t(1));
    QCOMPARE(Q(again[0].psr_ProxyAddress), Q(read[0].psr_ProxyAddress));
    QCOMPARE(again[0].psr_ProxyPort, 1080);
  }

  void aFailingWriteKeepsTheOldFile() {
    SaveLastProxyFile(u"lastproxy.dat", {{QEV_PROXY_TYPE_HTTP, u"old", 1}});
    const std::string before = ReadWholeFile(LastProxy());
    for (const TFileEventerEventType kind : {feet_Write, feet_Rename, feet_Flush}) {
      TFailingEventer failing(kind);
      SetGuiFileEventerForTests(&failing);
      bool raised = false;
      try {
        SaveLastProxyFile(u"lastproxy.dat", {{QEV_PROXY_TYPE_HTTP, u"new", 2}});
      } catch (const std::exception&) {
        raised = true;
      }
      SetGuiFileEventerForTests(nullptr);
      QVERIFY(raised);
      QCOMPARE(ReadWholeFile(LastProxy()), before);
    }
    // Nothing but the file is left in its directory.
    QCOMPARE(
        QDir(QString::fromStdString(dir->Path())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"lastproxy.dat"});
  }

  // ---- the dialog

  void okWithoutChangeWritesNothing() {
    SetupData.Internet.int_ProxyType = QEV_PROXY_TYPE_HTTP;
    SetupData.Internet.int_ProxyAddress = u"  proxy.example.org ";
    SetupData.Internet.int_ProxyPort = 3128;
    const bool changed = Run([](TInternetConnectionOptionsForm& f) {
      QCOMPARE(Child<QLineEdit>(f, "edt_ProxyAddress")->text(), QString("proxy.example.org"));
      QCOMPARE(Child<QLineEdit>(f, "edt_ProxyPort")->text(), QString("3128"));
      QVERIFY(Child<QRadioButton>(f, "rbt_Http")->isChecked());
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QVERIFY(!changed);
    QVERIFY(!PathExists(LastProxy()));
    QVERIFY(!PathExists(dir->File("Ovimar.ini")));
  }

  void switchingKindsBringsBackTheirLastValues() {
    SaveLastProxyFile(u"lastproxy.dat",
                      {{QEV_PROXY_TYPE_HTTP, u"http.example", 8080}, {QEV_PROXY_TYPE_SOCKS4, u"s4.example", 1080}});
    SetupData.Internet.int_ProxyType = QEV_PROXY_TYPE_HTTP;
    SetupData.Internet.int_ProxyAddress = u"stale.example";
    SetupData.Internet.int_ProxyPort = 1;
    Run([](TInternetConnectionOptionsForm& f) {
      auto* address = Child<QLineEdit>(f, "edt_ProxyAddress");
      auto* port = Child<QLineEdit>(f, "edt_ProxyPort");
      // The file's values win over the settings'.
      QCOMPARE(address->text(), QString("http.example"));
      Child<QRadioButton>(f, "rbt_SOCKS4")->click();
      QCOMPARE(address->text(), QString("s4.example"));
      QCOMPARE(port->text(), QString("1080"));
      Child<QRadioButton>(f, "rbt_None")->click();
      QVERIFY(!address->isEnabled());
      QVERIFY(!port->isEnabled());
      Child<QRadioButton>(f, "rbt_Http")->click();
      QVERIFY(address->isEnabled());
      QCOMPARE(address->text(), QString("http.example"));
      QCOMPARE(port->text(), QString("8080"));
      SaveShot(f, "internet_dialog");
      Child<QPushButton>(f, "btn_Close")->click();
    });
  }

  // Every proxy kind needs an address and a valid port before OK closes.
  void okChecksEveryProxyKind_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QString>("shownPort");
    for (const char* kind : {"rbt_Http", "rbt_SOCKS4", "rbt_SOCKS5"}) {
      const QString k = QString::fromLatin1(kind);
      QTest::addRow("%s empty address", kind) << k << ""
                                              << "1080" << false << "1080";
      QTest::addRow("%s blank address", kind) << k << "   "
                                              << "1080" << false << "1080";
      QTest::addRow("%s empty port", kind) << k << "p.example"
                                           << "" << false << "";
      QTest::addRow("%s port 0", kind) << k << "p.example"
                                       << "0" << false << "";
      QTest::addRow("%s port 65536", kind) << k << "p.example"
                                           << "65536" << false << "";
      QTest::addRow("%s port with letters", kind) << k << "p.example"
                                                  << "80a" << false << "";
      QTest::addRow("%s port 65535", kind) << k << "p.example"
                                           << "65535" << true << "65535";
      QTest::addRow("%s port in blanks", kind) << k << " p.example "
                                               << " 8080 " << true << "8080";
    }
    QTest::newRow("none ignores an empty port") << "rbt_None"
                                                << ""
                                                << "" << true << "";
    QTest::newRow("system ignores a bad port") << "rbt_System"
                                               << ""
                                               << "x" << true << "";
  }
  void okChecksEveryProxyKind() {
    QFETCH(QString, kind);
    QFETCH(QString, address);
    QFETCH(QString, port);
    QFETCH(bool, closes);
    QFETCH(QString, shownPort);
    SetupData.Internet.int_ProxyType = QEV_PROXY_TYPE_NONE;
    SetupData.Internet.int_ProxyPort = 3128;
    bool stayedOpen = false;
    const bool changed = Run([&](TInternetConnectionOptionsForm& f) {
      Child<QRadioButton>(f, kind.toLatin1().constData())->click();
      Child<QLineEdit>(f, "edt_ProxyAddress")->setText(address);
      Child<QLineEdit>(f, "edt_ProxyPort")->setText(port);
      QCOMPARE(Child<QLineEdit>(f, "edt_ProxyPort")->text(), shownPort);
      auto* ok = Child<QPushButton>(f, "btn_OK");
      QTest::mouseClick(ok, Qt::LeftButton);
      stayedOpen = f.isVisible() && f.result() != QDialog::Accepted;
      if (stayedOpen) Child<QPushButton>(f, "btn_Close")->click();
    });
    QCOMPARE(!stayedOpen, closes);
    if (!closes) {
      QVERIFY(!changed);
      QCOMPARE(int(SetupData.Internet.int_ProxyType), int(QEV_PROXY_TYPE_NONE));
      return;
    }
    if (kind == "rbt_None" || kind == "rbt_System") {
      // An empty or bad port field keeps the port as it was.
      QCOMPARE(SetupData.Internet.int_ProxyPort, 3128);
      QCOMPARE(changed, kind == "rbt_System");
      return;
    }
    QVERIFY(changed);
    QCOMPARE(Q(SetupData.Internet.int_ProxyAddress), address.trimmed());
    QCOMPARE(SetupData.Internet.int_ProxyPort, shownPort.toInt());
    QVERIFY(ReadWholeFile(LastProxy()).find(address.trimmed().toStdString() + " " + shownPort.toStdString()) !=
            std::string::npos);
    QCOMPARE(ModeOf(LastProxy()), mode_t(0600));
    QVERIFY(ReadWholeFile(dir->File("Ovimar.ini")).find("p.example") != std::string::npos);
  }

  // A save the settings file refuses (it could not be read) changes
  // nothing: not the record, not the last-proxy file.
  void aRefusedSaveChangesNothing() {
    SaveLastProxyFile(u"lastproxy.dat", {{QEV_PROXY_TYPE_HTTP, u"http.example", 8080}});
    const std::string lastProxy = ReadWholeFile(LastProxy());
    const std::string text = "[Internet]\r\nProxyType=NONE\x01\r\n";
    WriteWholeFile(dir->File("Ovimar.ini"), text);
    QVERIFY_THROWS_EXCEPTION(std::exception, LoadSetupData());
    const TQEVInternetParameters before = SetupData.Internet;
    auto run = WhenModal<TInternetConnectionOptionsForm>([](TInternetConnectionOptionsForm& f) {
      Child<QRadioButton>(f, "rbt_Http")->click();
      Child<QLineEdit>(f, "edt_ProxyAddress")->setText("refused.example");
      Child<QLineEdit>(f, "edt_ProxyPort")->setText("3128");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QVERIFY_THROWS_EXCEPTION(EQEVSetupNotSaved, ExecuteInternetConnectionOptionsForm(nullptr));
    QVERIFY(run->Ran);
    QCOMPARE(SetupData.Internet.int_ProxyType, before.int_ProxyType);
    QCOMPARE(Q(SetupData.Internet.int_ProxyAddress), Q(before.int_ProxyAddress));
    QCOMPARE(SetupData.Internet.int_ProxyPort, before.int_ProxyPort);
    QCOMPARE(ReadWholeFile(LastProxy()), lastProxy);
    QCOMPARE(ReadWholeFile(dir->File("Ovimar.ini")), text);
  }

  // Only the last-proxy file refuses the change: neither file changes and
  // the settings keep what is in use, so the dialog, opened again, shows the
  // proxy in use. The message names the file that refused.
  void onlyTheLastProxyFileRefusedChangesNothing() {
    SaveLastProxyFile(u"lastproxy.dat", {{QEV_PROXY_TYPE_HTTP, u"old.example", 8080}});
    SetupData.Internet.int_ProxyType = QEV_PROXY_TYPE_HTTP;
    SetupData.Internet.int_ProxyAddress = u"old.example";
    SetupData.Internet.int_ProxyPort = 8080;
    SaveSetupData();
    const std::string lastProxy = ReadWholeFile(LastProxy()), settings = ReadWholeFile(dir->File("Ovimar.ini"));
    TFileEventer refusing;
    refusing.f_OnFileEvent = [](TFileEventer&, TFileEventerEventData& d) {
      if (d.EventType == feet_Rename && FileNameToSys(d.Str2).find("/lastproxy.dat") != std::string::npos)
        throw EFileException("injected refusal", EPERM, d.Str2);
    };
    SetGuiFileEventerForTests(&refusing);
    auto run = WhenModal<TInternetConnectionOptionsForm>([](TInternetConnectionOptionsForm& f) {
      Child<QLineEdit>(f, "edt_ProxyAddress")->setText("new.example");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QString refusal;
    try {
      ExecuteInternetConnectionOptionsForm(nullptr);
    } catch (const EQEVSetupNotSaved& e) {
      refusal = QString::fromUtf8(e.what());
    }
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(run->Ran);
    QCOMPARE(refusal, "The settings were not saved: the file " + QString::fromStdString(LastProxy()) +
                          " may not be changed: the file or its folder is read-only, protected (immutable) or another "
                          "user's. Check the permissions of the file and of its folder, then make the change again.");
    QCOMPARE(Q(SetupData.Internet.int_ProxyAddress), QString("old.example"));
    QCOMPARE(ReadWholeFile(LastProxy()), lastProxy);
    QCOMPARE(ReadWholeFile(dir->File("Ovimar.ini")), settings);
    QCOMPARE(QDir(QString::fromStdString(dir->Path())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"lastproxy.dat", "Ovimar.ini"}));
    Run([](TInternetConnectionOptionsForm& f) {
      QCOMPARE(Child<QLineEdit>(f, "edt_ProxyAddress")->text(), QString("old.example"));
      Child<QPushButton>(f, "btn_Close")->click();
    });
    // Once the file takes it, both hold the change.
    QVERIFY(Run([](TInternetConnectionOptionsForm& f) {
      Child<QLineEdit>(f, "edt_ProxyAddress")->setText("new.example");
      Child<QPushButton>(f, "btn_OK")->click();
    }));
    QVERIFY(ReadWholeFile(LastProxy()).find("HTTP new.example 8080") != std::string::npos);
    QVERIFY(ReadWholeFile(dir->File("Ovimar.ini")).find("new.example") != std::string::npos);
  }

  void closeChangesNothing() {
    SetupData.Internet.int_ProxyType = QEV_PROXY_TYPE_NONE;
    const bool changed = Run([](TInternetConnectionOptionsForm& f) {
      Child<QRadioButton>(f, "rbt_Http")->click();
      Child<QLineEdit>(f, "edt_ProxyAddress")->setText("p.example");
      Child<QLineEdit>(f, "edt_ProxyPort")->setText("8080");
      QTest::keyClick(&f, Qt::Key_Escape);
    });
    QVERIFY(!changed);
    QCOMPARE(int(SetupData.Internet.int_ProxyType), int(QEV_PROXY_TYPE_NONE));
    QVERIFY(!PathExists(LastProxy()));
    QVERIFY(!PathExists(dir->File("Ovimar.ini")));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiInetTest)
#include "gui_inet_test.moc"

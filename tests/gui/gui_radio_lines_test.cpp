// The window's radio mode on the [Radio] lines of its settings, against FILE
// devices and the scripted QEV server: ticking Radio registers the lines and
// unticking (or closing) releases them; a present COS file transmits; a
// reception keys the PTT file and lets it go after; a line that cannot work
// leaves the box unticked and says why.
#include <sys/inotify.h>
#include <unistd.h>

#include <QCheckBox>
#include <QtTest>
#include <cerrno>
#include <cstring>

#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {


bool Exists(const std::string& aPath) {
  return ::access(aPath.c_str(), F_OK) == 0;
}

// Every appearance ('+') and disappearance ('-') of one name in a directory,
// in order, however short the file lived; a file replaced while it stands
// is no new appearance.
class TNameWatch {
 public:
  TNameWatch(const std::string& aDir, const std::string& aName) : f_Name(aName) {
    f_Fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (f_Fd >= 0 &&
        ::inotify_add_watch(f_Fd, aDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
      ::close(f_Fd);
      f_Fd = -1;
    }
  }
  ~TNameWatch() {
    if (f_Fd >= 0) ::close(f_Fd);
  }
  TNameWatch(const TNameWatch&) = delete;
  TNameWatch& operator=(const TNameWatch&) = delete;
  bool Ok() const { return f_Fd >= 0; }
  const std::string& Seen() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(f_Fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
        // A line written again while on replaces its file: still one '+'.
        const char c = (e->mask & (IN_CREATE | IN_MOVED_TO)) ? '+' : '-';
        if (e->len > 0 && f_Name == e->name && (f_Seen.empty() || f_Seen.back() != c)) f_Seen += c;
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return f_Seen;
  }

 private:
  std::string f_Name;
  std::string f_Seen;
  int f_Fd = -1;
};

int CountLines(const TScriptedServer& aServer, const std::string& aLine) {
  int n = 0;
  for (const std::string& l : aServer.Lines()) n += l == aLine;
  return n;
}

}  // namespace

class GuiRadioLinesTest : public QObject {
  Q_OBJECT

 private:
  TE2EFixture fx;
  TTestTempDir home;

  std::string File(const char* aName) const { return fx.Dir().File(aName); }

  // The connect settings with these [Radio] lines.
  void WriteRadio(const std::string& aLines) {
    WriteConnectSettings(fx.Dir());
    const std::string ini = ReadWholeFile(File("Ovimar.ini"));
    WriteWholeFile(File("Ovimar.ini"), ini + "[Radio]\r\n" + aLines);
    InitSetupData(SetupData);
  }

  static bool TickRadio(TForm1& w, bool aOn) {
    if (w.RadioBox()->isChecked() != aOn) w.RadioBox()->click();
    return QTest::qWaitFor([&] { return w.Manager()->RadioMode() == aOn; }, kWaitMs);
  }

 private slots:
  void initTestCase() { UseNullSoundDevices(home); }
  void init() { fx.Init(); }
  void cleanup() { fx.Cleanup(); }

  // A static output is on while the radio interface is: its file is there
  // from the tick to the untick, there again at the next tick, and gone with
  // the program.
  void tickingRegistersTheLinesAndUntickingReleasesThem() {
    const std::string line = File("static");
    WriteRadio("STATIC=FILE:" + line + "\r\n");
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(!Exists(line));
    QVERIFY(TickRadio(*w, true));
    QTRY_VERIFY_WITH_TIMEOUT(Exists(line), kWaitMs);
    const QString shown = QString::fromStdString(line);
    QVERIFY(WaitLog(*w, "  STATIC[1]: FILE:" + shown + ":" + shown + ":NORMAL: ON"));
    QVERIFY(LogHas(*w, "  PTT: not used"));
    QVERIFY(LogHas(*w, "Radio: no COS line is read"));

    QVERIFY(TickRadio(*w, false));
    QTRY_VERIFY_WITH_TIMEOUT(!Exists(line), kWaitMs);
    QVERIFY(TickRadio(*w, true));
    QTRY_VERIFY_WITH_TIMEOUT(Exists(line), kWaitMs);
    QVERIFY(CloseAndWait(*w));
    QVERIFY(!Exists(line));
  }

  // The radio's carrier is the COS file: present, the client asks to talk
  // and LIGHT goes on once the server approves; removed, the transmission
  // ends.
  void aPresentCosFileTransmits() {
    const std::string cos = File("cos"), light = File("light");
    WriteRadio("COS=FILE:" + cos + "\r\nLIGHT=FILE:" + light + "\r\n");
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kClientsWithMe +
                                       ",{\"op\":\"expect\",\"match\":\"TX0\",\"timeout\":120},"
                                       "{\"op\":\"own_index\",\"index\":1},"
                                       "{\"op\":\"expect\",\"match\":\"RX0\",\"timeout\":120},"
                                       "{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    QVERIFY(TickRadio(*w, true));
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    const int rxAtLogin = CountLines(server, "RX0");
    WriteWholeFile(cos, "");
    QVERIFY(WaitLog(*w, "TX is approved and started"));
    QTRY_VERIFY_WITH_TIMEOUT(Exists(light), kWaitMs);
    QCOMPARE(CountLines(server, "TX0"), 1);
    QVERIFY(::unlink(cos.c_str()) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(CountLines(server, "RX0") > rxAtLogin, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!Exists(light), kWaitMs);
    QVERIFY(!server.Logged("FAIL"));
    QVERIFY(CloseAndWait(*w));
  }

  // A reception keys the radio: the PTT file is made while the network's
  // sound plays and removed after it.
  void aReceptionKeysThePttFile() {
    const std::string ptt = File("ptt");
    WriteRadio("PTT=FILE:" + ptt + "\r\n");
    const std::string pcm = File("tone.wav"), gsm = File("tone_gsm.wav");
    QCOMPARE(test::RunProgram({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", pcm, "synth", "1", "sine", "1000"})
                 .ExitCode,
             0);
    QCOMPARE(test::RunProgram({"sox", pcm, "-e", "gsm-full-rate", gsm}).ExitCode, 0);
    TScriptedServer server;
    QVERIFY(server.Start(fx.Dir(), Login("OK", 15) + "," + kClientsWithMe +
                                       ",{\"op\":\"expect\",\"match\":\"ST:.*\",\"timeout\":120},"
                                       "{\"op\":\"sound\",\"index\":0,\"packets\":3,\"file\":\"" + gsm +
                                       "\"},{\"op\":\"keepalive\"},{\"op\":\"wait_close\",\"timeout\":120}"));
    auto w = StartedWindow();
    QVERIFY(w);
    TNameWatch watch(fx.Dir().Path(), "ptt");
    QVERIFY2(watch.Ok(), std::strerror(errno));
    QVERIFY(TickRadio(*w, true));
    Connect(*w, server.Port());
    QVERIFY(WaitLog(*w, "QEV protocol is initiated"));
    // The sound comes once the server sees the user there.
    w->Manager()->SetVisibleStatus(vs_Absent);
    // The keep-alive after the sound ends the reception, and with it PTT.
    const bool keyedAndReleased = QTest::qWaitFor([&] { return watch.Seen() == "+-"; }, kWaitMs);
    // The whole log: a failure's own message is cut at a line or two.
    if (!keyedAndReleased)
      qInfo().noquote() << "PTT file seen: " << QString::fromStdString(watch.Seen()) << "\n" << w->LogView()->toPlainText();
    QVERIFY(keyedAndReleased);
    QVERIFY(!Exists(ptt));
    QVERIFY(!server.Logged("FAIL"));
    QVERIFY(CloseAndWait(*w));
  }

  // A line that could never work: the box stays unticked, the engine out of
  // radio mode with no line of the section held, and the log says which
  // line and why.
  void aRefusedLineLeavesRadioOff() {
    const std::string ptt = File("ptt");
    WriteRadio("PTT=FILE:" + ptt + "::INVERTED\r\nCOS=VOX:loud\r\n");
    auto w = StartedWindow();
    QVERIFY(w);
    w->RadioBox()->click();
    QVERIFY(WaitLog(*w, "Radio: not switched on"));
    QVERIFY(LogHas(*w, "ERROR: COS: "));
    QVERIFY(!w->RadioBox()->isChecked());
    QVERIFY(!w->Manager()->RadioMode());
    QVERIFY(!Exists(ptt));
    {
      auto guard = w->Manager()->SignalerLock();
      QVERIFY(!w->Manager()->Signaler().AssignedSignal(ist_PTT));
    }
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiRadioLinesTest)
#include "gui_radio_lines_test.moc"

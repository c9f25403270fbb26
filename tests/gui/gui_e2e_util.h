// What the end-to-end tests of the main window share: the scripted QEV
// server of tests/support with one connection's steps, the login steps, and
// a window built over the test's program directory.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/test_tools.h"

namespace qev::guitest {

using test::ReadWholeFile;
using test::TChildProcess;
using test::TTestTempDir;
using test::WriteWholeFile;

// The clients a server lists, the own one ("me") among them.
inline constexpr const char* kClientsWithMe =
    "{\"op\":\"clients3\",\"clients\":[{\"status\":\"80\",\"fields\":[[\"8\",\"a\"],[\"2\",\"Anna\"]]},"
    "{\"status\":\"80\",\"fields\":[[\"8\",\"me\"],[\"2\",\"R1ABC Ivan\"]]}]}";

inline constexpr int kWaitMs = 60000;

inline QString Q(const UnicodeString& s) {
  return QString::fromStdU16String(s);
}

// The scripted server of tests/support, with one connection's steps.
class TScriptedServer {
 public:
  bool Start(const TTestTempDir& aDir, const std::string& aSteps) {
    f_Log = aDir.File("server.log");
    const std::string script = aDir.File("script.json");
    WriteWholeFile(script, "[" + aSteps + "]");
    std::string first;
    // Python may take long to start on a loaded machine.
    const bool started =
        f_Child.Start({"python3", std::string(QEV_TEST_SUPPORT_DIR) + "/qev_proto_server.py", script, f_Log}, true,
                      &first, aDir.File("server.err"), std::chrono::milliseconds(kWaitMs));
    if (started && first.rfind("PORT ", 0) == 0) f_Port = std::atoi(first.c_str() + 5);
    if (f_Port > 0) return true;
    qWarning("the scripted QEV server did not start (first line \"%s\"): %s", first.c_str(),
             ReadWholeFile(aDir.File("server.err")).c_str());
    return false;
  }
  int Port() const { return f_Port; }
  // The client's text lines as the server received them.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::ifstream f(f_Log);
    std::string l;
    while (std::getline(f, l)) {
      if (l.rfind("L ", 0) != 0) {
        out.push_back(l);
        continue;
      }
      std::string bytes;
      for (size_t i = 2; i + 1 < l.size(); i += 2) bytes += static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16));
      out.push_back(bytes);
    }
    return out;
  }
  bool Logged(const std::string& aPrefix) const {
    for (const std::string& l : Lines())
      if (l.rfind(aPrefix, 0) == 0) return true;
    return false;
  }

 private:
  TChildProcess f_Child;
  std::string f_Log;
  int f_Port = 0;
};

inline std::string Login(const std::string& aPrivilege, int aFlags) {
  return "{\"op\":\"expect\",\"match\":\"CT:.*\"},{\"op\":\"login\",\"version\":\"2014004\",\"tags\":[[\"SV\","
         "\"2014004\"],[\"AL\",\"" +
         aPrivilege + "\"],[\"SEF\",\"" + std::to_string(aFlags) +
         "\"],[\"NT\",\"Main\"],[\"ID\",\"me\"]]},{\"op\":\"expect\",\"match\":\"RX0\"},{\"op\":\"networks\",\"names\":"
         "[\"Main\",\"Second\"]}";
}

inline constexpr const char* kTwoClients =
    "{\"op\":\"clients3\",\"clients\":[{\"status\":\"80\",\"fields\":[[\"8\",\"a\"],[\"2\",\"Anna\"],[\"5\",\"NO\"]]},"
    "\n"
    "                                   "
    "{\"status\":\"80\",\"fields\":[[\"8\",\"b\"],[\"2\",\"Boris\"],[\"5\",\"RU\"]]}]}";

// The settings of a window that connects to the scripted server: an account
// with a static password, the null sound devices, no system manager, and a
// server activity time-out the steps never run into.
inline void WriteConnectSettings(const TTestTempDir& aDir) {
  WriteWholeFile(aDir.File("Ovimar.ini"),
                 "\xEF\xBB\xBF[Auth]\r\nCallsign=R1ABC\r\nOperatorName=Ivan\r\nEMailAddress=ivan@example.org\r\n"
                 "Country=Russia\r\nCity=Moscow\r\nPassword=s3cret\r\nCharsetName=WINDOWS-1251\r\n"
                 "[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n"
                 "[Internet]\r\nActivityTimeout=30\r\n"
                 "[Manager]\r\nDynamicPasswordMode=NO\r\n");
}

// Points the sound library (it reads HOME) at a null device only.
inline void UseNullSoundDevices(const TTestTempDir& aHome) {
  WriteWholeFile(aHome.File(".asoundrc"), "pcm.qevtestnull {\n  type null\n}\n");
  qputenv("HOME", QByteArray::fromStdString(aHome.Path()));
}

inline bool LogHas(TForm1& w, const QString& aText) {
  return w.LogView()->toPlainText().contains(aText);
}

inline bool WaitLog(TForm1& w, const QString& aText) {
  if (QTest::qWaitFor([&] { return LogHas(w, aText); }, kWaitMs)) return true;
  qWarning("no \"%s\" in the log:\n%s", qPrintable(aText), qPrintable(w.LogView()->toPlainText()));
  return false;
}

// The window with its engine started; nullptr, with its log, at once when
// the start failed (the window tells that in its log and in a box).
inline std::unique_ptr<TForm1> StartedWindow() {
  auto w = std::make_unique<TForm1>();
  w->show();
  const auto started = [&] { return LogHas(*w, "QEV engine started"); };
  if (QTest::qWaitFor([&] { return started() || LogHas(*w, "ERROR: QEV engine"); }, kWaitMs) && started()) return w;
  qWarning("the engine did not start; log:\n%s", qPrintable(w->LogView()->toPlainText()));
  return nullptr;
}

inline void Connect(TForm1& w, int aPort) {
  w.ServerBox()->setEditText(" 127.0.0.1 ");
  w.PortBox()->setText(QString::number(aPort));
  w.btn_ConnectClick();
}

// Runs the application's event loop as the program's entry does, until
// it ends (the last window closed); false, with aResult unset, when it still
// ran after kWaitMs.
inline bool RunEventLoop(int& aResult) {
  bool timedOut = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  guard.start(kWaitMs);
  const int result = QCoreApplication::exec();
  guard.stop();
  if (!timedOut) aResult = result;
  return !timedOut;
}

inline bool CloseAndWait(TForm1& w) {
  w.close();
  return QTest::qWaitFor([&] { return w.ManagerTerminated() && !w.isVisible(); }, kWaitMs);
}

// The program directory and the settings of one test.
class TE2EFixture {
 public:
  void Init() {
    f_Dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(f_Dir->Path()), u"Ovimar");
    WriteConnectSettings(*f_Dir);
    InitSetupData(SetupData);
  }
  void Cleanup() {
    SetGuiProgramLocationForTests(u"", u"");
    f_Dir.reset();
  }
  const TTestTempDir& Dir() const { return *f_Dir; }

 private:
  std::unique_ptr<TTestTempDir> f_Dir;
};

}  // namespace qev::guitest

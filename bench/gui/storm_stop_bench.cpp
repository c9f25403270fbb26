// Stop TX in the windowed program (offscreen platform) while members join
// and leave a list of 65 000 at full speed. The scripted QEV server of
// tests/support logs the window in with 65 000 members, approves its
// transmission, then sends 20 000 join and leave pairs as fast as the window
// reads them; as soon as the storm begins the bench clicks Stop TX, and the
// server's own clock says when the end of the transmission (RX0) came. Three
// rounds. Between rounds, 10 s after the storm's last change, the process's
// CPU is taken over 3 s (the program at rest), beside the same taken before
// the first storm.
//
// Goals: RX0 at the server within 2 s of the click in every round; at rest
// 10 s after the storm, at most 5 points of one core above the quiet window.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_fileutils.h"

namespace qev {
namespace {

constexpr int kMembers = 65000;
constexpr int kPairs = 20000;
constexpr int kRounds = 3;
constexpr double kGoalStopS = 2.0;
constexpr double kGoalRestPoints = 5.0;
constexpr int kRestAfterMs = 10000, kRestWindowMs = 3000;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double ProcessCpuS() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Serves the window's events without spinning for aMs.
void Serve(int aMs) {
  QEventLoop loop;
  QTimer::singleShot(aMs, &loop, &QEventLoop::quit);
  loop.exec();
}

bool WaitFor(const std::function<bool()>& aDone, int aMs) {
  const int64_t end = MonotonicNs() + int64_t{aMs} * 1000000;
  while (!aDone()) {
    if (MonotonicNs() > end) return false;
    Serve(10);
  }
  return true;
}

std::vector<std::string> Lines(const std::string& aFile) {
  std::vector<std::string> out;
  std::ifstream f(aFile);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// The aNth (from 1) server log line beginning aPrefix; empty when not yet.
std::string Nth(const std::string& aLog, const std::string& aPrefix, int aNth) {
  int n = 0;
  for (const std::string& l : Lines(aLog))
    if (l.rfind(aPrefix, 0) == 0 && ++n == aNth) return l;
  return {};
}

// The CPU of the whole process over aMs, in % of one core.
double CpuWindow(int aMs) {
  const double c0 = ProcessCpuS();
  const int64_t t0 = MonotonicNs();
  Serve(aMs);
  return 100.0 * (ProcessCpuS() - c0) / (static_cast<double>(MonotonicNs() - t0) / 1e9);
}

std::string Script() {
  std::string s =
      R"([{"op":"expect","match":"CT:.*","timeout":60},{"op":"login","version":"2014004","tags":[["SV","2014004"],)"
      R"(["AL","OK"],["SEF","15"],["NT","Main"],["ID","me"]]},{"op":"expect","match":"RX0","timeout":60},)"
      R"({"op":"networks","names":["Main"]},)"
      R"({"op":"clients3","clients":[{"status":"80","fields":[["8","me"],["2","BENCH1 Bench"]]}],"generate":)" +
      std::to_string(kMembers - 1) + "}";
  // Between rounds the server keeps the link alive with its sound-ack
  // keep-alive, which does not answer a request to talk.
  for (int r = 0; r < kRounds; ++r)
    s += R"(,{"op":"expect","match":"TX0","timeout":300,"beat_ms":1000,"beat_byte":137},{"op":"own_index","index":1},)"
         R"({"op":"storm","size":)" +
         std::to_string(kMembers) + R"(,"pairs":)" + std::to_string(kPairs) + R"(,"seed":)" + std::to_string(r) +
         R"(},{"op":"when","match":"RX0","timeout":300})";
  s += R"(,{"op":"expect","match":"NEVER","timeout":300,"beat_ms":1000,"beat_byte":137})";
  return s + "]";
}

int Run() {
  QTemporaryDir dir;
  const std::string d = dir.path().toStdString();
  {
    std::ofstream(d + "/.asoundrc") << "pcm.qevbenchnull {\n  type null\n}\n";
    std::ofstream(d + "/Ovimar.ini")
        << "\xEF\xBB\xBF[Auth]\r\nCallsign=BENCH1\r\nOperatorName=Bench\r\nEMailAddress=bench@example.org\r\n"
           "Country=Norway\r\nCity=Oslo\r\nPassword=bench-password\r\n"
           "[Audio]\r\nInDevice=ALSA:qevbenchnull\r\nOutDevice=ALSA:qevbenchnull\r\n"
           "[Internet]\r\nActivityTimeout=60\r\n[Manager]\r\nDynamicPasswordMode=NO\r\n";
    std::ofstream(d + "/script.json") << Script();
  }
  qputenv("HOME", QByteArray::fromStdString(d));
  const std::string serverLog = d + "/server.log";
  QProcess server;
  server.start("python3", {QString(QEV_TEST_SUPPORT_DIR) + "/qev_proto_server.py",
                           QString::fromStdString(d + "/script.json"), QString::fromStdString(serverLog)});
  if (!server.waitForReadyRead(60000)) {
    std::printf("BENCH window storm: the scripted server did not start; MISSED\n");
    return 1;
  }
  const int port = server.readLine().mid(5).trimmed().toInt();

  SetGuiProgramLocationForTests(FileNameFromSys(d), u"Ovimar");
  InitSetupData(SetupData);
  bool met = true;
  {
    TForm1 form;
    form.resize(900, 700);
    form.show();
    const auto logged = [&](const char* aText) { return form.LogView()->toPlainText().count(aText); };
    if (!WaitFor([&] { return logged("QEV engine started") > 0; }, 60000)) {
      std::printf("BENCH window storm: the engine did not start; MISSED\n");
      return 1;
    }
    form.ServerBox()->setEditText("127.0.0.1");
    form.PortBox()->setText(QString::number(port));
    form.btn_ConnectClick();
    if (!WaitFor([&] { return form.ClientModel()->rowCount() == kMembers; }, 120000)) {
      std::printf("BENCH window storm: the list of %d did not arrive; MISSED\n", kMembers);
      return 1;
    }
    Serve(2000);
    const double quiet = CpuWindow(kRestWindowMs);
    std::vector<double> stops, rests, storms;
    const char* failed = nullptr;
    const auto step = [&](const char* aWhat, const std::function<bool()>& aDone, int aMs) {
      if (WaitFor(aDone, aMs)) return true;
      failed = aWhat;
      return false;
    };
    for (int r = 1; r <= kRounds; ++r) {
      if (!step(
              "Start TX enabled", [&] { return form.btn_TxStartButton()->isEnabled(); }, 60000))
        break;
      form.btn_TxStartButton()->click();
      if (!step(
              "TX approved", [&] { return logged("TX is approved and started") >= r; }, 60000))
        break;
      if (!step(
              "the storm", [&] { return !Nth(serverLog, "STORMING ", r).empty(); }, 60000))
        break;
      const int64_t click = MonotonicNs();
      form.btn_TxStopButton()->click();
      std::string when, storm;
      if (!step(
              "RX0", [&] { return !(when = Nth(serverLog, "WHEN ", r)).empty(); }, 300000))
        break;
      if (!step(
              "the storm's end", [&] { return !(storm = Nth(serverLog, "STORM ", r)).empty(); }, 300000))
        break;
      const double stop = static_cast<double>(std::stoll(when.substr(5)) - click) / 1e9;
      const int64_t stormEnd = std::stoll(storm.substr(storm.rfind(' ') + 1));
      const std::string began = Nth(serverLog, "STORMING ", r);
      storms.push_back(static_cast<double>(stormEnd - std::stoll(began.substr(9))) / 1e9);
      stops.push_back(stop);
      while (MonotonicNs() < stormEnd + int64_t{kRestAfterMs} * 1000000) Serve(50);
      rests.push_back(CpuWindow(kRestWindowMs));
    }
    if (static_cast<int>(stops.size()) < kRounds) {
      const QString log = form.LogView()->toPlainText();
      std::printf("BENCH window storm: round %zu did not complete (%s); MISSED\nwindow log: %s\n", stops.size() + 1,
                  failed ? failed : "?", log.right(3000).toUtf8().constData());
      met = false;
    } else {
      std::string s, rs, ss;
      bool stopMet = true, restMet = true;
      for (int r = 0; r < kRounds; ++r) {
        char b[64];
        std::snprintf(b, sizeof b, "%s%.2f s", r ? ", " : "", stops[r]);
        s += b;
        std::snprintf(b, sizeof b, "%s%.1f %%", r ? ", " : "", rests[r]);
        rs += b;
        std::snprintf(b, sizeof b, "%s%.2f s", r ? ", " : "", storms[r]);
        ss += b;
        stopMet = stopMet && stops[r] <= kGoalStopS;
        restMet = restMet && rests[r] <= quiet + kGoalRestPoints;
      }
      std::printf(
          "BENCH window storm, %d members, %d join and leave pairs a round (sent in %s): Stop TX to RX0 at the server "
          "%s "
          "(goal: within %.0f s every round; %s); CPU %d s after the storm %s of one core, quiet before %.1f %% "
          "(goal: at most %.0f points above; %s)\n",
          kMembers, kPairs, ss.c_str(), s.c_str(), kGoalStopS, stopMet ? "met" : "MISSED", kRestAfterMs / 1000,
          rs.c_str(), quiet, kGoalRestPoints, restMet ? "met" : "MISSED");
      met = stopMet && restMet;
    }
    form.close();
    WaitFor([&] { return form.ManagerTerminated() && !form.isVisible(); }, 60000);
  }
  SetGuiProgramLocationForTests(u"", u"");
  server.kill();
  server.waitForFinished();
  return met ? 0 : 1;
}

}  // namespace
}  // namespace qev

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  return qev::Run();
}

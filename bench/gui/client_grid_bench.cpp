// How long a client list of 5000 entries takes from the client-list event
// to the repainted grid of the windowed program (offscreen platform): the
// handler's work, the grid's layout and the paint of the visible rows.
// Prints the median and the worst of several rounds against one frame.
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTableView>
#include <QTemporaryDir>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui_bench_util.h"
#include "gui/Ovimar_Unit1.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_fileutils.h"

namespace qev {
namespace {

constexpr int kClients = 5000;
constexpr int kRounds = 15;
constexpr double kGoalMs = 16.0;

// Counts the paints of the grid's viewport.
class TPaintCounter : public QObject {
 public:
  int Paints = 0;
  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::Paint) ++Paints;
    return false;
  }
};

UnicodeString U(const std::string& s) { return Utf8StrToUnicodeStr(s); }

// A list as a big network sends it; aSeed varies the texts from one list to
// the next, as a new list of the same clients would.
TQEVClientsArray MakeList(int aSeed) {
  TQEVClientsArray list;
  list.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    TQEVClientRec c;
    const std::string n = std::to_string(i);
    c.cr_ClientIdU = U(std::string("id").append(n));
    c.cr_CallsignOpname = U(std::string("R").append(std::to_string(i % 10)).append("AB").append(n).append(", Operator ").append(n));
    c.cr_CityCityPart = U(std::string("City ").append(std::to_string((i + aSeed) % 977)));
    c.cr_Country = U(i % 3 ? "Norway" : "Russia");
    c.cr_BandChannel = U(std::to_string(144 + i % 3).append(".").append(std::to_string(100 + (i + aSeed) % 900)));
    c.cr_Description = U(std::string("Station ").append(n).append(" description text"));
    c.cr_Status = static_cast<TQEVVisibleStatus>((i + aSeed) % 3);
    c.cr_Muted = (i + aSeed) % 7 == 0;
    c.cr_ListenOnly = i % 11 == 0;
    list.push_back(std::move(c));
  }
  return list;
}

struct TTimes {
  std::vector<double> Cpu, Wall;
};

struct TFigures {
  double Median = 0, Worst = 0;
};

TFigures Summary(std::vector<double> aMs) {
  std::sort(aMs.begin(), aMs.end());
  return {aMs[aMs.size() / 2], aMs.back()};
}

// One list through the handler until the grid has painted it.
void Deliver(TForm1& aForm, TPaintCounter& aCounter, const TQEVClientsArray& aList, TTimes& aTimes) {
  QApplication::processEvents();
  const int paints = aCounter.Paints;
  QElapsedTimer t;
  t.start();
  const double cpu0 = ThreadCpuMs();
  aForm.ShowClients(aList);
  while (aCounter.Paints == paints) QApplication::processEvents(QEventLoop::AllEvents, 5);
  aTimes.Cpu.push_back(ThreadCpuMs() - cpu0);
  aTimes.Wall.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
}

// Judged by the CPU time; the wall time is shown beside it.
bool Report(const char* aWhat, const TTimes& aTimes) {
  const TFigures c = Summary(aTimes.Cpu), w = Summary(aTimes.Wall);
  std::printf(
      "BENCH client grid, %d clients, %s: CPU median %.2f ms, worst %.2f ms (wall median %.2f ms, worst %.2f ms) "
      "(goal: under %.0f ms; %s)\n",
      kClients, aWhat, c.Median, c.Worst, w.Median, w.Worst, kGoalMs, c.Median < kGoalMs ? "met" : "MISSED");
  return c.Median < kGoalMs;
}

int Run() {
  QTemporaryDir dir;
  SetGuiProgramLocationForTests(FileNameFromSys(dir.path().toStdString()), u"Ovimar");
  InitSetupData(SetupData);
  TForm1Options o;
  o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
  TForm1 form(o);
  form.resize(900, 700);
  form.show();
  TPaintCounter counter;
  form.ClientGrid()->viewport()->installEventFilter(&counter);
  QElapsedTimer settle;
  settle.start();
  while (settle.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);

  const TQEVClientsArray a = MakeList(0), b = MakeList(1);
  // The first list into an empty grid, then new lists replacing a full one
  // with the current row in the middle of the list (it is looked up again).
  TTimes first, replace;
  for (int r = 0; r < kRounds; ++r) {
    form.ShowClients({});
    QApplication::processEvents();
    Deliver(form, counter, a, first);
    form.ClientGrid()->setCurrentIndex(form.ClientModel()->index(kClients / 2, 0));
    Deliver(form, counter, r % 2 ? a : b, replace);
  }
  bool met = Report("first list", first);
  met = Report("new list over a full grid", replace) && met;

  form.close();
  QElapsedTimer end;
  end.start();
  while ((!form.ManagerTerminated() || form.isVisible()) && end.elapsed() < 60000)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  SetGuiProgramLocationForTests(u"", u"");
  return met ? 0 : 1;
}

}  // namespace
}  // namespace qev

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  return qev::Run();
}

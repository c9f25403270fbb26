// How long the windowed program's messages window takes per message of a
// flood, from a sender with a short name and from one with a name of 1000
// (and 3000) characters, with the window shown (offscreen platform): the
// append of each message and the paints that follow. A key pressed during a
// flood waits for the messages before it, so the long-name cost per message
// should stay within a small multiple of the short-name cost.
// Prints thread CPU time per message and the ratio against its goal.
#include <QApplication>
#include <QElapsedTimer>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "net/tuq_qev_message.h"

namespace qev {
namespace {

constexpr int kMessages = 5000;
// Messages handled between two turns of the event loop (paints).
constexpr int kBatch = 20;
constexpr double kGoalRatio = 2.0;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::unique_ptr<TQEVMessage> Message(const UnicodeString& aName, int aNumber) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_ClientIdU = u"id77";
  m->ClientFromRec.cr_CallsignOpname = aName;
  const std::string n = std::to_string(aNumber);
  m->AddLine(u"Flood line " + UnicodeString(n.begin(), n.end()));
  return m;
}

// CPU milliseconds per message of a flood from aName into a shown window.
double PerMessage(const UnicodeString& aName) {
  TMessagesForm w;
  w.resize(640, 480);
  w.show();
  QApplication::processEvents();
  const double start = ThreadCpuMs();
  for (int i = 0; i < kMessages; ++i) {
    w.ReceivedMessage(Message(aName, i));
    if (i % kBatch == kBatch - 1) QApplication::processEvents();
  }
  QApplication::processEvents();
  return (ThreadCpuMs() - start) / kMessages;
}

}  // namespace
}  // namespace qev

int main(int argc, char** argv) {
  using namespace qev;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitSetupData(SetupData);
  const UnicodeString shortName = u"R5AB, Operator";
  const UnicodeString long1000(1000, u'W');
  const UnicodeString long3000(3000, u'W');
  const double s = PerMessage(shortName);
  const double l1 = PerMessage(long1000);
  const double l3 = PerMessage(long3000);
  const double worst = std::max(l1, l3) / s;
  const bool met = worst <= kGoalRatio;
  std::printf(
      "BENCH messages flood, %d messages into a shown window: CPU per message %.3f ms from a short name, "
      "%.3f ms from a 1000-character name, %.3f ms from a 3000-character name; worst ratio %.2f (goal: at most "
      "%.1f) %s\n",
      kMessages, s, l1, l3, worst, kGoalRatio, met ? "met" : "MISSED");
  return met ? 0 : 1;
}

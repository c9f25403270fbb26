// How long a key typed behind a flood of 200 messages waits in the windowed
// program's messages window (shown, offscreen platform), the flood from a
// short name, from a name drawn whole and from a name of 3000 characters:
// what waits is an event queued after the flood. Past the length drawn, a
// name should cost nothing more. Thread CPU time, the best of a few rounds
// that take turns, so that a busier moment of the machine falls on all.
// Prints the figures and the ratios against their goals.
#include <QApplication>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "gui_bench_util.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "net/tuq_qev_message.h"

namespace qev {
namespace {

constexpr int kFlood = 200;
constexpr int kRounds = 5;
// The 3000-character name against the name drawn whole, and against a short one.
constexpr double kGoalDrawnWhole = 1.5;
constexpr double kGoalShort = 3.0;

std::unique_ptr<TQEVMessage> Message(const UnicodeString& aName, const UnicodeString& aLine) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_ClientIdU = u"id5";
  m->ClientFromRec.cr_CallsignOpname = aName;
  m->AddLine(aLine);
  return m;
}

}  // namespace
}  // namespace qev

int main(int argc, char** argv) {
  using namespace qev;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitSetupData(SetupData);
  const UnicodeString names[] = {u"R5AB, Operator", UnicodeString(kShownNameMaxChars, u'L'),
                                 UnicodeString(3000, u'L')};
  std::vector<std::unique_ptr<TMessagesForm>> windows;
  for (const UnicodeString& name : names) {
    auto w = std::make_unique<TMessagesForm>();
    w->resize(600, 400);
    w->show();
    // The conversation at its line limit, where each new line drops the oldest.
    for (int i = 0; i < kConversationMaxLines / 3 + 10; ++i) w->ReceivedMessage(Message(name, u"x"));
    windows.push_back(std::move(w));
  }
  QApplication::processEvents();
  double best[3] = {1e12, 1e12, 1e12};
  for (int round = 0; round < kRounds; ++round) {
    for (int n = 0; n < 3; ++n) {
      TMessagesForm* w = windows[static_cast<size_t>(n)].get();
      const UnicodeString& name = names[n];
      bool reached = false;
      const double start = ThreadCpuMs();
      for (int i = 0; i < kFlood; ++i)
        QMetaObject::invokeMethod(
            w, [w, &name] { w->ReceivedMessage(Message(name, u"flood line")); }, Qt::QueuedConnection);
      QMetaObject::invokeMethod(w, [&reached] { reached = true; }, Qt::QueuedConnection);
      while (!reached) QApplication::processEvents(QEventLoop::AllEvents, 50);
      best[n] = std::min(best[n], ThreadCpuMs() - start);
    }
  }
  const double toWhole = best[2] / best[1];
  const double toShort = best[2] / best[0];
  const bool met = toWhole <= kGoalDrawnWhole && toShort <= kGoalShort;
  std::printf(
      "BENCH a key behind %d messages (CPU): %.1f ms from a short name, %.1f ms from a %d-character name, %.1f ms "
      "from a 3000-character name; ratio %.2f to the name drawn whole (goal: at most %.1f), %.2f to the short name "
      "(goal: at most %.1f) %s\n",
      kFlood, best[0], best[1], kShownNameMaxChars, best[2], toWhole, kGoalDrawnWhole, toShort, kGoalShort,
      met ? "met" : "MISSED");
  return met ? 0 : 1;
}

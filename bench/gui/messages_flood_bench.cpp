// How long the windowed program's messages window takes per message of a
// flood, from a sender with a short name and from one with a name of 1000
// (and 3000) characters, with the window shown (offscreen platform): the
// append of each message and the paints that follow. A key pressed during a
// flood waits for the messages before it, so the long-name cost per message
// should stay within a small multiple of the short-name cost.
// Prints thread CPU time per message and the ratio against its goal.
//
// Then how long a key waits for its answer (the key handled and the control
// it went to painted again) while a flood of long (500 and 2000 characters)
// and many-line (400 lines) messages is handed over as the engine hands it
// (a bounded queue filled by another thread, one share per turn), with the
// messages window hidden and shown, against the same key in a quiet window:
// the key-answer ratio, median and worst, in wall time. A setting that has
// not finished within kSettingDeadlineMs (messages left waiting, a key never
// answered) is given up and reported as missed.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui_bench_util.h"
#include "gui/tuq_qev_gui_messages.h"
#include "gui/tuq_qev_gui_setup.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_mq.h"

namespace qev {
namespace {

constexpr int kMessages = 5000;
// Messages handled between two turns of the event loop (paints).
constexpr int kBatch = 20;
constexpr double kGoalRatio = 2.0;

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

// ---- the key-answer ratio

constexpr double kGoalKeyRatio = 10.0;

struct TFlood {
  const char* Name;
  int Messages;
  int Lines;
  int Chars;
};
constexpr TFlood kFloods[] = {
    {"short lines", 5000, 1, 16},
    {"500 characters", 5000, 1, 500},
    {"2000 characters", 2000, 1, 2000},
    {"400 lines", 200, 400, 40},
};

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A setting takes well under a second; one that has not finished in this
// time never will.
constexpr double kSettingDeadlineMs = 60000;

// Turns the event loop until aDone holds; false once aDeadlineMs (NowMs)
// has passed first.
bool TurnUntil(const std::function<bool()>& aDone, double aDeadlineMs) {
  QTimer wake;  // bounds each wait for events, so the deadline is seen
  wake.start(100);
  while (!aDone()) {
    if (NowMs() >= aDeadlineMs) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Presses a key on aTarget as the window system would (a queued event) and
// times it until aTarget has painted its answer.
class TKeyProbe : public QObject {
 public:
  explicit TKeyProbe(QWidget& aTarget) : f_Target(aTarget) { aTarget.installEventFilter(this); }
  bool Waiting() const { return f_PressedAt >= 0; }
  void Press() {
    f_PressedAt = NowMs();
    f_Handled = false;
    QCoreApplication::postEvent(&f_Target, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a"));
    QCoreApplication::postEvent(&f_Target, new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a"));
  }
  std::vector<double> Answers;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (aObject == &f_Target && f_PressedAt >= 0) {
      if (aEvent->type() == QEvent::KeyPress) f_Handled = true;
      if (aEvent->type() == QEvent::Paint && f_Handled) {
        Answers.push_back(NowMs() - f_PressedAt);
        f_PressedAt = -1;
      }
    }
    return false;
  }

 private:
  QWidget& f_Target;
  double f_PressedAt = -1;
  bool f_Handled = false;
};

double Median(std::vector<double> aValues) {
  if (aValues.empty()) return 0;
  std::sort(aValues.begin(), aValues.end());
  return aValues[aValues.size() / 2];
}

struct TKeyAnswer {
  bool Finished = false;
  int32_t Waiting = 0;  // messages left in the queue when given up
  double Quiet = 0;
  double Median = 0;
  double Worst = 0;
  size_t Keys = 0;
  int64_t Dropped = 0;
  double ShareCpu = 0;       // median thread CPU of one share, ms
  double ShareCpuWorst = 0;
};

std::unique_ptr<TQEVMessage> FloodMessage(const TFlood& aFlood, int aNumber) {
  auto m = std::make_unique<TQEVMessage>(fms_In);
  m->ClientFromRec.cr_ClientIdU = u"id77";
  m->ClientFromRec.cr_CallsignOpname = u"R5AB, Operator";
  const std::string n = std::to_string(aNumber);
  for (int l = 0; l < aFlood.Lines; ++l) {
    UnicodeString line(n.begin(), n.end());
    line.resize(static_cast<size_t>(aFlood.Chars), static_cast<char16_t>(u'a' + l % 26));
    m->AddLine(line);
  }
  return m;
}

TKeyAnswer KeyAnswer(const TFlood& aFlood, bool aShown) {
  TMessagesForm form;
  form.resize(640, 480);
  // The key goes to the messages window's edit when it is shown, else to a
  // window of its own standing for the main window.
  QLineEdit other;
  QWidget* target = form.TextEdit();
  if (aShown) {
    form.show();
  } else {
    other.resize(300, 40);
    other.show();
    target = &other;
  }
  QApplication::processEvents();
  TKeyProbe probe(*target);
  TKeyAnswer out;
  const double deadline = NowMs() + kSettingDeadlineMs;
  const auto answered = [&] { return !probe.Waiting(); };

  // Quiet: keys one after another.
  for (int i = 0; i < 30; ++i) {
    probe.Press();
    if (!TurnUntil(answered, deadline)) return out;
  }
  out.Quiet = Median(probe.Answers);
  probe.Answers.clear();

  // The flood, handed over as the engine does: one notice per batch, a
  // share per turn, told again while more wait.
  TQEVMessageQueue queue(16, kMessageRxQueueMaxMessages, kMessageRxQueueMaxChars);
  std::vector<double> shares;
  QObject engine;  // where the notices arrive, apart from the window's own queued work
  std::function<void()> serve = [&] {
    const uint64_t before = queue.Taken();
    const double cpu = ThreadCpuMs();
    ReceiveMessageShare(form, [&] { return queue.GetMessage(); });
    // What the window drew of it comes in the same turn.
    QApplication::sendPostedEvents(&form, QEvent::MetaCall);
    shares.push_back(ThreadCpuMs() - cpu);
    out.Dropped += queue.TakeDropped();
    if (queue.Taken() != before && queue.Count() > 0) QMetaObject::invokeMethod(&engine, serve, Qt::QueuedConnection);
  };
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (int i = 0; i < aFlood.Messages; ++i)
      if (queue.PutMessage(FloodMessage(aFlood, i))) QMetaObject::invokeMethod(&engine, serve, Qt::QueuedConnection);
    produced = true;
  });
  QTimer keys;
  QObject::connect(&keys, &QTimer::timeout, [&] {
    if (!probe.Waiting()) probe.Press();
  });
  keys.start(2);
  out.Finished = TurnUntil([&] { return produced.load() && queue.Count() == 0 && !probe.Waiting(); }, deadline);
  keys.stop();
  producer.join();
  out.Finished = out.Finished && TurnUntil([&] { return queue.Count() == 0; }, deadline);
  out.Waiting = queue.Count();
  out.Median = Median(probe.Answers);
  out.Worst = probe.Answers.empty() ? 0 : *std::max_element(probe.Answers.begin(), probe.Answers.end());
  out.Keys = probe.Answers.size();
  out.ShareCpu = Median(shares);
  out.ShareCpuWorst = shares.empty() ? 0 : *std::max_element(shares.begin(), shares.end());
  return out;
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
  bool met = worst <= kGoalRatio;
  std::printf(
      "BENCH messages flood, %d messages into a shown window: CPU per message %.3f ms from a short name, "
      "%.3f ms from a 1000-character name, %.3f ms from a 3000-character name; worst ratio %.2f (goal: at most "
      "%.1f) %s\n",
      kMessages, s, l1, l3, worst, kGoalRatio, met ? "met" : "MISSED");
  for (const TFlood& f : kFloods)
    for (const bool shown : {false, true}) {
      const TKeyAnswer a = KeyAnswer(f, shown);
      if (!a.Finished) {
        met = false;
        std::printf(
            "BENCH messages flood, key answer, %d messages of %s (%d x %d), messages window %s: did not finish "
            "within %.0f s (%d messages left waiting, %zu keys answered) MISSED\n",
            f.Messages, f.Name, f.Lines, f.Chars, shown ? "shown" : "hidden", kSettingDeadlineMs / 1000, a.Waiting,
            a.Keys);
        std::fflush(stdout);
        continue;
      }
      const double ratio = a.Quiet > 0 ? a.Median / a.Quiet : 0;
      const double worstRatio = a.Quiet > 0 ? a.Worst / a.Quiet : 0;
      const bool ok = ratio <= kGoalKeyRatio;
      met = met && ok;
      std::printf(
          "BENCH messages flood, key answer, %d messages of %s (%d x %d), messages window %s: quiet %.2f ms, during "
          "the flood median %.2f ms, worst %.2f ms over %zu keys, %lld dropped; one share of the flood: CPU median %.2f ms, "
          "worst %.2f ms; key-answer ratio %.1f (worst %.1f, goal: median at most %.0f) %s\n",
          f.Messages, f.Name, f.Lines, f.Chars, shown ? "shown" : "hidden", a.Quiet, a.Median, a.Worst, a.Keys,
          static_cast<long long>(a.Dropped), a.ShareCpu, a.ShareCpuWorst, ratio, worstRatio, kGoalKeyRatio,
          ok ? "met" : "MISSED");
      std::fflush(stdout);
    }
  return met ? 0 : 1;
}

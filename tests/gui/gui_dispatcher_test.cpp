// The Qt owner dispatcher: calls from other threads run in the GUI thread
// while their caller waits; calls from the GUI thread run at once.
#include <QtTest>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "gui/tuq_qev_gui_dispatcher.h"

namespace qev {

// Each test builds its own dispatcher in the GUI thread, which makes this thread the owner;
// workers call Synchronize from a std::thread, and the test thread serves them through WaitServing
// or the event loop.
class GuiDispatcherTest : public QObject {
  Q_OBJECT

 private slots:
  void callFromAnotherThreadRunsInTheGuiThreadWhileTheCallerWaits() {
    TQEVQtOwnerDispatcher d;
    QThread* gui = QThread::currentThread();
    std::atomic<QThread*> ranIn{nullptr};
    std::atomic<bool> returned{false};
    std::atomic<bool> release{false};
    std::thread worker([&] {
      d.Synchronize([&] {
        ranIn = QThread::currentThread();
        // The caller must still be waiting while the call runs.
        release = !returned.load();
      });
      returned = true;
    });
    // WaitServing runs queued calls here until the predicate holds or 20000 ms pass; without
    // serving, the worker would stay blocked and join would hang.
    QVERIFY(d.WaitServing([&] { return returned.load(); }, 20000));
    worker.join();
    QCOMPARE(ranIn.load(), gui);
    QVERIFY(release.load());
  }

  void callFromTheGuiThreadRunsAtOnce() {
    TQEVQtOwnerDispatcher d;
    // True because d was created in this thread.
    QVERIFY(d.InOwnerThread());
    int n = 0;
    d.Synchronize([&] { ++n; });
    QCOMPARE(n, 1);
  }

  void callsKeepTheirOrder() {
    TQEVQtOwnerDispatcher d;
    std::vector<int> seen;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      // Each call blocks the worker until it is served, so the fifty calls arrive one at a time;
      // seen is touched only in the GUI thread, so it needs no lock.
      for (int i = 0; i < 50; ++i) d.Synchronize([&seen, i] { seen.push_back(i); });
      done = true;
    });
    QVERIFY(d.WaitServing([&] { return done.load(); }, 20000));
    worker.join();
    QCOMPARE(int(seen.size()), 50);
    for (int i = 0; i < 50; ++i) QCOMPARE(seen[static_cast<size_t>(i)], i);
  }

  void anExceptionOfTheCallReachesTheCaller() {
    TQEVQtOwnerDispatcher d;
    std::atomic<bool> caught{false};
    std::thread worker([&] {
      try {
        // The exception is thrown in the GUI thread, yet it must come out of Synchronize in the
        // worker with its type and text.
        d.Synchronize([] { throw std::runtime_error("boom"); });
      } catch (const std::runtime_error& e) {
        caught = std::string(e.what()) == "boom";
      }
    });
    QVERIFY(d.WaitServing([&] { return caught.load(); }, 20000));
    worker.join();
  }

  void waitServingTimesOutWhenNothingHappens() {
    TQEVQtOwnerDispatcher d;
    // A predicate that never holds gives false after 30 ms; one that already holds gives true even
    // with a timeout of 0.
    QVERIFY(!d.WaitServing([] { return false; }, 30));
    QVERIFY(d.WaitServing([] { return true; }, 0));
  }

  void theEventLoopServesCallsToo() {
    TQEVQtOwnerDispatcher d;
    std::atomic<bool> ran{false};
    std::thread worker([&] { d.Synchronize([&] { ran = true; }); });
    // No WaitServing here: the macro spins the event loop, which must serve the call as well.
    QTRY_VERIFY_WITH_TIMEOUT(ran.load(), 20000);
    worker.join();
  }

  void closeRefusesNewCallsAndReleasesQueuedOnes() {
    TQEVQtOwnerDispatcher d;
    std::atomic<int> refused{0};
    std::atomic<bool> ran{false};
    std::atomic<bool> calling{false};
    std::thread worker([&] {
      calling = true;
      try {
        d.Synchronize([&] { ran = true; });
      } catch (const EOwnerDispatcherClosed&) {
        ++refused;
      }
    });
    // No event is looked at between the worker's call and the close: the
    // call is either refused at once or queued and then dropped.
    while (!calling.load()) std::this_thread::yield();
    d.Close();
    QTRY_VERIFY_WITH_TIMEOUT(refused.load() == 1, 20000);
    worker.join();
    // The call was refused or dropped by Close, never run.
    QVERIFY(!ran.load());

    // After Close, a new call from another thread is refused at once.
    std::thread late([&] {
      try {
        d.Synchronize([&] { ran = true; });
      } catch (const EOwnerDispatcherClosed&) {
        ++refused;
      }
    });
    late.join();
    QCOMPARE(refused.load(), 2);
    QVERIFY(!ran.load());
    // Even the GUI thread's own call, which otherwise runs at once, is refused after Close.
    QVERIFY_THROWS_EXCEPTION(EOwnerDispatcherClosed, d.Synchronize([] {}));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiDispatcherTest)
#include "gui_dispatcher_test.moc"

// The sound devices the audio dialog offers are those the console program
// lists (`Ovicon audio`, run as a process) on the same ALSA configuration:
// on a fresh start, with a configuration written while the program runs,
// and with none at all, which the dialog then says. Alt+Down on a device
// box offers what the box lists. The engine's thread reads the lists afresh
// (the sound library started again): a start that does not end holds that
// reading, never the dialog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <QAbstractItemView>
#include <QComboBox>
#include <QMessageBox>
#include <QStatusBar>
#include <QtTest>

#include "audio/tuq_portaudio.h"
#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_gui_audio.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/support/test_tools.h"

namespace qev {

using namespace guitest;

namespace {

// A null PCM under a name of its own (ALSA's "null" itself is not listed),
// and a plug PCM over a second one.
constexpr const char* kOneNull = "pcm.mynullpcm {\n  type null\n}\n";
constexpr const char* kPlugOverNull = "pcm.myplug {\n  type plug\n  slave.pcm \"myother\"\n}\npcm.myother {\n  type null\n}\n";

struct TDeviceLists {
  QStringList In, Out;
};

// What `Ovicon audio` lists with HOME at aHome; false, with why, when it
// did not run to its end.
bool ConsoleLists(const QString& aHome, TDeviceLists& aLists, QString& aWhy) {
  const test::TRunResult r = test::RunProgram({"env", "HOME=" + aHome.toStdString(), QEV_OVICON_PATH, "audio"});
  if (r.ExitCode != 0) {
    aWhy = QStringLiteral("Ovicon audio ended with %1").arg(r.ExitCode);
    return false;
  }
  QStringList* list = nullptr;
  bool seenIn = false, seenOut = false;
  for (QString line : QString::fromStdString(r.Output).split(QLatin1Char('\n'))) {
    line = line.trimmed();
    if (line == QLatin1String("[AUDIO INPUT DEVICES]")) {
      list = &aLists.In;
      seenIn = true;
    } else if (line == QLatin1String("[AUDIO OUTPUT DEVICES]")) {
      list = &aLists.Out;
      seenOut = true;
    } else if (!line.isEmpty() && list) {
      *list << line;
    }
  }
  if (!seenIn || !seenOut) aWhy = QStringLiteral("Ovicon audio listed no device sections");
  return seenIn && seenOut;
}

// True once no start or call holds the sound library any more.
bool LibraryFreesUp() {
  return QTest::qWaitFor(
      [] {
        TPaLibraryLock library(0);
        return library.Owns();
      },
      kWaitMs);
}

QStringList Items(const QComboBox& aBox) {
  QStringList items;
  for (int i = 0; i < aBox.count(); ++i) items << aBox.itemText(i);
  return items;
}

// What the two device boxes offer, the text each shows, and the status line.
struct TDialogShows {
  TDeviceLists Lists;
  QString CaptShown, PlayShown, Status;
  bool PopupsOffer = true;
  QString PopupProblem;
};

}  // namespace

class GuiAudioDevicesTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTestTempDir> dir;

  // Opens the dialog on aWindow's engine and reads it once the engine's
  // fresh reading is in it (aWhileReading is called first, with the dialog
  // up); Alt+Down on each box must drop down the box's own items.
  TDialogShows OpenDialog(TForm1& aWindow, const std::function<void(TAudioSelectForm&)>& aWhileReading = {}) {
    TDialogShows shows;
    auto run = WhenModal<TAudioSelectForm>([&](TAudioSelectForm& f) {
      if (aWhileReading) {
        aWhileReading(f);
        if (QTest::currentTestFailed()) return;
      }
      QVERIFY2(QTest::qWaitFor([&] { return f.DevicesListsFresh(); }, kWaitMs),
               "the engine never read the device lists afresh");
      for (const char* name : {"cbx_DevCapt", "cbx_DevPlay"}) {
        auto* box = f.findChild<QComboBox*>(QLatin1String(name));
        QVERIFY(box);
        const bool capt = QByteArray(name) == "cbx_DevCapt";
        (capt ? shows.Lists.In : shows.Lists.Out) = Items(*box);
        // The placeholder is what a box without a chosen device shows.
        (capt ? shows.CaptShown : shows.PlayShown) = box->currentIndex() < 0 ? box->placeholderText() : box->currentText();
        if (box->count() == 0) continue;
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Down, Qt::AltModifier);
        const bool open = QTest::qWaitFor([&] { return box->view()->isVisible(); }, kWaitMs);
        if (!open || box->view()->model()->rowCount() != box->count()) {
          shows.PopupsOffer = false;
          shows.PopupProblem = QStringLiteral("%1: open %2, %3 items dropped down of %4")
                                   .arg(name)
                                   .arg(open)
                                   .arg(box->view()->model()->rowCount())
                                   .arg(box->count());
        }
        box->hidePopup();
      }
      shows.Status = f.findChild<QStatusBar*>(QStringLiteral("StatusBar1"))->currentMessage();
      f.reject();
    });
    ExecuteAudioSelectForm(&aWindow, *aWindow.Manager());
    if (!run->Ran) QTest::qFail("the audio dialog never came up", __FILE__, __LINE__);
    return shows;
  }

 private slots:
  void init() {
    // A fresh start: a program directory without settings.
    dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    InitSetupData(SetupData);
  }
  void cleanup() {
    SetGuiProgramLocationForTests(u"", u"");
    dir.reset();
  }

  void theDialogOffersWhatTheConsoleLists_data() {
    QTest::addColumn<QString>("atStart");
    QTest::addColumn<QString>("later");
    QTest::newRow("a null device named otherwise, fresh start") << kOneNull << "";
    QTest::newRow("a plug over a null device") << kPlugOverNull << "";
    QTest::newRow("configuration written while the program runs") << "" << kOneNull;
    QTest::newRow("a device gone while the program runs") << kOneNull << "\n";
    QTest::newRow("no device") << "" << "";
  }
  void theDialogOffersWhatTheConsoleLists() {
    QFETCH(QString, atStart);
    QFETCH(QString, later);
    TTestTempDir home;
    const QString homePath = QString::fromStdString(home.Path());
    qputenv("HOME", homePath.toUtf8());
    WriteWholeFile(home.File(".asoundrc"), atStart.toStdString());
    auto w = StartedWindow();
    QVERIFY(w);
    if (!later.isEmpty()) WriteWholeFile(home.File(".asoundrc"), later.toStdString());

    TDeviceLists console;
    QString why;
    QVERIFY2(ConsoleLists(homePath, console, why), qPrintable(why));
    const TDialogShows shows = OpenDialog(*w);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(shows.Lists.In, console.In);
    QCOMPARE(shows.Lists.Out, console.Out);
    QVERIFY2(shows.PopupsOffer, qPrintable(shows.PopupProblem));
    // A fresh start has chosen no device; a box without any says so.
    auto shown = [](const QStringList& aList) {
      return aList.isEmpty() ? QStringLiteral("No device found") : QStringLiteral("No device chosen");
    };
    QCOMPARE(shows.CaptShown, shown(console.In));
    QCOMPARE(shows.PlayShown, shown(console.Out));
    if (console.In.isEmpty() && console.Out.isEmpty())
      QCOMPARE(shows.Status, QStringLiteral("No sound device found: nothing can be sent or heard."));
    else if (!console.In.isEmpty() && !console.Out.isEmpty())
      QVERIFY2(shows.Status.isEmpty(), qPrintable(shows.Status));
    QVERIFY(CloseAndWait(*w));
    // A start the answer released may still be probing the device: its
    // writer stays until the library is free again, or that start blocks
    // anew and holds the library for the next test.
    QVERIFY2(LibraryFreesUp(), "a library start still holds the library");
  }

  // A device whose opening blocks (a FIFO without a writer), added while the
  // program runs, holds the library's start that reads the lists afresh:
  // the dialog comes up all the same with the lists read last, says that it
  // is looking, and shows the fresh lists once the device answers.
  void aLibraryStartThatDoesNotEndHoldsOnlyTheFreshLists() {
    TTestTempDir home;
    const QString homePath = QString::fromStdString(home.Path());
    qputenv("HOME", homePath.toUtf8());
    WriteWholeFile(home.File(".asoundrc"), kOneNull);
    TDeviceLists atStart;
    QString why;
    QVERIFY2(ConsoleLists(homePath, atStart, why), qPrintable(why));
    auto w = StartedWindow();
    QVERIFY(w);
    // The lists read last are those of this configuration, however long the
    // engine took to read them at its start.
    TQEVManager& m = *w->Manager();
    const uint64_t first = m.AudioDevicesNamesRefresh();
    QVERIFY2(QTest::qWaitFor([&] { return m.AudioDevicesNamesRead(first); }, kWaitMs),
             "the engine never read the device lists");
    const std::string fifo = home.File("hung.fifo");
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    WriteWholeFile(home.File(".asoundrc"), std::string(kOneNull) + "pcm.myhung {\n  type file\n  slave.pcm \"null\"\n  file \"" +
                                               home.File("hung.out") + "\"\n  infile \"" + fifo +
                                               "\"\n  format \"raw\"\n}\n");
    int writer = -1;
    const TDialogShows shows = OpenDialog(*w, [&](TAudioSelectForm& f) {
      QVERIFY(!f.DevicesListsFresh());
      QCOMPARE(f.findChild<QStatusBar*>(QStringLiteral("StatusBar1"))->currentMessage(),
               QStringLiteral("Looking for sound devices..."));
      QCOMPARE(Items(*f.findChild<QComboBox*>(QStringLiteral("cbx_DevCapt"))), atStart.In);
      QCOMPARE(Items(*f.findChild<QComboBox*>(QStringLiteral("cbx_DevPlay"))), atStart.Out);
      // Left waiting, the dialog says why, and goes on looking.
      const QStatusBar* status = f.findChild<QStatusBar*>(QStringLiteral("StatusBar1"));
      QVERIFY2(QTest::qWaitFor([&] { return status->currentMessage().contains("does not answer"); }, kWaitMs),
               qPrintable("the status bar still says: " + status->currentMessage()));
      QVERIFY(!f.DevicesListsFresh());
      QCOMPARE(Items(*f.findChild<QComboBox*>(QStringLiteral("cbx_DevCapt"))), atStart.In);
      // The device answers: the start ends.
      writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      QVERIFY(writer >= 0);
    });
    const bool released = writer >= 0;
    if (!released) writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct TCloser {
      int Fd;
      ~TCloser() {
        if (Fd >= 0) ::close(Fd);
      }
    } closer{writer};
    if (QTest::currentTestFailed()) return;
    TDeviceLists console;
    QVERIFY2(ConsoleLists(homePath, console, why), qPrintable(why));
    QVERIFY(console.In != atStart.In);
    QCOMPARE(shows.Lists.In, console.In);
    QCOMPARE(shows.Lists.Out, console.Out);
    // The lists found replace what the status bar said meanwhile.
    QVERIFY2(shows.Status.isEmpty(), qPrintable(shows.Status));
    QVERIFY(CloseAndWait(*w));
    // A start the answer released may still be probing the device: its
    // writer stays until the library is free again, or that start blocks
    // anew and holds the library for the next test.
    QVERIFY2(LibraryFreesUp(), "a library start still holds the library");
  }

  // The sound library held by another thread that stands still (a start
  // blocked on a device): the engine cannot start, and the window says so in
  // its log and in a box, without running an event loop of its own under
  // its caller; the box answered, the window closes.
  void anEngineThatCannotStartTheLibraryHoldsNoCaller() {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool tried = false;
    bool held = false;
    std::thread holder([&] {
      // A start of an earlier test that a loaded machine has not ended yet
      // is waited for.
      TPaLibraryLock library(kPaLibraryWaitMs, lw_WhileHolderWorks);
      std::unique_lock<std::mutex> l(m);
      tried = true;
      held = library.Owns();
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    });
    struct TRelease {
      std::mutex& M;
      std::condition_variable& Cv;
      bool& Release;
      std::thread& Holder;
      ~TRelease() {
        {
          std::lock_guard<std::mutex> l(M);
          Release = true;
        }
        Cv.notify_all();
        Holder.join();
      }
    } releaser{m, cv, release, holder};
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return tried; });
      QVERIFY2(held, "the library was not free");
    }
    auto w = std::make_unique<TForm1>();
    w->show();
    const auto box = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };
    QVERIFY2(QTest::qWaitFor([&] { return LogHas(*w, "ERROR: QEV engine") && box() && box()->isVisible(); }, kWaitMs),
             qPrintable(w->LogView()->toPlainText()));
    QVERIFY2(LogHas(*w, kPaLibraryBusyText), qPrintable(w->LogView()->toPlainText()));
    QVERIFY(box()->text().contains(kPaLibraryBusyText));
    QVERIFY(!w->Manager());
    box()->button(QMessageBox::Ok)->click();
    QVERIFY(QTest::qWaitFor([&] { return !w->isVisible(); }, kWaitMs));
  }

  // With no device chosen, the first Down (or Up, PgDown, PgUp) in a device
  // box chooses the first device, which the engine takes at once; a later
  // Down goes on to the next one.
  void theFirstKeyInAnEmptyChoiceTakesTheFirstDevice_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Down") << int(Qt::Key_Down);
    QTest::newRow("Up") << int(Qt::Key_Up);
    QTest::newRow("PgDown") << int(Qt::Key_PageDown);
    QTest::newRow("PgUp") << int(Qt::Key_PageUp);
  }
  void theFirstKeyInAnEmptyChoiceTakesTheFirstDevice() {
    QFETCH(int, key);
    TTestTempDir home;
    qputenv("HOME", QByteArray::fromStdString(home.Path()));
    WriteWholeFile(home.File(".asoundrc"), std::string(kOneNull) + kPlugOverNull);
    auto w = StartedWindow();
    QVERIFY(w);
    auto run = WhenModal<TAudioSelectForm>([&](TAudioSelectForm& f) {
      QVERIFY(QTest::qWaitFor([&] { return f.DevicesListsFresh(); }, kWaitMs));
      for (const char* name : {"cbx_DevCapt", "cbx_DevPlay"}) {
        auto* box = f.findChild<QComboBox*>(QLatin1String(name));
        QVERIFY(box);
        QVERIFY2(box->count() >= 2, qPrintable(Items(*box).join(", ")));
        QCOMPARE(box->currentIndex(), -1);
        box->setFocus();
        QTest::keyClick(box, Qt::Key(key));
        QCOMPARE(box->currentIndex(), 0);
        const UnicodeString chosen =
            QByteArray(name) == "cbx_DevCapt" ? w->Manager()->CaptDeviceName() : w->Manager()->PlayDeviceName();
        QCOMPARE(Q(chosen), box->itemText(0));
        if (key == Qt::Key_Down) {
          QTest::keyClick(box, Qt::Key_Down);
          QCOMPARE(box->currentIndex(), 1);
        }
      }
      f.reject();
    });
    ExecuteAudioSelectForm(w.get(), *w->Manager());
    QVERIFY(run->Ran);
    QVERIFY(CloseAndWait(*w));
  }

  // A fresh start has chosen no device while the machine has one: the log
  // says first that none is chosen, and only then that it is tried again.
  void noDeviceChosenIsSaidBeforeItIsTriedAgain() {
    TTestTempDir home;
    qputenv("HOME", QByteArray::fromStdString(home.Path()));
    WriteWholeFile(home.File(".asoundrc"), kOneNull);
    auto w = StartedWindow();
    QVERIFY(w);
    const QString why = QStringLiteral("No audio input (capture) device specified.");
    const QString retry = QStringLiteral("CAPT: the sound device does not answer");
    QVERIFY(WaitLog(*w, why));
    QVERIFY(WaitLog(*w, retry));
    const QString log = w->LogView()->toPlainText();
    QVERIFY2(log.indexOf(why) < log.indexOf(retry), qPrintable(log));
    QCOMPARE(log.count(why), 1);
    QVERIFY(CloseAndWait(*w));
  }

  // An engine without sound devices says so in the dialog, whatever the machine has.
  void anEngineWithoutSoundSaysSo() {
    TForm1Options options;
    options.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    auto w = std::make_unique<TForm1>(options);
    w->show();
    QVERIFY(WaitLog(*w, "QEV engine started"));
    const TDialogShows shows = OpenDialog(*w);
    if (QTest::currentTestFailed()) return;
    QVERIFY(shows.Lists.In.isEmpty() && shows.Lists.Out.isEmpty());
    QCOMPARE(shows.CaptShown, QStringLiteral("No device found"));
    QCOMPARE(shows.PlayShown, QStringLiteral("No device found"));
    QCOMPARE(shows.Status, QStringLiteral("No sound device found: nothing can be sent or heard."));
    QVERIFY(CloseAndWait(*w));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiAudioDevicesTest)
#include "gui_audio_devices_test.moc"

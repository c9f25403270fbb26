// The audio devices dialog on a running engine with the test's sound devices.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_gui_audio.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"

namespace qev {

using namespace guitest;

namespace {

template <class T>
T* Child(QWidget& w, const char* aName) {
  return w.findChild<T*>(QLatin1String(aName));
}

constexpr const char* kSettings =
    "\xEF\xBB\xBF[Audio]\r\nInDevice=ALSA:qevtestnull\r\nOutDevice=ALSA:qevtestnull\r\n"
    "[Manager]\r\nDynamicPasswordMode=NO\r\n";

// Leaving a number edit is what applies it.
void Leave(QWidget& aDialog, QAbstractSpinBox* aEdit) {
  aEdit->clearFocus();
  Child<QComboBox>(aDialog, "cbx_DevPlay")->setFocus();
  // Where the platform gives no focus, the edit is told directly.
  emit aEdit->editingFinished();
}

}  // namespace

class GuiAudioTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TTestTempDir> dir;
  TTestTempDir home;
  std::unique_ptr<TForm1> w;

  std::string Settings() const { return ReadWholeFile(dir->File("Ovimar.ini")); }

  // Runs the dialog on the window's engine; aDrive acts on it while it is
  // up, once its device boxes list what the engine has read for it (as a
  // user waits for the devices before choosing one).
  void Run(std::function<void(TAudioSelectForm&)> aDrive) {
    auto run = WhenModal<TAudioSelectForm>([drive = std::move(aDrive)](TAudioSelectForm& f) {
      QVERIFY2(QTest::qWaitFor([&] { return f.DevicesListsFresh(); }, kWaitMs),
               "the engine never read the device lists");
      drive(f);
    });
    ExecuteAudioSelectForm(w.get(), *w->Manager());
    QVERIFY(run->Ran);
  }

 private slots:
  void initTestCase() {
    QVERIFY2(TestLocaleInEffect(), qPrintable(TestLocaleProblem()));
    // Two devices, so that one can be switched to the other.
    WriteWholeFile(home.File(".asoundrc"), "pcm.qevtestnull {\n  type null\n}\npcm.qevtestnull2 {\n  type null\n}\n");
    qputenv("HOME", QByteArray::fromStdString(home.Path()));
    qputenv("JACK_NO_START_SERVER", "1");
  }

  void init() {
    dir = std::make_unique<TTestTempDir>();
    SetGuiProgramLocationForTests(FileNameFromSys(dir->Path()), u"Ovimar");
    WriteWholeFile(dir->File("Ovimar.ini"), kSettings);
    InitSetupData(SetupData);
    w = StartedWindow();
    QVERIFY(w);
  }
  void cleanup() {
    if (w) QVERIFY(CloseAndWait(*w));
    w.reset();
    SetGuiProgramLocationForTests(u"", u"");
    dir.reset();
  }

  void okWithoutChangeWritesNothing() {
    TQEVManager& m = *w->Manager();
    const TQEVAudioDialogValues before = ReadAudioDialogValues(m);
    Run([](TAudioSelectForm& f) {
      auto* dev = Child<QComboBox>(f, "cbx_DevCapt");
      QVERIFY(dev->count() >= 2);
      QCOMPARE(dev->currentText(), QString("ALSA:qevtestnull"));
      QCOMPARE(Child<QComboBox>(f, "cbx_CaptSampleRate")->count(), 14);
      QCOMPARE(Child<QComboBox>(f, "cbx_PlayQuality48K")->itemText(4), QString("SUPER"));
      SaveShot(f, "audio_dialog");
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QCOMPARE(Settings(), std::string(kSettings));
    QVERIFY(!AudioDialogValuesDiffer(before, ReadAudioDialogValues(m)));
  }

  void agcLevelIsClampedWhenTheFieldIsLeft_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("shown");
    QTest::newRow("above") << "120" << 95;
    QTest::newRow("below") << "7" << 50;
    QTest::newRow("inside") << "70" << 70;
  }
  void agcLevelIsClampedWhenTheFieldIsLeft() {
    QFETCH(QString, typed);
    QFETCH(int, shown);
    TQEVManager& m = *w->Manager();
    const int32_t level = m.CaptAGCLevel();
    int seen = 0, engine = 0;
    Run([&](TAudioSelectForm& f) {
      auto* edit = Child<QSpinBox>(f, "jse_CaptAGCLevel");
      edit->setFocus();
      edit->selectAll();
      QTest::keyClicks(edit, typed);
      Leave(f, edit);
      seen = edit->value();
      engine = m.CaptAGCLevel();
      Child<QPushButton>(f, "btn_Cancel")->click();
    });
    QCOMPARE(seen, shown);
    QCOMPARE(engine, shown);
    // Cancel gave the engine its level back, and the settings too.
    QCOMPARE(m.CaptAGCLevel(), level);
    QCOMPARE(SetupData.Audio.CaptAGC.agcpcfg_Level == shown, level == shown);
    QCOMPARE(Settings(), std::string(kSettings));
  }

  void cancelRestoresEveryValueChanged() {
    TQEVManager& m = *w->Manager();
    // Values the dialog does not show must survive a Cancel as well.
    m.SetCaptHPFFreq(450);
    m.SetCaptHPFGain(2.0f);
    m.SetPlayHPFFreq(420);
    const TQEVAudioDialogValues before = ReadAudioDialogValues(m);
    QCOMPARE(before.CaptDevice, UnicodeString(u"ALSA:qevtestnull"));
    Run([&](TAudioSelectForm& f) {
      auto* dev = Child<QComboBox>(f, "cbx_DevCapt");
      dev->setCurrentIndex(dev->findText("ALSA:qevtestnull2"));
      QCOMPARE(m.CaptDeviceName(), UnicodeString(u"ALSA:qevtestnull2"));
      auto* rate = Child<QComboBox>(f, "cbx_PlaySampleRate");
      rate->setCurrentIndex(rate->findText("8000"));
      QCOMPARE(m.PlaySampleRate(), 8000);
      Child<QCheckBox>(f, "cbx_CaptHPFEnabled")->click();
      Child<QSpinBox>(f, "jse_CaptHPFOrder")->setValue(7);
      Child<QSpinBox>(f, "sed_PlayFactor")->setValue(4);
      Child<QCheckBox>(f, "cbx_CaptDTMFEnable")->click();
      Child<QCheckBox>(f, "cbx_PlayAGCEnabled")->click();
      QVERIFY(AudioDialogValuesDiffer(before, ReadAudioDialogValues(m)));
      QTest::keyClick(&f, Qt::Key_Escape);
    });
    const TQEVAudioDialogValues after = ReadAudioDialogValues(m);
    QVERIFY(!AudioDialogValuesDiffer(before, after));
    QCOMPARE(after.CaptHPFFreq, 450);
    QCOMPARE(after.CaptHPFGain, 2.0f);
    QCOMPARE(after.PlayHPFFreq, 420);
    QCOMPARE(after.CaptDevice, UnicodeString(u"ALSA:qevtestnull"));
    QCOMPARE(Settings(), std::string(kSettings));
  }

  void openingNeverSwitchesADevice() {
    TQEVManager& m = *w->Manager();
    // A device that is not in the list: the box shows nothing chosen.
    m.SetCaptDeviceName(u"ALSA:unplugged");
    Run([&](TAudioSelectForm& f) {
      QCOMPARE(Child<QComboBox>(f, "cbx_DevCapt")->currentIndex(), -1);
      QCOMPARE(m.CaptDeviceName(), UnicodeString(u"ALSA:unplugged"));
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QCOMPARE(m.CaptDeviceName(), UnicodeString(u"ALSA:unplugged"));
    QCOMPARE(Settings(), std::string(kSettings));
  }

  // A '.' is the decimal point whatever the locale (this test also runs
  // under a German locale, where '.' groups thousands): what is typed goes
  // live, is shown back with a '.', and is what OK stores.
  void decimalsAreReadAndShownAlikeInEveryLocale() {
    TQEVManager& m = *w->Manager();
    QString gainShown, maxShown;
    float gainLive = 0, maxLive = 0;
    Run([&](TAudioSelectForm& f) {
      auto* gain = Child<QDoubleSpinBox>(f, "jce_CaptGainK");
      gain->setFocus();
      gain->selectAll();
      QTest::keyClicks(gain, "1.5");
      Leave(f, gain);
      gainShown = gain->text();
      gainLive = m.CaptGainK();
      auto* maxGain = Child<QDoubleSpinBox>(f, "jce_PlayAGCMaxGain");
      maxGain->setFocus();
      maxGain->selectAll();
      QTest::keyClicks(maxGain, "20.5");
      Leave(f, maxGain);
      maxShown = maxGain->text();
      maxLive = m.PlayAGCMaxGain();
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QCOMPARE(gainLive, 1.5f);
    QCOMPARE(maxLive, 20.5f);
    QCOMPARE(gainShown, QString("1.500"));
    QCOMPARE(maxShown, QString("20.5"));
    QCOMPARE(SetupData.Audio.aud_CaptGainK, 1.5f);
    QCOMPARE(SetupData.Audio.PlayAGC_c.agcpcfg_MaxGain, 20.5f);
  }

  void okStoresAndSavesWhatChanged() {
    TQEVManager& m = *w->Manager();
    Run([&](TAudioSelectForm& f) {
      auto* dev = Child<QComboBox>(f, "cbx_DevPlay");
      dev->setCurrentIndex(dev->findText("ALSA:qevtestnull2"));
      auto* gain = Child<QDoubleSpinBox>(f, "jce_CaptAGCMaxGain");
      gain->setFocus();
      gain->selectAll();
      QTest::keyClicks(gain, "75");
      Leave(f, gain);
      QCOMPARE(gain->value(), 60.0);
      Child<QPushButton>(f, "btn_OK")->click();
    });
    QCOMPARE(m.PlayDeviceName(), UnicodeString(u"ALSA:qevtestnull2"));
    QCOMPARE(SetupData.Audio.PlayDeviceName, UnicodeString(u"ALSA:qevtestnull2"));
    QCOMPARE(SetupData.Audio.CaptAGC.agcpcfg_MaxGain, 60.0f);
    const std::string ini = Settings();
    QVERIFY2(ini.find("ALSA:qevtestnull2") != std::string::npos, ini.c_str());
  }

  // OK on a change that the settings file does not take leaves the record
  // and the engine as they were before the dialog, and the file too.
  void okWhoseSaveFailsChangesNothing() {
    TQEVManager& m = *w->Manager();
    const TQEVAudioDialogValues before = ReadAudioDialogValues(m);
    const TQEVAudioParams record = SetupData.Audio;
    TFailingEventer failing(feet_Rename);
    SetGuiFileEventerForTests(&failing);
    auto run = WhenModal<TAudioSelectForm>([](TAudioSelectForm& f) {
      auto* dev = Child<QComboBox>(f, "cbx_DevPlay");
      dev->setCurrentIndex(dev->findText("ALSA:qevtestnull2"));
      Child<QCheckBox>(f, "cbx_CaptDTMFEnable")->click();
      Child<QPushButton>(f, "btn_OK")->click();
    });
    bool raised = false;
    try {
      ExecuteAudioSelectForm(w.get(), m);
    } catch (const std::exception&) {
      raised = true;
    }
    SetGuiFileEventerForTests(nullptr);
    QVERIFY(run->Ran);
    QVERIFY(raised);
    QVERIFY(!AudioDialogValuesDiffer(before, ReadAudioDialogValues(m)));
    QCOMPARE(Q(SetupData.Audio.PlayDeviceName), Q(record.PlayDeviceName));
    QCOMPARE(SetupData.Audio.aud_CaptDTMFEnabled, record.aud_CaptDTMFEnabled);
    QCOMPARE(Settings(), std::string(kSettings));
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiAudioTest)
#include "gui_audio_test.moc"

/*
 * Lets the user choose the capture and playback sound devices and their processing settings,
 * sending each change to the manager at once and undoing the changes on Cancel.
 * ExecuteAudioSelectForm asks the engine to read the device lists again and waits briefly for
 * them. Fill then keeps a snapshot of the manager's values in f_Rem and fills both sides with
 * f_Init set, so that the live handlers stay quiet. If the lists are not read yet, a timer looks
 * again until they are and refills only the device boxes. On OK the manager's values are compared
 * with the snapshot and, if they differ, written into the setup's audio section; on Cancel, or
 * when that save throws, the snapshot is put back.
 */
#include "gui/tuq_qev_gui_audio.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_watch.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

// Ranges that FormCreate gives the factor boxes, the Gain K box (from 0.0) and the HPF order
// boxes.
constexpr int kFactorMin = 1, kFactorMax = 5;
constexpr double kGainKMax = 10000.0;
constexpr int kHpfOrderMin = 5, kHpfOrderMax = 50;
// How long opening the dialog waits for the engine's fresh device lists
// (a start of the sound library) before it shows those read last, and how
// often it looks for them afterwards.
constexpr uint32_t kDevicesReadingWaitMs = 300;
// The period of the timer that Fill starts; RefillDevicesWhenRead runs at each tick.
constexpr int kDevicesReadingLookMs = 50;
// How long the dialog looks for the lists before it says that a device does
// not answer (a start of the library waits on each device in turn).
constexpr int kDevicesSilentMs = 3000;

// A form row label: the text with a colon after it, so "Factor" becomes "Factor:".
QString Label(const UnicodeString& aText) {
  return ToQ(aText + u":");
}

}  // namespace

// ---- the values

TQEVAudioDialogValues ReadAudioDialogValues(const TQEVManager& aManager) {
  // A snapshot of each setting the dialog can change, as the manager holds it now. Fill keeps one
  // to restore, and ExecuteAudioSelectForm compares a fresh one with it on OK.
  const TQEVManager& m = aManager;
  TQEVAudioDialogValues v;
  v.CaptDevice = m.CaptDeviceName();
  v.PlayDevice = m.PlayDeviceName();
  v.CaptRate = m.CaptSampleRate();
  v.PlayRate = m.PlaySampleRate();
  v.CaptQuality = m.CaptQuality();
  v.PlayQuality = m.PlayQuality();
  v.CaptFactor = m.CaptFactor();
  v.PlayFactor = m.PlayFactor();
  v.CaptGainK = m.CaptGainK();
  v.PlayGainK = m.PlayGainK();
  v.CaptAGC = m.CaptAGCEnabled();
  v.PlayAGC = m.PlayAGCEnabled();
  v.CaptAGCLevel = m.CaptAGCLevel();
  v.PlayAGCLevel = m.PlayAGCLevel();
  v.CaptAGCMaxGain = m.CaptAGCMaxGain();
  v.PlayAGCMaxGain = m.PlayAGCMaxGain();
  v.CaptAGCTimeConst = m.CaptAGCTimeConst();
  v.PlayAGCTimeConst = m.PlayAGCTimeConst();
  v.CaptHPF = m.CaptHPFEnabled();
  v.PlayHPF = m.PlayHPFEnabled();
  v.CaptHPFOrder = m.CaptHPFOrder();
  v.PlayHPFOrder = m.PlayHPFOrder();
  v.CaptHPFFreq = m.CaptHPFFreq();
  v.PlayHPFFreq = m.PlayHPFFreq();
  v.CaptHPFGain = m.CaptHPFGain();
  v.CaptDTMF = m.CaptDTMFEnabled();
  return v;
}

void RestoreAudioDialogValues(TQEVManager& m, const TQEVAudioDialogValues& v) {
  // The manager is read first, so that only the settings that differ are set again and an
  // unchanged device or rate is not applied a second time.
  const TQEVAudioDialogValues now = ReadAudioDialogValues(m);
  if (now.CaptDevice != v.CaptDevice) m.SetCaptDeviceName(v.CaptDevice);
  if (now.PlayDevice != v.PlayDevice) m.SetPlayDeviceName(v.PlayDevice);
  if (now.CaptRate != v.CaptRate) m.SetCaptSampleRate(v.CaptRate);
  if (now.PlayRate != v.PlayRate) m.SetPlaySampleRate(v.PlayRate);
  if (now.CaptQuality != v.CaptQuality) m.SetCaptQuality(v.CaptQuality);
  if (now.PlayQuality != v.PlayQuality) m.SetPlayQuality(v.PlayQuality);
  if (now.CaptFactor != v.CaptFactor) m.SetCaptFactor(v.CaptFactor);
  if (now.PlayFactor != v.PlayFactor) m.SetPlayFactor(v.PlayFactor);
  if (now.CaptGainK != v.CaptGainK) m.SetCaptGainK(v.CaptGainK);
  if (now.PlayGainK != v.PlayGainK) m.SetPlayGainK(v.PlayGainK);
  if (now.CaptAGC != v.CaptAGC) m.SetCaptAGCEnabled(v.CaptAGC);
  if (now.PlayAGC != v.PlayAGC) m.SetPlayAGCEnabled(v.PlayAGC);
  if (now.CaptAGCLevel != v.CaptAGCLevel) m.SetCaptAGCLevel(v.CaptAGCLevel);
  if (now.PlayAGCLevel != v.PlayAGCLevel) m.SetPlayAGCLevel(v.PlayAGCLevel);
  if (now.CaptAGCMaxGain != v.CaptAGCMaxGain) m.SetCaptAGCMaxGain(v.CaptAGCMaxGain);
  if (now.PlayAGCMaxGain != v.PlayAGCMaxGain) m.SetPlayAGCMaxGain(v.PlayAGCMaxGain);
  if (now.CaptAGCTimeConst != v.CaptAGCTimeConst) m.SetCaptAGCTimeConst(v.CaptAGCTimeConst);
  if (now.PlayAGCTimeConst != v.PlayAGCTimeConst) m.SetPlayAGCTimeConst(v.PlayAGCTimeConst);
  if (now.CaptHPF != v.CaptHPF) m.SetCaptHPFEnabled(v.CaptHPF);
  if (now.PlayHPF != v.PlayHPF) m.SetPlayHPFEnabled(v.PlayHPF);
  if (now.CaptHPFOrder != v.CaptHPFOrder) m.SetCaptHPFOrder(v.CaptHPFOrder);
  if (now.PlayHPFOrder != v.PlayHPFOrder) m.SetPlayHPFOrder(v.PlayHPFOrder);
  if (now.CaptHPFFreq != v.CaptHPFFreq) m.SetCaptHPFFreq(v.CaptHPFFreq);
  if (now.PlayHPFFreq != v.PlayHPFFreq) m.SetPlayHPFFreq(v.PlayHPFFreq);
  if (now.CaptHPFGain != v.CaptHPFGain) m.SetCaptHPFGain(v.CaptHPFGain);
  if (now.CaptDTMF != v.CaptDTMF) m.SetCaptDTMFEnabled(v.CaptDTMF);
}

bool AudioDialogValuesDiffer(const TQEVAudioDialogValues& a, const TQEVAudioDialogValues& b) {
  // True as soon as one of the compared fields differs; ExecuteAudioSelectForm writes no setup
  // when this is false.
  return a.CaptDevice != b.CaptDevice || a.PlayDevice != b.PlayDevice || a.CaptRate != b.CaptRate ||
         a.PlayRate != b.PlayRate || a.CaptQuality != b.CaptQuality || a.PlayQuality != b.PlayQuality ||
         a.CaptFactor != b.CaptFactor || a.PlayFactor != b.PlayFactor || a.CaptGainK != b.CaptGainK ||
         a.CaptAGC != b.CaptAGC || a.PlayAGC != b.PlayAGC || a.CaptAGCLevel != b.CaptAGCLevel ||
         a.PlayAGCLevel != b.PlayAGCLevel || a.CaptAGCMaxGain != b.CaptAGCMaxGain ||
         a.PlayAGCMaxGain != b.PlayAGCMaxGain || a.CaptHPF != b.CaptHPF || a.PlayHPF != b.PlayHPF ||
         a.CaptHPFOrder != b.CaptHPFOrder || a.PlayHPFOrder != b.PlayHPFOrder || a.CaptDTMF != b.CaptDTMF;
}

void StoreAudioDialogValues(const TQEVAudioDialogValues& v, TQEVAudioParams& a) {
  // Copies the values into the setup's audio parameters; the AGC enable flags are stored as 1 or 0
  // rather than as bools.
  a.CaptDeviceName = v.CaptDevice;
  a.CaptSampleRate = v.CaptRate;
  a.CaptQuality = v.CaptQuality;
  a.aud_CaptFactor = v.CaptFactor;
  a.aud_CaptGainK = v.CaptGainK;
  a.CaptAGC.agcpcfg_Enabled = v.CaptAGC ? 1 : 0;
  a.CaptAGC.agcpcfg_Level = v.CaptAGCLevel;
  a.CaptAGC.agcpcfg_MaxGain = v.CaptAGCMaxGain;
  a.CaptAGC.agcpcfg_TimeConst = v.CaptAGCTimeConst;
  a.aud_CaptHpfEnabled = v.CaptHPF;
  a.aud_CaptHpfOrder = v.CaptHPFOrder;
  a.aud_CaptDTMFEnabled = v.CaptDTMF;
  a.PlayDeviceName = v.PlayDevice;
  a.PlaySampleRate = v.PlayRate;
  a.PlayQuality = v.PlayQuality;
  a.aud_PlayFactor = v.PlayFactor;
  a.aud_PlayGainK = v.PlayGainK;
  a.PlayAGC_c.agcpcfg_Enabled = v.PlayAGC ? 1 : 0;
  a.PlayAGC_c.agcpcfg_Level = v.PlayAGCLevel;
  a.PlayAGC_c.agcpcfg_MaxGain = v.PlayAGCMaxGain;
  a.PlayAGC_c.agcpcfg_TimeConst = v.PlayAGCTimeConst;
  a.aud_PlayHpfEnabled = v.PlayHPF;
  a.aud_PlayHpfOrder = v.PlayHPFOrder;
}

// ---- the dialog

TAudioSelectForm::TAudioSelectForm(QWidget* aOwner, TQEVManager& aManager) : QDialog(aOwner), e_QEV(aManager) {
  setObjectName(QStringLiteral("TAudioSelectForm"));
  // FormCreate must come first: Connect wires the widgets it creates.
  FormCreate();
  Connect();
}

void TAudioSelectForm::FormCreate() {
  // Appended in steps: GCC 12 misreads a literal joined in front (-Wrestrict).
  UnicodeString title = u" ";
  title += TextAudioDevicesSettings();
  setWindowTitle(ToQ(title));
  // No context-help button in the title bar.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Gives a widget its object name and returns it with its own type, so that creating and naming
  // fit in one expression.
  auto make = [this](auto* aWidget, const char* aName) {
    aWidget->setObjectName(QLatin1String(aName));
    return aWidget;
  };
  // Builds one group box. Both sides get the same rows, and only the capture side adds Gain K and
  // the DTMF check box; the local widgets are stored in the matching members at the end.
  auto side = [&](bool aCapture) {
    auto* box = make(new QGroupBox(this), aCapture ? "gbx_Capt" : "gbx_Play");
    UnicodeString boxTitle = u" ";
    boxTitle += aCapture ? TextCaptureInputAudioDevice() : TextPlayOutputAudioDevice();
    boxTitle += u" ";
    box->setTitle(ToQ(boxTitle));
    auto* form = new QFormLayout(box);
    auto* dev = make(new QComboBox(box), aCapture ? "cbx_DevCapt" : "cbx_DevPlay");
    auto* rate = make(new QComboBox(box), aCapture ? "cbx_CaptSampleRate" : "cbx_PlaySampleRate");
    auto* quality = make(new QComboBox(box), aCapture ? "cbx_CaptQuality48K" : "cbx_PlayQuality48K");
    for (QComboBox* b : {dev, rate, quality}) FirstKeyChoosesFirst(*b);
    auto* factor = make(new TQEVClampSpinBox(box), aCapture ? "sed_CaptFactor" : "sed_PlayFactor");
    factor->setRange(kFactorMin, kFactorMax);
    // The device box asks for room for about 28 characters, rather than growing to fit its longest
    // device name.
    dev->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    dev->setMinimumContentsLength(28);
    TStringList rates;
    // FillSide and the rate handler map rates to these rows by index, through SampleRateToIndex
    // and IndexToSampleRate.
    SampleRatesToStrings(rates);
    for (const UnicodeString& r : rates) rate->addItem(ToQ(r));
    // The quality rows follow the order of AudioConvertQualityNames; FillSide chooses a row by the
    // quality value, and the handler maps the row's text back.
    for (const std::u16string_view q : AudioConvertQualityNames) quality->addItem(ToQ(UnicodeString(q)));
    form->addRow(Label(TextDeviceName()), dev);
    form->addRow(Label(TextSampleRate()), rate);
    form->addRow(Label(TextSampleRateConversionQuality()), quality);
    form->addRow(Label(TextFactor()), factor);
    if (aCapture) {
      jce_CaptGainK = make(new TQEVClampDoubleSpinBox(box), "jce_CaptGainK");
      jce_CaptGainK->setRange(0.0, kGainKMax);
      jce_CaptGainK->setDecimals(3);
      form->addRow(QStringLiteral("Gain K:"), jce_CaptGainK);
    }
    auto* agc = make(new QCheckBox(ToQ(TextAgcEnable()), box), aCapture ? "cbx_CaptAGCEnabled" : "cbx_PlayAGCEnabled");
    auto* level = make(new TQEVClampSpinBox(box), aCapture ? "jse_CaptAGCLevel" : "jse_PlayAGCLevel");
    level->setRange(TQEVManager::AGCLevelMin, TQEVManager::AGCLevelMax);
    auto* maxGain = make(new TQEVClampDoubleSpinBox(box), aCapture ? "jce_CaptAGCMaxGain" : "jce_PlayAGCMaxGain");
    maxGain->setRange(TQEVManager::AGCMaxGainMin, TQEVManager::AGCMaxGainMax);
    maxGain->setDecimals(1);
    auto* hpf = make(new QCheckBox(ToQ(TextHpfEnable()), box), aCapture ? "cbx_CaptHPFEnabled" : "cbx_PlayHPFEnabled");
    auto* order = make(new TQEVClampSpinBox(box), aCapture ? "jse_CaptHPFOrder" : "jse_PlayHPFOrder");
    order->setRange(kHpfOrderMin, kHpfOrderMax);
    form->addRow(agc);
    form->addRow(QStringLiteral("AGC level (%):"), level);
    form->addRow(QStringLiteral("AGC max gain (dB):"), maxGain);
    form->addRow(hpf);
    form->addRow(Label(TextHpfOrder()), order);
    if (aCapture) {
      // Only from here on do the handlers and FillSide see these widgets, through the members.
      cbx_CaptDTMFEnable = make(new QCheckBox(QStringLiteral("DTMF decoder"), box), "cbx_CaptDTMFEnable");
      form->addRow(cbx_CaptDTMFEnable);
      gbx_Capt = box;
      cbx_DevCapt = dev;
      cbx_CaptSampleRate = rate;
      cbx_CaptQuality48K = quality;
      sed_CaptFactor = factor;
      cbx_CaptAGCEnabled = agc;
      jse_CaptAGCLevel = level;
      jce_CaptAGCMaxGain = maxGain;
      cbx_CaptHPFEnabled = hpf;
      jse_CaptHPFOrder = order;
    } else {
      gbx_Play = box;
      cbx_DevPlay = dev;
      cbx_PlaySampleRate = rate;
      cbx_PlayQuality48K = quality;
      sed_PlayFactor = factor;
      cbx_PlayAGCEnabled = agc;
      jse_PlayAGCLevel = level;
      jce_PlayAGCMaxGain = maxGain;
      cbx_PlayHPFEnabled = hpf;
      jse_PlayHPFOrder = order;
    }
  };
  side(true);
  side(false);

  btn_OK = make(new QPushButton(QStringLiteral("OK"), this), "btn_OK");
  btn_Cancel = make(new QPushButton(QStringLiteral("Cancel"), this), "btn_Cancel");
  btn_OK->setDefault(true);
  StatusBar1 = make(new QStatusBar(this), "StatusBar1");
  StatusBar1->setSizeGripEnabled(false);

  // The two groups scroll where the screen is too small for them (a small
  // screen, a large font); the buttons stay in sight below them.
  auto* content = new QWidget;
  auto* groups = new QHBoxLayout(content);
  groups->setContentsMargins(0, 0, 0, 0);
  // Equal stretch and top alignment: the groups share the width, and the shorter one does not
  // stretch down.
  groups->addWidget(gbx_Capt, 1, Qt::AlignTop);
  groups->addWidget(gbx_Play, 1, Qt::AlignTop);
  scr_Groups = make(new QScrollArea(this), "scr_Groups");
  HoldControlsIn(*scr_Groups, content);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Cancel);
  auto* all = new QVBoxLayout(this);
  all->addWidget(scr_Groups, 1);
  all->addLayout(buttons);
  all->addWidget(StatusBar1);
  ReserveTitleWidth(*this, *all);
}

QSize TAudioSelectForm::sizeHint() const {
  // Both groups whole; a scroll area by itself asks for less.
  const QSize whole = QDialog::sizeHint();
  // The content's own size, which the scroll area alone does not ask for.
  const QSize groups = scr_Groups->widget()->sizeHint();
  const QSize area = scr_Groups->sizeHint();
  // The scroll area's part of the hint is swapped for the content's size. For example, a whole of
  // 500x400, an area of 300x200 and groups of 640x520 give max(500, 840) = 840 by 400 - 200 + 520
  // = 720.
  return {std::max(whole.width(), whole.width() - area.width() + groups.width()),
          whole.height() - area.height() + groups.height()};
}

void TAudioSelectForm::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  const QSize hint = sizeHint();
  // The dialog opens at the size that shows both groups whole, and is then fitted to the screen.
  resize(hint);
  FitToScreen(*this);
  // Groups that scroll sideways have their scroll bar below them.
  if (width() < hint.width()) {
    // A narrower window than the hint means the groups scroll sideways; the added height keeps
    // that scroll bar from covering the group bottoms.
    resize(width(), height() + scr_Groups->horizontalScrollBar()->sizeHint().height());
    FitToScreen(*this);
  }
}

void TAudioSelectForm::Connect() {
  connect(btn_OK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btn_Cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Every change goes to the manager at once, except while the dialog fills
  // itself: opening it must not switch anything.
  auto live = [this](auto aApply) {
    return [this, aApply](auto&&... aArgs) {
      if (!f_Init) aApply(aArgs...);
    };
  };
  // The lambdas hold this reference to the manager member, so they depend on the dialog being
  // alive, as their connections do.
  TQEVManager& m = e_QEV;
  connect(cbx_DevCapt, &QComboBox::currentIndexChanged, this,
          live([this, &m](int) { m.SetCaptDeviceName(FromQ(cbx_DevCapt->currentText())); }));
  connect(cbx_DevPlay, &QComboBox::currentIndexChanged, this,
          live([this, &m](int) { m.SetPlayDeviceName(FromQ(cbx_DevPlay->currentText())); }));
  // A cleared box reports index -1; that gives the manager's default rate instead of a lookup.
  auto rateOf = [](int aIndex) { return aIndex < 0 ? TQEVManager::DefaultSampleRate : IndexToSampleRate(aIndex); };
  connect(cbx_CaptSampleRate, &QComboBox::currentIndexChanged, this,
          live([&m, rateOf](int i) { m.SetCaptSampleRate(rateOf(i)); }));
  connect(cbx_PlaySampleRate, &QComboBox::currentIndexChanged, this,
          live([&m, rateOf](int i) { m.SetPlaySampleRate(rateOf(i)); }));
  // Text that names no quality gives acq_SUPER.
  auto qualityOf = [](QComboBox* aBox) { return ConvertQualityFromTextDef(FromQ(aBox->currentText()), acq_SUPER); };
  connect(cbx_CaptQuality48K, &QComboBox::currentIndexChanged, this,
          live([this, &m, qualityOf](int) { m.SetCaptQuality(qualityOf(cbx_CaptQuality48K)); }));
  connect(cbx_PlayQuality48K, &QComboBox::currentIndexChanged, this,
          live([this, &m, qualityOf](int) { m.SetPlayQuality(qualityOf(cbx_PlayQuality48K)); }));
  // Factor and HPF order go to the manager at every value change; the boxes below wait for editing
  // to end, so that a number typed digit by digit is sent once, when it is whole.
  connect(sed_CaptFactor, &QSpinBox::valueChanged, this, live([&m](int v) { m.SetCaptFactor(v); }));
  connect(sed_PlayFactor, &QSpinBox::valueChanged, this, live([&m](int v) { m.SetPlayFactor(v); }));
  connect(jce_CaptGainK, &QAbstractSpinBox::editingFinished, this, live([this, &m] {
            // Commits text still being typed before value() is read.
            jce_CaptGainK->interpretText();
            m.SetCaptGainK(static_cast<float>(jce_CaptGainK->value()));
            // Reads back what the manager now holds, so that the box agrees with it.
            ShowCaptGainK();
          }));
  connect(cbx_CaptAGCEnabled, &QCheckBox::toggled, this, live([&m](bool on) { m.SetCaptAGCEnabled(on); }));
  connect(cbx_PlayAGCEnabled, &QCheckBox::toggled, this, live([&m](bool on) { m.SetPlayAGCEnabled(on); }));
  connect(jse_CaptAGCLevel, &QAbstractSpinBox::editingFinished, this, live([this, &m] {
            jse_CaptAGCLevel->interpretText();
            m.SetCaptAGCLevel(jse_CaptAGCLevel->value());
            // The box then shows the level the manager kept, not the typed one.
            jse_CaptAGCLevel->setValue(m.CaptAGCLevel());
          }));
  connect(jse_PlayAGCLevel, &QAbstractSpinBox::editingFinished, this, live([this, &m] {
            jse_PlayAGCLevel->interpretText();
            m.SetPlayAGCLevel(jse_PlayAGCLevel->value());
            jse_PlayAGCLevel->setValue(m.PlayAGCLevel());
          }));
  connect(jce_CaptAGCMaxGain, &QAbstractSpinBox::editingFinished, this, live([this, &m] {
            jce_CaptAGCMaxGain->interpretText();
            m.SetCaptAGCMaxGain(static_cast<float>(jce_CaptAGCMaxGain->value()));
            jce_CaptAGCMaxGain->setValue(m.CaptAGCMaxGain());
          }));
  connect(jce_PlayAGCMaxGain, &QAbstractSpinBox::editingFinished, this, live([this, &m] {
            jce_PlayAGCMaxGain->interpretText();
            m.SetPlayAGCMaxGain(static_cast<float>(jce_PlayAGCMaxGain->value()));
            jce_PlayAGCMaxGain->setValue(m.PlayAGCMaxGain());
          }));
  connect(cbx_CaptHPFEnabled, &QCheckBox::toggled, this, live([&m](bool on) { m.SetCaptHPFEnabled(on); }));
  connect(cbx_PlayHPFEnabled, &QCheckBox::toggled, this, live([&m](bool on) { m.SetPlayHPFEnabled(on); }));
  connect(jse_CaptHPFOrder, &QSpinBox::valueChanged, this, live([&m](int v) { m.SetCaptHPFOrder(v); }));
  connect(jse_PlayHPFOrder, &QSpinBox::valueChanged, this, live([&m](int v) { m.SetPlayHPFOrder(v); }));
  connect(cbx_CaptDTMFEnable, &QCheckBox::toggled, this, live([&m](bool on) { m.SetCaptDTMFEnabled(on); }));
}

void TAudioSelectForm::ShowCaptGainK() {
  // Called after a set, so that the box matches the manager.
  jce_CaptGainK->setValue(e_QEV.CaptGainK());
}

void TAudioSelectForm::FillDevices(bool aCapture, const UnicodeString& aChosen) {
  const TDeviceNamesList& names = aCapture ? f_VisualCapt : f_VisualPlay;
  QComboBox* dev = aCapture ? cbx_DevCapt : cbx_DevPlay;
  // clear() and setCurrentIndex emit currentIndexChanged; callers hold f_Init around this call, so
  // that these signals set no device.
  dev->clear();
  for (const UnicodeString& n : names) dev->addItem(ToQ(n));
  // Index -1 leaves no row chosen, and the box then shows the placeholder set below.
  dev->setCurrentIndex(IndexOfDeviceName(names, aChosen));
  // What the box shows while no device is chosen says why.
  if (names.empty())
    dev->setPlaceholderText(QStringLiteral("No device found"));
  else if (aChosen.empty())
    dev->setPlaceholderText(QStringLiteral("No device chosen"));
  else
    dev->setPlaceholderText(QStringLiteral("Not found: ") + ToQ(aChosen));
}

void TAudioSelectForm::FillSide(bool aCapture) {
  // Fills from the snapshot, so the boxes start at the values that Cancel returns to.
  const TQEVAudioDialogValues& v = f_Rem;
  FillDevices(aCapture, aCapture ? v.CaptDevice : v.PlayDevice);
  (aCapture ? cbx_CaptSampleRate : cbx_PlaySampleRate)
      ->setCurrentIndex(SampleRateToIndex(aCapture ? v.CaptRate : v.PlayRate));
  // The quality value itself is the row index.
  const int quality = aCapture ? v.CaptQuality : v.PlayQuality;
  (aCapture ? cbx_CaptQuality48K : cbx_PlayQuality48K)->setCurrentIndex(quality);
  (aCapture ? sed_CaptFactor : sed_PlayFactor)->setValue(aCapture ? v.CaptFactor : v.PlayFactor);
  (aCapture ? cbx_CaptAGCEnabled : cbx_PlayAGCEnabled)->setChecked(aCapture ? v.CaptAGC : v.PlayAGC);
  (aCapture ? jse_CaptAGCLevel : jse_PlayAGCLevel)->setValue(aCapture ? v.CaptAGCLevel : v.PlayAGCLevel);
  (aCapture ? jce_CaptAGCMaxGain : jce_PlayAGCMaxGain)->setValue(aCapture ? v.CaptAGCMaxGain : v.PlayAGCMaxGain);
  (aCapture ? cbx_CaptHPFEnabled : cbx_PlayHPFEnabled)->setChecked(aCapture ? v.CaptHPF : v.PlayHPF);
  (aCapture ? jse_CaptHPFOrder : jse_PlayHPFOrder)->setValue(aCapture ? v.CaptHPFOrder : v.PlayHPFOrder);
  if (aCapture) {
    jce_CaptGainK->setValue(v.CaptGainK);
    cbx_CaptDTMFEnable->setChecked(v.CaptDTMF);
  }
}

void TAudioSelectForm::Fill(uint64_t aReading) {
  // Held while the boxes fill, so the live handlers do not send these values back to the manager.
  f_Init = true;
  // The snapshot that Remembered hands to ExecuteAudioSelectForm for a restore.
  f_Rem = ReadAudioDialogValues(e_QEV);
  f_DevicesReading = aReading;
  // Whether the reading numbered aReading has finished; if not, the lists below are those read
  // last.
  f_DevicesFresh = e_QEV.AudioDevicesNamesRead(aReading);
  f_VisualCapt = e_QEV.AudioDevicesNamesListIn();
  f_VisualPlay = e_QEV.AudioDevicesNamesListOut();
  FillSide(true);
  FillSide(false);
  f_Init = false;
  // Fresh lists need no looking; only a missing side is reported.
  if (f_DevicesFresh) {
    ShowDevicesMissing();
    return;
  }
  // A start of the sound library may take long, or not end at all while a
  // device does not answer: the engine's thread reads, this one looks.
  StatusBar1->showMessage(QStringLiteral("Looking for sound devices..."));
  f_DevicesLooking.start();
  f_DevicesSilentShown = false;
  // The timer is created once, and a later Fill reuses it.
  if (!f_DevicesTimer) {
    f_DevicesTimer = new QTimer(this);
    connect(f_DevicesTimer, &QTimer::timeout, this, [this] { RefillDevicesWhenRead(); });
  }
  // RefillDevicesWhenRead looks every 50 ms until the reading is done.
  f_DevicesTimer->start(kDevicesReadingLookMs);
}

void TAudioSelectForm::RefillDevicesWhenRead() {
  // Still reading. Once 3000 ms have passed since Fill, the status says a device does not answer;
  // this is said once, and the timer keeps running.
  if (!e_QEV.AudioDevicesNamesRead(f_DevicesReading)) {
    if (!f_DevicesSilentShown && f_DevicesLooking.hasExpired(kDevicesSilentMs)) {
      f_DevicesSilentShown = true;
      StatusBar1->showMessage(QStringLiteral("A sound device does not answer; still looking..."));
    }
    return;
  }
  // Stopped first, so that no later tick fills the boxes again.
  f_DevicesTimer->stop();
  f_DevicesFresh = true;
  f_Init = true;
  f_VisualCapt = e_QEV.AudioDevicesNamesListIn();
  f_VisualPlay = e_QEV.AudioDevicesNamesListOut();
  // The chosen names come from the manager, not from the snapshot, so a device picked from the old
  // list while the reading ran stays chosen.
  FillDevices(true, e_QEV.CaptDeviceName());
  FillDevices(false, e_QEV.PlayDeviceName());
  f_Init = false;
  ShowDevicesMissing();
}

void TAudioSelectForm::ShowDevicesMissing() {
  // With both lists empty the status says nothing can be sent or heard; otherwise it names the
  // empty side, or is cleared when both have devices.
  const bool noCapt = f_VisualCapt.empty(), noPlay = f_VisualPlay.empty();
  if (noCapt && noPlay)
    StatusBar1->showMessage(QStringLiteral("No sound device found: nothing can be sent or heard."));
  else if (noCapt)
    StatusBar1->showMessage(QStringLiteral("No capture (input) sound device found: nothing can be sent."));
  else if (noPlay)
    StatusBar1->showMessage(QStringLiteral("No playback (output) sound device found: nothing can be heard."));
  else
    StatusBar1->clearMessage();
}

void ExecuteAudioSelectForm(QWidget* aOwner, TQEVManager& aManager) {
  TAudioSelectForm form(aOwner, aManager);
  // The lists as a start of the library finds them now, read by the
  // engine's thread: waited for a short while at most.
  const uint64_t reading = aManager.AudioDevicesNamesRefresh();
  // Blocks this thread for 300 ms at most; its answer is not used here, because Fill asks again.
  aManager.AudioDevicesNamesRead(reading, kDevicesReadingWaitMs);
  form.Fill(reading);
  // Cancel or closing: the live changes go back to the snapshot.
  if (form.exec() != QDialog::Accepted) {
    RestoreAudioDialogValues(aManager, form.Remembered());
    return;
  }
  const TQEVAudioDialogValues now = ReadAudioDialogValues(aManager);
  // Nothing changed among the compared fields: no setup is written.
  if (!AudioDialogValuesDiffer(form.Remembered(), now)) return;
  try {
    // The callback writes the values into the audio parameters of the setup data that
    // ChangeSetupData passes in for gss_Audio.
    ChangeSetupData(gss_Audio, [&now](TQEVSetupData& d) { StoreAudioDialogValues(now, d.Audio); });
  } catch (...) {
    // Not saved, not kept: the engine goes back to the values it had.
    RestoreAudioDialogValues(aManager, form.Remembered());
    // Rethrown, so that the caller learns the save failed.
    throw;
  }
}

}  // namespace qev

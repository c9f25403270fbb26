/*
 * Builds three modal Qt dialogs: the radio timing options, the system-manager address and the
 * about box. ExecuteRadioOptionsForm fills the radio form from a config section and runs it
 * modally. Only when it is accepted does it copy the edited times into the caller's result.
 * ExecuteSystemManagerForm prefills the address and port from the global SetupData and checks them
 * on OK. When either changed, it saves them through ChangeSetupData before handing them to the
 * manager. The about box lists build and library versions and hides itself once it stops being the
 * active window.
 */
#include "gui/tuq_qev_gui_options.h"

#include <gsm.h>
#include <portaudio.h>
#include <samplerate.h>

#include <QEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>
#include <cstring>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_utils.h"

#ifndef OVIMAR_VERSION
// Used only when the build defines no version; it shows up in the about box's build line.
#define OVIMAR_VERSION "0"
#endif
#ifndef OVIMAR_ABOUT_SITE
// With an empty value, AboutProgramLines leaves out the matching contact line; the next two
// defaults work the same way.
#define OVIMAR_ABOUT_SITE ""
#endif
#ifndef OVIMAR_ABOUT_ORIGIN
#define OVIMAR_ABOUT_ORIGIN ""
#endif
#ifndef OVIMAR_ABOUT_EMAIL
#define OVIMAR_ABOUT_EMAIL ""
#endif

namespace qev {

namespace {

// Upper bounds of the spin box ranges. The squelch edit starts at 1, while the other three edits
// start at 0.
constexpr int kCtcssMax = 1000;
constexpr int kCarrierMax = 5000;
constexpr int kSquelchMin = 1, kSquelchMax = 10000;

// Creates a spin box owned by aParent through Qt parenting, so the dialog frees it. The range set
// here limits what the user can enter, and Fill and Store clamp the values again.
TQEVClampSpinBox* TimeEdit(QWidget* aParent, const char* aName, int aMin, int aMax) {
  auto* e = new TQEVClampSpinBox(aParent);
  e->setObjectName(QLatin1String(aName));
  e->setRange(aMin, aMax);
  e->setGroupSeparatorShown(true);
  e->setAlignment(Qt::AlignRight);
  return e;
}

// The size grip is off because each dialog that uses this bar fixes its size through SetFixedSize.
QStatusBar* StatusBar(QWidget* aParent) {
  auto* s = new QStatusBar(aParent);
  s->setObjectName(QStringLiteral("StatusBar1"));
  s->setSizeGripEnabled(false);
  return s;
}

}  // namespace

// ---- radio options

TQEV_Radio_Options_Form::TQEV_Radio_Options_Form(QWidget* aOwner) : QDialog(aOwner) {
  setObjectName(QStringLiteral("TQEV_Radio_Options_Form"));
  // Removes the title-bar help button that Qt dialogs can otherwise show.
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowTitle(ToQ(TextRadioOptions()));
  ced_CTCSS_Wake_Time = TimeEdit(this, "ced_CTCSS_Wake_Time", 0, kCtcssMax);
  ced_Carrier_Catch_Time = TimeEdit(this, "ced_Carrier_Catch_Time", 0, kCarrierMax);
  ced_Carrier_Lost_Time = TimeEdit(this, "ced_Carrier_Lost_Time", 0, kCarrierMax);
  ced_SQLSettlingTimeOut = TimeEdit(this, "ced_SQLSettlingTimeOut", kSquelchMin, kSquelchMax);
  btn_Apply = new QPushButton(ToQ(TextApply()), this);
  btn_Apply->setObjectName(QStringLiteral("btn_Apply"));
  // As the default button, Apply is pressed by Enter.
  btn_Apply->setDefault(true);
  btn_Close = new QPushButton(ToQ(TextClose()), this);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));

  auto* form = new QFormLayout;
  form->addRow(ToQ(TextCtcssWakeTime()), ced_CTCSS_Wake_Time);
  form->addRow(ToQ(TextCarrierCatchTime()), ced_Carrier_Catch_Time);
  form->addRow(ToQ(TextCarrierLostTime()), ced_Carrier_Lost_Time);
  form->addRow(QStringLiteral("SQL settling time [after radio TX]"), ced_SQLSettlingTimeOut);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_Apply);
  buttons->addWidget(btn_Close);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(buttons);
  all->addWidget(StatusBar(this));
  ReserveTitleWidth(*this, *all);
  // The dialog takes its layout's size and the user cannot resize it.
  all->setSizeConstraint(QLayout::SetFixedSize);
  // Apply only accepts the dialog. The values are copied out afterwards by Store, which
  // ExecuteRadioOptionsForm calls once exec returns Accepted, so Close leaves everything
  // untouched.
  connect(btn_Apply, &QPushButton::clicked, this, &QDialog::accept);
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
}

// Each value is cast to int32_t and passed through its clamp helper, so an out-of-range value from
// the file shows up already clamped instead of being changed silently by the spin box.
void TQEV_Radio_Options_Form::Fill(const TQEVCfgSection_Radio& aSource) {
  ced_CTCSS_Wake_Time->setValue(ClampCtcssWakeTime(static_cast<int32_t>(aSource.rad_CTCSSWakeTime)));
  ced_Carrier_Catch_Time->setValue(ClampCarrierTime(static_cast<int32_t>(aSource.rad_CarrierCatchTime)));
  ced_Carrier_Lost_Time->setValue(ClampCarrierTime(static_cast<int32_t>(aSource.rad_CarrierLostTime)));
  ced_SQLSettlingTimeOut->setValue(ClampSquelchSettlingTime(aSource.rad_SquelchSettlingTime));
}

// Writes only the four edited times and the skip-short time into aResult, so every other field
// keeps what the caller put there. The skip-short time has no edit; it comes from aSource through
// its clamp.
void TQEV_Radio_Options_Form::Store(const TQEVCfgSection_Radio& aSource, TQEVCfgSection_Radio& aResult) const {
  // An edit's value is whatever was typed into it, brought into its range.
  auto value = [](TQEVClampSpinBox* aEdit) {
    // Makes the spin box parse its current text, so a number typed but not yet committed (focus
    // still in the field when Enter hits Apply) is the one stored.
    aEdit->interpretText();
    return static_cast<double>(aEdit->value());
  };
  aResult.rad_CTCSSWakeTime = static_cast<uint32_t>(RoundToIntegerClamped(value(ced_CTCSS_Wake_Time)));
  aResult.rad_CarrierCatchTime = RoundToCardinalClamped(value(ced_Carrier_Catch_Time));
  aResult.rad_CarrierLostTime = RoundToCardinalClamped(value(ced_Carrier_Lost_Time));
  // The squelch value is clamped by the same helper Fill uses, so what is stored matches what Fill
  // would show back.
  aResult.rad_SquelchSettlingTime = ClampSquelchSettlingTime(RoundToIntegerClamped(value(ced_SQLSettlingTimeOut)));
  aResult.rad_SkipShortTime = ClampSkipShortTime(aSource.rad_SkipShortTime);
}

// The form lives on the stack for a single run. Closing the window or pressing Close returns false
// and leaves aResult as the caller made it.
bool ExecuteRadioOptionsForm(QWidget* aOwner, const TQEVCfgSection_Radio& aSource, TQEVCfgSection_Radio& aResult) {
  TQEV_Radio_Options_Form form(aOwner);
  form.Fill(aSource);
  if (form.exec() != QDialog::Accepted) return false;
  form.Store(aSource, aResult);
  return true;
}

// ---- system manager

TSystemManagerForm::TSystemManagerForm(QWidget* aOwner, TQEVManager& aManager) : QDialog(aOwner), e_QEV(aManager) {
  setObjectName(QStringLiteral("TSystemManagerForm"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowTitle(QStringLiteral("QEV System Manager Server"));
  edt_Address = new QLineEdit(this);
  edt_Address->setObjectName(QStringLiteral("edt_Address"));
  edt_Address->setMinimumWidth(240);
  edt_Port = new QLineEdit(this);
  edt_Port->setObjectName(QStringLiteral("edt_Port"));
  edt_Port->setMaximumWidth(90);
  btn_OK = new QPushButton(QStringLiteral("OK"), this);
  btn_OK->setObjectName(QStringLiteral("btn_OK"));
  btn_OK->setDefault(true);
  btn_Cancel = new QPushButton(QStringLiteral("Cancel"), this);
  btn_Cancel->setObjectName(QStringLiteral("btn_Cancel"));
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("Address:"), edt_Address);
  form->addRow(QStringLiteral("Port:"), edt_Port);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Cancel);
  auto* all = new QVBoxLayout(this);
  all->addLayout(form);
  all->addLayout(buttons);
  all->addWidget(StatusBar(this));
  ReserveTitleWidth(*this, *all);
  all->setSizeConstraint(QLayout::SetFixedSize);
  // OK goes through btn_OKClick so that invalid input keeps the dialog open, while Cancel rejects
  // directly.
  connect(btn_OK, &QPushButton::clicked, this, [this] { btn_OKClick(); });
  connect(btn_Cancel, &QPushButton::clicked, this, &QDialog::reject);

  // The starting values are kept so that ExecuteSystemManagerForm can skip the save when nothing
  // changed.
  oldAddr = SetupData.Manager.mng_ManagerAddress;
  oldPort = SetupData.Manager.mng_ManagerPort;
  edt_Address->setText(ToQ(oldAddr));
  edt_Port->setText(QString::number(oldPort));
}

// Surrounding whitespace is trimmed, so an edit holding only spaces counts as empty.
UnicodeString TSystemManagerForm::Address() const {
  return TrimWhiteSpace(FromQ(edt_Address->text()));
}

int32_t TSystemManagerForm::Port() const {
  int32_t port = 0;
  return PortFromText(FromQ(edt_Port->text()), port) ? port : 0;
}

// Accepts only with a non-empty address and a non-zero port. For example, the address "host" with
// the port text "abc" gives Port() 0, so the cursor moves to the port edit and the dialog stays
// open.
void TSystemManagerForm::btn_OKClick() {
  if (Address().empty()) {
    edt_Address->setFocus();
    return;
  }
  if (Port() == 0) {
    edt_Port->setFocus();
    return;
  }
  accept();
}

void ExecuteSystemManagerForm(QWidget* aOwner, TQEVManager& aManager) {
  TSystemManagerForm form(aOwner, aManager);
  if (form.exec() != QDialog::Accepted) return;
  const UnicodeString address = form.Address();
  const int32_t port = form.Port();
  // Compares the trimmed address and the parsed port with the values shown at start, so retyping
  // the same address with added spaces saves nothing.
  if (address == form.oldAddr && port == form.oldPort) return;
  // The manager takes the values once the settings file holds them.
  ChangeSetupData(gss_Manager, [&](TQEVSetupData& d) {
    d.Manager.mng_ManagerAddress = address;
    d.Manager.mng_ManagerPort = port;
  });
  // ChangeSetupData saves before it replaces SetupData. If the save is refused it throws, these
  // two calls are never reached, and the manager keeps its old address.
  aManager.SetManagerAddress(address);
  aManager.SetManagerPort(port);
}

// ---- about

namespace {

// __DATE__ ("Dec 13 2026") as 2026-12-13.
QString BuildDate() {
  // Each month name is three characters at an offset of 3 times its index. "Mar" is found at
  // offset 6, so 6 / 3 + 1 gives 3, and a name not found gives month 0.
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* d = __DATE__;
  const char* m = std::strstr(kMonths, std::string(d, 3).c_str());
  const int month = m ? static_cast<int>(m - kMonths) / 3 + 1 : 0;
  // For days below 10, __DATE__ pads the day with a space; atoi skips it, so " 5" reads as 5.
  const int day = std::atoi(d + 4);
  return QStringLiteral("%1-%2-%3")
      .arg(QString::fromLatin1(d + 7, 4))
      .arg(month, 2, 10, QLatin1Char('0'))
      .arg(day, 2, 10, QLatin1Char('0'));
}

}  // namespace

// The Qt line comes from qVersion at run time, while the libgsm line is built from header macros
// at compile time.
QStringList AboutProgramLines() {
  QStringList lines;
  lines << QStringLiteral("QEVClientGUI");
  lines << QStringLiteral("Linux %1 (%2)").arg(QStringLiteral(OVIMAR_VERSION), BuildDate());
  lines << QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()));
  lines << QString::fromLatin1(Pa_GetVersionText());
  lines << QString::fromLatin1(src_get_version());
  lines << QStringLiteral("libgsm %1.%2.%3").arg(GSM_MAJOR).arg(GSM_MINOR).arg(GSM_PATCHLEVEL);
  // Contact lines only where the build was given a value.
  if (std::strlen(OVIMAR_ABOUT_SITE) > 0) lines << QStringLiteral("Site: http://") + QStringLiteral(OVIMAR_ABOUT_SITE);
  // Like the site line above, the origin and e-mail lines appear only when the build gave them a
  // non-empty value.
  if (std::strlen(OVIMAR_ABOUT_ORIGIN) > 0) lines << QStringLiteral("Origin: ") + QStringLiteral(OVIMAR_ABOUT_ORIGIN);
  if (std::strlen(OVIMAR_ABOUT_EMAIL) > 0) lines << QStringLiteral("E-Mail: ") + QStringLiteral(OVIMAR_ABOUT_EMAIL);
  return lines;
}

TAbout_Form::TAbout_Form(QWidget* aParent) : QDialog(aParent) {
  setObjectName(QStringLiteral("TAbout_Form"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowTitle(QStringLiteral("About program"));
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  MakeReadOnlyText(*Memo1);
  // With no focus and no wrapping, the text only scrolls. It is read-only, so it can be viewed but
  // not changed.
  Memo1->setFocusPolicy(Qt::NoFocus);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setPlainText(AboutProgramLines().join(QLatin1Char('\n')));
  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(Button1);
  buttons->addStretch(1);
  auto* all = new QVBoxLayout(this);
  all->addWidget(Memo1);
  all->addLayout(buttons);
  resize(420, 240);
  // The only button closes the box through reject, the same result as closing the window.
  connect(Button1, &QPushButton::clicked, this, &QDialog::reject);
}

// The base handler runs first. The isVisible check stops a box that is already hidden from
// reacting to later activation changes.
void TAbout_Form::changeEvent(QEvent* aEvent) {
  QDialog::changeEvent(aEvent);
  // Clicking elsewhere puts the box away.
  if (aEvent->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) hide();
}

}  // namespace qev

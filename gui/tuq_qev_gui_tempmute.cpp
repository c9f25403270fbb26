/*
 * Two dialogs that take a duration written with unit letters: one for a temporary mute or block of
 * a client, and one for moving a client to another network, for a time or for good. Both parse the
 * text again on each edit and on each 250 ms tick through ParseDurationRelease. They show the
 * seconds and the estimated release time, and enable OK only while the input is valid.
 * ParseDurationRelease adds the parts by calendar arithmetic to a base a little after now and
 * returns the whole seconds between. The Execute functions run each dialog modally and hand back
 * its result.
 */
#include "gui/tuq_qev_gui_tempmute.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_shown.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// The periodic refresh keeps the shown release time following the clock even when nothing is
// typed.
constexpr int kTimerMs = 250;
// TDateTime counts days, so this is 200 ms as a fraction of a day; durations are reckoned from now
// plus this delay.
constexpr double kBaseDelayDays = 200.0 / MSecsPerDay;
constexpr const char* kModifiersHint = "Modifiers: y - years; o - months; d - days; h - hours; m - minutes";

// Adds calendar months; a day the target month lacks becomes its last day.
bool AddMonths(TDateTime& aValue, int64_t aMonths) {
  int32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  DecodeDateTime(aValue, y, mo, d, h, mi, s, ms);
  // The date becomes a month count since year 0 plus the added months. For example, 2024-01-31
  // plus 1 gives year 2024, month 2.
  const int64_t total = int64_t{y} * 12 + (mo - 1) + aMonths;
  // Only results in years 1 to 9999 are accepted.
  if (total < 12 || total > int64_t{9999} * 12 + 11) return false;
  const int32_t ny = static_cast<int32_t>(total / 12);
  const int32_t nm = static_cast<int32_t>(total % 12) + 1;
  TDateTime date = 0, time = 0;
  int32_t nd = d;
  while (nd > 28 && !TryEncodeDate(ny, nm, nd, date)) --nd;
  // The time of day is encoded again from its decoded parts, so the result keeps the original
  // hour, minute, second and millisecond.
  if (!TryEncodeDate(ny, nm, nd, date) || !TryEncodeTime(h, mi, s, ms, time)) return false;
  aValue = date + time;
  return true;
}

QLabel* NamedLabel(QWidget* aParent, const char* aName, const QString& aText = QString()) {
  auto* l = new QLabel(aText, aParent);
  l->setObjectName(QLatin1String(aName));
  // Plain text keeps a caption or other shown text from ever being taken as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

// Shows the parse of aEdit's text in the two labels; true when it is valid.
bool ShowDuration(QLineEdit* aEdit, QLabel* aCalc, QLabel* aRelease, int32_t& aSeconds) {
  TDateTime release = 0;
  int32_t seconds = 0;
  // aSeconds is written only when the parse succeeds; on failure both labels are cleared and it
  // keeps its value.
  if (ParseDurationRelease(TrimWhiteSpace(FromQ(aEdit->text())), release, seconds)) {
    aSeconds = seconds;
    aCalc->setText(QString::number(seconds));
    aRelease->setText(ToQ(FormatDateTimeDashedW(release)));
    return true;
  }
  aCalc->clear();
  aRelease->clear();
  return false;
}

// The dialog's fixed size, wider where its texts (in a larger font) or its
// title need it, taller where the client's caption wraps to more lines
// than it has room for.
void FixSize(QDialog* aDialog, QBoxLayout* aLayout, int aWidth, int aHeight) {
  ReserveTitleWidth(*aDialog, *aLayout);
  // The width is the given one unless the layout's size hint needs more.
  const int width = std::max(aWidth, aLayout->totalSizeHint().width());
  // For a layout with wrapping labels, this is the height that the wrapped text needs at the
  // chosen width.
  const int needed = aLayout->hasHeightForWidth() ? aLayout->totalHeightForWidth(width) : 0;
  aDialog->setFixedSize(width, std::max({aHeight, needed, aLayout->totalMinimumSize().height()}));
}

}  // namespace

// The order is years, months, then days, hours, minutes and seconds. Years go through AddMonths,
// so month lengths and leap days count. For example, "1h" gives t = base + 1/24 and round(1/24 ×
// 86400) = 3600 seconds. Seconds are measured from base, so the 200 ms delay never adds to the
// count.
bool ParseDurationRelease(const UnicodeString& aText, TDateTime aNow, TDateTime& aRelease, int32_t& aSeconds) {
  TQEVDurationParts p;
  if (!ParseDuration(aText, p)) return false;
  const TDateTime base = aNow + kBaseDelayDays;
  TDateTime t = base;
  // A part of zero skips its step, so no calendar work is done for it.
  if (p.Years > 0 && !AddMonths(t, int64_t{p.Years} * 12)) return false;
  if (p.Months > 0 && !AddMonths(t, p.Months)) return false;
  if (p.Days > 0) t += p.Days;
  if (p.Hours > 0) t += p.Hours / 24.0;
  if (p.Minutes > 0) t += p.Minutes / 1440.0;
  if (p.Seconds > 0) t += p.Seconds / 86400.0;
  // Rounding removes the floating error of fractions of a day, giving whole seconds.
  const double seconds = std::round((t - base) * 86400.0);
  // Zero or negative durations fail, and so do durations above kMaxTempSeconds. The negated form
  // also rejects NaN.
  if (!(seconds >= 1 && seconds <= static_cast<double>(kMaxTempSeconds))) return false;
  aSeconds = static_cast<int32_t>(seconds);
  aRelease = t;
  return true;
}

// The release is reckoned from the current local time.
bool ParseDurationRelease(const UnicodeString& aText, TDateTime& aRelease, int32_t& aSeconds) {
  return ParseDurationRelease(aText, NowLocalDateTime(), aRelease, aSeconds);
}

// ---- temporary mute or block

TQEV_TempMuteBlock_Form::TQEV_TempMuteBlock_Form(QWidget* aOwner, bool aBlock, const UnicodeString& aClientCaption)
    : QDialog(aOwner) {
  setObjectName(QStringLiteral("TQEV_TempMuteBlock_Form"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // One caption is used both as the window title and as the start of the first label.
  const QString caption = aBlock ? QStringLiteral("Temporary block") : QStringLiteral("Temporary mute");
  setWindowTitle(caption);
  Label1 = NamedLabel(this, "Label1", caption + QStringLiteral(" for:"));
  lbl_For = NamedLabel(this, "lbl_For", ToQ(aClientCaption));
  lbl_For->setWordWrap(true);
  lbl_TimeTo =
      NamedLabel(this, "lbl_TimeTo", aBlock ? QStringLiteral("Time to block:") : QStringLiteral("Time to mute:"));
  edt_Time = new QLineEdit(this);
  edt_Time->setObjectName(QStringLiteral("edt_Time"));
  auto* hint = NamedLabel(this, "lbl_Hint", QString::fromLatin1(kModifiersHint));
  hint->setWordWrap(true);
  auto* calcCaption = NamedLabel(this, "lbl_CalcCaption", QStringLiteral("Calculated time in seconds:"));
  lbl_CalcTime = NamedLabel(this, "lbl_CalcTime");
  auto* releaseCaption =
      NamedLabel(this, "lbl_ReleaseCaption", QStringLiteral("Estimated date/time of automatic release:"));
  lbl_Release = NamedLabel(this, "lbl_Release");
  btn_OK = new QPushButton(QStringLiteral("OK"), this);
  btn_OK->setObjectName(QStringLiteral("btn_OK"));
  btn_OK->setDefault(true);
  btn_Cancel = new QPushButton(QStringLiteral("Cancel"), this);
  btn_Cancel->setObjectName(QStringLiteral("btn_Cancel"));
  Timer1 = new QTimer(this);
  Timer1->setInterval(kTimerMs);

  // The client's caption has a line of its own under the title and wraps,
  // so that a long one shows whole.
  auto* grid = new QGridLayout;
  grid->addWidget(Label1, 0, 0, 1, 2);
  grid->addWidget(lbl_For, 1, 0, 1, 2);
  grid->addWidget(lbl_TimeTo, 2, 0);
  grid->addWidget(edt_Time, 2, 1);
  grid->addWidget(hint, 3, 0, 1, 2);
  grid->addWidget(calcCaption, 4, 0);
  grid->addWidget(lbl_CalcTime, 4, 1);
  grid->addWidget(releaseCaption, 5, 0);
  grid->addWidget(lbl_Release, 5, 1);
  grid->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Cancel);
  auto* all = new QVBoxLayout(this);
  all->addLayout(grid);
  all->addStretch(1);
  all->addLayout(buttons);
  // This runs once the layout is complete; 427 × 242 is the smallest size the dialog takes.
  FixSize(this, all, 427, 242);

  connect(edt_Time, &QLineEdit::textChanged, this, [this] { Reevaluate(); });
  connect(Timer1, &QTimer::timeout, this, [this] { Reevaluate(); });
  connect(btn_OK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btn_Cancel, &QPushButton::clicked, this, &QDialog::reject);
  Timer1->start();
  // This first call makes the labels and OK match the text before any edit or tick.
  Reevaluate();
}

void TQEV_TempMuteBlock_Form::Reevaluate() {
  // TempTime holds the seconds of the last valid parse, which ExecuteTempMuteBlockForm returns.
  btn_OK->setEnabled(ShowDuration(edt_Time, lbl_CalcTime, lbl_Release, TempTime));
}

int32_t ExecuteTempMuteBlockForm(QWidget* aOwner, bool aBlock, const UnicodeString& aClientCaption) {
  TQEV_TempMuteBlock_Form form(aOwner, aBlock, aClientCaption);
  // A valid duration is at least one second, so 0 always means the dialog was cancelled.
  return form.exec() == QDialog::Accepted ? form.TempTime : 0;
}

// ---- move

TQEV_MoveClient_Form::TQEV_MoveClient_Form(QWidget* aOwner, TQEVMoveClientData& aData)
    : QDialog(aOwner), p_Data(aData) {
  setObjectName(QStringLiteral("TQEV_MoveClient_Form"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowTitle(QStringLiteral(" Move the client to another network(room)"));
  auto* move = NamedLabel(this, "lbl_Move", QStringLiteral("Move"));
  lbl_For = NamedLabel(this, "lbl_For", ToQ(aData.mcd_ClientCaption));
  lbl_For->setWordWrap(true);
  auto* forTime = NamedLabel(this, "lbl_ForTime", QStringLiteral("for the time:"));
  edt_Time = new QLineEdit(this);
  edt_Time->setObjectName(QStringLiteral("edt_Time"));
  auto* hint = NamedLabel(this, "lbl_Hint", QString::fromLatin1(kModifiersHint));
  hint->setWordWrap(true);
  auto* calcCaption = NamedLabel(this, "lbl_CalcCaption", QStringLiteral("Calculated time in seconds:"));
  lbl_CalcTime = NamedLabel(this, "lbl_CalcTime");
  auto* releaseCaption =
      NamedLabel(this, "lbl_ReleaseCaption", QStringLiteral("Estimated date/time of automatic move back:"));
  lbl_Release = NamedLabel(this, "lbl_Release");
  auto* toNetwork = NamedLabel(this, "lbl_ToNetwork", QStringLiteral("to the network:"));
  cbx_Networks = new QComboBox(this);
  cbx_Networks->setObjectName(QStringLiteral("cbx_Networks"));
  FirstKeyChoosesFirst(*cbx_Networks);
  btn_OK = new QPushButton(QStringLiteral("OK"), this);
  btn_OK->setObjectName(QStringLiteral("btn_OK"));
  btn_OK->setDefault(true);
  btn_Cancel = new QPushButton(QStringLiteral("Cancel"), this);
  btn_Cancel->setObjectName(QStringLiteral("btn_Cancel"));
  Timer1 = new QTimer(this);
  Timer1->setInterval(kTimerMs);

  // Every network but the one the client is in now.
  TQEVNetworksArray networks = aData.mcd_Networks;
  // This removes at most one entry, the first whose name equals the current network.
  for (auto it = networks.begin(); it != networks.end(); ++it) {
    if (it->nr_NetworkName == aData.mcd_CurrentNetwork) {
      networks.erase(it);
      break;
    }
  }
  std::vector<UnicodeString> names;
  FillStringsWithNetworks(networks, names);
  FillShownItems(*cbx_Networks, names);
  // No network is preselected, so the user must choose one.
  cbx_Networks->setCurrentIndex(-1);

  const bool temporary = aData.mcd_Temporary;
  for (QWidget* w :
       std::initializer_list<QWidget*>{forTime, edt_Time, hint, calcCaption, lbl_CalcTime, releaseCaption, lbl_Release})
    w->setEnabled(temporary);
  // Set before the dialog runs, so a cancelled or permanent move leaves the time at 0.
  aData.mcd_Time = 0;

  auto* grid = new QGridLayout;
  grid->addWidget(move, 0, 0, 1, 2);
  grid->addWidget(lbl_For, 1, 0, 1, 2);
  grid->addWidget(forTime, 2, 0);
  grid->addWidget(edt_Time, 2, 1);
  grid->addWidget(hint, 3, 0, 1, 2);
  grid->addWidget(calcCaption, 4, 0);
  grid->addWidget(lbl_CalcTime, 4, 1);
  grid->addWidget(releaseCaption, 5, 0);
  grid->addWidget(lbl_Release, 5, 1);
  grid->addWidget(toNetwork, 6, 0);
  grid->addWidget(cbx_Networks, 6, 1);
  grid->setColumnStretch(1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Cancel);
  auto* all = new QVBoxLayout(this);
  all->addLayout(grid);
  all->addStretch(1);
  all->addLayout(buttons);
  FixSize(this, all, 452, 270);

  connect(edt_Time, &QLineEdit::textChanged, this, [this] { Reevaluate(); });
  // Choosing a network changes whether OK may be enabled.
  connect(cbx_Networks, &QComboBox::currentIndexChanged, this, [this] { Reevaluate(); });
  connect(Timer1, &QTimer::timeout, this, [this] { Reevaluate(); });
  connect(btn_OK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btn_Cancel, &QPushButton::clicked, this, &QDialog::reject);
  btn_OK->setEnabled(false);
  Timer1->start();
  Reevaluate();
}

void TQEV_MoveClient_Form::Reevaluate() {
  // A network counts as chosen when the box text is not blank after trimming.
  const bool network = !cbx_Networks->currentText().trimmed().isEmpty();
  if (!p_Data.mcd_Temporary) {
    btn_OK->setEnabled(network);
    return;
  }
  const bool valid = ShowDuration(edt_Time, lbl_CalcTime, lbl_Release, TempTime);
  btn_OK->setEnabled(valid && network);
}

bool TQEV_MoveClient_Form::TakeResult() {
  // BoxName gives the network's name exactly as it came behind the drawn item, even when the shown
  // text was shortened or numbered.
  const UnicodeString network = TrimWhiteSpace(BoxName(*cbx_Networks));
  if (network.empty()) return false;
  if (p_Data.mcd_Temporary) {
    TDateTime release = 0;
    int32_t seconds = 0;
    // The duration is parsed again against the current time at accept, rather than taken from
    // TempTime.
    if (!ParseDurationRelease(TrimWhiteSpace(FromQ(edt_Time->text())), release, seconds)) return false;
    p_Data.mcd_Time = seconds;
  }
  // The network is written only after every check has passed, so a false return leaves
  // mcd_ChosenNetwork untouched.
  p_Data.mcd_ChosenNetwork = network;
  return true;
}

bool ExecuteMoveClientForm(QWidget* aOwner, TQEVMoveClientData& aData) {
  TQEV_MoveClient_Form form(aOwner, aData);
  // Returns false when the dialog was cancelled, and also when TakeResult rejects the input.
  if (form.exec() != QDialog::Accepted) return false;
  return form.TakeResult();
}

}  // namespace qev

/*
 * Builds and runs the proxy settings dialog. FormCreate lays out the five kind buttons, the
 * address and port fields and OK/Close, and the constructor then loads the remembered per-kind
 * proxies into f_List. ExecuteInternetConnectionOptionsForm takes its starting values from
 * SetupData, preferring the remembered entry for a proxy kind, passes them to Fill and runs the
 * dialog modally. While the dialog is open, ticking a kind goes through SelectKind, and
 * UpdateEnabling and edt_ProxyPortChange keep the fields and OK in step with the ticked kind and
 * the port text. After OK, any change goes to ChangeSetupData in one call, with the last-proxy
 * file included when its list changed.
 */
#include "gui/tuq_qev_gui_inet.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"

namespace qev {

namespace {

// Only HTTP, SOCKS4 and SOCKS5 take an address and a port. None and system use neither the
// remembered list nor the two fields.
bool IsProxyKind(TQEVProxyType t) {
  return t == QEV_PROXY_TYPE_HTTP || t == QEV_PROXY_TYPE_SOCKS4 || t == QEV_PROXY_TYPE_SOCKS5;
}

}  // namespace

TInternetConnectionOptionsForm::TInternetConnectionOptionsForm(QWidget* aOwner) : QDialog(aOwner) {
  setObjectName(QStringLiteral("TInternetConnectionOptionsForm"));
  FormCreate();
  // f_List is loaded after the widgets exist. SelectKind looks kinds up in it, and
  // ExecuteInternetConnectionOptionsForm reads it through List() before calling Fill.
  f_List = ReadLastProxyFile(QEV_LAST_PROXY_FILE);
}

void TInternetConnectionOptionsForm::FormCreate() {
  setWindowTitle(QStringLiteral("Internet Connection Options"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto radio = [this](const char* aText, const char* aName) {
    auto* b = new QRadioButton(QString::fromLatin1(aText), this);
    b->setObjectName(QLatin1String(aName));
    return b;
  };
  rbt_None = radio("  Without proxy-server", "rbt_None");
  rbt_System = radio("  System defined HTTP proxy-server", "rbt_System");
  rbt_Http = radio("  HTTP proxy-server", "rbt_Http");
  rbt_SOCKS4 = radio("  SOCKS4 proxy-server", "rbt_SOCKS4");
  rbt_SOCKS5 = radio("  SOCKS5 proxy-server", "rbt_SOCKS5");
  // The group makes the buttons exclusive and uses each proxy type as the button's id, so
  // idClicked can pass the enum straight to SelectKind.
  auto* group = new QButtonGroup(this);
  group->addButton(rbt_None, QEV_PROXY_TYPE_NONE);
  group->addButton(rbt_System, QEV_PROXY_TYPE_SYSTEM);
  group->addButton(rbt_Http, QEV_PROXY_TYPE_HTTP);
  group->addButton(rbt_SOCKS4, QEV_PROXY_TYPE_SOCKS4);
  group->addButton(rbt_SOCKS5, QEV_PROXY_TYPE_SOCKS5);
  connect(group, &QButtonGroup::idClicked, this, [this](int id) { SelectKind(static_cast<TQEVProxyType>(id)); });

  lbl_ProxyAddress = new QLabel(QStringLiteral("Proxy Address:"), this);
  edt_ProxyAddress = new QLineEdit(this);
  edt_ProxyAddress->setObjectName(QStringLiteral("edt_ProxyAddress"));
  lbl_ProxyPort = new QLabel(QStringLiteral("Proxy Port:"), this);
  edt_ProxyPort = new QLineEdit(this);
  edt_ProxyPort->setObjectName(QStringLiteral("edt_ProxyPort"));
  edt_ProxyPort->setMaximumWidth(90);
  lbl_ProxyAddress->setBuddy(edt_ProxyAddress);
  lbl_ProxyPort->setBuddy(edt_ProxyPort);
  // Each edit of the port goes through edt_ProxyPortChange, which may rewrite the field.
  connect(edt_ProxyPort, &QLineEdit::textChanged, this, [this] { edt_ProxyPortChange(); });

  btn_OK = new QPushButton(QStringLiteral("OK"), this);
  btn_OK->setObjectName(QStringLiteral("btn_OK"));
  btn_OK->setDefault(true);
  btn_Close = new QPushButton(QStringLiteral("Close"), this);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));
  connect(btn_OK, &QPushButton::clicked, this, [this] { btn_OKClick(); });
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setSizeGripEnabled(false);

  auto* kinds = new QVBoxLayout;
  for (QRadioButton* b : {rbt_None, rbt_System, rbt_Http, rbt_SOCKS4, rbt_SOCKS5}) kinds->addWidget(b);
  auto* fields = new QGridLayout;
  fields->addWidget(lbl_ProxyAddress, 0, 0);
  fields->addWidget(lbl_ProxyPort, 0, 1);
  fields->addWidget(edt_ProxyAddress, 1, 0);
  fields->addWidget(edt_ProxyPort, 1, 1);
  fields->setColumnStretch(0, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Close);
  auto* all = new QVBoxLayout(this);
  all->addLayout(kinds);
  all->addLayout(fields);
  all->addLayout(buttons);
  all->addWidget(StatusBar1);
  ReserveTitleWidth(*this, *all);
  // SetFixedSize pins the dialog to its layout's size hint, so the user cannot resize it.
  all->setSizeConstraint(QLayout::SetFixedSize);
}

void TInternetConnectionOptionsForm::Fill(TQEVProxyType aType, const UnicodeString& aAddress, int32_t aPort) {
  // f_ActiveType is set before the texts because setting the port text runs edt_ProxyPortChange,
  // which reads it to decide whether to touch OK.
  f_ActiveType = aType;
  edt_ProxyAddress->setText(ToQ(aAddress));
  edt_ProxyPort->setText(QString::number(aPort));
  // Any type outside the four cases below, none included, ticks rbt_None.
  QRadioButton* ticked = rbt_None;
  switch (aType) {
    case QEV_PROXY_TYPE_SYSTEM:
      ticked = rbt_System;
      break;
    case QEV_PROXY_TYPE_HTTP:
      ticked = rbt_Http;
      break;
    case QEV_PROXY_TYPE_SOCKS4:
      ticked = rbt_SOCKS4;
      break;
    case QEV_PROXY_TYPE_SOCKS5:
      ticked = rbt_SOCKS5;
      break;
    default:
      break;
  }
  // setChecked does not emit idClicked, so SelectKind does not run here and the address and port
  // just given stay in the fields.
  ticked->setChecked(true);
  UpdateEnabling();
}

void TInternetConnectionOptionsForm::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  // Runs again once visible, because UpdateEnabling only moves focus to the address field while
  // the dialog isVisible.
  UpdateEnabling();
}

void TInternetConnectionOptionsForm::SelectKind(TQEVProxyType aType) {
  f_ActiveType = aType;
  // Ticking none or system, or a proxy kind with no remembered entry (negative index), leaves the
  // address and port that were already shown.
  const int32_t i = IsProxyKind(aType) ? FindLastProxy(f_List, aType) : -1;
  if (i >= 0) {
    const TQEVProxySettingsRec& e = f_List[static_cast<size_t>(i)];
    edt_ProxyAddress->setText(ToQ(e.psr_ProxyAddress));
    edt_ProxyPort->setText(QString::number(e.psr_ProxyPort));
  }
  UpdateEnabling();
}

bool TInternetConnectionOptionsForm::ProxyKindTicked() const {
  // Reads the buttons themselves, not f_ActiveType.
  return rbt_Http->isChecked() || rbt_SOCKS4->isChecked() || rbt_SOCKS5->isChecked();
}

void TInternetConnectionOptionsForm::UpdateEnabling() {
  const bool on = ProxyKindTicked();
  for (QWidget* w : std::initializer_list<QWidget*>{lbl_ProxyAddress, edt_ProxyAddress, lbl_ProxyPort, edt_ProxyPort})
    w->setEnabled(on);
  int32_t port = 0;
  // Without a proxy the port field does not matter.
  btn_OK->setEnabled(!on || PortFromText(FromQ(edt_ProxyPort->text()), port));
  // Focus moves only when shown. During Fill, before exec, the dialog is still hidden.
  if (on && isVisible()) edt_ProxyAddress->setFocus();
}

void TInternetConnectionOptionsForm::edt_ProxyPortChange() {
  // setText below fires textChanged again; without this guard the handler would re-enter itself.
  if (f_InPortChange) return;
  f_InPortChange = true;
  int32_t port = 0;
  const bool valid = PortFromText(FromQ(edt_ProxyPort->text()), port);
  // OK is touched only for proxy kinds. With none or system, the port text never disables it.
  if (IsProxyKind(f_ActiveType)) btn_OK->setEnabled(valid);
  const QString shown = valid ? QString::number(port) : QString();
  // Text that PortFromText rejects is erased, and accepted text is replaced by QString::number of
  // the parsed port. The field therefore holds either a parsed port or nothing.
  if (edt_ProxyPort->text() != shown) edt_ProxyPort->setText(shown);
  f_InPortChange = false;
}

void TInternetConnectionOptionsForm::btn_OKClick() {
  if (!ProxyKindTicked()) {
    accept();
    return;
  }
  // Every proxy kind needs an address and a port before the dialog closes.
  const QString address = edt_ProxyAddress->text().trimmed();
  if (address.isEmpty()) {
    edt_ProxyAddress->setFocus();
    return;
  }
  int32_t port = 0;
  if (!PortFromText(FromQ(edt_ProxyPort->text()), port)) {
    edt_ProxyPort->setFocus();
    return;
  }
  // Writes back the trimmed address and the normalised port, so ChosenAddress and ChosenPort read
  // exactly what was checked.
  edt_ProxyAddress->setText(address);
  edt_ProxyPort->setText(QString::number(port));
  accept();
}

TQEVProxyType TInternetConnectionOptionsForm::ChosenType() const {
  if (rbt_System->isChecked()) return QEV_PROXY_TYPE_SYSTEM;
  if (rbt_Http->isChecked()) return QEV_PROXY_TYPE_HTTP;
  if (rbt_SOCKS4->isChecked()) return QEV_PROXY_TYPE_SOCKS4;
  if (rbt_SOCKS5->isChecked()) return QEV_PROXY_TYPE_SOCKS5;
  return QEV_PROXY_TYPE_NONE;
}

UnicodeString TInternetConnectionOptionsForm::ChosenAddress() const {
  return TrimWhiteSpace(FromQ(edt_ProxyAddress->text()));
}

int32_t TInternetConnectionOptionsForm::ChosenPort() const {
  int32_t port = 0;
  // 0 stands for an empty or rejected field, and ExecuteInternetConnectionOptionsForm relies on
  // that.
  return PortFromText(FromQ(edt_ProxyPort->text()), port) ? port : 0;
}

bool ExecuteInternetConnectionOptionsForm(QWidget* aOwner) {
  TInternetConnectionOptionsForm form(aOwner);
  // For a proxy kind, the remembered entry for that kind replaces the address and port from
  // SetupData, so the dialog opens on what the last-proxy file holds.
  const TQEVProxyType type = SetupData.Internet.int_ProxyType;
  UnicodeString address = TrimWhiteSpace(SetupData.Internet.int_ProxyAddress);
  int32_t port = SetupData.Internet.int_ProxyPort;
  if (IsProxyKind(type)) {
    const int32_t i = FindLastProxy(form.List(), type);
    if (i >= 0) {
      address = form.List()[static_cast<size_t>(i)].psr_ProxyAddress;
      port = form.List()[static_cast<size_t>(i)].psr_ProxyPort;
    }
  }
  form.Fill(type, address, port);
  // Any close other than OK (Close, Escape, the window's close box) returns here with nothing
  // saved.
  if (form.exec() != QDialog::Accepted) return false;
  const TQEVProxyType newType = form.ChosenType();
  const UnicodeString newAddress = form.ChosenAddress();
  // Without a proxy an empty or invalid port field keeps the port as it was.
  const int32_t newPort = IsProxyKind(newType) || form.ChosenPort() != 0 ? form.ChosenPort() : port;
  // OK with no change also returns false, and nothing is saved.
  if (newType == type && newAddress == address && newPort == port) return false;
  // The last-proxy file and the settings hold the change together, or
  // neither does: what the dialog shows next time is what is in use.
  TQEVProxySettingsList list = form.List();
  // remember is true only for a proxy kind, and only when UpdateLastProxy reports that the copied
  // list changed.
  const bool remember = IsProxyKind(newType) && UpdateLastProxy(list, newType, newAddress, newPort);
  // The file text is built from the copy, so the form's own f_List stays as it was read.
  const TQEVFileSavedWithSetup lastProxy{QEV_LAST_PROXY_FILE, FormatLastProxyFile(list)};
  ChangeSetupData(
      gss_Internet,
      [&](TQEVSetupData& d) {
        d.Internet.int_ProxyType = newType;
        d.Internet.int_ProxyAddress = newAddress;
        d.Internet.int_ProxyPort = newPort;
      },
      0, remember ? &lastProxy : nullptr);
  return true;
}

}  // namespace qev

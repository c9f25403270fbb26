// The internet connection dialog: no proxy, the system's proxy, or an HTTP,
// SOCKS4 or SOCKS5 proxy by address and port. The last values used for each
// proxy kind come back from "lastproxy.dat" when the kind is chosen again.
//
// Thread contract: GUI thread only.
#pragma once

#include <QDialog>
#include <cstdint>

#include "gui/tuq_qev_lastproxy.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace qev {

class TInternetConnectionOptionsForm : public QDialog {
  Q_OBJECT

 public:
  // Reads the last-proxy file.
  explicit TInternetConnectionOptionsForm(QWidget* aOwner);

  // Shows the values and ticks the kind.
  void Fill(TQEVProxyType aType, const UnicodeString& aAddress, int32_t aPort);
  // The choice as the dialog holds it: the ticked kind, the trimmed address
  // and the port (0 when the port field holds no valid port).
  TQEVProxyType ChosenType() const;
  UnicodeString ChosenAddress() const;
  int32_t ChosenPort() const;
  TQEVProxySettingsList& List() { return f_List; }

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  void FormCreate();
  void SelectKind(TQEVProxyType aType);
  void UpdateEnabling();
  void edt_ProxyPortChange();
  void btn_OKClick();
  bool ProxyKindTicked() const;

  TQEVProxySettingsList f_List;
  TQEVProxyType f_ActiveType = QEV_PROXY_TYPE_NONE;
  bool f_InPortChange = false;

  QRadioButton* rbt_None = nullptr;
  QRadioButton* rbt_System = nullptr;
  QRadioButton* rbt_Http = nullptr;
  QRadioButton* rbt_SOCKS4 = nullptr;
  QRadioButton* rbt_SOCKS5 = nullptr;
  QLabel* lbl_ProxyAddress = nullptr;
  QLineEdit* edt_ProxyAddress = nullptr;
  QLabel* lbl_ProxyPort = nullptr;
  QLineEdit* edt_ProxyPort = nullptr;
  QPushButton* btn_OK = nullptr;
  QPushButton* btn_Close = nullptr;
  QStatusBar* StatusBar1 = nullptr;
};

// Runs the dialog on SetupData's internet settings. True when the user
// confirmed and the kind, address or port changed; the settings (and the
// last-proxy file when its list changed) are saved then.
bool ExecuteInternetConnectionOptionsForm(QWidget* aOwner);

}  // namespace qev

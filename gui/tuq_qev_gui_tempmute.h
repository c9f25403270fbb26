// The two dialogs the client grid's popup opens for an administrator: the
// duration of a temporary mute or block, and the network (and duration) of
// a move to another network.
//
// Thread contract: GUI thread only.
#pragma once

#include <QDialog>
#include <cstdint>

#include "lib/tuq_convert.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace qev {

// The longest duration a mute, block or move may be given.
inline constexpr int64_t kMaxTempSeconds = 2000000000;

// A duration ("1d12h", "90m", "30" seconds; units y o d h m s) counted in
// calendar time from aNow + 200 ms: the release time and its distance in
// whole seconds, which must lie in 1..kMaxTempSeconds.
bool ParseDurationRelease(const UnicodeString& aText, TDateTime aNow, TDateTime& aRelease, int32_t& aSeconds);
bool ParseDurationRelease(const UnicodeString& aText, TDateTime& aRelease, int32_t& aSeconds);

// What the main window asks of a move and what it gets back.
struct TQEVMoveClientData {
  TQEVNetworksArray mcd_Networks;
  UnicodeString mcd_CurrentNetwork;
  UnicodeString mcd_ClientCaption;
  UnicodeString mcd_ChosenNetwork;  // result
  UnicodeString mcd_ClientId;
  bool mcd_Temporary = false;
  int32_t mcd_Time = 0;  // result, seconds
};

class TQEV_TempMuteBlock_Form : public QDialog {
  Q_OBJECT

 public:
  TQEV_TempMuteBlock_Form(QWidget* aOwner, bool aBlock, const UnicodeString& aClientCaption);
  int32_t TempTime = 0;

  // Reads the time text again (also every 250 ms, so the release time moves on).
  void Reevaluate();

 private:
  QLabel* Label1 = nullptr;
  QLabel* lbl_For = nullptr;
  QLabel* lbl_TimeTo = nullptr;
  QLabel* lbl_CalcTime = nullptr;
  QLabel* lbl_Release = nullptr;
  QLineEdit* edt_Time = nullptr;
  QPushButton* btn_OK = nullptr;
  QPushButton* btn_Cancel = nullptr;
  QTimer* Timer1 = nullptr;
};

class TQEV_MoveClient_Form : public QDialog {
  Q_OBJECT

 public:
  // aData must outlive the dialog; its networks fill the box (without the current one).
  TQEV_MoveClient_Form(QWidget* aOwner, TQEVMoveClientData& aData);
  int32_t TempTime = 0;

  void Reevaluate();
  // True when the dialog ended with a usable choice (stored in the request).
  bool TakeResult();

 private:
  TQEVMoveClientData& p_Data;
  QLabel* lbl_For = nullptr;
  QLabel* lbl_CalcTime = nullptr;
  QLabel* lbl_Release = nullptr;
  QLineEdit* edt_Time = nullptr;
  QComboBox* cbx_Networks = nullptr;
  QPushButton* btn_OK = nullptr;
  QPushButton* btn_Cancel = nullptr;
  QTimer* Timer1 = nullptr;
};

// Seconds chosen, 0 when cancelled.
int32_t ExecuteTempMuteBlockForm(QWidget* aOwner, bool aBlock, const UnicodeString& aClientCaption);
// True when a network (and for a temporary move a time) was chosen; the
// request's chosen network and time are filled then.
bool ExecuteMoveClientForm(QWidget* aOwner, TQEVMoveClientData& aData);

}  // namespace qev

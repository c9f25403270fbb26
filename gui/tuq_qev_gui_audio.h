// The audio devices dialog: edits the running engine's audio settings live,
// so the user hears each change before confirming. OK stores what changed
// in the settings and saves them; Cancel hands every value back as it was.
//
// Thread contract: GUI thread only.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <cstdint>

#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QPushButton;
class QScrollArea;
class QStatusBar;
class QTimer;

namespace qev {

class TQEVManager;
class TQEVClampSpinBox;
class TQEVClampDoubleSpinBox;

// Everything the dialog can change on the manager, as the manager holds it.
struct TQEVAudioDialogValues {
  UnicodeString CaptDevice, PlayDevice;
  int32_t CaptRate = 0, PlayRate = 0;
  TQEVAudioConvertQuality CaptQuality = acq_NO, PlayQuality = acq_NO;
  int32_t CaptFactor = 0, PlayFactor = 0;
  float CaptGainK = 0, PlayGainK = 0;
  bool CaptAGC = false, PlayAGC = false;
  int32_t CaptAGCLevel = 0, PlayAGCLevel = 0;
  float CaptAGCMaxGain = 0, PlayAGCMaxGain = 0;
  int32_t CaptAGCTimeConst = 0, PlayAGCTimeConst = 0;
  bool CaptHPF = false, PlayHPF = false;
  int32_t CaptHPFOrder = 0, PlayHPFOrder = 0;
  int32_t CaptHPFFreq = 0, PlayHPFFreq = 0;
  float CaptHPFGain = 0;
  bool CaptDTMF = false;
};

TQEVAudioDialogValues ReadAudioDialogValues(const TQEVManager& aManager);
// Sets on the manager each value that differs from what it holds now, so
// that nothing restarts needlessly.
void RestoreAudioDialogValues(TQEVManager& aManager, const TQEVAudioDialogValues& aValues);
// True when any value the settings keep differs.
bool AudioDialogValuesDiffer(const TQEVAudioDialogValues& a, const TQEVAudioDialogValues& b);
// Copies the values the settings keep into the Audio section.
void StoreAudioDialogValues(const TQEVAudioDialogValues& aValues, TQEVAudioParams& aAudio);

class TAudioSelectForm : public QDialog {
  Q_OBJECT

 public:
  // aManager must outlive the dialog.
  TAudioSelectForm(QWidget* aOwner, TQEVManager& aManager);

  // Fills the controls from the manager and remembers its values; nothing
  // is applied to the manager meanwhile. The device boxes show the engine's
  // lists as read last; while its reading numbered aReading
  // (AudioDevicesNamesRefresh) is not done, the status bar says so and the
  // boxes are filled again once it is (the dialog never waits for it).
  void Fill(uint64_t aReading = 0);
  // Whether the device boxes show the lists of the reading Fill was given.
  bool DevicesListsFresh() const { return f_DevicesFresh; }
  const TQEVAudioDialogValues& Remembered() const { return f_Rem; }
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* aEvent) override;

 private:
  void FormCreate();
  void Connect();
  void FillSide(bool aCapture);
  // The device box of a side from its list, aChosen selected.
  void FillDevices(bool aCapture, const UnicodeString& aChosen);
  // Once the awaited reading is done: the device boxes from it, each with
  // the device the manager holds now (chosen here meanwhile, maybe).
  void RefillDevicesWhenRead();
  // The status bar says which direction has no device at all.
  void ShowDevicesMissing();
  void ShowCaptGainK();

  TQEVManager& e_QEV;
  bool f_Init = true;
  TQEVAudioDialogValues f_Rem;
  TDeviceNamesList f_VisualCapt, f_VisualPlay;
  uint64_t f_DevicesReading = 0;
  bool f_DevicesFresh = false;
  QTimer* f_DevicesTimer = nullptr;  // looks for the reading while it is awaited
  QElapsedTimer f_DevicesLooking;     // since the reading has been awaited
  bool f_DevicesSilentShown = false;  // the status bar says a device does not answer

  QGroupBox* gbx_Capt = nullptr;
  QComboBox* cbx_DevCapt = nullptr;
  QComboBox* cbx_CaptSampleRate = nullptr;
  QComboBox* cbx_CaptQuality48K = nullptr;
  TQEVClampSpinBox* sed_CaptFactor = nullptr;
  TQEVClampDoubleSpinBox* jce_CaptGainK = nullptr;
  QCheckBox* cbx_CaptAGCEnabled = nullptr;
  TQEVClampSpinBox* jse_CaptAGCLevel = nullptr;
  TQEVClampDoubleSpinBox* jce_CaptAGCMaxGain = nullptr;
  QCheckBox* cbx_CaptHPFEnabled = nullptr;
  TQEVClampSpinBox* jse_CaptHPFOrder = nullptr;
  QCheckBox* cbx_CaptDTMFEnable = nullptr;

  QGroupBox* gbx_Play = nullptr;
  QComboBox* cbx_DevPlay = nullptr;
  QComboBox* cbx_PlaySampleRate = nullptr;
  QComboBox* cbx_PlayQuality48K = nullptr;
  TQEVClampSpinBox* sed_PlayFactor = nullptr;
  QCheckBox* cbx_PlayAGCEnabled = nullptr;
  TQEVClampSpinBox* jse_PlayAGCLevel = nullptr;
  TQEVClampDoubleSpinBox* jce_PlayAGCMaxGain = nullptr;
  QCheckBox* cbx_PlayHPFEnabled = nullptr;
  TQEVClampSpinBox* jse_PlayHPFOrder = nullptr;

  QScrollArea* scr_Groups = nullptr;
  QPushButton* btn_OK = nullptr;
  QPushButton* btn_Cancel = nullptr;
  QStatusBar* StatusBar1 = nullptr;
};

// Runs the dialog for the manager: OK stores and saves what changed, Cancel
// restores every value changed meanwhile.
void ExecuteAudioSelectForm(QWidget* aOwner, TQEVManager& aManager);

}  // namespace qev

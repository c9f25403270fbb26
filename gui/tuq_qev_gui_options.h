// Three small dialogs of the Options and About menus: the radio times, the
// system-manager address, and the about box.
//
// Thread contract: GUI thread only.
#pragma once

#include <QDialog>
#include <QStringList>
#include <cstdint>

#include "engine/tuq_qev_cli_setup.h"
#include "lib/tuq_types.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qev {

class TQEVManager;
class TQEVClampSpinBox;

// ---- radio options

class TQEV_Radio_Options_Form : public QDialog {
  Q_OBJECT

 public:
  explicit TQEV_Radio_Options_Form(QWidget* aOwner);
  // Shows the source's times, each brought into its range.
  void Fill(const TQEVCfgSection_Radio& aSource);
  // Stores the edited times into aResult; the other fields stay.
  void Store(const TQEVCfgSection_Radio& aSource, TQEVCfgSection_Radio& aResult) const;

 private:
  TQEVClampSpinBox* ced_CTCSS_Wake_Time = nullptr;
  TQEVClampSpinBox* ced_Carrier_Catch_Time = nullptr;
  TQEVClampSpinBox* ced_Carrier_Lost_Time = nullptr;
  TQEVClampSpinBox* ced_SQLSettlingTimeOut = nullptr;
  QPushButton* btn_Apply = nullptr;
  QPushButton* btn_Close = nullptr;
};

// True when confirmed; aResult (a copy of aSource made by the caller) then
// holds the edited times.
bool ExecuteRadioOptionsForm(QWidget* aOwner, const TQEVCfgSection_Radio& aSource, TQEVCfgSection_Radio& aResult);

// ---- system manager

class TSystemManagerForm : public QDialog {
  Q_OBJECT

 public:
  TSystemManagerForm(QWidget* aOwner, TQEVManager& aManager);
  UnicodeString Address() const;
  // The port edit's whole number; 0 when it holds none.
  int32_t Port() const;

 private:
  void btn_OKClick();

  TQEVManager& e_QEV;
  QLineEdit* edt_Address = nullptr;
  QLineEdit* edt_Port = nullptr;
  QPushButton* btn_OK = nullptr;
  QPushButton* btn_Cancel = nullptr;

 public:
  int32_t oldPort = 0;
  UnicodeString oldAddr;
};

// Shows SetupData's system-manager address; a confirmed change is stored,
// handed to the manager and saved.
void ExecuteSystemManagerForm(QWidget* aOwner, TQEVManager& aManager);

// ---- about

// The about box's lines: the program, this build (version and date), the
// Qt and library versions, and the contact values the build was given.
QStringList AboutProgramLines();

class TAbout_Form : public QDialog {
  Q_OBJECT

 public:
  explicit TAbout_Form(QWidget* aParent = nullptr);
  QPlainTextEdit* Memo() const { return Memo1; }

 protected:
  void changeEvent(QEvent* aEvent) override;

 private:
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* Button1 = nullptr;
};

}  // namespace qev

// The account windows: the list of the accounts file (add, edit, delete,
// choose, import) and the editor of one account, which can also ask the
// system-manager service to mail a new static password.
//
// Thread contract: GUI thread only. The password request runs on its own
// thread, whose events reach the editor as queued calls: the editor never
// waits for that thread while the engine may be synchronising into the GUI
// thread.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/tuq_codepages.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_types.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTableView;

namespace qev {

class TQEVManager;
class TQEVDynamicPassword;
class TQEVRowsModel;

// The MD5 digest of the UTF-16LE bytes of the account's identifying text,
// as 32 lower-case hex digits; equal fingerprints are the same account.
UnicodeString AccountFingerprint(const TQEVAccount& aAccount);

// Gets each applied account with whether it replaces the one being edited;
// false refuses it.
using TFormAccountEditApplyEvent = std::function<bool(bool aEdit, const TQEVAccount& aAccount)>;

class TFormAccountEdit : public QDialog {
  Q_OBJECT

 public:
  // aManager (may be nullptr: no password request then) and aLangs must
  // outlive the editor.
  TFormAccountEdit(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                   TFormAccountEditApplyEvent aApplyEvent);
  ~TFormAccountEdit() override;

  void Fill(const TQEVAccount& aAccount, bool aEdit);
  // The account the boxes hold now (texts trimmed).
  TQEVAccount DataToAccount() const;
  // Checks the four identifying values; on failure the box at fault gets
  // the focus. On success every box holds its normalised value.
  bool Validate();
  bool Edit() const { return e_Edit; }
  bool RequestRunning() const { return f_DynPass != nullptr; }

  void btn_OKClick();
  void btn_RegisterClick();

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void closeEvent(QCloseEvent* aEvent) override;
  void reject() override;

 private:
  void FormCreate();
  void LanguageRefresh();
  void edt_Change(QLineEdit* aEdit);
  void LiveChecks();
  // The charset entry the box's text names: -1 for none, -2 for the empty entry.
  int CharsetIndex() const;
  // Ends a running password request (its thread stops at once).
  void StopRequest();
  // A password request's outcome, in the GUI thread.
  void RequestAnswered(const QString& aText);
  Q_INVOKABLE void TakeAnswers();

  TFormAccountEditApplyEvent e_ApplyEvent;
  TQEVManager* e_QEV;
  const TLangInfoArray& e_Langs;
  bool e_Edit = false;
  bool f_Filling = false;
  TQEVAccount f_Account;
  std::unique_ptr<TCharsetList> f_Charsets;
  std::unique_ptr<TAnsiUnicodeConverter> f_Conv;
  std::unique_ptr<TQEVDynamicPassword> f_DynPass;
  // Numbers the requests, so that a late answer of an ended one is dropped.
  int f_RequestNumber = 0;
  // Answers of the request's thread, by request number, until the GUI
  // thread takes them: they pass through the lock, not in the queued call.
  std::mutex f_AnswerLock;
  std::vector<std::pair<int, QString>> f_Answers;

  QLabel *lbl_OpName, *lbl_CallSign, *lbl_EMail, *lbl_Country, *lbl_City, *lbl_CityPart, *lbl_PasswordStatic,
      *lbl_PasswordDynamic, *lbl_ClientType, *lbl_Description, *lbl_BandChannel, *lbl_Charset;
  QLineEdit *edt_OpName, *edt_CallSign, *edt_EMail, *edt_Country, *edt_City, *edt_CityPart, *edt_PasswordStatic,
      *edt_PasswordDynamic, *edt_Description, *edt_BandChannel;
  QComboBox* cbx_ClientType;
  QComboBox* cbx_Charset;
  QPushButton *btn_OK, *btn_Register, *btn_Close;
  QStatusBar* StatusBar1;
};

// Runs the editor; changes reach the caller only through aApplyEvent.
void ShowAccountEditor(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                       const TQEVAccount& aAccount, bool aEdit, const TFormAccountEditApplyEvent& aApplyEvent);

class TQEV_Accounts_Form : public QDialog {
  Q_OBJECT

 public:
  // aManager (may be nullptr) and aLangs must outlive the window.
  TQEV_Accounts_Form(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                     const UnicodeString& aAccountsFileName);

  std::function<void(const TQEVAccount& aAccount)> OnNewActiveAccount;
  // Asks for the file to import; empty: nothing chosen. Tests replace it.
  std::function<QString()> ChooseImportFile;

  // Loads the file; the row of aCurrent (when given) becomes current.
  void ReadAccountsFromFile(const TQEVAccount* aCurrent);
  // Saves aRows, in their order, as the list.
  void WriteAccountsToFile(const std::vector<TQEVAccount>& aRows);
  bool ApplyAccount(bool aEdit, const TQEVAccount& aAccount);

  const std::vector<TQEVAccount>& Accounts() const { return f_Rows; }
  int CurrentRow() const;
  void SetCurrentRow(int aRow);
  QTableView* Grid() const { return grd_Accounts; }

  void btn_AddClick();
  void btn_EditClick();
  void btn_DeleteClick();
  void btn_SetDefaultClick();
  void Button1Click();

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

 private:
  void FormCreate();
  void LanguageRefresh();
  void ShowRows(int aCurrent);
  void UpdateButtons();
  void FitColumns();
  // Saves aRows as the list; only a save that succeeded makes them the
  // window's rows, with aCurrent current. A failure is shown to the user and
  // changes nothing; false then.
  bool Save(std::vector<TQEVAccount> aRows, int aCurrent);

  TQEVManager* e_QEV;
  const TLangInfoArray& Langs;
  UnicodeString AccountsFileName;
  std::vector<TQEVAccount> f_Rows;
  TQEVRowsModel* f_Model = nullptr;
  QTableView* grd_Accounts = nullptr;
  QPushButton *btn_Add, *btn_Edit, *btn_Delete, *btn_SetDefault, *Button1, *btn_Close;
  QStatusBar* StatusBar1;
};

// An accounts file that could not be read; the message names it, says why
// and what to do.
QEV_DECLARE_EXCEPTION(EQEVAccountsNotRead, Exception);

// Creates the list window, loads the accounts, shows it modally. A file that
// cannot be read raises EQEVAccountsNotRead and shows no window.
void ShowAccountsForm(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                      const std::function<void(const TQEVAccount& aAccount)>& aOnNewActiveAccount,
                      const TQEVAccount* pCurrentAccount, const UnicodeString& aAccountsFileName);

}  // namespace qev

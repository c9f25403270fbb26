// The account list and account editor windows.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QtTest>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_accounts.h"
#include "gui/tuq_qev_accounts_forms.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_watch.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "net/tuq_qev_funcs.h"
#include "tests/gui/gui_dialog_util.h"
#include "tests/gui/gui_e2e_util.h"
#include "tests/support/qev_peers.h"

namespace qev {

using namespace guitest;
using test::RunProgram;

namespace {

template <class T>
T* Child(QWidget& w, const char* aName) {
  // Looks the child up by its object name; callers dereference the result directly, so each name
  // used must exist in the window.
  return w.findChild<T*>(QLatin1String(aName));
}

TQEVAccount Account(const char* callsign, const char* name = "Per") {
  TQEVAccount a;
  ClearAccount(a);
  a.acc_Callsign = Utf8StrToUnicodeStr(callsign);
  a.acc_OperatorName = Utf8StrToUnicodeStr(name);
  a.acc_EMailAddress = Utf8StrToUnicodeStr(std::string(callsign) + "@example.org");
  a.acc_Country = u"Norway";
  a.acc_City = u"Oslo";
  a.acc_PasswordStatic = u"s3cret";
  a.acc_CharsetName = u"WINDOWS-1251";
  return a;
}

// Answers every message box while it lives: Yes where there is one, else
// OK; keeps their texts.
class TBoxAnswerer {
 public:
  // Polls every 10 ms for as long as the object lives. A box that is not yet visible is left for
  // the next tick. Yes is preferred, so confirmations go ahead and error boxes are closed with OK.
  TBoxAnswerer() {
    f_Timer.setInterval(10);
    QObject::connect(&f_Timer, &QTimer::timeout, [this] {
      auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!b || !b->isVisible()) return;
      // Texts collects the texts in the order the boxes came up, so the last entry belongs to the
      // last box.
      Texts << b->text();
      QAbstractButton* yes = b->button(QMessageBox::Yes);
      (yes ? yes : b->button(QMessageBox::Ok))->click();
    });
    f_Timer.start();
  }
  QStringList Texts;

 private:
  QTimer f_Timer;
};

bool IsMarked(QLabel* aLabel) {
  // The editor marks a label through its style sheet, and only the word "yellow" is checked.
  return aLabel->styleSheet().contains("yellow");
}

}  // namespace

// Each test writes its own accounts.ini into a fresh temporary directory, then drives the modal
// windows. Callbacks are registered with WhenModal or AnswerMessageBox before the blocking call
// that opens the window.
class GuiAccountsTest : public QObject {
  Q_OBJECT

 private:
  // Created in init and dropped in cleanup, so no test sees another test's files.
  std::unique_ptr<TTestTempDir> dir;
  TLangInfoArray langs;

  UnicodeString AccountsFile() const { return FileNameFromSys(dir->File("accounts.ini")); }

  // Seeds the list file through SaveAccountsProtected, so the window reads what that function
  // writes.
  void WriteAccounts(const TQEVAccounts& aAccounts) { SaveAccountsProtected(AccountsFile(), aAccounts); }
  TQEVAccounts ReadAccounts() const {
    TQEVAccounts a;
    LoadAccounts(AccountsFile(), a);
    return a;
  }

  // Runs the list window; aDrive acts on it while it is up and must close it.
  void RunList(std::function<void(TQEV_Accounts_Form&)> aDrive, const TQEVAccount* aCurrent = nullptr,
               std::function<void(const TQEVAccount&)> aChosen = nullptr) {
    // The wait is registered first because ShowAccountsForm does not return until the window
    // closes. Ran shows that aDrive actually ran, and did not just time out.
    auto run = WhenModal<TQEV_Accounts_Form>(std::move(aDrive));
    ShowAccountsForm(nullptr, nullptr, langs, aChosen, aCurrent, AccountsFile());
    QVERIFY(run->Ran);
  }

  // Fills the open editor with a valid account of that callsign.
  static void FillEditor(TFormAccountEdit& e, const QString& aCallsign, const QString& aDescription) {
    // Every required field gets a value, and the e-mail follows the callsign, so Validate passes
    // and the account differs from LA1AB.
    Child<QLineEdit>(e, "edt_CallSign")->setText(aCallsign);
    Child<QLineEdit>(e, "edt_OpName")->setText("Ola");
    Child<QLineEdit>(e, "edt_EMail")->setText(aCallsign + "@example.org");
    Child<QLineEdit>(e, "edt_Country")->setText("Norway");
    Child<QLineEdit>(e, "edt_City")->setText("Bergen");
    Child<QLineEdit>(e, "edt_PasswordStatic")->setText("pw");
    Child<QLineEdit>(e, "edt_Description")->setText(aDescription);
  }

 private slots:
  void initTestCase() {
    // Sets the system code pages to 1251 and 866. A new account therefore defaults to
    // WINDOWS-1251, and imported files are read in 1251.
    SetSystemCodePagesForTests(1251, 866);
    GetCodePageList(langs);
    // What the program gives every window (the keyboard back to the window
    // a closed dialog came from, among it).
    WatchProgramWindows();
  }
  void cleanupTestCase() { ResetSystemCodePages(); }
  void init() { dir = std::make_unique<TTestTempDir>(); }
  // Removes any file eventer a test installed before the directory goes, so a failing eventer
  // cannot outlive its test.
  void cleanup() {
    SetGuiFileEventerForTests(nullptr);
    dir.reset();
  }

  // ---- fingerprint

  void fingerprintIsTheMd5OfTheAccountText() {
    // A name outside ASCII makes the digest cover more than single-byte text.
    const TQEVAccount a = Account("LA1AB", "\xD0\x9F\xD0\xB5\xD1\x80");
    const std::string text = UnicodeStrToUtf8(AccountToText(a));
    // An independent digest of the same bytes.
    const test::TRunResult r = RunProgram(
        {"python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode('utf-16-le')).hexdigest())", text});
    QCOMPARE(r.ExitCode, 0);
    // Python hashes the UTF-16LE bytes of the account text and prints lowercase hex.
    // AccountFingerprint must produce exactly that string for the same text.
    QCOMPARE(QString::fromStdU16String(AccountFingerprint(a)), QString::fromStdString(r.Output).trimmed());
    TQEVAccount other = a;
    other.acc_PasswordStatic = u"changed";
    // Changing the static password leaves the fingerprint unchanged, while changing the callsign
    // alters it.
    QCOMPARE(AccountFingerprint(other), AccountFingerprint(a));
    other.acc_Callsign = u"LA1AC";
    QVERIFY(AccountFingerprint(other) != AccountFingerprint(a));
  }

  // ---- editor

  void editorValidation_data() {
    QTest::addColumn<QString>("callsign");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("city");
    QTest::addColumn<QString>("part");
    // atFault is the object name of the field that must hold the focus after Validate fails.
    QTest::addColumn<QString>("atFault");  // empty: valid
    QTest::newRow("valid") << "LA1AB"
                           << "Per"
                           << "a@b.org"
                           << "Norway"
                           << "Oslo"
                           << ""
                           << "";
    // A callsign and a name made only of punctuation fail, and the focus lands on the name field.
    QTest::newRow("punctuation only") << "!!"
                                      << "--"
                                      << "a@b.org"
                                      << "Norway"
                                      << "Oslo"
                                      << ""
                                      << "edt_OpName";
    // An empty callsign is accepted when the name has letters, and Cyrillic letters count.
    QTest::newRow("cyrillic name") << "" << QString::fromUtf8("Иван") << "a@b.org"
                                   << "Norway"
                                   << "Oslo"
                                   << ""
                                   << "";
    // A name whose only letter is "é" is refused, so that letter does not count here.
    QTest::newRow("latin-1 letters only") << "" << QString::fromUtf8("é") << "a@b.org"
                                          << "Norway"
                                          << "Oslo"
                                          << ""
                                          << "edt_OpName";
    QTest::newRow("no e-mail") << "LA1AB"
                               << ""
                               << " @. "
                               << "Norway"
                               << "Oslo"
                               << ""
                               << "edt_EMail";
    QTest::newRow("no country") << "LA1AB"
                                << ""
                                << "a@b.org"
                                << "  "
                                << "Oslo"
                                << ""
                                << "edt_Country";
    // With city and city part both empty, the focus goes to the city-part field. The "part alone"
    // row shows that either field is enough.
    QTest::newRow("no city at all") << "LA1AB"
                                    << ""
                                    << "a@b.org"
                                    << "Norway"
                                    << ""
                                    << ""
                                    << "edt_CityPart";
    // A city made of punctuation is refused at the city field itself, even though the city part is
    // empty.
    QTest::newRow("city of punctuation") << "LA1AB"
                                         << ""
                                         << "a@b.org"
                                         << "Norway"
                                         << "!!"
                                         << ""
                                         << "edt_City";
    QTest::newRow("part of punctuation") << "LA1AB"
                                         << ""
                                         << "a@b.org"
                                         << "Norway"
                                         << ""
                                         << "--"
                                         << "edt_CityPart";
    QTest::newRow("part alone") << "LA1AB"
                                << ""
                                << "a@b.org"
                                << "Norway"
                                << ""
                                << "Sentrum"
                                << "";
  }
  void editorValidation() {
    QFETCH(QString, callsign);
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, country);
    QFETCH(QString, city);
    QFETCH(QString, part);
    QFETCH(QString, atFault);
    TFormAccountEdit e(nullptr, nullptr, langs, nullptr);
    // Starts from a complete account so that only the fields set below decide the result.
    e.Fill(Account("X"), true);
    e.show();
    QVERIFY(QTest::qWaitForWindowExposed(&e));
    Child<QLineEdit>(e, "edt_CallSign")->setText(callsign);
    Child<QLineEdit>(e, "edt_OpName")->setText(name);
    Child<QLineEdit>(e, "edt_EMail")->setText(email);
    Child<QLineEdit>(e, "edt_Country")->setText(country);
    Child<QLineEdit>(e, "edt_City")->setText(city);
    Child<QLineEdit>(e, "edt_CityPart")->setText(part);
    // The focus is put on an unrelated field first, so a focus found on atFault afterwards can
    // only come from Validate.
    Child<QLineEdit>(e, "edt_Description")->setFocus();
    // Validate returns true exactly for the rows whose atFault is empty.
    QCOMPARE(e.Validate(), atFault.isEmpty());
    if (!atFault.isEmpty()) QCOMPARE(e.focusWidget()->objectName(), atFault);
  }

  void editorCleansAsTheUserTypes() {
    TFormAccountEdit e(nullptr, nullptr, langs, nullptr);
    TQEVAccount fresh;
    ClearAccount(fresh);
    e.Fill(fresh, false);
    e.show();
    QVERIFY(QTest::qWaitForWindowExposed(&e));
    // A new account takes the system's charset and the PC type.
    QCOMPARE(Child<QComboBox>(e, "cbx_Charset")->currentText().left(12), QString("WINDOWS-1251"));
    // A cleared account is filled as new, and the editor then picks the PC client type.
    QCOMPARE(Child<QComboBox>(e, "cbx_ClientType")->currentText(), QString("PC"));
    // Every required field starts marked on an empty account, while the charset and band/channel
    // labels do not.
    for (const char* l :
         {"lbl_CallSign", "lbl_OpName", "lbl_EMail", "lbl_Country", "lbl_City", "lbl_CityPart", "lbl_PasswordStatic"})
      QVERIFY2(IsMarked(Child<QLabel>(e, l)), l);
    QVERIFY(!IsMarked(Child<QLabel>(e, "lbl_Charset")));
    QVERIFY(!IsMarked(Child<QLabel>(e, "lbl_BandChannel")));

    auto* callsign = Child<QLineEdit>(e, "edt_CallSign");
    // The tag is stripped as the keys are typed, so "LA</ON>1AB" becomes "LA1AB". The request line
    // checked further down uses such tags to delimit its fields.
    QTest::keyClicks(callsign, "LA</ON>1AB");
    QCOMPARE(callsign->text(), QString("LA1AB"));
    // A callsign alone satisfies the name requirement, so the name label loses its mark.
    QVERIFY(!IsMarked(Child<QLabel>(e, "lbl_OpName")));
    // A city part alone clears the city mark, matching the "part alone" validation row.
    Child<QLineEdit>(e, "edt_CityPart")->setText("Sentrum");
    QVERIFY(!IsMarked(Child<QLabel>(e, "lbl_City")));
    auto* email = Child<QLineEdit>(e, "edt_EMail");
    // Text set from code is cleaned as well, not only keystrokes: both tags are removed.
    email->setText("a</EA>@b.org</EAU>");
    QCOMPARE(email->text(), QString("a@b.org"));

    // The gateway client type makes band/channel required, so its label becomes marked.
    Child<QComboBox>(e, "cbx_ClientType")->setCurrentIndex(clt_GATEWAY);
    QVERIFY(IsMarked(Child<QLabel>(e, "lbl_BandChannel")));
    Child<QComboBox>(e, "cbx_Charset")->setEditText("NO-SUCH-CHARSET");
    QVERIFY(IsMarked(Child<QLabel>(e, "lbl_Charset")));
    // A charset name the editor does not know marks its label and gives an empty charset in the
    // account.
    QCOMPARE(e.DataToAccount().acc_CharsetName, UnicodeString());

    // Passwords are never shown.
    QCOMPARE(Child<QLineEdit>(e, "edt_PasswordStatic")->echoMode(), QLineEdit::Password);
    QCOMPARE(Child<QLineEdit>(e, "edt_PasswordDynamic")->echoMode(), QLineEdit::Password);
    // The password field is cleaned like the others, so "hidden</PW>" is stored as "hidden".
    Child<QLineEdit>(e, "edt_PasswordStatic")->setText("hidden</PW>");
    SaveShot(e, "account_editor");
    QCOMPARE(e.DataToAccount().acc_PasswordStatic, UnicodeString(u"hidden"));
  }

  // ---- list window

  void addNewAppliedTwiceGivesOneRow() {
    WriteAccounts({Account("LA1AB")});
    RunList([](TQEV_Accounts_Form& f) {
      WhenModal<TFormAccountEdit>([](TFormAccountEdit& e) {
        FillEditor(e, "LA5NEW", "first");
        // A new account cannot be registered yet, so the Register button starts disabled.
        QVERIFY(!Child<QPushButton>(e, "btn_Register")->isEnabled());
        e.btn_OKClick();
        // After the first OK the editor is in edit mode. The second OK therefore updates the row
        // it just added instead of adding another one.
        QVERIFY(e.Edit());
        Child<QLineEdit>(e, "edt_Description")->setText("second");
        e.btn_OKClick();
        Child<QPushButton>(e, "btn_Close")->click();
      });
      f.btn_AddClick();
      // One row was added to the one account already in the file, and it becomes the current row.
      QCOMPARE(f.Accounts().size(), size_t(2));
      QCOMPARE(f.CurrentRow(), 1);
      SaveShot(f, "accounts_list");
      f.reject();
    });
    const TQEVAccounts saved = ReadAccounts();
    QCOMPARE(saved.size(), size_t(2));
    QCOMPARE(saved[1].acc_Callsign, UnicodeString(u"LA5NEW"));
    QCOMPARE(saved[1].acc_Description, UnicodeString(u"second"));
    // The static password typed in the editor reaches the file.
    QCOMPARE(saved[1].acc_PasswordStatic, UnicodeString(u"pw"));
  }

  void anEqualNewAccountIsAppendedAnEditIntoAnotherIsRefused() {
    WriteAccounts({Account("LA1AB"), Account("LA2CD")});
    const std::string before = ReadWholeFile(dir->File("accounts.ini"));
    QString refusal;
    RunList([&](TQEV_Accounts_Form& f) {
      // With no current account given, the first row is current.
      QCOMPARE(f.CurrentRow(), 0);
      f.SetCurrentRow(1);
      // Answers the next message box with OK and keeps its text in refusal.
      AnswerMessageBox(QMessageBox::Ok, &refusal);
      // Editing LA2CD into a copy of LA1AB.
      QVERIFY(!f.ApplyAccount(true, Account("LA1AB")));
      QCOMPARE(f.CurrentRow(), 1);
      QCOMPARE(f.Accounts()[1].acc_Callsign, UnicodeString(u"LA2CD"));
      f.reject();
    });
    // The duplicate is named as operator, callsign and e-mail, each in quotes and joined by " - ".
    QCOMPARE(refusal, QString("\"Per\" - \"LA1AB\" - \"LA1AB@example.org\" already exists"));
    QCOMPARE(ReadWholeFile(dir->File("accounts.ini")), before);

    RunList([](TQEV_Accounts_Form& f) {
      // An account equal to an existing one is accepted when it is added, not edited, giving three
      // rows.
      QVERIFY(f.ApplyAccount(false, Account("LA1AB")));
      f.reject();
    });
    QCOMPARE(ReadAccounts().size(), size_t(3));
  }

  // A change of the list that the file does not take is not shown either:
  // the rows stay as the file holds them and the editor is told.
  void aChangeThatIsNotSavedIsNotKept_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("edit") << "edit";
    QTest::newRow("add") << "add";
    QTest::newRow("delete") << "delete";
  }
  void aChangeThatIsNotSavedIsNotKept() {
    QFETCH(QString, change);
    WriteAccounts({Account("LA1AB"), Account("LA2CD")});
    const std::string before = ReadWholeFile(dir->File("accounts.ini"));
    // Makes the file layer fail at feet_Rename, so each save the window tries fails.
    TFailingEventer failing(feet_Rename);
    SetGuiFileEventerForTests(&failing);
    // TBoxAnswerer confirms the delete with Yes, so the delete reaches the failing save. It then
    // closes the error box with OK.
    TBoxAnswerer boxes;
    RunList([&](TQEV_Accounts_Form& f) {
      f.SetCurrentRow(1);
      if (change == "edit") QVERIFY(!f.ApplyAccount(true, Account("LA9XY")));
      if (change == "add") QVERIFY(!f.ApplyAccount(false, Account("LA9XY")));
      if (change == "delete") f.btn_DeleteClick();
      // Whichever change was tried, the rows and the current row are as they were before it.
      QCOMPARE(f.Accounts().size(), size_t(2));
      QCOMPARE(f.Accounts()[0].acc_Callsign, UnicodeString(u"LA1AB"));
      QCOMPARE(f.Accounts()[1].acc_Callsign, UnicodeString(u"LA2CD"));
      QCOMPARE(f.CurrentRow(), 1);
      f.reject();
    });
    SetGuiFileEventerForTests(nullptr);
    // The last box shown must be the failure report, and on failure all box texts are printed.
    QVERIFY2(!boxes.Texts.isEmpty() && boxes.Texts.last().contains("injected failure"),
             qPrintable(boxes.Texts.join(" | ")));
    QCOMPARE(ReadWholeFile(dir->File("accounts.ini")), before);
  }

  void deleteAsksAndSavesOnlyAfterYes() {
    WriteAccounts({Account("LA1AB"), Account("LA2CD")});
    const std::string before = ReadWholeFile(dir->File("accounts.ini"));
    QString question;
    RunList(
        [&](TQEV_Accounts_Form& f) {
          // The account in use is the current row.
          QCOMPARE(f.CurrentRow(), 1);
          // Answers the delete question with No and records its text.
          AnswerMessageBox(QMessageBox::No, &question);
          f.btn_DeleteClick();
          QCOMPARE(f.Accounts().size(), size_t(2));
          f.reject();
        },
        [] {
          // The lambda runs at once and returns a pointer to a static account, which outlives
          // RunList. The list then makes LA2CD, row 1, current.
          static const TQEVAccount current = Account("LA2CD");
          return &current;
        }());
    // The question names operator, callsign and e-mail after "You are going to delete", with a
    // CRLF between the two parts.
    QCOMPARE(question, QString("You are going to delete\r\naccount \"Per\", \"LA2CD\", \"LA2CD@example.org\""));
    QCOMPARE(ReadWholeFile(dir->File("accounts.ini")), before);

    RunList([&](TQEV_Accounts_Form& f) {
      f.SetCurrentRow(0);
      // With Yes the first row is deleted and the list is saved, leaving only LA2CD.
      AnswerMessageBox(QMessageBox::Yes);
      f.btn_DeleteClick();
      f.reject();
    });
    const TQEVAccounts saved = ReadAccounts();
    QCOMPARE(saved.size(), size_t(1));
    QCOMPARE(saved[0].acc_Callsign, UnicodeString(u"LA2CD"));
    // No section of the deleted account is left behind.
    QVERIFY(ReadWholeFile(dir->File("accounts.ini")).find("Account_2") == std::string::npos);
  }

  void setAsDefaultHandsTheAccountOver() {
    WriteAccounts({Account("LA1AB"), Account("LA2CD")});
    UnicodeString chosen;
    RunList(
        [](TQEV_Accounts_Form& f) {
          f.SetCurrentRow(1);
          // Set as default passes the account of the current row to the aChosen callback.
          f.btn_SetDefaultClick();
          f.reject();
        },
        nullptr, [&](const TQEVAccount& a) { chosen = a.acc_Callsign; });
    QCOMPARE(chosen, UnicodeString(u"LA2CD"));
  }

  // A list file that cannot be read is named, with the reason and what to
  // do; no list window comes up and the file stays as it is.
  void anUnreadableListFileIsNamed() {
    const std::string text =
        "[QEV_Accounts]\r\nAccountsCount=1\r\n\r\n[Account_1]\r\nCallsign=LA1AB\r\nCity=Os\x01lo\r\n";
    test::WriteWholeFile(dir->File("accounts.ini"), text);
    // Watches for the list window only while this test runs.
    bool listShown = false;
    // Rejects the list window if it ever comes up, so the test cannot hang and can report that the
    // window was shown.
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, [&listShown] {
      if (auto* f = qobject_cast<TQEV_Accounts_Form*>(QApplication::activeModalWidget())) {
        listShown = true;
        f->reject();
      }
    });
    watch.start();
    QString said;
    try {
      // ShowAccountsForm throws instead of showing the window, and the exception text is the
      // message checked below.
      ShowAccountsForm(nullptr, nullptr, langs, nullptr, nullptr, AccountsFile());
    } catch (const std::exception& e) {
      said = QString::fromUtf8(e.what());
    }
    watch.stop();
    QVERIFY(!listShown);
    // The message must hold the file path, the reason with its line, and "QEV Accounts".
    for (const QString& s : {QString::fromStdString(dir->File("accounts.ini")),
                             QString("Invalid characters on text line 6"), QString("QEV Accounts")})
      QVERIFY2(said.contains(s), qPrintable("\"" + s + "\" not in: " + said));
    QCOMPARE(test::ReadWholeFile(dir->File("accounts.ini")), text);
  }

  void importingTheSameFileTwiceIsRefused() {
    // The other client's file is in the system's code page (here 1251).
    const std::string ini = dir->File("other.ini");
    // The operator name is written as 1251 bytes. After the import, the saved account must hold it
    // as the Unicode name compared below.
    WriteWholeFile(ini,
                   "[Identification]\r\nOperaterName=\xC8\xE2\xE0\xED\r\nCallsign=UA3XYZ\r\n"
                   "EMailAddress=ivan@example.org\r\nCountry=Russia\r\nCity=Moscow\r\nPassWord=pw1\r\n");
    QString refusal;
    RunList([&](TQEV_Accounts_Form& f) {
      // Replaces the file dialog, so the import reads the file given here.
      f.ChooseImportFile = [&] { return QString::fromStdString(ini); };
      f.Button1Click();
      QCOMPARE(f.Accounts().size(), size_t(1));
      AnswerMessageBox(QMessageBox::Ok, &refusal);
      // Importing the same file again is refused with an error box, and no row is added.
      f.Button1Click();
      QCOMPARE(f.Accounts().size(), size_t(1));
      f.reject();
    });
    QCOMPARE(refusal, QString("Account already exists"));
    const TQEVAccounts saved = ReadAccounts();
    QCOMPARE(saved.size(), size_t(1));
    QCOMPARE(QString::fromStdU16String(saved[0].acc_OperatorName), QString::fromUtf8("Иван"));
    // An imported account takes the system charset and the PC client type.
    QCOMPARE(saved[0].acc_CharsetName, UnicodeString(u"WINDOWS-1251"));
    QCOMPARE(saved[0].acc_ClientType, clt_PC);
  }

  // From the keyboard: Return on a row opens that account, as a double
  // click does; Return on a focused button presses it.
  void returnOpensTheRowOrPressesTheFocusedButton_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("opens");
    // Return on the grid opens the current row, LA2CD, for editing, and Return on Edit does the
    // same. Return on Add new opens an empty editor that is not in edit mode.
    QTest::newRow("second row") << "grd_Accounts"
                                << "LA2CD";
    QTest::newRow("Edit") << "btn_Edit"
                          << "LA2CD";
    QTest::newRow("Add new") << "btn_Add"
                             << "";
  }
  void returnOpensTheRowOrPressesTheFocusedButton() {
    QFETCH(QString, focus);
    QFETCH(QString, opens);
    WriteAccounts({Account("LA1AB"), Account("LA2CD")});
    QString shown;
    bool editing = false;
    RunList([&](TQEV_Accounts_Form& f) {
      f.SetCurrentRow(1);
      auto* target = Child<QWidget>(f, focus.toLatin1().constData());
      QVERIFY(target);
      target->setFocus(Qt::TabFocusReason);
      // Focus changes are waited for, since they can land after setFocus returns.
      QTRY_COMPARE(QApplication::focusWidget(), target);
      // Registered before the key press, because the editor blocks in its own modal loop until
      // closed.
      auto editor = WhenModal<TFormAccountEdit>([&](TFormAccountEdit& e) {
        shown = Child<QLineEdit>(e, "edt_CallSign")->text();
        editing = e.Edit();
        Child<QPushButton>(e, "btn_Close")->click();
      });
      QTest::keyClick(target, Qt::Key_Return);
      QVERIFY2(editor->Ran, "Return opened no editor");
      // Return did not also close the list window once the editor had closed.
      QVERIFY(f.isVisible());
      f.reject();
    });
    QCOMPARE(shown, opens);
    QCOMPARE(editing, !opens.isEmpty());
  }

  // A button pressed from the keyboard keeps the keyboard while the window
  // stays open, whatever it opened meanwhile, so that the next Tab counts
  // from it; one that can no longer be pressed hands it on.
  void theKeyboardStaysOnTheButtonPressed_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("opens");
    QTest::addColumn<bool>("stays");
    QTest::newRow("Add new, editor closed") << "btn_Add" << "editor" << true;
    QTest::newRow("Edit, editor closed") << "btn_Edit" << "editor" << true;
    QTest::newRow("Delete, not confirmed") << "btn_Delete" << "box" << true;
    // The trailing "!" marks the row that confirms the delete. Since the file holds a single
    // account, that delete leaves the list empty and Delete disabled.
    QTest::newRow("Delete of the last row") << "btn_Delete!" << "box" << false;
    QTest::newRow("Set as default") << "btn_SetDefault" << "" << true;
    QTest::newRow("Import, nothing chosen") << "Button1" << "" << true;
  }
  void theKeyboardStaysOnTheButtonPressed() {
    QFETCH(QString, button);
    QFETCH(QString, opens);
    QFETCH(bool, stays);
    const bool confirm = button.endsWith('!');
    button.remove('!');
    WriteAccounts({Account("LA1AB")});
    const TQEVAccount current = Account("LA1AB");
    bool chosen = false;
    RunList(
        [&](TQEV_Accounts_Form& f) {
          // An empty name stands for a cancelled file choice, so the import does nothing.
          f.ChooseImportFile = [] { return QString(); };
          auto* b = Child<QPushButton>(f, button.toLatin1().constData());
          QVERIFY(b && b->isEnabled());
          b->setFocus(Qt::TabFocusReason);
          QTRY_COMPARE(QApplication::focusWidget(), b);
          // Only what the button opens is waited for: a wait left over
          // would answer the next row's window.
          std::shared_ptr<TModalRun> opened;
          if (opens == "editor")
            opened = WhenModal<TFormAccountEdit>(
                [](TFormAccountEdit& e) { Child<QPushButton>(e, "btn_Close")->click(); });
          else if (opens == "box")
            opened = AnswerMessageBox(confirm ? QMessageBox::Yes : QMessageBox::No);
          // Space presses the focused button, just as a user pressing it from the keyboard would.
          QTest::keyClick(b, Qt::Key_Space);
          if (opened) QVERIFY2(opened->Ran, qPrintable(button + " opened no " + opens));
          QVERIFY(f.isVisible());
          if (stays) {
            QTRY_COMPARE(QApplication::focusWidget(), b);
          } else {
            // Delete can no longer be pressed, so the keyboard has to move to some enabled widget.
            QVERIFY(!b->isEnabled());
            QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->isEnabled());
          }
          f.reject();
        },
        &current, [&](const TQEVAccount&) { chosen = true; });
    // Only Set as default passes an account to the callback.
    QCOMPARE(chosen, button == "btn_SetDefault");
  }

  // A file the import finds no account in is named, and nothing is added.
  void importOfAFileWithoutAnAccountSaysSoAndAddsNothing_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("no Identification section") << QByteArray("[Other]\r\nCallsign=UA3XYZ\r\n");
    QTest::newRow("empty Identification section") << QByteArray("[Identification]\r\nCity=Moscow\r\n");
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("a binary file") << QByteArray("\x00\x01\xff\xfe[\x00", 6);
    QTest::newRow("missing file") << QByteArray("@missing");
    QTest::newRow("a directory") << QByteArray("@directory");
  }
  void importOfAFileWithoutAnAccountSaysSoAndAddsNothing() {
    QFETCH(QByteArray, content);
    WriteAccounts({Account("LA1AB")});
    const std::string before = ReadWholeFile(dir->File("accounts.ini"));
    std::string ini = dir->File("other.ini");
    // "@missing" and "@directory" are markers rather than file content. The first writes no file,
    // and the second imports the temporary directory itself.
    if (content == "@directory")
      ini = dir->Path();
    else if (content != "@missing")
      WriteWholeFile(ini, content.toStdString());
    QString said;
    RunList([&](TQEV_Accounts_Form& f) {
      f.ChooseImportFile = [&] { return QString::fromStdString(ini); };
      auto box = AnswerMessageBox(QMessageBox::Ok, &said);
      f.Button1Click();
      QVERIFY2(box->Ran, "the import said nothing");
      QCOMPARE(f.Accounts().size(), size_t(1));
      f.reject();
    });
    // The message must say "No account" and name the file or directory chosen.
    QVERIFY2(said.contains("No account") && said.contains(QString::fromStdString(ini)), qPrintable(said));
    QCOMPARE(ReadWholeFile(dir->File("accounts.ini")), before);
  }

  // ---- the static-password request

  void passwordRequestIsAnsweredOnceAndNeverBlocksTheEngine_data() {
    QTest::addColumn<QString>("answers");
    QTest::addColumn<QString>("status");
    // The "answers" value tells the stub how to reply, and the status bar must begin with the text
    // given here.
    QTest::newRow("sent") << "OK"
                          << "A new static password was sent to the email: LA1AB@example.org";
    QTest::newRow("refused") << "NOK"
                             << "ERROR: Wrong auth value(s) or user is online";
    // Closed without an answer: a failure the request would otherwise try again for ever.
    QTest::newRow("no answer") << "@close"
                               << "ERROR: ";
  }
  void passwordRequestIsAnsweredOnceAndNeverBlocksTheEngine() {
    QFETCH(QString, answers);
    QFETCH(QString, status);
    TTestTempDir program;
    SetGuiProgramLocationForTests(FileNameFromSys(program.Path()), u"Ovimar");
    WriteWholeFile(program.File("Ovimar.ini"), "\xEF\xBB\xBF[Manager]\r\nDynamicPasswordMode=NO\r\n");
    InitSetupData(SetupData);
    TForm1Options o;
    // Runs the engine without audio.
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    auto w = std::make_unique<TForm1>(o);
    w->show();
    // The request goes through the engine, so the test waits until the engine has started.
    QVERIFY(WaitLog(*w, "QEV engine started"));
    test::TSysMgrStub stub;
    QVERIFY(stub.Start(answers.toStdString()));
    // Points the manager at the local stub, so the request reaches it.
    w->Manager()->SetManagerAddress(u"127.0.0.1");
    w->Manager()->SetManagerPort(stub.Port());

    QString shown;
    bool engineServed = false;
    auto run = WhenModal<TFormAccountEdit>([&](TFormAccountEdit& e) {
      auto* statusBar = Child<QStatusBar>(e, "StatusBar1");
      QVERIFY(Child<QPushButton>(e, "btn_Register")->isEnabled());
      e.btn_RegisterClick();
      // The click returns while the request is still pending.
      QVERIFY(e.RequestRunning());
      // Meanwhile the engine's events reach the window as ever.
      w->Manager()->PutInfo(u"engine still served");
      // An engine message reaches the log while the request runs, so the request does not hold up
      // the engine's events.
      engineServed = QTest::qWaitFor([&] { return LogHas(*w, "engine still served"); }, kWaitMs);
      QVERIFY(QTest::qWaitFor([&] { return !statusBar->currentMessage().isEmpty(); }, kWaitMs));
      shown = statusBar->currentMessage();
      // The request is over: nothing is left to try it again.
      QVERIFY(!e.RequestRunning());
      // Once the status bar shows the outcome, Register is enabled again.
      QVERIFY(Child<QPushButton>(e, "btn_Register")->isEnabled());
      Child<QPushButton>(e, "btn_Close")->click();
    });
    ShowAccountEditor(w.get(), w->Manager(), langs, Account("LA1AB"), true,
                      [](bool, const TQEVAccount&) { return true; });
    QVERIFY(run->Ran);
    QVERIFY(engineServed);
    QVERIFY2(shown.startsWith(status), qPrintable(shown));
    const std::vector<std::string> lines = stub.RecordedLines();
    // Exactly one line reached the stub, so none of the three outcomes, not even closing without
    // an answer, made the request run again.
    QCOMPARE(lines.size(), size_t(1));
    // rfind from position 0 tests for a prefix. The request line must start with "IG:" followed by
    // the tagged callsign, name and e-mail.
    QVERIFY(lines[0].rfind("IG:<ON>LA1AB, Per</ON><EA>LA1AB@example.org</EA>", 0) == 0);
    // The static password never appears in the main window's log.
    QVERIFY(!w->LogView()->toPlainText().contains("s3cret"));
    QVERIFY(CloseAndWait(*w));
    SetGuiProgramLocationForTests(u"", u"");
  }

  void closingTheEditorEndsARunningRequest() {
    TTestTempDir program;
    SetGuiProgramLocationForTests(FileNameFromSys(program.Path()), u"Ovimar");
    InitSetupData(SetupData);
    TForm1Options o;
    o.ManagerFlags = MNGR_FLAG_NO_AUDIO;
    auto w = std::make_unique<TForm1>(o);
    w->show();
    QVERIFY(WaitLog(*w, "QEV engine started"));
    test::TSysMgrStub stub;
    // "@silent" makes the stub record the request but never answer, so the request keeps running
    // until the editor closes.
    QVERIFY(stub.Start("@silent"));
    w->Manager()->SetManagerAddress(u"127.0.0.1");
    w->Manager()->SetManagerPort(stub.Port());
    auto run = WhenModal<TFormAccountEdit>([&](TFormAccountEdit& e) {
      e.btn_RegisterClick();
      QVERIFY(QTest::qWaitFor([&] { return !stub.RecordedLines().empty(); }, kWaitMs));
      QVERIFY(e.RequestRunning());
      // Escape closes the editor while the request is still running. The test passes only if
      // ShowAccountEditor returns and the main window can then close.
      QTest::keyClick(&e, Qt::Key_Escape);
    });
    ShowAccountEditor(w.get(), w->Manager(), langs, Account("LA1AB"), true, nullptr);
    QVERIFY(run->Ran);
    QVERIFY(CloseAndWait(*w));
    SetGuiProgramLocationForTests(u"", u"");
  }
};

}  // namespace qev

QTEST_MAIN(qev::GuiAccountsTest)
#include "gui_accounts_test.moc"

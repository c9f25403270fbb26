/*
 * Two Qt dialogs over the accounts file: a list window and an editor for one account. The list
 * window loads the file into f_Rows and shows them through a rows model. Add, edit, delete and
 * import each build a new row vector and write it with SaveAccountsProtected, and f_Rows and the
 * grid change only once that write succeeds. The editor runs modally from ShowAccountEditor, and
 * its Apply calls back into the list's ApplyAccount, which rejects duplicates by fingerprint. The
 * editor can also ask the manager for a new static password through a TQEVDynamicPassword worker,
 * whose callbacks queue answers under a mutex for TakeAnswers on the GUI thread.
 */
#include "gui/tuq_qev_accounts_forms.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>
#include <exception>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/tuq_qev_accounts.h"
#include "gui/tuq_qev_accounts_ui.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_watch.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_dyn_pass.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

// Background for the label of a required field that is empty or, for the charset, unknown;
// MarkMissing clears it again with an empty style sheet.
const QString kMissingStyle = QStringLiteral("background-color: yellow;");

// Return in a box the user types into presses aButton, as in the dialog's
// other fields: the box would keep it for itself.
class TReturnPresses : public QObject {
 public:
  // The filter is parented to aParent so Qt deletes it with that object; the button is only
  // pointed to and is not owned.
  TReturnPresses(QObject* aParent, QPushButton* aButton) : QObject(aParent), f_Button(aButton) {}

  bool eventFilter(QObject*, QEvent* aEvent) override {
    // Every event that is not a key press accepted by IsPlainReturn goes on to the box unchanged,
    // so typing and other keys still work.
    if (aEvent->type() != QEvent::KeyPress || !IsPlainReturn(*static_cast<QKeyEvent*>(aEvent))) return false;
    // The key is consumed even when the button is disabled, so the box never receives a plain
    // Return.
    if (f_Button->isEnabled()) f_Button->click();
    return true;
  }

 private:
  QPushButton* f_Button;
};

void MarkMissing(QLabel* aLabel, bool aMissing) {
  aLabel->setStyleSheet(aMissing ? kMissingStyle : QString());
}

// Used for both the live checks and DataToAccount, so stored values never carry surrounding white
// space.
UnicodeString Trimmed(const QLineEdit* aEdit) {
  return TrimWhiteSpace(FromQ(aEdit->text()));
}

// Setting only on a real change keeps the cursor where the user is typing and stops edt_Change,
// which calls this on the box it handles, from looping on identical text.
void SetIfDifferent(QLineEdit* aEdit, const UnicodeString& aText) {
  const QString t = ToQ(aText);
  if (aEdit->text() != t) aEdit->setText(t);
}

// Drops each character whose form in the converter's charset is a control
// byte other than TAB.
UnicodeString WithoutControlForms(const UnicodeString& aText, TAnsiUnicodeConverter& aConv) {
  UnicodeString out;
  // A high surrogate followed by another unit is taken as a two-unit character, so a surrogate
  // pair is converted as one character and never split.
  for (size_t i = 0; i < aText.size(); ++i) {
    size_t n = 1;
    if (aText[i] >= 0xD800 && aText[i] <= 0xDBFF && i + 1 < aText.size()) n = 2;
    const UnicodeString ch = aText.substr(i, n);
    const AnsiString bytes = aConv.UnicodeToAnsi(ch);
    // Only a character that converts to exactly one byte can count as a control form; for example,
    // a character the charset maps to byte 0x01 is dropped, while TAB (0x09) and multi-byte forms
    // are kept.
    const bool control = bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) < 32 && bytes[0] != '\t';
    if (!control) out += ch;
    // Skips the low surrogate of a pair; the loop's ++i then moves to the next character.
    i += n - 1;
  }
  return out;
}

// The quoted name, callsign and e-mail joined by commas, as in "Op", "CALL", "a@b"; used in the
// delete confirmation.
UnicodeString AccountListText(const TQEVAccount& a) {
  return u"\"" + a.acc_OperatorName + u"\", \"" + a.acc_Callsign + u"\", \"" + a.acc_EMailAddress + u"\"";
}

}  // namespace

// MD5 in hex of AccountToText, so two accounts with the same text form get the same fingerprint;
// the list window uses it to find duplicate accounts.
UnicodeString AccountFingerprint(const TQEVAccount& aAccount) {
  const UnicodeString text = AccountToText(aAccount);
  QByteArray bytes;
  bytes.reserve(static_cast<qsizetype>(text.size() * 2));
  for (const char16_t c : text) {
    // Each UTF-16 unit is written low byte first, so the hash does not depend on the host's byte
    // order; for example, u'A' (0x0041) gives the bytes 0x41, 0x00.
    bytes.append(static_cast<char>(c & 0xFF));
    bytes.append(static_cast<char>(c >> 8));
  }
  // toHex yields 32 lowercase hexadecimal digits for the 16-byte digest.
  const QByteArray hex = QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
  return FromQ(QString::fromLatin1(hex));
}

// ---- editor

TFormAccountEdit::TFormAccountEdit(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                                   TFormAccountEditApplyEvent aApplyEvent)
    : QDialog(aOwner), e_ApplyEvent(std::move(aApplyEvent)), e_QEV(aManager), e_Langs(aLangs) {
  setObjectName(QStringLiteral("TFormAccountEdit"));
  // Built once; LiveChecks hands it to every converter it creates.
  f_Charsets = CodePageListToStrings(e_Langs);
  // FormCreate must run first because LanguageRefresh sets texts on the widgets it creates.
  FormCreate();
  LanguageRefresh();
  // Fixed in size: as large as its fields need and no larger. A screen too
  // small for that makes it smaller, and the fields scroll.
  setMaximumSize(sizeHint());
}

TFormAccountEdit::~TFormAccountEdit() {
  // Ends a running password request before the members go, since the worker's callbacks hold this
  // dialog's pointer.
  StopRequest();
}

void TFormAccountEdit::FormCreate() {
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto label = [this](const char* aName) {
    auto* l = new QLabel(this);
    l->setObjectName(QLatin1String(aName));
    l->setMargin(2);
    return l;
  };
  // Each box passes itself to edt_Change, which needs to know the box to choose which field's
  // closing text to strip.
  auto edit = [this](const char* aName) {
    auto* e = new QLineEdit(this);
    e->setObjectName(QLatin1String(aName));
    e->setMinimumWidth(260);
    connect(e, &QLineEdit::textChanged, this, [this, e] { edt_Change(e); });
    return e;
  };
  lbl_OpName = label("lbl_OpName");
  edt_OpName = edit("edt_OpName");
  lbl_CallSign = label("lbl_CallSign");
  edt_CallSign = edit("edt_CallSign");
  lbl_EMail = label("lbl_EMail");
  edt_EMail = edit("edt_EMail");
  lbl_Country = label("lbl_Country");
  edt_Country = edit("edt_Country");
  lbl_City = label("lbl_City");
  edt_City = edit("edt_City");
  lbl_CityPart = label("lbl_CityPart");
  edt_CityPart = edit("edt_CityPart");
  lbl_PasswordStatic = label("lbl_PasswordStatic");
  edt_PasswordStatic = edit("edt_PasswordStatic");
  lbl_PasswordDynamic = label("lbl_PasswordDynamic");
  edt_PasswordDynamic = edit("edt_PasswordDynamic");
  // Passwords are never shown.
  edt_PasswordStatic->setEchoMode(QLineEdit::Password);
  edt_PasswordDynamic->setEchoMode(QLineEdit::Password);
  lbl_ClientType = label("lbl_ClientType");
  cbx_ClientType = new QComboBox(this);
  cbx_ClientType->setObjectName(QStringLiteral("cbx_ClientType"));
  FirstKeyChoosesFirst(*cbx_ClientType);
  // Fill and DataToAccount treat the combo index as a TQEVClientType value, so these words must
  // follow the enum's order.
  std::vector<UnicodeString> types;
  FillClientTypeWords(types);
  for (const UnicodeString& t : types) cbx_ClientType->addItem(ToQ(t));
  // A null box means no text to clean; only the live checks run again.
  connect(cbx_ClientType, &QComboBox::currentIndexChanged, this, [this] { edt_Change(nullptr); });
  lbl_Description = label("lbl_Description");
  edt_Description = edit("edt_Description");
  lbl_BandChannel = label("lbl_BandChannel");
  edt_BandChannel = edit("edt_BandChannel");
  lbl_Charset = label("lbl_Charset");
  cbx_Charset = new QComboBox(this);
  cbx_Charset->setObjectName(QStringLiteral("cbx_Charset"));
  // Editable so a charset name can be typed; NoInsert keeps typed text out of the list, and
  // CharsetIndex matches the text against the languages.
  cbx_Charset->setEditable(true);
  cbx_Charset->setInsertPolicy(QComboBox::NoInsert);
  std::vector<TCodePageDisplayItem> items;
  CodePageListToDisplayStrings(e_Langs, items);
  // Fill assumes one item ahead of those of e_Langs: language i sits at combo index i + 1.
  for (const TCodePageDisplayItem& i : items) cbx_Charset->addItem(ToQ(i.Text));
  connect(cbx_Charset, &QComboBox::editTextChanged, this, [this] { edt_Change(nullptr); });

  btn_OK = new QPushButton(this);
  btn_OK->setObjectName(QStringLiteral("btn_OK"));
  // Return in a field applies; on a focused button it presses that one.
  btn_OK->setDefault(true);
  btn_Register = new QPushButton(this);
  btn_Register->setObjectName(QStringLiteral("btn_Register"));
  btn_Close = new QPushButton(this);
  btn_Close->setObjectName(QStringLiteral("btn_Close"));
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  // No grip, because the constructor caps the dialog at its size hint.
  StatusBar1->setSizeGripEnabled(false);
  connect(btn_OK, &QPushButton::clicked, this, [this] { btn_OKClick(); });
  connect(btn_Register, &QPushButton::clicked, this, [this] { btn_RegisterClick(); });
  // Close goes through reject, which is overridden to stop a running request.
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  // The filter is installed on the combo box and on its inner line edit, which holds the focus
  // while the user types.
  auto* returnApplies = new TReturnPresses(cbx_Charset, btn_OK);
  cbx_Charset->installEventFilter(returnApplies);
  cbx_Charset->lineEdit()->installEventFilter(returnApplies);

  auto* grid = new QGridLayout;
  const std::pair<QLabel*, QWidget*> rows[] = {{lbl_OpName, edt_OpName},
                                               {lbl_CallSign, edt_CallSign},
                                               {lbl_EMail, edt_EMail},
                                               {lbl_Country, edt_Country},
                                               {lbl_City, edt_City},
                                               {lbl_CityPart, edt_CityPart},
                                               {lbl_PasswordStatic, edt_PasswordStatic},
                                               {lbl_PasswordDynamic, edt_PasswordDynamic},
                                               {lbl_ClientType, cbx_ClientType},
                                               {lbl_Description, edt_Description},
                                               {lbl_BandChannel, edt_BandChannel},
                                               {lbl_Charset, cbx_Charset}};
  int r = 0;
  for (const auto& [l, w] : rows) {
    // The buddy makes the label's mnemonic move the focus to its field.
    l->setBuddy(w);
    grid->addWidget(l, r, 0);
    grid->addWidget(w, r, 1);
    ++r;
  }
  // The fields sit in their own widget so TQEVFitScrollArea can scroll them when the screen is too
  // small.
  auto* fields = new QWidget(this);
  fields->setLayout(grid);
  grid->setContentsMargins(0, 0, 0, 0);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btn_OK);
  buttons->addWidget(btn_Register);
  buttons->addStretch(1);
  buttons->addWidget(btn_Close);
  auto* all = new QVBoxLayout(this);
  all->addWidget(new TQEVFitScrollArea(fields, this));
  all->addLayout(buttons);
  all->addWidget(StatusBar1);
}

void TFormAccountEdit::LanguageRefresh() {
  setWindowTitle(ToQ(TextQevUserAttributes()));
  lbl_OpName->setText(ToQ(TextOperatorName()));
  lbl_CallSign->setText(ToQ(TextCallsign()));
  lbl_EMail->setText(ToQ(TextEMailAddress()));
  lbl_Country->setText(ToQ(TextCountry()));
  lbl_City->setText(ToQ(TextCity()));
  lbl_CityPart->setText(ToQ(TextCityPart()));
  lbl_PasswordStatic->setText(ToQ(TextStaticPassword()));
  lbl_PasswordDynamic->setText(ToQ(TextDynamicPassword()));
  lbl_ClientType->setText(ToQ(TextClientType()));
  lbl_Description->setText(ToQ(TextDescription()));
  lbl_BandChannel->setText(ToQ(TextBandChannel()));
  lbl_Charset->setText(ToQ(TextQevAnsiCharset()));
  btn_OK->setText(ToQ(TextApply()));
  // This button's text is fixed and is not taken from the language texts.
  btn_Register->setText(QStringLiteral("Get password from QEV"));
  btn_Close->setText(ToQ(TextClose()));
}

void TFormAccountEdit::Fill(const TQEVAccount& aAccount, bool aEdit) {
  // Blocks edt_Change while the boxes are filled, so stored values are shown as stored, not
  // stripped; LiveChecks runs once at the end instead.
  f_Filling = true;
  // Kept so DataToAccount carries over the account fields that have no box here.
  f_Account = aAccount;
  e_Edit = aEdit;
  edt_OpName->setText(ToQ(aAccount.acc_OperatorName));
  edt_CallSign->setText(ToQ(aAccount.acc_Callsign));
  edt_EMail->setText(ToQ(aAccount.acc_EMailAddress));
  edt_Country->setText(ToQ(aAccount.acc_Country));
  edt_City->setText(ToQ(aAccount.acc_City));
  edt_CityPart->setText(ToQ(aAccount.acc_CityPart));
  edt_PasswordStatic->setText(ToQ(aAccount.acc_PasswordStatic));
  edt_PasswordDynamic->setText(ToQ(aAccount.acc_PasswordDynamic));
  edt_Description->setText(ToQ(aAccount.acc_Description));
  edt_BandChannel->setText(ToQ(aAccount.acc_BandChannel));
  // An existing account shows its own charset, a new one the system's.
  const UnicodeString charset = aEdit ? aAccount.acc_CharsetName : Utf8StrToUnicodeStr(SystemAnsiCharsetName());
  const int lang = FindCodePageByDisplayText(e_Langs, charset);
  // A charset not found among the languages shows item 0.
  cbx_Charset->setCurrentIndex(lang < 0 ? 0 : lang + 1);
  // A new account always starts as a PC client.
  cbx_ClientType->setCurrentIndex(aEdit ? static_cast<int>(aAccount.acc_ClientType) : static_cast<int>(clt_PC));
  f_Filling = false;
  LiveChecks();
}

void TFormAccountEdit::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  // Registering needs an account already applied (e_Edit), a manager and no request running.
  btn_Register->setEnabled(e_Edit && e_QEV && !f_DynPass);
  LiveChecks();
}

int TFormAccountEdit::CharsetIndex() const {
  const UnicodeString text = TrimWhiteSpace(FromQ(cbx_Charset->currentText()));
  // -2 for an empty box, kept apart from the not-found result so LiveChecks flags only text that
  // names no charset; DataToAccount stores an empty name in both cases.
  if (text.empty()) return -2;
  return FindCodePageByDisplayText(e_Langs, text);
}

void TFormAccountEdit::edt_Change(QLineEdit* aEdit) {
  if (f_Filling) return;
  if (aEdit) {
    // The value may never close its own tag on the wire.
    TQEVLoginField field = qlf_DS;
    // Callsign and operator name go into one ON value and city and city part into one CT value, so
    // each pair shares a field.
    if (aEdit == edt_OpName || aEdit == edt_CallSign)
      field = qlf_ON;
    else if (aEdit == edt_EMail)
      field = qlf_EA;
    else if (aEdit == edt_Country)
      field = qlf_NN;
    else if (aEdit == edt_City || aEdit == edt_CityPart)
      field = qlf_CT;
    else if (aEdit == edt_PasswordStatic || aEdit == edt_PasswordDynamic)
      field = qlf_PW;
    else if (aEdit == edt_BandChannel)
      field = qlf_BC;
    UnicodeString text = StripFieldClosers(field, FromQ(aEdit->text()));
    // Only for ON, and only while a converter exists, are characters that would become control
    // bytes in the chosen charset also removed.
    if (f_Conv && field == qlf_ON) text = WithoutControlForms(text, *f_Conv);
    // If text was removed, setText signals textChanged again, but the second pass finds nothing
    // left to remove.
    SetIfDifferent(aEdit, text);
  }
  LiveChecks();
}

void TFormAccountEdit::LiveChecks() {
  const int charset = CharsetIndex();
  MarkMissing(lbl_Charset, charset == -1);
  // The converter is rebuilt from the current charset on every check and is empty while the
  // charset is empty or unknown.
  f_Conv.reset();
  if (charset >= 0) {
    try {
      auto conv = std::make_unique<TAnsiUnicodeConverter>();
      conv->SetCharsetsCodeList(f_Charsets.get());
      conv->SetCharsetName(e_Langs[static_cast<size_t>(charset)].li_Charset);
      f_Conv = std::move(conv);
    } catch (const std::exception&) {
      // A charset the converter refuses is flagged like an unknown one and leaves f_Conv empty.
      MarkMissing(lbl_Charset, true);
    }
  }
  // Either callsign or operator name is enough; both labels are marked together.
  const bool noName = Trimmed(edt_CallSign).empty() && Trimmed(edt_OpName).empty();
  MarkMissing(lbl_CallSign, noName);
  MarkMissing(lbl_OpName, noName);
  MarkMissing(lbl_EMail, Trimmed(edt_EMail).empty());
  MarkMissing(lbl_Country, Trimmed(edt_Country).empty());
  const bool noCity = Trimmed(edt_City).empty() && Trimmed(edt_CityPart).empty();
  MarkMissing(lbl_City, noCity);
  MarkMissing(lbl_CityPart, noCity);
  MarkMissing(lbl_PasswordStatic, Trimmed(edt_PasswordStatic).empty());
  MarkMissing(lbl_ClientType, cbx_ClientType->currentIndex() < 0);
  // The band/channel is required only for a gateway, compared by combo index as elsewhere.
  MarkMissing(lbl_BandChannel, cbx_ClientType->currentIndex() == clt_GATEWAY && Trimmed(edt_BandChannel).empty());
}

bool TFormAccountEdit::Validate() {
  // Checks run in field order; the first field without word characters gets the focus and stops
  // the apply, and each checked value is written back in the form it will take on the wire.
  const UnicodeString on = MakeTagValueON(Trimmed(edt_CallSign), Trimmed(edt_OpName));
  if (CountWordChars(on) == 0) {
    edt_OpName->setFocus();
    return false;
  }
  const UnicodeString email = TrimWhiteSpace(MakeTagValueEA(Trimmed(edt_EMail)));
  SetIfDifferent(edt_EMail, email);
  if (CountWordChars(email) == 0) {
    edt_EMail->setFocus();
    return false;
  }
  const UnicodeString country = TrimWhiteSpace(MakeTagValueNN(Trimmed(edt_Country)));
  SetIfDifferent(edt_Country, country);
  if (CountWordChars(country) == 0) {
    edt_Country->setFocus();
    return false;
  }
  const UnicodeString city = TrimWhiteSpace(StripFieldClosers(qlf_CT, Trimmed(edt_City)));
  const UnicodeString part = TrimWhiteSpace(StripFieldClosers(qlf_CT, Trimmed(edt_CityPart)));
  if (CountWordChars(MakeTagValueCT(city, part)) == 0) {
    // The city part box gets the focus when the city is empty, or when the city has word
    // characters and the part is not empty but has none; otherwise the city box gets it.
    const bool partAtFault = city.empty() || (CountWordChars(city) > 0 && !part.empty() && CountWordChars(part) == 0);
    (partAtFault ? edt_CityPart : edt_City)->setFocus();
    return false;
  }
  // Reached only after every check passes; the remaining boxes receive their normalized forms,
  // which also triggers edt_Change on each.
  SetIfDifferent(edt_CallSign, Trimmed(edt_CallSign));
  SetIfDifferent(edt_OpName, Trimmed(edt_OpName));
  SetIfDifferent(edt_City, city);
  SetIfDifferent(edt_CityPart, part);
  SetIfDifferent(edt_PasswordStatic, TrimWhiteSpace(MakeTagValuePW(Trimmed(edt_PasswordStatic))));
  SetIfDifferent(edt_PasswordDynamic, TrimWhiteSpace(MakeTagValuePW(Trimmed(edt_PasswordDynamic))));
  SetIfDifferent(edt_BandChannel, TrimWhiteSpace(MakeTagValueBC(Trimmed(edt_BandChannel))));
  SetIfDifferent(edt_Description, MakeTagValueDS(FromQ(edt_Description->text())));
  return true;
}

TQEVAccount TFormAccountEdit::DataToAccount() const {
  // Starts from the filled account so fields without a box keep their values.
  TQEVAccount a = f_Account;
  a.acc_OperatorName = Trimmed(edt_OpName);
  a.acc_Callsign = Trimmed(edt_CallSign);
  a.acc_EMailAddress = Trimmed(edt_EMail);
  a.acc_Country = Trimmed(edt_Country);
  a.acc_City = Trimmed(edt_City);
  a.acc_CityPart = Trimmed(edt_CityPart);
  a.acc_PasswordStatic = Trimmed(edt_PasswordStatic);
  a.acc_PasswordDynamic = Trimmed(edt_PasswordDynamic);
  a.acc_Description = Trimmed(edt_Description);
  a.acc_BandChannel = Trimmed(edt_BandChannel);
  const int charset = CharsetIndex();
  // An empty or unknown charset is stored as an empty name.
  a.acc_CharsetName = charset >= 0 ? e_Langs[static_cast<size_t>(charset)].li_Charset : UnicodeString();
  const int type = cbx_ClientType->currentIndex();
  // An index outside the enum's range falls back to PC.
  a.acc_ClientType = type >= clt_CROSSLINK && type <= clt_PC ? static_cast<TQEVClientType>(type) : clt_PC;
  return a;
}

void TFormAccountEdit::btn_OKClick() {
  if (!Validate() || !e_ApplyEvent) return;
  const TQEVAccount account = DataToAccount();
  // Only when the list accepts does the dialog become an edit of that account: after Add, a second
  // Apply replaces the new row instead of adding another, because ShowRows made it the current
  // row.
  if (e_ApplyEvent(e_Edit, account)) {
    e_Edit = true;
    f_Account = account;
  }
  btn_Register->setEnabled(e_Edit && e_QEV && !f_DynPass);
}

void TFormAccountEdit::btn_RegisterClick() {
  StatusBar1->clearMessage();
  // No second request while one is running; Validate also normalizes the boxes before they are
  // read.
  if (!e_QEV || f_DynPass || !Validate()) return;
  const TQEVAccount acc = DataToAccount();
  TQEVDynPassRequest request;
  try {
    request.ManagerAddress = e_QEV->ManagerAddress();
    request.ManagerPort = e_QEV->ManagerPort();
    request.EMail = AccountTagValueEA(acc);
    request.CallsignOpname = AccountTagValueON(acc);
    request.BandChannel = AccountTagValueBC(acc);
    request.Description = AccountTagValueDS(acc);
    request.Country = AccountTagValueNN(acc);
    request.CityCityPart = AccountTagValueCT(acc);
    request.AuthCharsetName = acc.acc_CharsetName;
    auto dp = std::make_unique<TQEVDynamicPassword>(e_QEV->ConnectionMaker());
    dp->SetRequest(request);
    TQEVDynamicPassword* worker = dp.get();
    // Identifies this request; TakeAnswers drops answers that carry an older number.
    const int number = ++f_RequestNumber;
    // Copied so the success text can name the address without reaching into the request later.
    const UnicodeString email = request.EMail;
    // Each outcome stops the request on the worker's own thread, so that a
    // failure is reported once and never tried again, then goes to the GUI
    // thread as a queued call: nobody here waits for anybody.
    auto answer = [this, worker, number](const UnicodeString& aText) {
      worker->StopWork();
      {
        // The callbacks run on the worker's thread, so f_Answers is shared and guarded by this
        // lock.
        const std::lock_guard<std::mutex> g(f_AnswerLock);
        f_Answers.emplace_back(number, ToQ(aText));
      }
      // Invoking by name requires TakeAnswers to be declared as a slot or Q_INVOKABLE.
      QMetaObject::invokeMethod(this, "TakeAnswers", Qt::QueuedConnection);
    };
    // Every failure path shows its text prefixed with "ERROR: ".
    dp->OnProxyError = [answer](TQEVProxyType, const UnicodeString& t) { answer(u"ERROR: PROXY: " + t); };
    dp->OnConnectError = [answer](const UnicodeString& t) { answer(u"ERROR: " + t); };
    dp->OnProtocolError = [answer](int32_t, const UnicodeString& t, const UnicodeString&) { answer(u"ERROR: " + t); };
    dp->OnError = [answer](const UnicodeString& t) { answer(u"ERROR: " + t); };
    dp->OnStaticPasswordOK = [answer, email] { answer(TextNewStaticPasswordWasSentToEmail(email)); };
    // Stored before Start so StopRequest can reach the worker as soon as it runs.
    f_DynPass = std::move(dp);
    btn_Register->setEnabled(false);
    f_DynPass->Start();
    f_DynPass->StartStaticPass();
  } catch (const std::exception& e) {
    // Stops whatever part of the request was already set up; f_DynPass is then empty, so the
    // button only needs the account and manager checks.
    StopRequest();
    StatusBar1->showMessage(ToQ(u"ERROR: " + Utf8StrToUnicodeStr(e.what())));
    btn_Register->setEnabled(e_Edit && e_QEV);
  }
}

void TFormAccountEdit::TakeAnswers() {
  std::vector<std::pair<int, QString>> answers;
  {
    const std::lock_guard<std::mutex> g(f_AnswerLock);
    // Drains the queue under the lock; the widget updates happen outside it.
    answers.swap(f_Answers);
  }
  // A worked case: request 3 answers twice; the first answer is shown, RequestAnswered's
  // StopRequest raises the number to 4, and the second answer is dropped, so each request reports
  // once.
  for (const auto& a : answers)
    if (a.first == f_RequestNumber) RequestAnswered(a.second);
}

void TFormAccountEdit::RequestAnswered(const QString& aText) {
  StatusBar1->showMessage(aText);
  StopRequest();
  btn_Register->setEnabled(e_Edit && e_QEV);
  btn_Close->setEnabled(true);
}

void TFormAccountEdit::StopRequest() {
  if (!f_DynPass) return;
  // Raised before stopping, so answers this worker already queued are ignored when they arrive.
  ++f_RequestNumber;
  // The reset joins: the stop cuts the worker's connection short and the
  // worker never waits for this thread, so the join is short.
  f_DynPass->RequestStop();
  f_DynPass.reset();
}

// Both closing paths end a running request: the window's close button here and Escape or Close
// through reject.
void TFormAccountEdit::closeEvent(QCloseEvent* aEvent) {
  StopRequest();
  QDialog::closeEvent(aEvent);
}

void TFormAccountEdit::reject() {
  StopRequest();
  QDialog::reject();
}

void ShowAccountEditor(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                       const TQEVAccount& aAccount, bool aEdit, const TFormAccountEditApplyEvent& aApplyEvent) {
  // Lives on the stack for the modal run; exec returns once the dialog closes.
  TFormAccountEdit editor(aOwner, aManager, aLangs, aApplyEvent);
  editor.Fill(aAccount, aEdit);
  editor.exec();
}

// ---- list window

TQEV_Accounts_Form::TQEV_Accounts_Form(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                                       const UnicodeString& aAccountsFileName)
    : QDialog(aOwner), e_QEV(aManager), Langs(aLangs), AccountsFileName(aAccountsFileName) {
  setObjectName(QStringLiteral("TQEV_Accounts_Form"));
  // A replaceable chooser; Button1Click calls it, and an empty result cancels the import.
  ChooseImportFile = [this] {
    return QFileDialog::getOpenFileName(this, QString(), QString(), QStringLiteral("Ini-files (*.ini);;All files (*)"));
  };
  FormCreate();
  LanguageRefresh();
}

void TQEV_Accounts_Form::FormCreate() {
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowTitle(QStringLiteral("QEV Accounts"));
  resize(720, 360);
  // Starts empty; ReadAccountsFromFile fills it before the window is shown.
  f_Model = new TQEVRowsModel({}, this);
  grd_Accounts = MakeRowsGrid(this, f_Model, "grd_Accounts");
  auto button = [this](const char* aName, const char* aText) {
    auto* b = new QPushButton(QString::fromLatin1(aText), this);
    b->setObjectName(QLatin1String(aName));
    return b;
  };
  btn_Add = button("btn_Add", "Add new");
  btn_Edit = button("btn_Edit", "Edit");
  btn_Delete = button("btn_Delete", "Delete");
  btn_SetDefault = button("btn_SetDefault", "Set as default");
  Button1 = button("Button1", "Import from the original QEV client");
  btn_Close = button("btn_Close", "Close");
  StatusBar1 = new QStatusBar(this);
  // The buttons in a column beside the grid, so that a narrow screen has
  // room for them all.
  auto* buttons = new QVBoxLayout;
  for (QPushButton* b : {btn_Add, btn_Edit, btn_Delete, btn_SetDefault, Button1}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(btn_Close);
  auto* body = new QHBoxLayout;
  body->addWidget(grd_Accounts, 1);
  body->addLayout(buttons);
  auto* all = new QVBoxLayout(this);
  all->addLayout(body, 1);
  all->addWidget(StatusBar1);

  // The keyboard stays on the button pressed, where the user counts on it
  // (Qt moves it on when the button becomes unusable).
  auto click = [this](QPushButton* aButton, void (TQEV_Accounts_Form::*aHandler)()) {
    // The handler is called through a member pointer, so one lambda serves every button.
    connect(aButton, &QPushButton::clicked, this, [this, aHandler] { (this->*aHandler)(); });
  };
  click(btn_Add, &TQEV_Accounts_Form::btn_AddClick);
  click(btn_Edit, &TQEV_Accounts_Form::btn_EditClick);
  click(btn_Delete, &TQEV_Accounts_Form::btn_DeleteClick);
  click(btn_SetDefault, &TQEV_Accounts_Form::btn_SetDefaultClick);
  click(Button1, &TQEV_Accounts_Form::Button1Click);
  connect(btn_Close, &QPushButton::clicked, this, &QDialog::reject);
  // Goes through the Edit button, so a double click does nothing while Edit is disabled.
  connect(grd_Accounts, &QTableView::doubleClicked, this, [this] { btn_Edit->click(); });
  // Return on a row opens it as a double click does (and never reaches the
  // dialog, whose focused button would take it). So Edit is the button drawn
  // as the default while the grid has the keyboard; a focused button is
  // drawn so itself, as Return presses it.
  grd_Accounts->installEventFilter(this);
  btn_Edit->setDefault(true);
}

bool TQEV_Accounts_Form::eventFilter(QObject* aWatched, QEvent* aEvent) {
  if (aWatched == grd_Accounts && aEvent->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(aEvent)->key();
    // Return or Enter is consumed only while a row is current; otherwise it goes on to the dialog
    // as usual.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && CurrentRow() >= 0) {
      if (btn_Edit->isEnabled()) btn_Edit->click();
      return true;
    }
  }
  return QDialog::eventFilter(aWatched, aEvent);
}

void TQEV_Accounts_Form::LanguageRefresh() {
  // Six titles for the six columns that ShowRows fills.
  f_Model->SetTitles({ToQ(TextOperatorName()), ToQ(TextCallsign()), ToQ(TextEMailAddress()), ToQ(TextCountry()),
                      ToQ(TextCity()), ToQ(TextCityPart())});
}

void TQEV_Accounts_Form::showEvent(QShowEvent* aEvent) {
  QDialog::showEvent(aEvent);
  FitColumns();
}

void TQEV_Accounts_Form::resizeEvent(QResizeEvent* aEvent) {
  QDialog::resizeEvent(aEvent);
  FitColumns();
}

void TQEV_Accounts_Form::FitColumns() {
  // Six equal shares of the viewport less 36 pixels, at least 20 each; for example, a 672-pixel
  // viewport gives (672 - 36) / 6 = 106.
  const int width = std::max(20, (grd_Accounts->viewport()->width() - 36) / 6);
  for (int c = 0; c < f_Model->columnCount(); ++c) grd_Accounts->setColumnWidth(c, width);
  // A title wider than its share (a large font) widens its column; the grid scrolls.
  WidenSectionsToTitles(*grd_Accounts);
}

int TQEV_Accounts_Form::CurrentRow() const {
  const QModelIndex i = grd_Accounts->currentIndex();
  return i.isValid() ? i.row() : -1;
}

void TQEV_Accounts_Form::SetCurrentRow(int aRow) {
  // Rows out of range are ignored, so -1 on an empty list selects nothing.
  if (aRow >= 0 && aRow < f_Model->rowCount()) grd_Accounts->setCurrentIndex(f_Model->index(aRow, 0));
}

void TQEV_Accounts_Form::ShowRows(int aCurrent) {
  std::vector<TQEVRowsModel::TRow> rows;
  for (const TQEVAccount& a : f_Rows)
    rows.push_back({ToQ(a.acc_OperatorName), ToQ(a.acc_Callsign), ToQ(a.acc_EMailAddress), ToQ(a.acc_Country),
                    ToQ(a.acc_City), ToQ(a.acc_CityPart)});
  f_Model->SetRows(std::move(rows));
  // Clamps to the last row, as after deleting it: with 5 rows, deleting index 4 leaves 4 rows and
  // min(4, 3) selects index 3.
  SetCurrentRow(std::min(aCurrent, static_cast<int>(f_Rows.size()) - 1));
  UpdateButtons();
}

void TQEV_Accounts_Form::UpdateButtons() {
  const bool rows = !f_Rows.empty();
  btn_Edit->setEnabled(rows);
  btn_Delete->setEnabled(rows);
  btn_SetDefault->setEnabled(rows);
}

void TQEV_Accounts_Form::ReadAccountsFromFile(const TQEVAccount* aCurrent) {
  TQEVAccounts accounts;
  LoadAccounts(AccountsFileName, accounts);
  f_Rows.assign(accounts.begin(), accounts.end());
  int current = 0;
  // The current account is sought first with the band/channel compared and then without it; with
  // no match, row 0 is selected. The dynamic password is never compared.
  if (aCurrent) {
    auto same = [aCurrent](const TQEVAccount& a, bool aBand) {
      const TQEVAccount& c = *aCurrent;
      return a.acc_Callsign == c.acc_Callsign && a.acc_OperatorName == c.acc_OperatorName &&
             a.acc_EMailAddress == c.acc_EMailAddress && a.acc_Country == c.acc_Country && a.acc_City == c.acc_City &&
             a.acc_CityPart == c.acc_CityPart && a.acc_ClientType == c.acc_ClientType &&
             (!aBand || a.acc_BandChannel == c.acc_BandChannel) && a.acc_Description == c.acc_Description &&
             a.acc_CharsetName == c.acc_CharsetName && a.acc_PasswordStatic == c.acc_PasswordStatic;
    };
    for (const bool band : {true, false}) {
      const auto it = std::find_if(f_Rows.begin(), f_Rows.end(), [&](const TQEVAccount& a) { return same(a, band); });
      if (it != f_Rows.end()) {
        current = static_cast<int>(it - f_Rows.begin());
        break;
      }
    }
  }
  ShowRows(current);
}

void TQEV_Accounts_Form::WriteAccountsToFile(const std::vector<TQEVAccount>& aRows) {
  SaveAccountsProtected(AccountsFileName, TQEVAccounts(aRows.begin(), aRows.end()));
}

// The rows are written first; f_Rows and the grid change only after the file holds them, so the
// list never shows what the file lacks.
bool TQEV_Accounts_Form::Save(std::vector<TQEVAccount> aRows, int aCurrent) {
  try {
    WriteAccountsToFile(aRows);
  } catch (const std::exception& e) {
    ShowErrorBox(this, Utf8StrToUnicodeStr(e.what()));
    return false;
  }
  f_Rows = std::move(aRows);
  ShowRows(aCurrent);
  return true;
}

bool TQEV_Accounts_Form::ApplyAccount(bool aEdit, const TQEVAccount& aAccount) {
  const int current = CurrentRow();
  // An edit with no current row falls through and is added as a new account.
  if (aEdit && current >= 0) {
    const TQEVAccount& row = f_Rows[static_cast<size_t>(current)];
    // The duplicate check runs only when the account changed, and compares fingerprints with every
    // row other than the one being edited.
    if (!SameAccount(aAccount, row)) {
      const UnicodeString print = AccountFingerprint(aAccount);
      for (size_t i = 0; i < f_Rows.size(); ++i) {
        if (static_cast<int>(i) == current || AccountFingerprint(f_Rows[i]) != print) continue;
        ShowErrorBox(this, u"\"" + aAccount.acc_OperatorName + u"\" - \"" + aAccount.acc_Callsign + u"\" - \"" +
                               aAccount.acc_EMailAddress + u"\" already exists");
        return false;
      }
    }
    std::vector<TQEVAccount> rows = f_Rows;
    rows[static_cast<size_t>(current)] = aAccount;
    return Save(std::move(rows), current);
  }
  std::vector<TQEVAccount> rows = f_Rows;
  rows.push_back(aAccount);
  const int added = static_cast<int>(rows.size()) - 1;
  return Save(std::move(rows), added);
}

void TQEV_Accounts_Form::btn_AddClick() {
  TQEVAccount fresh;
  ClearAccount(fresh);
  ShowAccountEditor(this, e_QEV, Langs, fresh, false,
                    [this](bool aEdit, const TQEVAccount& a) { return ApplyAccount(aEdit, a); });
}

void TQEV_Accounts_Form::btn_EditClick() {
  const int current = CurrentRow();
  if (current < 0) return;
  // A copy, so the editor works on values that do not change when f_Rows is replaced while it
  // runs.
  const TQEVAccount copy = f_Rows[static_cast<size_t>(current)];
  ShowAccountEditor(this, e_QEV, Langs, copy, true,
                    [this](bool aEdit, const TQEVAccount& a) { return ApplyAccount(aEdit, a); });
}

void TQEV_Accounts_Form::btn_DeleteClick() {
  const int current = CurrentRow();
  if (current < 0) return;
  if (ConfirmDeleteAccount(this, u"account " + AccountListText(f_Rows[static_cast<size_t>(current)])) !=
      QMessageBox::Yes)
    return;
  std::vector<TQEVAccount> rows = f_Rows;
  rows.erase(rows.begin() + current);
  // On failure Save has already shown the error, and the list stays as it was.
  Save(std::move(rows), current);
}

void TQEV_Accounts_Form::btn_SetDefaultClick() {
  const int current = CurrentRow();
  // The row is passed to the caller's callback only when one was given.
  if (current >= 0 && OnNewActiveAccount) OnNewActiveAccount(f_Rows[static_cast<size_t>(current)]);
}

void TQEV_Accounts_Form::Button1Click() {
  const QString file = ChooseImportFile ? ChooseImportFile() : QString();
  if (file.isEmpty()) return;
  TQEVAccount account;
  // A file that cannot be read, or names nobody, holds no account to add.
  if (!ImportAccountFromIni(FromQ(file), account) ||
      (account.acc_OperatorName.empty() && account.acc_Callsign.empty() && account.acc_EMailAddress.empty())) {
    ShowErrorBox(this, u"No account could be read from the file \"" + FromQ(QDir::toNativeSeparators(file)) + u"\"");
    return;
  }
  // The system's ANSI charset is used only when the languages know it; otherwise the imported
  // charset stays empty.
  const UnicodeString ansi = Utf8StrToUnicodeStr(SystemAnsiCharsetName());
  if (!ansi.empty() && FindCodePageByDisplayText(Langs, ansi) >= 0) account.acc_CharsetName = ansi;
  // Taken after the charset is set, so the comparison uses the account as it will be stored.
  const UnicodeString print = AccountFingerprint(account);
  for (const TQEVAccount& a : f_Rows) {
    if (AccountFingerprint(a) == print) {
      ShowErrorBox(this, TextAccountAlreadyExists());
      return;
    }
  }
  std::vector<TQEVAccount> rows = f_Rows;
  rows.push_back(account);
  const int added = static_cast<int>(rows.size()) - 1;
  Save(std::move(rows), added);
}

void ShowAccountsForm(QWidget* aOwner, TQEVManager* aManager, const TLangInfoArray& aLangs,
                      const std::function<void(const TQEVAccount& aAccount)>& aOnNewActiveAccount,
                      const TQEVAccount* pCurrentAccount, const UnicodeString& aAccountsFileName) {
  TQEV_Accounts_Form form(aOwner, aManager, aLangs, aAccountsFileName);
  form.OnNewActiveAccount = aOnNewActiveAccount;
  try {
    // The file is read before the window opens; a read failure raises and no window is shown.
    form.ReadAccountsFromFile(pCurrentAccount);
  } catch (const std::exception& e) {
    // No window on a list that is not the file's: a save would write over it.
    throw EQEVAccountsNotRead("The accounts file " + UnicodeStrToUtf8(ExpandFileName(aAccountsFileName)) +
                              " could not be read: " + e.what() + ". Correct the file and open " +
                              UnicodeStrToUtf8(TextQevAccounts()) + " again.");
  }
  form.exec();
}

}  // namespace qev

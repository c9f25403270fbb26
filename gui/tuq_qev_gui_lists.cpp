/*
 * Builds the list windows the server fills: bans and mutes (a shared base whose two subclasses
 * give only the caption and action name), administrators, and the access list with its e-mail
 * rows, talk marks and notice. Each window keeps its cells in a TQEVRowsModel, shown through a
 * names model in a grid, and replaces all rows at once when new data arrives. The ban, mute and
 * admin windows then make the row with the previous current id current again. A TQEVListPopup
 * gives those windows a right-click menu with one action and copy entries for the row's fields,
 * plus a Ctrl+Delete window shortcut that runs the same handler as the button. Nothing is acted on
 * here: requests leave through callbacks such as OnUnAction, OnDeleteAdmin and the access form's
 * On... members. The access form enables its controls only between MarkConnected and
 * MarkDisconnected.
 */
#include "gui/tuq_qev_gui_lists.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_shown.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_funcs.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Column positions of the grids, as the windows order them.
enum TBlockMuteColumn {
  // This order must match the cells pushed in PutBMData and the titles in RefreshLanguage, because
  // Cell reads by these positions.
  bmc_Callsign,
  bmc_Band,
  bmc_Type,
  bmc_City,
  bmc_Country,
  bmc_Id,
  bmc_ByAdmin,
  bmc_Add,
  bmc_Release
};
// This order must match PutAdminsArray's cells and Tfrm_Admins_List::RefreshLanguage's titles.
enum TAdminColumn { adc_Callsign, adc_Band, adc_Type, adc_City, adc_Country, adc_Id, adc_Add };
// acc_Talk comes first and is the model's checkable column. The order must match UpdateRightsList
// and TAccessControlForm::RefreshLanguage.
enum TAccessColumn { acc_Talk, acc_EMail, acc_Band, acc_Callsign, acc_City, acc_Country, acc_Add };

// Used as edt_Notice's maximum length, so typing or pasting past it is cut off by the line edit.
constexpr int kNoticeMaxChars = 500;

// The grid shows the cells as names (what the server sent stays in aModel).
QTableView* MakeGrid(QWidget* aParent, TQEVRowsModel* aModel, const char* aName) {
  QTableView* g = MakeRowsGrid(aParent, new TQEVShownNamesModel(aModel, aParent), aName);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setContextMenuPolicy(Qt::CustomContextMenu);
  // A reset of the rows or titles brings the sections back to their default
  // width; each is widened again to show its title whole.
  QObject::connect(aModel, &QAbstractItemModel::modelReset, g, [g] { WidenSectionsToTitles(*g); });
  // Widens the sections once now, for titles already set before any reset.
  WidenSectionsToTitles(*g);
  return g;
}

QPushButton* MakeButton(QWidget* aParent, const char* aName) {
  auto* b = new QPushButton(aParent);
  b->setObjectName(QLatin1String(aName));
  return b;
}

// A list window: the grid, the action and close buttons under it, the status bar.
void LayOutListWindow(QWidget* aWindow, QTableView* aGrid, QPushButton* aAction, QPushButton* aClose,
                      QStatusBar* aStatus) {
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(aAction);
  buttons->addStretch(1);
  buttons->addWidget(aClose);
  auto* all = new QVBoxLayout(aWindow);
  all->addWidget(aGrid, 1);
  all->addLayout(buttons);
  all->addWidget(aStatus);
  AnswerReturn(*aWindow, aClose);
}

// The row under a right click becomes the current one before its popup opens.
void CurrentRowAt(QTableView* aGrid, const QPoint& aPos) {
  const QModelIndex i = aGrid->indexAt(aPos);
  // A click outside any row keeps the current row, so the popup then acts on that one.
  if (i.isValid()) aGrid->setCurrentIndex(i);
}

int CurrentRowOf(const QTableView* aGrid) {
  const QModelIndex i = aGrid->currentIndex();
  // -1 means no row is current; every caller checks it before reading cells.
  return i.isValid() ? i.row() : -1;
}

// Makes the row with aId in aColumn current, else the first row.
void SelectRowById(QTableView* aGrid, const TQEVRowsModel& aModel, int aColumn, const QString& aId) {
  // With no rows nothing is made current, and CurrentRowOf stays -1.
  if (aModel.rowCount() == 0) return;
  // A null id (no row was current before) skips the lookup. Both that and an id no longer in the
  // list fall back to row 0.
  int row = aId.isNull() ? -1 : aModel.FindRow(aColumn, aId);
  if (row < 0) row = 0;
  aGrid->setCurrentIndex(aGrid->model()->index(row, 0));
}

QString QuotedValue(const UnicodeString& aText, const UnicodeString& aValue) {
  // NoMnemonic is applied to the whole caption, including the value inside the quotes.
  return NoMnemonic(aText + u" \"" + ShownNameU(aValue) + u"\"");
}

}  // namespace

QString ListTimeText(int64_t aUnixSeconds) {
  // Zero or negative seconds leave the cell empty instead of showing a converted epoch time.
  if (aUnixSeconds <= 0) return QString();
  return ToQ(FormatDateTimeDashedW(UnixTimeToLocalDateTime(aUnixSeconds)));
}

// ---- popup

TQEVListPopup::TQEVListPopup(QWidget* aOwner, const char* aActionName) : f_Menu(new QMenu(aOwner)) {
  // The same key sits on the menu action with WidgetShortcut, which keeps it working only inside
  // the menu, and on a separate WindowShortcut action added to aOwner. Owners connect that window
  // action to their button handler.
  const QKeySequence key(Qt::CTRL | Qt::Key_Delete);
  f_Action = f_Menu->addAction(QString());
  f_Action->setObjectName(QLatin1String(aActionName));
  f_Action->setShortcut(key);
  f_Action->setShortcutContext(Qt::WidgetShortcut);
  f_Shortcut = new QAction(aOwner);
  f_Shortcut->setShortcut(key);
  f_Shortcut->setShortcutContext(Qt::WindowShortcut);
  aOwner->addAction(f_Shortcut);
  f_Menu->addSeparator();
  const char* names[] = {"pmu_Copy_Call", "pmu_Copy_Band", "pmu_Copy_Location", "pmu_Copy_Country", "pmu_Copy_ID"};
  // i indexes both names here and the values array in the lambda, so the two orders must stay
  // aligned.
  for (int i = 0; i < 5; ++i) {
    QAction* a = f_Menu->addAction(QString());
    a->setObjectName(QLatin1String(names[i]));
    // The lambda reads f_Rec when triggered, so it copies from the record given by the latest
    // Fill.
    QObject::connect(a, &QAction::triggered, f_Menu, [this, i] {
      const TQEVClientRec& r = f_Rec;
      const UnicodeString values[] = {r.cr_CallsignOpname, r.cr_BandChannel, r.cr_CityCityPart, r.cr_Country,
                                      r.cr_ClientIdU};
      QGuiApplication::clipboard()->setText(ToQ(values[i]));
    });
    f_Copy.push_back(a);
  }
}

void TQEVListPopup::Fill(const TQEVClientRec& aRec, const UnicodeString& aActionCaption) {
  f_Rec = aRec;
  f_Action->setText(NoMnemonic(aActionCaption));
  const UnicodeString location = TrimWhiteSpace(aRec.cr_CityCityPart);
  // The five flags follow the copy order: callsign when present, band only for gateway clients,
  // location unless blank or a lone "-", country and id when present.
  const bool shown[] = {!aRec.cr_CallsignOpname.empty(), ClientTypeFromBandText(aRec.cr_BandChannel) == clt_GATEWAY,
                        !location.empty() && location != u"-", !aRec.cr_Country.empty(), !aRec.cr_ClientIdU.empty()};
  const UnicodeString texts[] = {TextCopyCallsign(), TextCopyBandAndChannel(), TextCopyLocation(), TextCopyCountry(),
                                 TextCopyClientId()};
  const UnicodeString values[] = {aRec.cr_CallsignOpname, aRec.cr_BandChannel, aRec.cr_CityCityPart, aRec.cr_Country,
                                  aRec.cr_ClientIdU};
  for (int i = 0; i < 5; ++i) {
    // Hidden entries keep their place in f_Copy, so index i always refers to the same field.
    f_Copy[static_cast<size_t>(i)]->setText(QuotedValue(texts[i], values[i]));
    f_Copy[static_cast<size_t>(i)]->setVisible(shown[i]);
  }
}

// ---- bans and mutes

Tfrm_BlockMute_Custom::Tfrm_BlockMute_Custom(QWidget* aParent)
    : QWidget(aParent, Qt::Window), f_Popup(this, "pmnu_Un_Un") {
  // Window captions, button texts and column titles come from RefreshLanguage, which the subclass
  // constructors call.
  resize(760, 320);
  f_Model = new TQEVRowsModel({}, this);
  grd = MakeGrid(this, f_Model, "grd");
  btn_Un = MakeButton(this, "btn_Un");
  btn_Close = MakeButton(this, "btn_Close");
  StatusBar1 = new QStatusBar(this);
  LayOutListWindow(this, grd, btn_Un, btn_Close, StatusBar1);

  connect(btn_Un, &QPushButton::clicked, this, [this] { btn_UnClick(); });
  connect(btn_Close, &QPushButton::clicked, this, &QWidget::close);
  // The clicked row becomes current first, so pmnu_UnPopup copies that row.
  connect(grd, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    CurrentRowAt(grd, p);
    pmnu_UnPopup(grd->viewport()->mapToGlobal(p));
  });
  // The popup acts on the row it opened for, the shortcut on the current row.
  connect(f_Popup.Action(), &QAction::triggered, this, [this] { UnAction(); });
  connect(f_Popup.Shortcut(), &QAction::triggered, this, [this] { btn_UnClick(); });
  // The button and the popup action follow the current row.
  connect(grd->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateButtons(); });
  BindEscapeTo(this, btn_Close);
  UpdateButtons();
}

void Tfrm_BlockMute_Custom::RefreshLanguage() {
  // The first name is the window caption, and the second names the action on the button and in the
  // popup.
  const auto [caption, unName] = GetListNames();
  setWindowTitle(ToQ(caption));
  // Kept so pmnu_UnPopup can prefix the client's caption with it.
  f_UnActionName = unName;
  btn_Un->setText(ToQ(unName));
  btn_Close->setText(ToQ(TextClose()));
  f_Model->SetTitles({ToQ(TextCallsignAndName()), ToQ(TextBandChannel()), ToQ(TextCt()), ToQ(TextLocation()),
                      ToQ(TextCountry()), ToQ(TextId()), ToQ(TextByAdmin()), ToQ(TextAddTime()),
                      QStringLiteral("ReleaseTime")});
}

void Tfrm_BlockMute_Custom::PutBMData(const TQEVBlockMuteArray& aData) {
  const int current = CurrentRowOf(grd);
  // The id of the current row is taken before the rows are replaced, so the same client stays
  // selected after a refresh, or row 0 if it is gone.
  const QString keep = current >= 0 ? f_Model->Cell(current, bmc_Id).toString() : QString();
  std::vector<TQEVRowsModel::TRow> rows;
  rows.reserve(aData.size());
  for (const TQEVBlockMuteRec& r : aData) {
    rows.push_back({ToQ(r.bmr_CallsignOpname), ToQ(r.bmr_BandChannel), static_cast<int>(r.bmr_ClientType),
                    ToQ(r.bmr_CityCityPart), ToQ(r.bmr_Country), ToQ(AnsiStrToUnicodeStr(r.bmr_ClientID)),
                    ToQ(r.bmr_ByAdmin), ListTimeText(r.bmr_RegisterEpoch), ListTimeText(r.bmr_ReleaseEpoch)});
  }
  f_Data = aData;
  f_Model->SetRows(std::move(rows));
  SelectRowById(grd, *f_Model, bmc_Id, keep);
  // An open popup is closed only when no rows remain. If rows remain, SelectRowById has made one
  // current and the popup stays open.
  if (CurrentRowOf(grd) < 0) f_Popup.Menu()->close();
  UpdateButtons();
}

void Tfrm_BlockMute_Custom::ClearBMData() {
  // Empties and hides the window. The action is hidden and the button disabled directly rather
  // than through UpdateButtons.
  f_Data.clear();
  f_Model->SetRows({});
  f_Popup.Action()->setVisible(false);
  btn_Un->setEnabled(false);
  hide();
}

void Tfrm_BlockMute_Custom::UpdateButtons() {
  const bool row = CurrentRowOf(grd) >= 0;
  btn_Un->setEnabled(row);
  f_Popup.Action()->setVisible(row);
}

// Rebuilds a client record from the current row's cells. With no current row, f_PopupRec is reset,
// and UnAction then finds an empty id and sends nothing.
void Tfrm_BlockMute_Custom::CopyCurrentRow() {
  const int row = CurrentRowOf(grd);
  if (row < 0) {
    f_PopupRec = TQEVClientRec();
    return;
  }
  TQEVClientRec r;
  r.cr_ClientIdU = FromQ(f_Model->Cell(row, bmc_Id).toString());
  r.cr_CallsignOpname = FromQ(f_Model->Cell(row, bmc_Callsign).toString());
  r.cr_Country = FromQ(f_Model->Cell(row, bmc_Country).toString());
  r.cr_CityCityPart = FromQ(f_Model->Cell(row, bmc_City).toString());
  r.cr_BandChannel = FromQ(f_Model->Cell(row, bmc_Band).toString());
  // The type cell holds the enum as an int, as PutBMData stored it, and is cast back here.
  r.cr_ClientType = static_cast<TQEVClientType>(f_Model->Cell(row, bmc_Type).toInt());
  f_PopupRec = r;
}

bool Tfrm_BlockMute_Custom::pmnu_UnPopup(const QPoint& aGlobalPos) {
  // With no current row, no popup opens and false is returned.
  if (CurrentRowOf(grd) < 0) return false;
  CopyCurrentRow();
  // The action caption is the action name, a blank and the client's shown caption.
  f_Popup.Fill(f_PopupRec, f_UnActionName + u" " + ShownClientCaption(f_PopupRec));
  f_Popup.Action()->setVisible(true);
  f_Popup.Menu()->popup(aGlobalPos);
  return true;
}

void Tfrm_BlockMute_Custom::btn_UnClick() {
  // The button and the shortcut copy the current row first. The popup action skips this and
  // reports the f_PopupRec that was copied when the popup opened.
  CopyCurrentRow();
  UnAction();
}

void Tfrm_BlockMute_Custom::UnAction() {
  // Sends only with a handler set, a current row and a non-empty id in f_PopupRec.
  if (OnUnAction && CurrentRowOf(grd) >= 0 && !f_PopupRec.cr_ClientIdU.empty()) OnUnAction(f_PopupRec.cr_ClientIdU);
}

Tfrm_Blocks_List::Tfrm_Blocks_List(QWidget* aParent) : Tfrm_BlockMute_Custom(aParent) {
  setObjectName(QStringLiteral("Tfrm_Blocks_List"));
  RefreshLanguage();
}

std::pair<UnicodeString, UnicodeString> Tfrm_Blocks_List::GetListNames() const {
  return {TextBlockedClients(), TextUnblock()};
}

Tfrm_Mutes_List::Tfrm_Mutes_List(QWidget* aParent) : Tfrm_BlockMute_Custom(aParent) {
  setObjectName(QStringLiteral("Tfrm_Mutes_List"));
  RefreshLanguage();
}

std::pair<UnicodeString, UnicodeString> Tfrm_Mutes_List::GetListNames() const {
  return {TextMutedClients(), TextUnmute()};
}

// ---- administrators

Tfrm_Admins_List::Tfrm_Admins_List(QWidget* aParent)
    : QWidget(aParent, Qt::Window), f_Popup(this, "mnu_Grid_DeleteAdmin") {
  setObjectName(QStringLiteral("Tfrm_Admins_List"));
  // RefreshLanguage below replaces this title with the translated one.
  setWindowTitle(QStringLiteral(" List of administrators"));
  resize(680, 300);
  f_Model = new TQEVRowsModel({}, this);
  grd = MakeGrid(this, f_Model, "grd");
  btn_Delete = MakeButton(this, "btn_Delete");
  btn_Close = MakeButton(this, "btn_Close");
  StatusBar1 = new QStatusBar(this);
  LayOutListWindow(this, grd, btn_Delete, btn_Close, StatusBar1);

  connect(btn_Delete, &QPushButton::clicked, this, [this] { btn_DeleteClick(); });
  connect(btn_Close, &QPushButton::clicked, this, &QWidget::close);
  connect(grd, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
    CurrentRowAt(grd, p);
    PopupGridMenu(grd->viewport()->mapToGlobal(p));
  });
  // Reports the record stored when the popup opened, not the row that is current at trigger time.
  connect(f_Popup.Action(), &QAction::triggered, this, [this] {
    if (OnDeleteAdmin && !f_PopupRec.ar_ClientIdU.empty()) OnDeleteAdmin(f_PopupRec.ar_ClientIdU);
  });
  // The shortcut deletes the current row, by way of CurrentId.
  connect(f_Popup.Shortcut(), &QAction::triggered, this, [this] { btn_DeleteClick(); });
  connect(grd->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateButtons(); });
  BindEscapeTo(this, btn_Close);
  RefreshLanguage();
  UpdateButtons();
}

void Tfrm_Admins_List::RefreshLanguage() {
  setWindowTitle(ToQ(TextAdministrators()));
  btn_Close->setText(ToQ(TextClose()));
  btn_Delete->setText(ToQ(TextDelete()));
  f_Model->SetTitles({ToQ(TextCallsignAndName()), ToQ(TextBandChannel()), ToQ(TextCt()), ToQ(TextLocation()),
                      ToQ(TextCountry()), ToQ(TextId()), ToQ(TextAddTime())});
}

UnicodeString Tfrm_Admins_List::CurrentId() const {
  const int row = CurrentRowOf(grd);
  // Empty when no row is current, which btn_DeleteClick treats as nothing to do.
  return row < 0 ? UnicodeString() : FromQ(f_Model->Cell(row, adc_Id).toString());
}

void Tfrm_Admins_List::PutAdminsArray(const TQEVAdminsArray& aData) {
  const int current = CurrentRowOf(grd);
  // The current id is kept across the refresh in the same way as in PutBMData.
  const QString keep = current >= 0 ? f_Model->Cell(current, adc_Id).toString() : QString();
  std::vector<TQEVRowsModel::TRow> rows;
  rows.reserve(aData.size());
  for (const TQEVAdminRec& r : aData) {
    rows.push_back({ToQ(r.ar_CallsignOpname), ToQ(r.ar_BandChannel), static_cast<int>(r.ar_ClientType),
                    ToQ(r.ar_CityCityPart), ToQ(r.ar_Country), ToQ(r.ar_ClientIdU), ListTimeText(r.ar_RegisterEpoch)});
  }
  f_Data = aData;
  f_Model->SetRows(std::move(rows));
  SelectRowById(grd, *f_Model, adc_Id, keep);
  UpdateButtons();
}

void Tfrm_Admins_List::ClearAdminData() {
  f_Data.clear();
  f_Model->SetRows({});
  UpdateButtons();
  hide();
}

void Tfrm_Admins_List::UpdateButtons() {
  const bool row = CurrentRowOf(grd) >= 0;
  btn_Delete->setEnabled(row);
  f_Popup.Action()->setVisible(row);
}

bool Tfrm_Admins_List::PopupGridMenu(const QPoint& aGlobalPos) {
  const int row = CurrentRowOf(grd);
  // Rows are built from f_Data in order, so the row number indexes f_Data directly. A row outside
  // f_Data gives no popup.
  if (row < 0 || static_cast<size_t>(row) >= f_Data.size()) return false;
  f_PopupRec = f_Data[static_cast<size_t>(row)];
  TQEVClientRec rec;
  rec.cr_ClientIdU = f_PopupRec.ar_ClientIdU;
  rec.cr_CallsignOpname = f_PopupRec.ar_CallsignOpname;
  rec.cr_Country = f_PopupRec.ar_Country;
  rec.cr_CityCityPart = f_PopupRec.ar_CityCityPart;
  rec.cr_BandChannel = f_PopupRec.ar_BandChannel;
  rec.cr_ClientType = f_PopupRec.ar_ClientType;
  // The caption names the admin by callsign (with the id passed to ShownNameU beside it), location
  // and country, separated by semicolons inside one pair of quotes.
  f_Popup.Fill(rec, TextDeleteAdmin() + u" \"" + ShownNameU(rec.cr_CallsignOpname, rec.cr_ClientIdU) + u"; " +
                        ShownNameU(rec.cr_CityCityPart) + u"; " + ShownNameU(rec.cr_Country) + u"\"");
  f_Popup.Menu()->popup(aGlobalPos);
  return true;
}

void Tfrm_Admins_List::btn_DeleteClick() {
  // Uses the current row's id, so an empty list or no selection sends nothing.
  const UnicodeString id = CurrentId();
  if (!id.empty() && OnDeleteAdmin) OnDeleteAdmin(id);
}

// ---- access list

TAccessControlForm::TAccessControlForm(QWidget* aParent) : QWidget(aParent, Qt::Window) {
  setObjectName(QStringLiteral("TAccessControlForm"));
  resize(720, 420);
  cbx_OnlyAccess = new QCheckBox(this);
  cbx_OnlyAccess->setObjectName(QStringLiteral("cbx_OnlyAccess"));
  cbx_TalkEnable = new QCheckBox(this);
  cbx_TalkEnable->setObjectName(QStringLiteral("cbx_TalkEnable"));
  f_Model = new TQEVRowsModel({}, this);
  f_Model->SetCheckableColumn(acc_Talk);
  // The Talk column shows check boxes. Toggling one runs TalkChanged, whose result is returned to
  // the model.
  f_Model->CheckToggled = [this](int aRow, bool aValue) { return TalkChanged(aRow, aValue); };
  grd_AccessList = MakeGrid(this, f_Model, "grd_AccessList");
  grd_AccessList->setContextMenuPolicy(Qt::NoContextMenu);
  lbl_EMail = new QLabel(this);
  edt_EMail = new QLineEdit(this);
  edt_EMail->setObjectName(QStringLiteral("edt_EMail"));
  btn_AddEmail = MakeButton(this, "btn_AddEmail");
  btn_Mark = MakeButton(this, "btn_Mark");
  btn_Unmark = MakeButton(this, "btn_Unmark");
  btn_Delete = MakeButton(this, "btn_Delete");
  lbl_Notice = new QLabel(this);
  edt_Notice = new QLineEdit(this);
  edt_Notice->setObjectName(QStringLiteral("edt_Notice"));
  edt_Notice->setMaxLength(kNoticeMaxChars);
  btn_Apply = MakeButton(this, "btn_Apply");
  btn_Close = MakeButton(this, "btn_Close");
  StatusBar1 = new QStatusBar(this);

  auto* checks = new QVBoxLayout;
  checks->addWidget(cbx_OnlyAccess);
  checks->addWidget(cbx_TalkEnable);
  auto* rowButtons = new QHBoxLayout;
  rowButtons->addWidget(btn_Mark);
  rowButtons->addWidget(btn_Unmark);
  rowButtons->addWidget(btn_Delete);
  rowButtons->addStretch(1);
  auto* email = new QHBoxLayout;
  email->addWidget(lbl_EMail);
  email->addWidget(edt_EMail, 1);
  email->addWidget(btn_AddEmail);
  auto* notice = new QHBoxLayout;
  notice->addWidget(lbl_Notice);
  notice->addWidget(edt_Notice, 1);
  notice->addWidget(btn_Apply);
  auto* close = new QHBoxLayout;
  close->addStretch(1);
  close->addWidget(btn_Close);
  auto* all = new QVBoxLayout(this);
  all->addLayout(checks);
  all->addWidget(grd_AccessList, 1);
  all->addLayout(rowButtons);
  all->addLayout(email);
  all->addLayout(notice);
  all->addLayout(close);
  all->addWidget(StatusBar1);

  connect(cbx_OnlyAccess, &QCheckBox::clicked, this, [this](bool on) {
    // clicked fires only for user clicks. Nothing is sent without a connection or while
    // UpdateModeAccessEnabled is setting the box.
    if (f_Connected && !f_Updating && OnAccessOnlyEnabled) OnAccessOnlyEnabled(on);
  });
  connect(cbx_TalkEnable, &QCheckBox::clicked, this, [this](bool on) {
    if (f_Connected && !f_Updating && OnTalkOnlyMarkedEnabled) OnTalkOnlyMarkedEnabled(on);
  });
  connect(btn_AddEmail, &QPushButton::clicked, this, [this] {
    // Surrounding blanks are trimmed, and an address that is empty after trimming is not sent.
    const UnicodeString email = TrimWhiteSpace(FromQ(edt_EMail->text()));
    if (!email.empty() && OnAddEmail) OnAddEmail(email);
  });
  connect(btn_Apply, &QPushButton::clicked, this, [this] {
    // If the field still shows exactly what UpdateNotice put there, the stored server text
    // f_ServerNotice is sent rather than the shown form. An unedited notice therefore goes back as
    // the server sent it, with closing tags stripped.
    UnicodeString text = TrimWhiteSpace(edt_Notice->text() == f_ShownNotice ? f_ServerNotice : FromQ(edt_Notice->text()));
    // An empty notice is sent as one blank, which clears it on the server.
    if (text.empty()) text = u" ";
    if (OnNotice) OnNotice(text);
  });
  connect(edt_Notice, &QLineEdit::textChanged, this, [this](const QString& aText) {
    // Each edit is passed through StripClosingTagsMT, and the field is rewritten only when that
    // changes the text.
    const QString stripped = ToQ(StripClosingTagsMT(FromQ(aText)));
    if (stripped != aText) edt_Notice->setText(stripped);
  });
  connect(btn_Delete, &QPushButton::clicked, this, [this] {
    int row = 0;
    // Sends the e-mail cell of the current row. With no current row nothing is sent.
    if (CurrentRow(row) && OnDeleteEMail) OnDeleteEMail(FromQ(f_Model->Cell(row, acc_EMail).toString()));
  });
  connect(btn_Mark, &QPushButton::clicked, this, [this] { SetCurrentTalk(true); });
  connect(btn_Unmark, &QPushButton::clicked, this, [this] { SetCurrentTalk(false); });
  connect(btn_Close, &QPushButton::clicked, this, &QWidget::close);
  connect(grd_AccessList->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { UpdateControls(); });
  BindEscapeTo(this, btn_Close);
  // Return in a field presses the button beside it.
  AnswerReturn(*this, nullptr, {{edt_EMail, btn_AddEmail}, {edt_Notice, btn_Apply}});
  RefreshLanguage();
  UpdateControls();
}

void TAccessControlForm::RefreshLanguage() {
  setWindowTitle(ToQ(TextAccessList()));
  f_Model->SetTitles({ToQ(TextMarkColumn()), ToQ(TextEMailAddress()), ToQ(TextBandChannel()),
                      ToQ(TextCallsignAndName()), ToQ(TextLocation()), ToQ(TextCountry()), ToQ(TextAddTime())});
  lbl_Notice->setText(ToQ(TextAccessInfo() + u":"));
  lbl_EMail->setText(ToQ(TextEMailAddress() + u":"));
  cbx_TalkEnable->setText(ToQ(TextOnlyClientsWithTickMarkMayTalk()));
  cbx_OnlyAccess->setText(ToQ(TextOnlyListedClientsMayConnect()));
  btn_AddEmail->setText(ToQ(TextAdd()));
  btn_Apply->setText(ToQ(TextApply()));
  btn_Mark->setText(ToQ(TextMarkButton()));
  btn_Unmark->setText(ToQ(TextUnmark()));
  btn_Delete->setText(ToQ(TextDelete()));
  btn_Close->setText(ToQ(TextClose()));
}

bool TAccessControlForm::CurrentRow(int& aRow) const {
  aRow = CurrentRowOf(grd_AccessList);
  return aRow >= 0;
}

void TAccessControlForm::UpdateRightsList(const TQEVRightsArray& aData) {
  // While rows are replaced, f_Updating keeps any check changes from reaching the server through
  // TalkChanged.
  f_Updating = true;
  std::vector<TQEVRowsModel::TRow> rows;
  rows.reserve(aData.size());
  for (const TQEVRightRec& r : aData) {
    rows.push_back({r.rr_Mark, ToQ(AnsiStrToUnicodeStr(r.rr_EMailA)), ToQ(r.rr_BandChannel), ToQ(r.rr_CallsignOpname),
                    ToQ(r.rr_CityCityPart), ToQ(r.rr_Country), ListTimeText(r.rr_RegisterEpoch)});
  }
  f_Model->SetRows(std::move(rows));
  // After every refresh the first row becomes current. Unlike the other lists, the previous
  // current row is not kept.
  if (f_Model->rowCount() > 0) grd_AccessList->setCurrentIndex(grd_AccessList->model()->index(0, 0));
  f_Updating = false;
  UpdateControls();
}

void TAccessControlForm::UpdateModeAccessEnabled(bool aValue) {
  f_Updating = true;
  // setChecked does not emit clicked, and f_Updating guards the handler as well, so the server's
  // own value is never echoed back.
  cbx_OnlyAccess->setChecked(aValue);
  f_Updating = false;
}

void TAccessControlForm::UpdateModeTalkEnabled(bool aValue) {
  f_Updating = true;
  cbx_TalkEnable->setChecked(aValue);
  f_Updating = false;
}

void TAccessControlForm::UpdateNotice(const UnicodeString& aText) {
  // f_ServerNotice keeps the server text with closing tags stripped, while the field shows
  // ShownText of it. f_ShownNotice records the field after its own textChanged stripping, so Apply
  // can tell whether the user edited it.
  f_ServerNotice = StripClosingTagsMT(aText);
  edt_Notice->setText(ShownText(aText));
  f_ShownNotice = edt_Notice->text();
}

// The privilege is not used; any connection enables the controls.
void TAccessControlForm::MarkConnected(TQEVClientPrivilege) {
  f_Connected = true;
  UpdateControls();
}

void TAccessControlForm::MarkDisconnected() {
  f_Connected = false;
  UpdateControls();
  hide();
}

void TAccessControlForm::UpdateControls() {
  // These controls follow only the connection. Mark, Unmark and Delete below also need a current
  // row, and Mark or Unmark also depends on the row's tick.
  for (QWidget* w : std::initializer_list<QWidget*>{cbx_OnlyAccess, cbx_TalkEnable, edt_EMail, btn_AddEmail,
                                                    grd_AccessList, edt_Notice, btn_Apply, lbl_EMail, lbl_Notice})
    w->setEnabled(f_Connected);
  int row = 0;
  const bool current = CurrentRow(row);
  // The tick read here is the model's Talk cell, so Mark is enabled only for an unticked row and
  // Unmark only for a ticked one.
  const bool talk = current && f_Model->Cell(row, acc_Talk).toBool();
  btn_Mark->setEnabled(f_Connected && current && !talk);
  btn_Unmark->setEnabled(f_Connected && current && talk);
  btn_Delete->setEnabled(f_Connected && current);
}

bool TAccessControlForm::TalkChanged(int aRow, bool aValue) {
  // Nothing is asked of the server without a connection or while filling.
  if (!f_Connected || f_Updating) return false;
  const UnicodeString email = FromQ(f_Model->Cell(aRow, acc_EMail).toString());
  // A tick asks the server to mark the row's e-mail, and an untick asks it to unmark. The request
  // is sent only when the matching handler is set.
  if (aValue) {
    if (OnMarkEMail) OnMarkEMail(email);
  } else {
    if (OnUnmarkEMail) OnUnmarkEMail(email);
  }
  // The controls follow once the change is in.
  QMetaObject::invokeMethod(
      this, [this] { UpdateControls(); }, Qt::QueuedConnection);
  // Returns true once a request has gone out, and false when the guard above stopped it.
  return true;
}

void TAccessControlForm::SetCurrentTalk(bool aValue) {
  int row = 0;
  if (!CurrentRow(row)) return;
  f_Buttoned = true;
  // Mark and Unmark set the Talk cell through the model's setData with the check state role, the
  // same role a clicked box uses.
  f_Model->setData(f_Model->index(row, acc_Talk), aValue ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
  f_Buttoned = false;
  UpdateControls();
}

}  // namespace qev

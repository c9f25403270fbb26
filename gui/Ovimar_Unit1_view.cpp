// The main window on its own initiative: connect and disconnect, the
// transmit buttons, the log, the client grid, the receive information, the
// level meter, the remaining speech time and the keep-alive counter.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableView>
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/tuq_qev_cli_mngr.h"
#include "gui/Ovimar_Unit1_private.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "gui/tuq_qev_gui_windows.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_punycode.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// A host name's label ("xn--" form included) is at most this long.
constexpr size_t kMaxHostLabelLength = 63;

// Returns false at the first UTF-16 unit of 0x80 or above, so a surrogate half also counts as
// non-ASCII. An empty text is all ASCII.
bool IsAllAscii(const UnicodeString& aText) {
  for (const char16_t c : aText)
    if (c >= 0x80) return false;
  return true;
}

// Recolours only the role the widget fills its background with, on a copy of the widget's own
// palette, and leaves its other colours as they were.
void SetBackground(QWidget* aWidget, const QColor& aColor) {
  QPalette p = aWidget->palette();
  p.setColor(aWidget->backgroundRole(), aColor);
  aWidget->setPalette(p);
}

// The application's button colour is the receive box's idle background. It is restored whenever
// reception or transmission ends.
QColor FaceColor() {
  return QGuiApplication::palette().color(QPalette::Button);
}

}  // namespace

// ---- pure rules

QString TForm1::FormatClientFlags(TQEVVisibleStatus aStatus, bool aMuted, bool aListenOnly, bool aDebugMode,
                                  bool aNotSpeaking, bool aUnicode) {
  // The letters come in a fixed order: speaking, the Unicode letter in debug mode only, muted or
  // listen-only, then not-available or absent. For example, speaking, no debug, muted and absent
  // gives "SMG", and not speaking, debug, Unicode, unmuted and available gives "_u__".
  QString s;
  s += aNotSpeaking ? QLatin1Char('_') : QLatin1Char('S');
  if (aDebugMode) s += aUnicode ? QLatin1Char('u') : QLatin1Char('_');
  s += (aMuted || aListenOnly) ? QLatin1Char('M') : QLatin1Char('_');
  s += aStatus == vs_NotAvailable ? QLatin1Char('N') : aStatus == vs_Absent ? QLatin1Char('G') : QLatin1Char('_');
  return s;
}

// aText is both input and output. It comes back trimmed, and an all-ASCII text comes back decoded,
// so the caller can show exactly what will be used.
TServerTextCheck TForm1::PrepareServerText(UnicodeString& aText) {
  aText = TrimWhiteSpace(aText);
  if (aText.empty()) return TServerTextCheck::Empty;
  if (IsAllAscii(aText)) {
    // Shown decoded; the connection encodes it again.
    aText = HostFromPunycode(NarrowUnicodeToAnsi(aText));
    return TServerTextCheck::Accept;
  }
  // Typed in Unicode: it goes on as typed, and only when every label has
  // its ASCII form; a label that has none would reach the network cut down.
  size_t start = 0;
  // The loop uses <= so that the label after the last dot is also checked. When no dot remains,
  // dot becomes the size and start moves past it, which ends the loop. For "bücher.de" only
  // "bücher" is encoded, because "de" and any empty labels are ASCII.
  while (start <= aText.size()) {
    size_t dot = aText.find(u'.', start);
    if (dot == UnicodeString::npos) dot = aText.size();
    const UnicodeString label = aText.substr(start, dot - start);
    if (!IsAllAscii(label)) {
      AnsiString encoded;
      // The 4 counts the "xn--" prefix, so an encoded label longer than 59 characters is refused,
      // as is one the encoder rejects.
      if (PunycodeEncode(label.data(), label.size(), encoded) != TPunycodeStatus::Success ||
          encoded.size() + 4 > kMaxHostLabelLength)
        return TServerTextCheck::Unencodable;
    }
    start = dot + 1;
  }
  return TServerTextCheck::Accept;
}

// Parsing into 64 bits lets a value such as 70000 fail the range test rather than wrap. aPort is
// written only on success: "  8080 " gives 8080, while "0", "" or "abc" leave it untouched.
bool TForm1::CheckPortText(const UnicodeString& aText, int32_t& aPort) {
  const UnicodeString t = TrimWhiteSpace(aText);
  int64_t v = 0;
  // Port 0 names no server's port: nothing could be reached there.
  if (t.empty() || !TryStrToInt64W(t, v) || v < 1 || v > 65535) return false;
  aPort = static_cast<int32_t>(v);
  return true;
}

void TForm1::FitColumnWidths(int aGridWidth, bool aDebugMode, TGridColumnsWidths& w, int aFlagsWidth,
                             const TGridColumnsWidths* aMinWidths) {
  // The space to share leaves out the flags column and a margin of 15. In debug mode it also
  // leaves out column 2 and one more pixel. The weights are the current widths of the shared
  // columns.
  int avail = aGridWidth - w[0] - 15;
  if (aDebugMode) avail -= w[2] + 1;
  int total = w[3] + w[4] + w[5] + w[6] + w[7];
  if (aDebugMode) total += w[1];
  // A grid too narrow to share, or widths gone to nothing, would lose the
  // proportions for good: keep them until there is room again.
  if (avail < 1 || total < 1) return;
  // The old widths are copied before w is overwritten, so the second stage shares by the same
  // proportions as the first. Example: grid 500, w[0] 40, no debug and five widths of 100 give
  // avail 445, and each column gets nearbyint(100*445/500) = 89.
  const TGridColumnsWidths ratio = w;
  auto share = [&](int v) { return static_cast<int>(std::nearbyint(static_cast<double>(v) * avail / total)); };
  w[0] = aFlagsWidth;
  if (aDebugMode) {
    w[1] = share(w[1]);
    w[2] = 25;
  } else {
    w[1] = 0;
    w[2] = 0;
  }
  // Every column from 3 to the last one gets its share. Columns 0 and 2 are fixed and column 1 is
  // shared only in debug mode.
  for (size_t i = 3; i < w.size(); ++i) w[i] = share(w[i]);
  if (!aMinWidths) return;

  // A column whose share would cut its title gets what the title needs; the
  // others share what is left in the same proportions. Where even that is
  // too little, the columns keep their titles and the grid scrolls.
  const TGridColumnsWidths& least = *aMinWidths;
  std::vector<size_t> shared;
  if (aDebugMode) shared.push_back(1);
  for (size_t i = 3; i < w.size(); ++i) shared.push_back(i);
  std::array<bool, 8> atLeast{};
  // Each pass takes the title widths of the columns already pinned out of avail and shares the
  // rest among the others by their old ratio. A column whose share falls below its title width is
  // pinned, and another pass runs. Each extra pass pins at least one more column, so the loop
  // needs at most one pass per shared column.
  for (size_t pass = 0; pass < shared.size(); ++pass) {
    int rest = avail, weight = 0;
    for (size_t i : shared) {
      if (atLeast[i])
        rest -= least[i];
      else
        weight += ratio[i];
    }
    bool more = false;
    for (size_t i : shared) {
      if (atLeast[i]) continue;
      // With avail 300, ratios 100/200 and title widths 120/50, the first pass gives 100 and 200
      // and pins the first column. The second pass shares 180 and gives 120 and 180. A weight of 0
      // means every unpinned ratio is 0, so those columns simply take their title width.
      w[i] = weight > 0 ? static_cast<int>(std::nearbyint(static_cast<double>(ratio[i]) * std::max(rest, 0) / weight))
                        : least[i];
      if (w[i] < least[i]) {
        atLeast[i] = true;
        more = true;
      }
    }
    if (!more) break;
  }
  // Rounding, or a rest clamped at 0, can leave a column below its title width; this last step
  // lifts it back.
  for (size_t i : shared) w[i] = std::max(w[i], least[i]);
}

// Privileges outside clpr_USER..clpr_SERVOWNER give no rights at all, so the table is read only
// within that range.
uint32_t TForm1::PrivilegeRightsOf(TQEVClientPrivilege aPrivilege) {
  return aPrivilege >= clpr_USER && aPrivilege <= clpr_SERVOWNER ? PrivilegeRights[aPrivilege] : 0;
}

// ---- connect

void TForm1::btn_ConnectClick() {
  // The button toggles: while the manager is in work mode, a click disconnects instead of
  // connecting.
  if (QEVManager && QEVManager->WorkMode()) {
    DisconnectFromServer();
    FocusClientGrid();
    return;
  }
  if (!QEVManager) {
    // Nothing can connect; the user is told why again.
    ShowStartupProblem();
    return;
  }
  // The normalised text is written back before the check result is used, so the box shows the
  // decoded or trimmed name even when the connect is refused.
  UnicodeString text = U(cbx_Server->currentText());
  const TServerTextCheck check = PrepareServerText(text);
  cbx_Server->setEditText(Q(text));
  if (check != TServerTextCheck::Accept) {
    RefuseConnect(check == TServerTextCheck::Empty
                      ? UnicodeString(u"No server is given, so nothing is sent. Type the server's address in Server, "
                                      u"then connect again.")
                      : u"The server name \"" + text +
                            u"\" has a part that cannot be written as a host name, so nothing is sent. Correct "
                            u"it in Server, then connect again.");
    cbx_Server->setFocus();
    return;
  }
  int32_t port = 0;
  const UnicodeString portText = TrimWhiteSpace(U(edt_Port->text()));
  // The port text is trimmed here too, so a blank box gets the "no port" message rather than the
  // range message.
  if (!CheckPortText(portText, port)) {
    RefuseConnect(portText.empty()
                      ? UnicodeString(u"No port is given, so nothing is sent. Type the server's port (1 to 65535) "
                                      u"in Port, then connect again.")
                      : u"The port \"" + portText +
                            u"\" is not a port number from 1 to 65535, so nothing is sent. Correct it in Port, "
                            u"then connect again.");
    edt_Port->setFocus();
    return;
  }
  // The checks run in order (server, port, account), and the first failure stops the click. One
  // click therefore shows at most one refusal and focuses the field at fault.
  if (RefuseConnectWithoutAccount()) return;
  ConnectToServer();
  FocusClientGrid();
}

// Returns true when the connect must not go on. It passes only when both the e-mail address and
// AccountTagValueON are non-blank after trimming.
bool TForm1::RefuseConnectWithoutAccount() {
  // A login needs who logs in: the account editor never keeps an account
  // without an e-mail address or without a callsign and name.
  const TQEVAccount& a = SetupData.Auth;
  if (!TrimWhiteSpace(a.acc_EMailAddress).empty() && !TrimWhiteSpace(AccountTagValueON(a)).empty()) return false;
  const UnicodeString text =
      u"No account is chosen, so nothing is sent to the server. Choose an account in Options, QEV Accounts "
      u"(Set as default), or create one there (Add new), then connect again.";
  RefuseConnect(text);
  return true;
}

void TForm1::RefuseConnect(const UnicodeString& aWhy) {
  // In the log for later, and in a box for now.
  AddLog(aWhy);
  // The box is modal and blocks until OK is pressed. Plain text format shows the server text,
  // which the user typed, literally instead of as markup.
  QMessageBox box(QMessageBox::Information, windowTitle(), Q(aWhy), QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// Reads the server and port boxes again instead of taking them from btn_ConnectClick, which has
// already checked both before calling here.
void TForm1::ConnectToServer() {
  if (!QEVManager) return;
  TQEVManager& m = *QEVManager;
  f_ServersList->ExcludeNotConnected();
  if (f_Server && !f_Server->WasConnected()) f_Server.reset();
  const UnicodeString address = TrimWhiteSpace(U(cbx_Server->currentText()));
  int32_t port = 0;
  CheckPortText(U(edt_Port->text()), port);
  // A server already in the list with this address is reused; otherwise a new entry is made.
  f_Server = f_ServersList->FindByAddress(address);
  if (!f_Server) f_Server = std::make_shared<TQEVServer>();
  const std::unique_ptr<TQEVLoginInfo> login = CreateLoginInfoFromSetup();

  // The protocol thread announces backup servers; the log is the window's.
  QPointer<TForm1> self(this);
  f_Server->SetOnChangeBackupServer([self](const UnicodeString&, const UnicodeString& aBackup, int32_t,
                                           int32_t aBackupPort) {
    const UnicodeString line = u"Backup server: " + aBackup + u":" + Utf8StrToUnicodeStr(std::to_string(aBackupPort));
    QMetaObject::invokeMethod(
        qApp,
        [self, line] {
          if (self) self->AddLog(line);
        },
        Qt::QueuedConnection);
  });
  f_Server->SetMainServerAddress(address);
  f_Server->SetMainServerPort(port);

  const TSection_Manager& mng = SetupData.Manager;
  const TQEVServerParametersConn& conn = SetupData.Server.Conn;
  // Every parameter is handed to the manager before SetWorkMode(true), the last step, so work mode
  // begins with these values.
  m.SetServer(f_Server);
  m.SetVisibleStatus(conn.VisibleStatus);
  m.SetClientVersion(conn.PretendAsVersion);
  ApplyProxySettings();
  m.SetNetworkName(TrimWhiteSpace(BoxName(*cbx_Networks)));
  m.SetManagerAddress(mng.mng_ManagerAddress);
  m.SetManagerPort(mng.mng_ManagerPort);
  m.SetManagerLatency(ClampDynamicPasswordLatency(mng.DynPassLatency));
  m.SetDynamicPasswordMode(mng.DynPassMode);
  m.SetDynamicPasswordInterval(static_cast<int32_t>(mng.DynPassInterval));
  m.SetServerReconnectCount(static_cast<int32_t>(conn.ReconnectCount));
  m.SetServerReconnectInterval(static_cast<int32_t>(conn.ReconnectInterval));
  ApplyRadioTimes();
  m.SetLoginInfo(*login);
  m.SetWorkMode(true);
}

void TForm1::DisconnectFromServer() {
  if (!QEVManager) return;
  // With carrier emulation ticked, the carrier is left as it is; otherwise it is dropped before
  // work mode ends.
  if (!cbx_CarrierEmu->isChecked()) QEVManager->CarrierOff();
  QEVManager->SetWorkMode(false);
}

// ---- transmit buttons

void TForm1::btn_TX_StartClick() {
  // In radio mode the radio's COS line is the carrier: the button cannot
  // start anything, and says so rather than seem to have done it.
  if (cbx_Radio->isChecked() && !cbx_CarrierEmu->isChecked()) {
    AddLog(u"Start TX: Radio is ticked, so the radio's COS line starts the transmission; untick Radio to talk "
           u"with Start TX and Stop TX");
    FocusClientGrid();
    return;
  }
  // The carrier is requested even when the sound device is not ready. The log line only explains
  // the delay, and Stop TX is enabled either way so the request can be cancelled.
  if (QEVManager) {
    QEVManager->CarrierOn();
    if (QEVManager->AudioCannotSend())
      AddLog(u"Start TX: the sound device does not answer; the transmission starts once it does");
  }
  SetTxStopEnabled(true);
  FocusClientGrid();
}

void TForm1::btn_TX_StopClick() {
  if (QEVManager) QEVManager->CarrierOff();
  FocusClientGrid();
}

// The requested state is kept in f_TxStartEnabled. The button is enabled when requested or in
// carrier emulation, but never while the PTT line is active.
void TForm1::SetTxStartEnabled(bool aValue) {
  CancelRxInfoClear();
  f_TxStartEnabled = aValue;
  const bool ptt = QEVManager && QEVManager->PttLineStatus();
  btn_TX_Start->setEnabled((aValue || cbx_CarrierEmu->isChecked()) && !ptt);
}

// Unlike Start TX, Stop TX ignores the PTT line; carrier emulation alone keeps it enabled.
void TForm1::SetTxStopEnabled(bool aValue) {
  CancelRxInfoClear();
  f_TxStopEnabled = aValue;
  btn_TX_Stop->setEnabled(aValue || cbx_CarrierEmu->isChecked());
}

// ---- log

void TForm1::AddLog(const UnicodeString& aText) {
  // A line may carry what the network sent: it is drawn as such.
  AddShownLog(aText, ShownText(aText));
}

// aText is the raw line and aShown is its display form. Only the view gets the time prefix;
// LogLineAdded carries the raw text without it.
void TForm1::AddShownLog(const UnicodeString& aText, const QString& aShown) {
  // The view keeps kLogMaxLines lines and drops the oldest first.
  Memo1->appendPlainText(Q(FormatTimeHMSZ(NowLocalDateTime())) + QLatin1Char(' ') + aShown);
  emit LogLineAdded(Q(aText));
}

// ---- client grid

void TForm1::CreateGridColumns() {
  // Every column shows its title whole, whatever the fit gives it.
  const QHeaderView& h = *grd_List->horizontalHeader();
  // The title widths are measured once per column so that FitColumnWidths can keep every title
  // whole.
  for (int c = 0; c < TQEVClientListModel::col_Count; ++c)
    f_TitleWidths[static_cast<size_t>(c)] =
        HeaderTitleWidth(h, f_ListModel->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
  // Wide enough for its letters in the font at hand.
  f_FlagsWidth = std::max({32, grd_List->fontMetrics().horizontalAdvance(QStringLiteral("SuMG")) + 12,
                           f_TitleWidths[TQEVClientListModel::col_Flags]});
  // Column 0 is set to the flags width before fitting, because the fit subtracts w[0] from the
  // grid width.
  CWS[0] = f_FlagsWidth;
  grd_List->setColumnHidden(TQEVClientListModel::col_ClientID, !f_DebugMode);
  grd_List->setColumnHidden(TQEVClientListModel::col_ClientType, !f_DebugMode);
  FitColumns();
  ApplyColumnWidths();
}

void TForm1::FitColumns() {
  FitColumnWidths(grd_List->width(), f_DebugMode, CWS, f_FlagsWidth, &f_TitleWidths);
}

void TForm1::ApplyColumnWidths() {
  // While this flag is set, grd_ListColumnResized ignores the header's own resize signals. Without
  // it, each resize made here would start a new fit.
  f_FittingColumns = true;
  QHeaderView* h = grd_List->horizontalHeader();
  for (int c = 0; c < TQEVClientListModel::col_Count; ++c) {
    if (c == TQEVClientListModel::col_ClientType) {
      // Keeps the width it was made with.
      if (h->sectionSize(c) != kDefaultColumnWidths[2]) h->resizeSection(c, kDefaultColumnWidths[2]);
      continue;
    }
    if (grd_List->isColumnHidden(c)) continue;
    h->resizeSection(c, CWS[static_cast<size_t>(c)]);
  }
  f_FittingColumns = false;
}

// A column dragged by the user takes its new size as the weight for the next fit, and the fixed
// columns are reset. Dragging one column wider therefore shrinks the others in proportion.
void TForm1::grd_ListColumnResized(int aColumn, int, int aNewSize) {
  if (f_FittingColumns || aColumn < 0 || aColumn >= TQEVClientListModel::col_Count) return;
  CWS[static_cast<size_t>(aColumn)] = aNewSize;
  CWS[0] = f_FlagsWidth;
  CWS[2] = 25;
  FitColumns();
  // Applied once the header has finished its own resize.
  QTimer::singleShot(0, this, [this] { ApplyColumnWidths(); });
}

void TForm1::resizeEvent(QResizeEvent* aEvent) {
  // The base class runs first, so the grid already has its new width when the columns are
  // refitted.
  QMainWindow::resizeEvent(aEvent);
  FitColumns();
  ApplyColumnWidths();
}

// A null snapshot changes nothing. An open model with a computable list of changes is updated row
// by row; otherwise the whole list is replaced.
void TForm1::HandleClientsArray() {
  if (!QEVManager) return;
  TQEVClientsSnapshot clients = QEVManager->GetClients();
  if (!clients) return;
  TQEVClientListOps ops;
  if (f_ListModel->IsOpen() && QEVManager->ClientListChanges(f_ListModel->List(), clients, ops))
    FollowClientList(std::move(clients), ops);
  else
    ShowClientList(std::move(clients));
}

// Copies the array into a new shared snapshot, so later changes to aClients do not reach the
// model.
void TForm1::ShowClients(const TQEVClientsArray& aClients) {
  ShowClientList(std::make_shared<const TQEVClientsArray>(aClients));
}

// The current client is remembered by its ID across the reset. If it is gone, the first row
// becomes current; an empty list leaves no current row. The open popup menu stays only while its
// client is still listed.
void TForm1::ShowClientList(TQEVClientsSnapshot aClients) {
  UnicodeString remembered;
  bool hadCurrent = false;
  const QModelIndex cur = grd_List->currentIndex();
  if (f_ListModel->IsOpen() && cur.isValid()) {
    remembered = f_ListModel->Client(cur.row()).cr_ClientIdU;
    hadCurrent = true;
  }
  // The rows are the list's own; their flags, the speaking letter of
  // whoever talks now included, are drawn from it as they are shown.
  f_ListModel->SetList(std::move(aClients));
  int row = f_ListModel->rowCount() > 0 ? 0 : -1;
  if (hadCurrent) {
    const int found = f_ListModel->FindClient(remembered);
    if (found >= 0) row = found;
  }
  if (row >= 0) grd_List->setCurrentIndex(f_ListModel->index(row, TQEVClientListModel::col_Flags));
  if (f_PopupIsOpen) {
    if (f_ListModel->FindClient(f_PopupRec.cr_ClientIdU) >= 0)
      UpdateGridPopupItems();
    else
      mnu_Grid->close();
  }
}

void TForm1::FollowClientList(TQEVClientsSnapshot aClients, const TQEVClientListOps& aOps) {
  // More than kRowChangesFollowed changes, or a model that cannot follow them, falls back to a
  // full rebuild.
  if (aOps.size() > kRowChangesFollowed || !f_ListModel->FollowChanges(aClients, aOps)) {
    ShowClientList(std::move(aClients));
    return;
  }
  // The current row moved with its client; a client that left leaves the
  // first row current.
  if (!grd_List->currentIndex().isValid() && f_ListModel->rowCount() > 0)
    grd_List->setCurrentIndex(f_ListModel->index(0, TQEVClientListModel::col_Flags));
  if (!f_PopupIsOpen) return;
  bool left = false;
  // Inserts alone cannot remove the popup's client, so the menu is checked only when some change
  // is not an insert.
  for (const TQEVClientListOp& op : aOps) left = left || op.Kind != TQEVClientListOp::Insert;
  if (!left) return;
  if (f_ListModel->FindClient(f_PopupRec.cr_ClientIdU) >= 0)
    UpdateGridPopupItems();
  else
    mnu_Grid->close();
}

// The speaking letters follow who speaks now: the client received and the
// own client while transmitting, aClientId starting (aSpeaking) or ending.
void TForm1::RebuildRowFlags(const UnicodeString& aClientId, bool aSpeaking) {
  // Ending "A" with RX "A" and TX "T" leaves ["T"]. Starting "B" with RX "A" gives ["A", TX ID,
  // "B"]. Empty IDs and repeats may be passed on to SetSpeaking.
  std::vector<UnicodeString> ids;
  for (const UnicodeString* id : {&f_RxClientIdW, &f_TxClientIdW})
    if (aSpeaking || *id != aClientId) ids.push_back(*id);
  if (aSpeaking) ids.push_back(aClientId);
  f_ListModel->SetSpeaking(std::move(ids));
}

// The meter's colour decides the highlight, so every SetLevelColor call also updates it.
void TForm1::UpdateRowHighlight() {
  TQEVClientListModel::THighlight mode = TQEVClientListModel::hl_None;
  if (imgPB->Color() == kRxColor) mode = TQEVClientListModel::hl_Rx;
  if (imgPB->Color() == kTxColor) mode = TQEVClientListModel::hl_Tx;
  f_ListModel->SetHighlight(mode, f_RxClientIdW, f_TxClientIdW);
}

void TForm1::FocusClientGrid() {
  if (grd_List->isVisible() && grd_List->isEnabled()) grd_List->setFocus();
}

// ---- receive information and own transmission

void TForm1::HandleRxStarted(const TQEVClientRec& aClient) {
  SetTxStartEnabled(false);
  SetTxStopEnabled(false);
  // A repeated start for the same client keeps the text already shown and does not rebuild the
  // flags.
  if (aClient.cr_ClientIdU != f_RxClientIdU) {
    f_RxClientIdU = aClient.cr_ClientIdU;
    f_RxClientIdW = aClient.cr_ClientIdU;
    if (!f_RxClientIdU.empty()) {
      // Each text of the speaker's own, isolated from the others.
      UnicodeString info = TextRxIsStarted() + ShownNameU(aClient.cr_BandChannel) + u"; " +
                           ShownNameU(aClient.cr_CallsignOpname, aClient.cr_ClientIdU) + u"; " +
                           ShownNameU(aClient.cr_Description) + u"; " + ShownNameU(aClient.cr_CityCityPart);
      while (info.find(u"; ;") != UnicodeString::npos) info = ReplaceSubstring(info, u"; ;", u";", rfReplaceAll);
      stx_RX->setText(Q(info));
      // The info is kept without its "RX started" prefix so HandleRxEnded can show it again after
      // its own end text.
      f_RxInfo = info.substr(TextRxIsStarted().size());
      RebuildRowFlags(f_RxClientIdW, true);
    }
  }
  SetBackground(stx_RX, kRxColor);
  f_TxClientIdW.clear();
  SetLevelColor(kRxColor);
  CancelRxInfoClear();
  // The log gets the raw line, and the view gets the same line with each network text drawn by
  // ShownName.
  if (SetupData.System.LogRx) {
    const UnicodeString line = TextRxIsStarted() + aClient.cr_CallsignOpname + u"; " + aClient.cr_CityCityPart;
    AddShownLog(line, Q(TextRxIsStarted()) + ShownName(aClient.cr_CallsignOpname, aClient.cr_ClientIdU) +
                          QStringLiteral("; ") + ShownName(aClient.cr_CityCityPart));
  }
}

// The speaker's letters are rebuilt while f_RxClientIdW still holds the speaker, before it is
// cleared.
void TForm1::HandleRxEnded(const UnicodeString& aEnd) {
  RebuildRowFlags(f_RxClientIdW, false);
  // Who spoke stays in sight until the clear, no longer as a reception
  // going on.
  if (!f_RxInfo.empty()) stx_RX->setText(Q(aEnd + u": " + f_RxInfo));
  f_RxClientIdU.clear();
  f_RxClientIdW.clear();
  f_TxClientIdW.clear();
  SetBackground(stx_RX, FaceColor());
  SetLevelColor(kMeterIdleColor);
  f_Timer_RXInfo_Tick = Now();
  SetTxStartEnabled(true);
  SetTxStopEnabled(false);
  // This flag is set after the two SetTx calls, each of which calls CancelRxInfoClear first, so
  // the clear stays pending for Timer100Timer.
  f_Timer_RXInfo_On = true;
}

void TForm1::HandleTxApproved() {
  StartRemainTime();
  SetTxStopEnabled(true);
  stx_RX->setText(QStringLiteral("TX"));
  f_RxInfo.clear();
  SetBackground(stx_RX, kTxColor);
  // Without a manager the TX ID is empty, so the flags are rebuilt with no own client speaking.
  f_TxClientIdW = QEVManager ? QEVManager->FactClientIdW() : UnicodeString();
  SetLevelColor(kTxColor);
  RebuildRowFlags(f_TxClientIdW, true);
  if (SetupData.System.LogTx) AddLog(TextTxIsApprovedAndStarted());
}

void TForm1::EndOwnTxView() {
  // The letters are rebuilt before the ID is cleared; clearing first would pass an empty ID and
  // leave the own client marked as speaking.
  RebuildRowFlags(f_TxClientIdW, false);
  f_TxClientIdW.clear();
  HideRemainTime();
  stx_RX->clear();
  f_RxInfo.clear();
  SetBackground(stx_RX, FaceColor());
  SetLevelColor(kMeterIdleColor);
}

void TForm1::Timer100Timer() {
  // Polls the pending clear and clears the receive info once kRxInfoClearMs has passed since the
  // reception ended.
  if (f_Timer_RXInfo_On && TickDiff(f_Timer_RXInfo_Tick, Now()) >= kRxInfoClearMs) {
    ResetRxInfo();
    f_Timer_RXInfo_On = false;
  }
}

void TForm1::ResetRxInfo() {
  stx_RX->clear();
  f_RxInfo.clear();
  SetBackground(stx_RX, FaceColor());
  SetLevelColor(kMeterIdleColor);
  // Unlike EndOwnTxView, a full reset also sets the meter back to zero.
  SetLevel(0);
}

void TForm1::StartRemainTime() {
  const int32_t limit = QEVManager ? QEVManager->ProtocolMaxSpeechLimitTime() : 0;
  // A limit below 1 means there is no limit, so the countdown stays hidden and stays at 0.
  if (limit >= 1) {
    f_RemainTXTime = limit;
    lbl_RemainTimeValue->setText(Q(FormatDurationClock(limit)));
    f_RemainTXTimeLastTick = Now();
    lbl_RemainTimeLabel->show();
    lbl_RemainTimeValue->show();
  } else {
    f_RemainTXTime = 0;
    HideRemainTime();
  }
}

void TForm1::HideRemainTime() {
  lbl_RemainTimeLabel->hide();
  lbl_RemainTimeValue->hide();
}

// Counts down only while the value is shown and above zero, in whole seconds.
void TForm1::UpdateRemainTime() {
  if (!lbl_RemainTimeValue->isVisibleTo(this) || f_RemainTXTime < 1) return;
  const TTuqTick32 passed = TickDiff(f_RemainTXTimeLastTick, Now());
  if (passed < 1000) return;
  const uint32_t seconds = passed / 1000;
  // The last tick moves ahead by whole seconds, not to now, so the spare milliseconds carry over.
  // For example, 2500 ms passed takes 30 down to 28 and keeps 500 ms for the next call.
  f_RemainTXTimeLastTick += seconds * 1000;
  // The subtraction is done in 64 bits and clamped at 0, so a long gap cannot wrap the remaining
  // time.
  f_RemainTXTime = std::max<int64_t>(0, static_cast<int64_t>(f_RemainTXTime) - seconds);
  lbl_RemainTimeValue->setText(Q(FormatDurationClock(f_RemainTXTime)));
}

// ---- meter and counters

void TForm1::SetLevel(int aValue) {
  i_LevelValue = aValue;
  imgPB->SetLevel(aValue);
  // Each level update also refreshes the buffer pool count label.
  if (QEVManager) lbl_BufferPoolCount->setText(QString::number(QEVManager->BufferPoolCount()));
}

void TForm1::SetLevelColor(const QColor& aColor) {
  i_LevelColor = aColor;
  imgPB->SetColor(aColor);
  UpdateRowHighlight();
}

void TForm1::ShowKeepalive() {
  // The count is shown with six digits, zero-padded: 42 shows as "000042".
  stx_Ping->setText(QStringLiteral("%1").arg(KACnt, 6, 10, QLatin1Char('0')));
}

// ---- server box

void TForm1::cbx_ServerChange(const QString& aText) {
  if (!f_ServersList) return;
  // Typed text selects a server only when it matches a listed address exactly after trimming.
  const int32_t index = f_ServersList->IndexByAddress(TrimWhiteSpace(U(aText)));
  if (index >= 0) SelectServer(index);
}

void TForm1::cbx_ServerCloseUp(int aIndex) {
  SelectServer(aIndex);
}

void TForm1::SelectServer(int aIndex) {
  if (!f_ServersList || aIndex < 0 || aIndex >= f_ServersList->Count()) return;
  const TQEVServerRef s = f_ServersList->GetServer(aIndex);
  const int32_t port = s->MainServerPort();
  // A port of 0 leaves the port box empty.
  edt_Port->setText(port == 0 ? QString() : QString::number(port));
  SetShownEditText(*cbx_Networks, s->NetworkName());
}

void TForm1::FillServerCombo() {
  // With signals blocked, clearing and refilling the box do not fire cbx_ServerChange; the first
  // server is then selected explicitly.
  const QSignalBlocker block(cbx_Server);
  cbx_Server->clear();
  for (const auto& e : f_ServersList->ListToStrings()) cbx_Server->addItem(Q(e.first));
  if (cbx_Server->count() > 0) {
    cbx_Server->setCurrentIndex(0);
    SelectServer(0);
  } else {
    cbx_Server->setCurrentIndex(-1);
  }
}

// ---- the unconnected view

void TForm1::ResetConnectionView() {
  // Returns the window to its unconnected look: counters, speaker IDs, buttons and receive info
  // are reset. The model is closed before the popup items are updated, so the menu reflects an
  // empty list.
  HideRemainTime();
  KACnt = 0;
  ShowKeepalive();
  f_RxClientIdU.clear();
  f_RxClientIdW.clear();
  f_TxClientIdW.clear();
  f_NetworkName.clear();
  SetTxStartEnabled(false);
  SetTxStopEnabled(false);
  ResetRxInfo();
  f_ListModel->Close();
  UpdateGridPopupItems();
  f_MoveClient = false;
  // The admin menu goes back to the rights of a plain user.
  UpdateAdminMenu(clpr_USER);
  f_AccessForm->MarkDisconnected();
  f_BlocksList->ClearBMData();
  f_MutesList->ClearBMData();
  f_AdminsList->ClearAdminData();
}

bool TForm1::IsOnline() const {
  if (!QEVManager) return false;
  // Only the connected, transmitting and receiving states listed here count as online; every other
  // state gives false.
  switch (QEVManager->State()) {
    case MGR_STATE_CONNECTED:
    case MGR_STATE_TX_REQUESTED:
    case MGR_STATE_TX:
    case MGR_STATE_TX_WAITS_END_DATA:
    case MGR_STATE_RX:
    case MGR_STATE_RX_WAITS_PLAY_STOP:
      return true;
    default:
      return false;
  }
}

}  // namespace qev

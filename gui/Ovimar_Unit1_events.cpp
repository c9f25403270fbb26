// The main window's reactions: the manager's events, the menus, the client
// grid's popup, keys and the mouse.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStyleOptionMenuItem>
#include <QTableView>
#include <QWheelEvent>

#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_dyn_pass_file.h"
#include "gui/Ovimar_Unit1_private.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_shown.h"
#include "gui/tuq_qev_gui_watch.h"
#include "gui/tuq_qev_gui_windows.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_cli_const.h"
#include "net/tuq_qev_logininfo.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

// Where a password would stand in a log line.
constexpr const char16_t* kMaskedPassword = u"***";

UnicodeString Num(int64_t aValue) {
  return Utf8StrToUnicodeStr(std::to_string(aValue));
}

UnicodeString ListCountLine(const UnicodeString& aName, size_t aCount, TTuqTick32 aTick) {
  return aName + u": " + Num(static_cast<int64_t>(aCount)) + u" [" + Num(aTick) + u"]";
}

// Sets the label's background role to aRaisedColor while the line is raised. Otherwise it uses the
// application palette's Button colour, so a lowered line goes back to the default look rather than
// keeping the raised colour.
void SetLineColor(QLabel* aLabel, bool aRaised, const QColor& aRaisedColor) {
  QPalette p = aLabel->palette();
  p.setColor(aLabel->backgroundRole(), aRaised ? aRaisedColor : QGuiApplication::palette().color(QPalette::Button));
  aLabel->setPalette(p);
}

// The popup's items by name, in their order; an empty caption is a separator.
struct TPopupItemDef {
  // Object name given to the action; it is also the key PopupItem looks up and the string
  // GridPopupAction compares against.
  const char* Name;
  // True makes the entry a separator action, which gets no triggered handler.
  bool Separator;
};
// The order here is the order in the menu. Every name used with PopupItem elsewhere must appear
// here, because PopupItem returns null for an unknown name and its callers dereference the result.
constexpr TPopupItemDef kPopupItems[] = {
    {"mnu_Grid_SendMessage", false},    {"mnu_Grid_SepMessage", true},    {"mnu_Grid_MuteClient", false},
    {"mnu_Grid_BlockClient", false},    {"mnu_Grid_SepTemp", true},       {"mnu_Grid_TempMute", false},
    {"mnu_Grid_TempBlock", false},      {"mnu_Grid_SepAdmin", true},      {"mnu_Grid_MakeAdmin", false},
    {"mnu_Grid_SepMove", true},         {"mnu_Grid_MoveClient", false},   {"mnu_Grid_TempMoveClient", false},
    {"mnu_Grid_SepCopy", true},         {"mnu_Grid_CopyClientId", false}, {"mnu_Grid_CopyCallsign", false},
    {"mnu_Grid_CopyBand", false},       {"mnu_Grid_CopyLocation", false}, {"mnu_Grid_CopyCountry", false},
    {"mnu_Grid_CopyDescription", false}};

// The menu bar as the application's style draws it, except that the item the
// keyboard is on (after Alt alone or F10, the bar then has the focus) is lit
// as an open one is: some styles light an item only while its menu is open,
// and the keys that follow would go to a bar that shows nothing of it.
class TMenuBarStyle : public QProxyStyle {
 public:
  // Only a bar item on a focused bar that is selected but not sunken is redrawn, from a copy of
  // its option with Sunken added. Every other element, and every other state, is drawn by the base
  // style unchanged.
  void drawControl(ControlElement aElement, const QStyleOption* aOption, QPainter* aPainter,
                   const QWidget* aWidget) const override {
    if (aElement == CE_MenuBarItem && aWidget && aWidget->hasFocus() && (aOption->state & State_Selected) &&
        !(aOption->state & State_Sunken)) {
      // If the option is not a menu item option, the cast yields null and the item is drawn
      // plainly below.
      if (const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(aOption)) {
        QStyleOptionMenuItem lit(*item);
        lit.state |= State_Sunken;
        QProxyStyle::drawControl(aElement, &lit, aPainter, aWidget);
        return;
      }
    }
    QProxyStyle::drawControl(aElement, aOption, aPainter, aWidget);
  }
};

}  // namespace

// ---- menus

void TForm1::CreateMenus() {
  // The proxy style is parented to the bar so that it is deleted with it; QWidget::setStyle does
  // not take ownership of the style.
  QMenuBar* bar = menuBar();
  auto* barStyle = new TMenuBarStyle;
  barStyle->setParent(bar);
  bar->setStyle(barStyle);
  mnu_Messages = bar->addAction(QString());
  // Ctrl+M triggers the Messages item directly, since that item is a plain action and has no menu.
  mnu_Messages->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  connect(mnu_Messages, &QAction::triggered, this, [this] { ShowMessagesWindow(); });

  mnu_ClientStatus = bar->addMenu(QString());
  mnu_ClientStatus_Action = mnu_ClientStatus->menuAction();
  mnu_Status_Available = mnu_ClientStatus->addAction(QString());
  mnu_Status_NotAvailable = mnu_ClientStatus->addAction(QString());
  mnu_Status_Absent = mnu_ClientStatus->addAction(QString());
  // The three status items all go through _set_ClientStatus_VisibleStatus, which does nothing
  // without a manager or when the status is already the chosen one.
  connect(mnu_Status_Available, &QAction::triggered, this,
          [this] { Guarded([this] { _set_ClientStatus_VisibleStatus(vs_Available); }); });
  connect(mnu_Status_NotAvailable, &QAction::triggered, this,
          [this] { Guarded([this] { _set_ClientStatus_VisibleStatus(vs_NotAvailable); }); });
  connect(mnu_Status_Absent, &QAction::triggered, this,
          [this] { Guarded([this] { _set_ClientStatus_VisibleStatus(vs_Absent); }); });
  // Ctrl+S pops the status menu up just below its item on the bar: the bottom-left corner of the
  // action's geometry is mapped to screen coordinates.
  auto* statusKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  connect(statusKey, &QShortcut::activated, this, [this] {
    mnu_ClientStatus->popup(menuBar()->mapToGlobal(menuBar()->actionGeometry(mnu_ClientStatus_Action).bottomLeft()));
  });

  mnu_Admin = bar->addMenu(QString());
  mnu_Admin_Action = mnu_Admin->menuAction();
  mnu_Admin_Mutes = mnu_Admin->addAction(QString());
  mnu_Admin_Blocks = mnu_Admin->addAction(QString());
  mnu_Admin_Admins = mnu_Admin->addAction(QString());
  mnu_Admin_Access = mnu_Admin->addAction(QString());
  connect(mnu_Admin_Mutes, &QAction::triggered, this, [this] { ShowListWindow(f_MutesList.get()); });
  connect(mnu_Admin_Blocks, &QAction::triggered, this, [this] { ShowListWindow(f_BlocksList.get()); });
  // The delete handler is installed again on each open, so a delete in the admins window always
  // reaches evnt_AdminsList_DeleteAdmin.
  connect(mnu_Admin_Admins, &QAction::triggered, this, [this] {
    f_AdminsList->OnDeleteAdmin = [this](const UnicodeString& id) { evnt_AdminsList_DeleteAdmin(id); };
    ShowListWindow(f_AdminsList.get());
  });
  connect(mnu_Admin_Access, &QAction::triggered, this, [this] { ShowAccessWindow(); });

  mnu_Setup = bar->addMenu(QString());
  mnu_Setup_Audio = mnu_Setup->addAction(QString());
  mnu_Setup_Internet = mnu_Setup->addAction(QString());
  mnu_Setup_Radio = mnu_Setup->addAction(QString());
  mnu_Setup_Manager = mnu_Setup->addAction(QString());
  mnu_Setup_Accounts = mnu_Setup->addAction(QString());
  connect(mnu_Setup_Audio, &QAction::triggered, this, [this] {
    // Without a manager the Audio item does nothing; the dialog needs a manager to work on.
    if (QEVManager) Guarded([this] { ExecuteAudioSelectForm(this, *QEVManager); });
  });
  connect(mnu_Setup_Internet, &QAction::triggered, this, [this] { Guarded([this] { mnu_SetupInternet(); }); });
  connect(mnu_Setup_Radio, &QAction::triggered, this, [this] { Guarded([this] { mnu_SetupRadio(); }); });
  connect(mnu_Setup_Manager, &QAction::triggered, this, [this] {
    // As with Audio, the system manager dialog is shown only when a manager exists.
    if (QEVManager) Guarded([this] { ExecuteSystemManagerForm(this, *QEVManager); });
  });
  connect(mnu_Setup_Accounts, &QAction::triggered, this, [this] { Guarded([this] { OpenAccountsDialog(); }); });

  mnu_About = bar->addAction(QString());
  connect(mnu_About, &QAction::triggered, this, [this] {
    // It takes the keys (Escape closes it), with or without a window manager.
    ShowWithKeyboard(*f_AboutForm);
  });

  // F10 opens the first menu, as on other desktops; the bar is then in
  // the keyboard's hands as after Alt alone (Left and Right walk it, Escape
  // gives the keyboard back to the control that had it).
  auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
  // WindowShortcut makes F10 work from any control in this window. The handler still steps back
  // while any popup is open, or when KeyPressBelongsTo says the key is not this window's.
  menuKey->setContext(Qt::WindowShortcut);
  connect(menuKey, &QShortcut::activated, this, [this] {
    if (QApplication::activePopupWidget() || !KeyPressBelongsTo(*this)) return;
    OpenMenuBarByKeyboard();
  });

  // The grid popup is built once from kPopupItems. Items start with empty text; mnu_GridPopup
  // fills in the captions before each showing.
  mnu_Grid = new QMenu(this);
  for (const TPopupItemDef& d : kPopupItems) {
    QAction* a = d.Separator ? mnu_Grid->addSeparator() : mnu_Grid->addAction(QString());
    a->setObjectName(QString::fromLatin1(d.Name));
    if (!d.Separator) {
      // The pointer refers to a string literal in kPopupItems, which has static storage, so
      // capturing it in the lambda stays valid for as long as the action lives.
      const char* name = d.Name;
      connect(a, &QAction::triggered, this, [this, name] { Guarded([this, name] { GridPopupAction(name); }); });
    }
  }
  // f_PopupIsOpen is true from aboutToShow until aboutToHide, that is, exactly while the grid
  // popup is on screen.
  connect(mnu_Grid, &QMenu::aboutToShow, this, [this] { f_PopupIsOpen = true; });
  connect(mnu_Grid, &QMenu::aboutToHide, this, [this] { f_PopupIsOpen = false; });
}

void TForm1::OpenMenuBarByKeyboard() {
  QMenuBar* bar = menuBar();
  // A hidden bar cannot take the keyboard, so nothing happens.
  if (!bar->isVisible()) return;
  // The bar takes the keyboard the way Alt pressed and let go alone gives
  // it (which the style decides); Qt offers no other way in.
  if (!bar->hasFocus()) {
    // A synthetic Alt press and release are sent to the window only when the bar lacks focus.
    // Sending them again while it has focus would toggle it back out.
    QKeyEvent altDown(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    QKeyEvent altUp(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QCoreApplication::sendEvent(this, &altDown);
    QCoreApplication::sendEvent(this, &altUp);
  }
  // The first visible, enabled action that owns a menu becomes active, and plain actions are
  // skipped. With the bar built in CreateMenus, that is the status menu, since Messages, the first
  // action, has no menu.
  for (QAction* a : bar->actions()) {
    if (a->menu() && a->isVisible() && a->isEnabled()) {
      bar->setActiveAction(a);
      return;
    }
  }
}

// Linear search by object name over the popup's actions, separators included; returns nullptr when
// no action carries the name.
QAction* TForm1::PopupItem(const char* aName) const {
  for (QAction* a : mnu_Grid->actions())
    if (a->objectName() == QLatin1String(aName)) return a;
  return nullptr;
}

// The menu state follows the privilege's rights mask. Admin is enabled when any bit is set, and
// Mutes and Blocks share the mute/block right. For example, a mask holding only QEV_RIGHT_ADMINS
// enables Admin and Admins and leaves Mutes, Blocks and Access disabled.
TAdminMenuState TForm1::AdminMenuFor(TQEVClientPrivilege aPrivilege) {
  const uint32_t rights = PrivilegeRightsOf(aPrivilege);
  TAdminMenuState s;
  s.Admin = rights != 0;
  s.Mutes = (rights & QEV_RIGHT_MUTE_BLOCK) != 0;
  s.Blocks = s.Mutes;
  s.Admins = (rights & QEV_RIGHT_ADMINS) != 0;
  s.Access = (rights & QEV_RIGHT_NOTICES_ACCESS) != 0;
  return s;
}

// Computes visibility only, from its arguments, with no effect on widgets. Each copy item needs a
// row and a non-empty value. Mute, Block and MakeAdmin also need a named member plus the right.
// Move needs aMoveClient, and if there is a row, also a named member.
TGridPopupState TForm1::GridPopupFor(bool aRow, const TQEVClientRec& aRec, TQEVClientPrivilege aPrivilege,
                                     bool aTempMuteBlock, bool aMoveClient) {
  const uint32_t rights = PrivilegeRightsOf(aPrivilege);
  const UnicodeString location = TrimWhiteSpace(aRec.cr_CityCityPart);
  // A member kept without an id (one too long to keep whole) can be named
  // in no message or request.
  const bool named = aRow && !aRec.cr_ClientIdU.empty();
  TGridPopupState s;
  s.SendMessage = named;
  s.CopyClientId = named;
  s.CopyCallsign = aRow && !aRec.cr_CallsignOpname.empty();
  s.CopyCountry = aRow && !aRec.cr_Country.empty();
  s.CopyDescription = aRow && !aRec.cr_Description.empty();
  // The location is trimmed first, and a lone "-" counts as no location; the copy action itself
  // later copies the untrimmed field.
  s.CopyLocation = aRow && !location.empty() && location != u"-";
  // Band and channel are offered only for gateway members.
  s.CopyBand = aRow && aRec.cr_ClientType == clt_GATEWAY && !aRec.cr_BandChannel.empty();
  s.Mute = named && (rights & QEV_RIGHT_MUTE_BLOCK) != 0;
  s.Block = s.Mute;
  // The temporary items need both the mute/block permission and the protocol's temporary
  // mute/block support.
  s.TempMuteBlock = s.Mute && aTempMuteBlock;
  s.MakeAdmin = named && (rights & QEV_RIGHT_ADMINS) != 0;
  s.Move = aMoveClient && (named || !aRow);
  return s;
}

void TForm1::UpdateAdminMenu(TQEVClientPrivilege aPrivilege) {
  const TAdminMenuState s = AdminMenuFor(aPrivilege);
  // The Admin menu's own action is disabled as a whole when the privilege carries no rights at
  // all.
  mnu_Admin_Action->setEnabled(s.Admin);
  mnu_Admin_Mutes->setEnabled(s.Mutes);
  mnu_Admin_Blocks->setEnabled(s.Blocks);
  mnu_Admin_Admins->setEnabled(s.Admins);
  mnu_Admin_Access->setEnabled(s.Access);
  // The move items follow f_MoveClient here rather than the privilege; UpdateGridPopupItems later
  // refines them per member.
  for (const char* n : {"mnu_Grid_SepMove", "mnu_Grid_MoveClient", "mnu_Grid_TempMoveClient"})
    PopupItem(n)->setVisible(f_MoveClient);
}

void TForm1::UpdateGridPopupItems() {
  // A row counts only with a manager, an open model and a valid current index. The record judged
  // is f_PopupRec, the one taken by the last mnu_GridPopup, not a fresh read of the grid.
  const bool row = QEVManager && f_ListModel->IsOpen() && grd_List->currentIndex().isValid();
  // Temporary mute/block is offered only while a manager exists and reports protocol support for
  // it.
  const bool temp = QEVManager && QEVManager->ProtoTempMuteBlock();
  const TGridPopupState s = GridPopupFor(row, f_PopupRec, f_Privilege, temp, f_MoveClient);
  // Each separator is shown with the group that follows it, so a hidden group leaves no stray
  // separator.
  PopupItem("mnu_Grid_SendMessage")->setVisible(s.SendMessage);
  PopupItem("mnu_Grid_SepMessage")->setVisible(s.SendMessage);
  PopupItem("mnu_Grid_CopyClientId")->setVisible(s.CopyClientId);
  PopupItem("mnu_Grid_CopyCallsign")->setVisible(s.CopyCallsign);
  PopupItem("mnu_Grid_CopyCountry")->setVisible(s.CopyCountry);
  PopupItem("mnu_Grid_CopyDescription")->setVisible(s.CopyDescription);
  PopupItem("mnu_Grid_CopyLocation")->setVisible(s.CopyLocation);
  PopupItem("mnu_Grid_CopyBand")->setVisible(s.CopyBand);
  PopupItem("mnu_Grid_MuteClient")->setVisible(s.Mute);
  PopupItem("mnu_Grid_BlockClient")->setVisible(s.Block);
  PopupItem("mnu_Grid_SepTemp")->setVisible(s.TempMuteBlock);
  PopupItem("mnu_Grid_TempMute")->setVisible(s.TempMuteBlock);
  PopupItem("mnu_Grid_TempBlock")->setVisible(s.TempMuteBlock);
  PopupItem("mnu_Grid_SepAdmin")->setVisible(s.MakeAdmin);
  PopupItem("mnu_Grid_MakeAdmin")->setVisible(s.MakeAdmin);
  PopupItem("mnu_Grid_SepMove")->setVisible(s.Move);
  PopupItem("mnu_Grid_MoveClient")->setVisible(s.Move);
  PopupItem("mnu_Grid_TempMoveClient")->setVisible(s.Move);
}

// Shows nothing when the model is closed or no row is current. The record and its caption are kept
// in f_PopupRec and f_PopupCap, so the action chosen later works on the member the menu named,
// even if the grid changes meanwhile.
void TForm1::mnu_GridPopup(const QPoint& aGlobalPos) {
  const QModelIndex cur = grd_List->currentIndex();
  if (!f_ListModel->IsOpen() || !cur.isValid()) return;
  f_PopupRec = f_ListModel->Client(cur.row());
  f_PopupCap = ShownClientCaption(f_PopupRec);
  // The caption is appended after a space, e.g. the Mute text, a space, then the member's shown
  // caption.
  const UnicodeString cap = u" " + f_PopupCap;
  // MenuText is applied to every caption before it is set on the item.
  auto set = [this](const char* aName, const UnicodeString& aText) { PopupItem(aName)->setText(MenuText(aText)); };
  set("mnu_Grid_MuteClient", (f_PopupRec.cr_Muted ? TextUnmute() : TextMute()) + cap);
  set("mnu_Grid_TempMute", TextMuteTemporary() + cap);
  set("mnu_Grid_TempBlock", TextBlockTemporary() + cap);
  set("mnu_Grid_MoveClient", TextMove() + cap);
  set("mnu_Grid_TempMoveClient", TextMoveTemporary() + cap);
  set("mnu_Grid_BlockClient", TextBlock() + cap);
  set("mnu_Grid_MakeAdmin", TextMakeAdmin() + cap);
  set("mnu_Grid_SendMessage", TextSendMessageTo() + cap);
  // Copy captions put the shown form of the value in quotes, followed by a trailing space.
  auto copy = [](const UnicodeString& aText, const UnicodeString& aValue) {
    return aText + u" \"" + ShownNameU(aValue) + u"\" ";
  };
  set("mnu_Grid_CopyBand", copy(TextCopyBandAndChannel(), f_PopupRec.cr_BandChannel));
  set("mnu_Grid_CopyCallsign", copy(TextCopyCallsign(), f_PopupRec.cr_CallsignOpname));
  set("mnu_Grid_CopyLocation", copy(TextCopyLocation(), f_PopupRec.cr_CityCityPart));
  set("mnu_Grid_CopyDescription", copy(TextCopyDescription(), f_PopupRec.cr_Description));
  set("mnu_Grid_CopyClientId", copy(TextCopyClientId(), f_PopupRec.cr_ClientIdU));
  set("mnu_Grid_CopyCountry", TextCopyCountry() + u" \"" + ShownNameU(f_PopupRec.cr_Country) + u"\"");
  // Visibility is set after the captions and just before the popup, from the record just taken.
  // popup() does not block; the choice arrives later through GridPopupAction.
  UpdateGridPopupItems();
  mnu_Grid->popup(aGlobalPos);
}

void TForm1::GridPopupAction(const char* aName) {
  // Nothing is done if the grid lost its current row while the menu was open.
  if (!grd_List->currentIndex().isValid()) return;
  const std::string name = aName;
  // Works on a local copy of the record taken when the menu opened.
  const TQEVClientRec rec = f_PopupRec;
  QClipboard* clip = QGuiApplication::clipboard();
  // The copy items put the raw field on the clipboard, not the shown form used in the caption, and
  // need neither an id nor a manager.
  if (name == "mnu_Grid_CopyBand") return clip->setText(Q(rec.cr_BandChannel));
  if (name == "mnu_Grid_CopyCallsign") return clip->setText(Q(rec.cr_CallsignOpname));
  if (name == "mnu_Grid_CopyCountry") return clip->setText(Q(rec.cr_Country));
  if (name == "mnu_Grid_CopyDescription") return clip->setText(Q(rec.cr_Description));
  if (name == "mnu_Grid_CopyClientId") return clip->setText(Q(rec.cr_ClientIdU));
  if (name == "mnu_Grid_CopyLocation") return clip->setText(Q(rec.cr_CityCityPart));
  // The rest names the member by its id.
  if (rec.cr_ClientIdU.empty()) return;
  // Sending a message needs no manager: it only wakes the messages window on the member and shows
  // it.
  if (name == "mnu_Grid_SendMessage") {
    f_MessagesForm->Wake(rec.cr_CallsignOpname, rec.cr_ClientIdU);
    ShowMessagesWindow();
    return;
  }
  // Every request below goes through the manager, so without one the action is dropped.
  if (!QEVManager) return;
  TQEVManager& m = *QEVManager;
  if (name == "mnu_Grid_MuteClient") {
    if (rec.cr_Muted) {
      m.ClientUnmute(rec.cr_ClientIdU);
    } else {
      // The plain mute and block items pass 0 as the time, while the temporary items pass the
      // seconds chosen in the dialog. Mute and block also bring up the matching list window.
      m.ClientMute(rec.cr_ClientIdU, 0);
      ShowListWindow(f_MutesList.get());
    }
  } else if (name == "mnu_Grid_BlockClient") {
    m.ClientBlock(rec.cr_ClientIdU, 0);
    ShowListWindow(f_BlocksList.get());
  } else if (name == "mnu_Grid_TempMute" || name == "mnu_Grid_TempBlock") {
    const bool block = name == "mnu_Grid_TempBlock";
    // The dialog returns a number of seconds; the request is sent only when that number is greater
    // than 0.
    const int32_t seconds = ExecuteTempMuteBlockForm(this, block, f_PopupCap);
    if (seconds > 0) {
      if (block) {
        m.ClientBlock(rec.cr_ClientIdU, seconds);
        ShowListWindow(f_BlocksList.get());
      } else {
        m.ClientMute(rec.cr_ClientIdU, seconds);
        ShowListWindow(f_MutesList.get());
      }
    }
  } else if (name == "mnu_Grid_MakeAdmin") {
    m.Admin_Add(rec.cr_ClientIdU);
  } else if (name == "mnu_Grid_MoveClient" || name == "mnu_Grid_TempMoveClient") {
    TQEVMoveClientData data;
    // The network list is copied into the dialog data, and it stays empty when the manager has
    // none.
    if (const auto nets = m.NetworksArray()) data.mcd_Networks = *nets;
    data.mcd_ClientId = rec.cr_ClientIdU;
    data.mcd_ClientCaption = f_PopupCap;
    data.mcd_CurrentNetwork = f_NetworkName;
    data.mcd_Temporary = name == "mnu_Grid_TempMoveClient";
    // The current row is checked again after the modal dialog, as it may have gone while the
    // dialog was open. A plain move sends time 0; a temporary one sends mcd_Time.
    if (ExecuteMoveClientForm(this, data) && grd_List->currentIndex().isValid())
      m.ClientMove(data.mcd_ClientId, data.mcd_ChosenNetwork, data.mcd_Temporary ? data.mcd_Time : 0);
  }
}

// ---- windows

void TForm1::ShowListWindow(QWidget* aWindow) {
  // Each window is shown through ShowWithKeyboard, so it takes the keys on showing.
  ShowWithKeyboard(*aWindow);
}

void TForm1::ShowMessagesWindow() {
  ShowWithKeyboard(*f_MessagesForm);
}

void TForm1::ShowAccessWindow() {
  ShowWithKeyboard(*f_AccessForm);
}

void TForm1::evnt_AdminsList_DeleteAdmin(const UnicodeString& aClientId) {
  // Without a manager the delete request is dropped.
  if (QEVManager) QEVManager->Admin_Delete(aClientId);
}

void TForm1::UpdateAccessConnection(TQEVClientPrivilege aPrivilege) {
  // Plain user privilege marks the access window disconnected, and every other privilege is passed
  // on as connected. The disconnect paths pass clpr_USER for this reason.
  if (aPrivilege == clpr_USER)
    f_AccessForm->MarkDisconnected();
  else
    f_AccessForm->MarkConnected(aPrivilege);
}

// ---- status, mute, options

void TForm1::SaveStartup(TQEVVisibleStatus aStatus, TQEVLocalMuteMode aMode) {
  // The file holds both values together. Each caller passes the current value of the one it does
  // not change, so that value is kept.
  TQEVStartupParameters p;
  p.fsp_VisibleStatus = aStatus;
  p.fsp_LocalMuteMode = aMode;
  SaveStartupParameters(GetStartupParametersFileName(), p, ResolveTempDir(SetupData.System));
}

void TForm1::_set_ClientStatus_VisibleStatus(TQEVVisibleStatus aStatus) {
  // An unchanged status returns early, so neither the manager nor the startup file is touched.
  if (!QEVManager || aStatus == QEVManager->VisibleStatus()) return;
  QEVManager->SetVisibleStatus(aStatus);
  // Keeps the in-memory server setup in step with the status sent to the manager.
  SetupData.Server.Conn.VisibleStatus = aStatus;
  SaveStartup(aStatus, QEVManager->LocalMuteMode());
}

void TForm1::rg_MuteModeClick(int aIndex) {
  // Clicks are ignored while the form is being shown and without a manager. An index outside
  // flmm_MuteNo..flmm_MuteAll is ignored too, so the cast below only sees values in that range.
  if (f_RunningFormShow || !QEVManager || aIndex < flmm_MuteNo || aIndex > flmm_MuteAll) return;
  const auto mode = static_cast<TQEVLocalMuteMode>(aIndex);
  QEVManager->SetLocalMuteMode(mode);
  SaveStartup(QEVManager->VisibleStatus(), mode);
}

void TForm1::mnu_SetupInternet() {
  // A refused save changes neither the settings nor the last-proxy file.
  if (ExecuteInternetConnectionOptionsForm(this)) ApplyInternetSettings();
}

void TForm1::ApplyInternetSettings() {
  if (!QEVManager) return;
  const TQEVInternetParameters& i = SetupData.Internet;
  TQEVManager& m = *QEVManager;
  // The proxy settings are applied first, then the proxy credentials, then the three timeouts.
  ApplyProxySettings();
  m.SetProxyUsername(i.ProxyUsername);
  m.SetProxyPassword(i.ProxyPassword);
  // The setters bring each time into its range.
  m.SetProxyConnectTimeout(i.int_ProxyConnectTimeout);
  m.SetServerConnectTimeout(i.int_ServerConnectTimeout);
  m.SetServerActivityTimeout(i.int_ServerActivityTimeout);
}

void TForm1::mnu_SetupRadio() {
  // The dialog edits a copy. The stored section changes only on acceptance, through
  // ChangeSetupData for the radio section, after which the radio times are applied.
  TQEVCfgSection_Radio edited = SetupData.Radio;
  if (!ExecuteRadioOptionsForm(this, SetupData.Radio, edited)) return;
  ChangeSetupData(gss_Radio, [&edited](TQEVSetupData& d) { CopyCfgSectionRadio(edited, d.Radio); });
  ApplyRadioTimes();
}

void TForm1::OpenAccountsDialog() {
  // The manager pointer may be null here. The chosen account comes back through AccountChosen, run
  // inside Guarded.
  ShowAccountsForm(
      this, QEVManager.get(), f_Langs, [this](const TQEVAccount& a) { Guarded([&] { AccountChosen(a); }); },
      &SetupData.Auth, GetAccountsFileName());
}

void TForm1::AccountChosen(const TQEVAccount& aAccount) {
  // The chosen account is the whole section, however the last load ended.
  ChangeSetupData(
      gss_Auth, [&aAccount](TQEVSetupData& d) { d.Auth = aAccount; }, gss_Auth);
  // A section that does not read back is no reason to hide the account: the
  // record holds it either way, and the user learns what to mend.
  QString problem;
  try {
    // Only EQEVSetupNotRead is caught; its text becomes the warning. Any other exception passes on
    // to the caller.
    LoadSetupData();
  } catch (const EQEVSetupNotRead& e) {
    problem = QString::fromUtf8(e.what());
  }
  // The caption is updated whether or not the reload succeeded; a clean reload stops here.
  UpdateWindowCaption();
  if (problem.isEmpty()) return;
  const QString text =
      ToQ(u"The account \"" + AccountTagValueON(SetupData.Auth) + u"\" is saved and in use.\n\n") + problem;
  QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
  // Plain text keeps the error message from being read as rich text.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void TForm1::cbx_CarrierEmuClick() {
  if (!QEVManager) return;
  // With emulation on, the remembered f_TxStartEnabled and f_TxStopEnabled come back. With it off
  // while online, the buttons follow the detected carrier. With it off while offline, the carrier
  // is switched off and both buttons are disabled.
  const bool on = cbx_CarrierEmu->isChecked();
  QEVManager->SetCarrierEmulationMode(on);
  if (on) {
    SetTxStartEnabled(f_TxStartEnabled);
    SetTxStopEnabled(f_TxStopEnabled);
  } else if (IsOnline()) {
    const bool carrier = QEVManager->CarrierDetected();
    SetTxStartEnabled(!carrier);
    SetTxStopEnabled(carrier);
  } else {
    QEVManager->CarrierOff();
    SetTxStartEnabled(false);
    SetTxStopEnabled(false);
  }
}

// ---- keys and mouse

void TForm1::mousePressEvent(QMouseEvent* aEvent) {
  // A right click on the window itself opens the grid popup at the pointer, which shows nothing
  // without a current row. The click is accepted either way and not passed to the base class.
  if (aEvent->button() == Qt::RightButton) {
    mnu_GridPopup(aEvent->globalPosition().toPoint());
    aEvent->accept();
    return;
  }
  QMainWindow::mousePressEvent(aEvent);
}

bool TForm1::eventFilter(QObject* aWatched, QEvent* aEvent) {
  // A resize of the grid's viewport refits and reapplies the column widths. Returning false lets
  // the viewport handle the resize as usual.
  if (aWatched == grd_List->viewport() && aEvent->type() == QEvent::Resize) {
    FitColumns();
    ApplyColumnWidths();
    return false;
  }
  // Applies to every object this filter watches. A wheel event with zero vertical delta, or one
  // arriving with no focused widget, falls through to the base class.
  if (aEvent->type() == QEvent::Wheel) {
    // The wheel steps the focused control by rows, as the arrow keys do.
    const int delta = static_cast<QWheelEvent*>(aEvent)->angleDelta().y();
    QWidget* focus = QApplication::focusWidget();
    // A text shows its lines whatever its caret does: its view steps a line.
    if (auto* text = qobject_cast<QPlainTextEdit*>(focus); text && delta != 0) {
      // A positive delta scrolls up one step and a negative one scrolls down, whatever the size of
      // the delta.
      text->verticalScrollBar()->triggerAction(delta >= 1 ? QAbstractSlider::SliderSingleStepSub
                                                          : QAbstractSlider::SliderSingleStepAdd);
      return true;
    }
    // Each wheel event becomes exactly one synthetic Up or Down press and release on the focused
    // widget. For example, delta 120 gives Up and -120 gives Down; the event is then consumed.
    if (delta != 0 && focus) {
      const int key = delta >= 1 ? Qt::Key_Up : Qt::Key_Down;
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
      QCoreApplication::sendEvent(focus, &press);
      QCoreApplication::sendEvent(focus, &release);
      return true;
    }
  }
  return QMainWindow::eventFilter(aWatched, aEvent);
}

// ---- the manager's events

void TForm1::BindManagerEvents(TQEVManager& m) {
  // Captured by reference in the handlers, so each log flag is read when its event fires, not when
  // binding happens.
  const TQEVSystemParameters& sys = SetupData.System;
  auto log = [this](const UnicodeString& aLine) { AddLog(aLine); };
  // on() wraps a handler so that each call runs inside Guarded. Its arguments are forwarded by
  // reference as lvalues, so a handler taking a move-only argument cannot go through it.
  auto on = [this](auto aHandler) {
    return [this, aHandler](auto&&... aArgs) { Guarded([&] { aHandler(aArgs...); }); };
  };

  m.OnInfo = on([this] { HandleInfo(); });
  m.OnProxyConnecting =
      on([log](TQEVProxyType t, const UnicodeString& a, int32_t p) { log(MakeConnectingToProxyText(t, a, p)); });
  m.OnConnecting = on([log](const UnicodeString& a, int32_t p) { log(MakeConnectingToServerText(a, p)); });
  m.OnProxyConnected = on([log] { log(TextConnectedToProxyServer() + u": OK"); });
  m.OnManagerConnecting =
      on([log](const UnicodeString& a, int32_t p) { log(MakeConnectingToSystemManagerText(a, p)); });
  m.OnManagerConnected = on([log] { log(TextConnectedToQevSystemManager() + u": OK"); });
  m.OnServerVerify =
      on([log, &sys](TQEVCheckedServerType t, const UnicodeString& a, int32_t p, bool ok, const UnicodeString& d) {
        // The check is logged only when LogCheckMainServer is set, whether it passed or failed.
        if (sys.LogCheckMainServer) log(MakeCheckingServerText(t, a, p, d, ok));
      });
  m.OnBackupModeChanged = on([log](bool b) { log(UnicodeString(u"Backup mode: ") + (b ? u"ON" : u"OFF")); });
  // The detail text is added only in debug mode; the numeric code is not logged.
  m.OnServerProtocolError = on([this, log](int32_t, const UnicodeString& t, const UnicodeString& d) {
    log(TextQevServerProtocolError() + u": " + t + (f_DebugMode ? u": " + d : UnicodeString()));
  });
  m.OnManagerError = on([this, log](int32_t, const UnicodeString& t, const UnicodeString& d) {
    log(TextQevSystemManagerError() + u": " + t + (f_DebugMode ? u": " + d : UnicodeString()));
  });
  // The rejected password never reaches the log.
  m.OnManagerWrongStaticPassword = on([this, log](const UnicodeString&) {
    // Even in debug mode only the mask is shown.
    log(TextQevSystemManagerError() + u": invalid static password" +
        (f_DebugMode ? u": " + UnicodeString(kMaskedPassword) : UnicodeString()));
  });
  m.OnGotDynamicPassword = on([this, log](const UnicodeString&, bool) {
    log(u"Got dynamic password" + (f_DebugMode ? u": " + UnicodeString(kMaskedPassword) : UnicodeString()));
  });
  m.OnManagerStart = on([log] { log(u"Start with request for dynamic password"); });
  m.OnManagerDynamicPassRequested =
      on([this, log](const UnicodeString& t) { log(MakeDynamicPasswordRequestedText(f_DebugMode, t)); });
  m.OnManagerStaticPassRequested =
      on([this, log](const UnicodeString& t) { log(MakeStaticPasswordRequestedText(f_DebugMode, t)); });
  m.OnHandshaking = on([this, log](int32_t, const UnicodeString& d) {
    log(u"Handshake request" + (f_DebugMode ? u": " + TrimWhiteSpace(d) : UnicodeString(u" ...")));
  });
  // Both version numbers are always logged; the extra text is added only in debug mode and only
  // when it is not empty.
  m.OnHandshaked = on([this, log](int32_t aLast, int32_t aServer, const UnicodeString& t) {
    log(u"Handshaked: client last version: " + Num(aLast) + u"; server version: " + Num(aServer) +
        (f_DebugMode && !t.empty() ? u": " + t : UnicodeString()));
  });
  // Debug mode adds only the mask, never a password.
  m.OnServerAnswerWrong = on([this, log](TQEVPasswordCycle, const UnicodeString&, const UnicodeString& aMessage) {
    log(TextWrongAuthDataOrPassword() + u": " + aMessage +
        (f_DebugMode ? u": " + UnicodeString(kMaskedPassword) : UnicodeString()));
  });
  // A refusal without the server's own text says nothing that the protocol
  // error after it does not: no empty line.
  auto answer = on([log](const UnicodeString& aMessage) {
    if (!TrimWhiteSpace(aMessage).empty()) log(TextQevServerAnswer() + u": " + aMessage);
  });
  // The three refusals share one handler, so they are logged alike.
  m.OnServerAnswerError = answer;
  m.OnServerAnswerBlock = answer;
  m.OnServerAnswerDupl = answer;
  m.OnLoggingIn1 = on([log] { log(u"Logging in phase 1 ..."); });
  m.OnLogin2 = on([log] { log(u"Logging in phase 2 ..."); });
  m.OnLogin3 = on([log] { log(u"Logging in phase 3 ..."); });
  m.OnLoggedIn1 = on([log](TQEVClientPrivilege p) {
    // at() throws std::out_of_range for a privilege outside the name table.
    log(u"Logged in at phase 1 as " + UnicodeString(ClientPrivilegeNames.at(static_cast<size_t>(p))));
  });
  m.OnLogged2 = on([log] { log(u"Logged in at phase 2"); });
  m.OnLogged3 = on([log] { log(u"Logged in at phase 3"); });
  m.OnProtocolAccessInfo = on([this, log] {
    // The access info is read from the manager when the event fires; an empty text is not logged.
    const UnicodeString info = QEVManager ? QEVManager->AccessInfo() : UnicodeString();
    if (!info.empty()) log(MakeAccessInfoText(info));
  });
  m.OnUnknownMarker = on([log](uint8_t b) { log(u"Unknown marker " + Num(b)); });
  m.OnTxRequestDiscarded = on([log] { log(TextTxRequestIsDiscarded()); });
  m.OnTxSentFullFrame = on([log] { log(TextTxSentFullFrame()); });
  m.OnTxDataEnded = on([log] { log(TextTxDataEnded()); });
  m.OnRxWaitsPlayStop = on([log, &sys] {
    if (sys.LogRxWaitsPlayStop) log(TextRxIsWaitingPlayStop());
  });
  m.OnCarrierOff = on([log, &sys] {
    if (sys.LogCarrier) log(TextCarrierOff());
  });
  m.OnExternalSoundAborted = on([log, &sys] {
    if (sys.LogExternalSound) log(TextExternalSoundIsAborted());
  });
  m.OnSilentBlockInserted = on([log, &sys] {
    if (sys.sys_LogSilentBlocks) log(TextSilentBlockIsInserted());
  });
  m.OnPlayBufferIsEmpty = on([log, &sys] {
    if (sys.LogGotEmptyBuffer) log(TextPlayBufferIsEmpty());
  });
  m.OnRxBufferPoolUnderflow = on([log] { log(u"RX: buffer pool underflow"); });
  // Logs a fixed line for each audio buffer pool underflow.
  m.OnAudioBufferPoolUnderflow = on([log] { log(u"AUIDO: buffer pool underflow"); });

  m.OnProxyConnectError = on([this, log](TQEVProxyType t, const UnicodeString& e) {
    // The popup items are recomputed on a failed connection, as they are on the other connection
    // events.
    UpdateGridPopupItems();
    // A proxy type outside the name table is logged as "?".
    const size_t i = static_cast<size_t>(t);
    log(TextErrorOfConnectingToProxyServer() + u": " +
        (i < ProxyTypeNames.size() ? UnicodeString(ProxyTypeNames[i]) : UnicodeString(u"?")) + u": " + e);
  });
  m.OnConnectError = on([this, log](const UnicodeString& e) {
    UpdateGridPopupItems();
    log(TextErrorOfConnectingToQevServer() + u": " + e);
  });
  m.OnConnected = on([this, log] {
    // Clearing comes before initialising, so nothing from an earlier session stays in the messages
    // window.
    f_MessagesForm->ClearOnDisconnect();
    f_MessagesForm->InitOnConnect();
    UpdateGridPopupItems();
    log(TextConnectedToQevServer() + u": OK");
  });
  m.OnGotNewDynamicPassword =
      on([this, log](const UnicodeString& aEMail, const UnicodeString& aServer, const UnicodeString& aPassword, bool) {
        // The new password is stored before the line is logged. Debug mode shows its key, but only
        // the mask in place of the password.
        SaveDynPass(SetupData.System, aEMail, aServer, aPassword);
        log(u"New dynamic password is saved" +
            (f_DebugMode ? u": " + FormatDynPassKey(aEMail, aServer) + u": " + kMaskedPassword : UnicodeString()));
      });
  m.OnReadDynPass = on([this](const UnicodeString& aEMail, const UnicodeString& aServer, TQEVLoginInfo& aLogin) {
    HandleReadDynPass(aEMail, aServer, aLogin);
  });
  m.OnPeerDisconnected = on([this, log] {
    // Each of the four disconnect events runs DisconnectCleanup and then logs its own line.
    DisconnectCleanup();
    log(u"Server disconnected");
  });
  m.OnDisconnecting = on([this, log] {
    SetTxStartEnabled(false);
    UpdateGridPopupItems();
    // f_MoveClient is cleared before UpdateAdminMenu, so that call hides the three move items. The
    // popup refresh just above still used the old value.
    f_MoveClient = false;
    UpdateAdminMenu(clpr_USER);
    UpdateAccessConnection(clpr_USER);
    log(TextDisconnecting());
  });
  m.OnDisconnected = on([this, log] {
    DisconnectCleanup();
    log(TextDisconnectedOk());
  });
  m.OnServerTimeout = on([this, log] {
    DisconnectCleanup();
    log(TextServerTimedOut());
  });
  m.OnServerTimeoutHard = on([this, log] {
    DisconnectCleanup();
    log(TextServerTimeoutHard());
  });
  m.OnProtocolInitiated = on([this] { HandleProtocolInitiated(); });
  m.OnProtocolNetChanged = on([this] { HandleProtocolNetChanged(); });
  // One handler serves both the play and the capture level; each call also updates the remaining
  // time.
  auto level = on([this](int32_t v) {
    SetLevel(v);
    UpdateRemainTime();
  });
  m.OnPlayMax = level;
  m.OnCaptMax = level;
  m.OnTxRequested = on([this, log] {
    SetTxStartEnabled(false);
    log(TextTxIsRequested());
  });
  m.OnTxRejected = on([this, log] {
    // Without carrier emulation, a rejected request also presses Stop before Start is offered
    // again.
    if (!cbx_CarrierEmu->isChecked()) btn_TX_StopClick();
    SetTxStartEnabled(true);
    SetTxStopEnabled(false);
    log(TextTxIsRejected());
  });
  m.OnTxApproved = on([this] { HandleTxApproved(); });
  // A normal stop leaves Stop unpressed; both kinds of abort press it.
  m.OnTxStopped =
      on([this](uint32_t t, uint32_t s, uint32_t l, uint32_t w) { HandleTxEnd(TextTxIsStopped(), t, s, l, w, false); });
  m.OnTxAbortedByServer = on([this](uint32_t t, uint32_t s, uint32_t l, uint32_t w) {
    HandleTxEnd(TextTxHaveBeenAbortedByServer(), t, s, l, w, true);
  });
  m.OnTxAbortedByClient = on([this](uint32_t t, uint32_t s, uint32_t l, uint32_t w) {
    HandleTxEnd(TextTxHaveBeenAborted(), t, s, l, w, true);
  });
  m.OnRxStarted = on([this](const TQEVClientRec& c) { HandleRxStarted(c); });
  // The end of receiving is always shown. The log line needs LogRx, and the timing figures need
  // LogTiming as well.
  m.OnRxStopped = on([this, log, &sys](uint32_t t, uint32_t s, uint32_t l, uint32_t w) {
    HandleRxEnded(TextRxIsStopped());
    if (sys.LogRx)
      log(TextRxIsStopped() + (sys.LogTiming ? u": " + FormatProtocolStatistic(t, s, l, w) : UnicodeString()));
  });
  m.OnRxAborted = on([this, log, &sys] {
    HandleRxEnded(TextRxIsAborted());
    if (sys.LogRx) log(TextRxIsAborted());
  });
  m.OnCarrierOn = on([this, log, &sys] {
    if (!cbx_CarrierEmu->isChecked()) {
      SetTxStartEnabled(false);
      SetTxStopEnabled(true);
    }
    if (sys.LogCarrier) log(TextCarrierOn());
  });
  // Both TX buttons are disabled while a service sound plays; the log line follows only when
  // sys_LogServiceSound is set.
  m.OnServiceSoundStarted = on([this, log, &sys](TQEVServiceSound aSound) {
    SetTxStartEnabled(false);
    SetTxStopEnabled(false);
    if (!sys.sys_LogServiceSound) return;
    const size_t i = static_cast<size_t>(aSound);
    // An index outside the table logs as "?", and an empty file name logs as the internal sound.
    const UnicodeString name = i < ServiceSoundNames.size() ? UnicodeString(ServiceSoundNames[i]) : u"?";
    const UnicodeString file = QEVManager ? QEVManager->GetControlSoundFileName(aSound) : UnicodeString();
    log(TextServiceSoundIsStarted() + u": \"" + name + u"\" [" + (file.empty() ? TextInternal() : file) + u"]");
  });
  m.OnServiceSoundStopped = on([this, log, &sys](TQEVServiceSound) {
    SetTxStartEnabled(true);
    if (sys.sys_LogServiceSound) log(TextServiceSoundIsStopped());
  });
  m.OnExternalSoundStart = on([this, log, &sys] {
    if (!QEVManager) return;
    UnicodeString name;
    // Bounded: each call hands over one name the reader has opened.
    for (int i = 0; i < 256 && QEVManager->GetOpenedFileName(name); ++i)
      if (sys.LogExternalSound) log(TextExternalSoundIsStarted() + u": " + name);
  });
  m.OnExternalSoundStop = on([this, log, &sys] {
    SetTxStartEnabled(true);
    if (sys.LogExternalSound) log(TextExternalSoundIsStopped());
  });
  m.OnWorkModeChanged = on([this](bool aWork) { btn_Connect->setText(Q(aWork ? TextDisconnect() : TextConnect())); });
  m.OnPttStatusChanged = on([this] { HandlePttStatusChanged(); });
  m.OnLightStatusChanged = on([this] {
    // The counter wraps after 999 back to 0, so the label always shows at most three digits.
    f_LightCntr = (f_LightCntr + 1) % 1000;
    lbl_LIGHT->setText(QStringLiteral("LIGHT: %1").arg(f_LightCntr));
    SetLineColor(lbl_LIGHT, QEVManager && QEVManager->LightLineStatus(), kLightRaisedColor);
  });
  m.OnClientsArray = on([this] { HandleClientsArray(); });
  m.OnBlocksArray = on([this, log](TTuqTick32 aTick) {
    // A missing manager or array gives an empty list, so the window is still refreshed and the
    // count logged is 0. The same pattern holds for the mutes, admins, rights, modes and notices
    // arrays below.
    const auto a = QEVManager ? QEVManager->BlocksArray() : nullptr;
    const TQEVBlockMuteArray list = a ? *a : TQEVBlockMuteArray();
    f_BlocksList->PutBMData(list);
    log(ListCountLine(TextBlockedClients(), list.size(), aTick));
  });
  m.OnMutesArray = on([this, log](TTuqTick32 aTick) {
    const auto a = QEVManager ? QEVManager->MutesArray() : nullptr;
    const TQEVBlockMuteArray list = a ? *a : TQEVBlockMuteArray();
    f_MutesList->PutBMData(list);
    log(ListCountLine(TextMutedClients(), list.size(), aTick));
  });
  m.OnAdminsArray = on([this, log](TTuqTick32 aTick) {
    const auto a = QEVManager ? QEVManager->AdminsArray() : nullptr;
    const TQEVAdminsArray list = a ? *a : TQEVAdminsArray();
    f_AdminsList->PutAdminsArray(list);
    log(ListCountLine(TextAdministrators(), list.size(), aTick));
  });
  m.OnRightsArray = on([this, log](TTuqTick32 aTick) {
    const auto a = QEVManager ? QEVManager->RightsArray() : nullptr;
    const TQEVRightsArray list = a ? *a : TQEVRightsArray();
    f_AccessForm->UpdateRightsList(list);
    log(ListCountLine(TextAccessList(), list.size(), aTick));
  });
  m.OnModesArray = on([this, log](TTuqTick32 aTick) {
    const auto a = QEVManager ? QEVManager->ModesArray() : nullptr;
    const std::vector<int32_t> modes = a ? *a : std::vector<int32_t>();
    // The first entry switches access mode and the second talk mode; a missing entry leaves that
    // mode as it was in the window.
    if (modes.size() > 0) f_AccessForm->UpdateModeAccessEnabled(modes[0] != 0);
    if (modes.size() > 1) f_AccessForm->UpdateModeTalkEnabled(modes[1] != 0);
    log(ListCountLine(TextModes(), modes.size(), aTick));
  });
  m.OnNoticesArray = on([this, log](TTuqTick32 aTick) {
    const auto a = QEVManager ? QEVManager->NoticesArray() : nullptr;
    const std::vector<UnicodeString> notices = a ? *a : std::vector<UnicodeString>();
    // Only the first notice is shown, and an empty array clears the notice.
    f_AccessForm->UpdateNotice(notices.empty() ? UnicodeString() : notices.front());
    // Unlike ListCountLine, this line puts the count straight after the notices text, with no ": "
    // between them.
    log(TextNotices() + Num(static_cast<int64_t>(notices.size())) + u" [" + Num(aTick) + u"]");
  });
  m.OnNetworksArray = on([this](TTuqTick32 aTick) { HandleNetworksArray(aTick); });
  m.OnReceivedMessage = on([this] {
    if (!QEVManager) return;
    // A share per event, so that a flood leaves the window its keys and
    // clicks: the manager raises the event again while more wait.
    ReceiveMessageShare(*f_MessagesForm, [this] { return QEVManager->GetMessage(); });
    // The dropped count is taken from the manager and reported both in the log and in the messages
    // window.
    if (const int64_t dropped = QEVManager->TakeDroppedMessages(); dropped > 0) {
      AddLog(TextMessagesDropped(dropped));
      f_MessagesForm->MessagesDropped(dropped);
    }
  });
  // Set directly instead of through on(), whose forwarding passes lvalues and cannot hand over the
  // unique_ptr. Only private messages go to the messages window; any other message is destroyed
  // when this handler returns.
  m.OnBackMessageFromChannelToGUI = [this](std::unique_ptr<TQEVMessage> aMessage) {
    Guarded([&] {
      if (aMessage && aMessage->PrivateMessage) f_MessagesForm->SelfMessageBack(std::move(aMessage));
    });
  };
  m.OnKeepalive = on([this] {
    // The keepalive counter wraps from 999999 back to 0.
    KACnt = (KACnt + 1) % 1000000;
    ShowKeepalive();
  });
  m.OnThreadTerminated = [this] {
    // The manager thread is on its way out and waits for this call: the
    // window closes after it has returned.
    f_ThreadTerminatedArrived = true;
    // With this window as context, the queued close is dropped if the window is destroyed before
    // the event loop reaches it.
    QTimer::singleShot(0, this, [this] { close(); });
  };
}

void TForm1::HandleInfo() {
  if (!QEVManager) return;
  UnicodeString line;
  while (QEVManager->GetInfo(line)) AddLog(line);
}

void TForm1::HandleReadDynPass(const UnicodeString& aEMail, const UnicodeString& aServer, TQEVLoginInfo& aLogin) {
  // The lookup is logged in every case, and the key appears only in debug mode.
  UnicodeString forServer, latest;
  UnicodeString line = u"Search for dynamic password";
  if (f_DebugMode) line += u": " + FormatDynPassKey(aEMail, aServer);
  try {
    FindDynPass(SetupData.System, aEMail, aServer, forServer, latest);
  } catch (const std::exception& e) {
    // A file that cannot be used (refused, not a regular file, unreadable)
    // is left unused: the login goes on without stored passwords.
    AddLog(line + u": " + Utf8StrToUnicodeStr(e.what()));
    // On failure aLogin is left as it was.
    return;
  }
  // Both results are stored, even empty ones. "found" depends only on the latest password, the one
  // kept for the e-mail address alone.
  aLogin.f_PassDynEMailServer = forServer;
  aLogin.f_PassDynEMailOnly = latest;
  if (!latest.empty())
    line += UnicodeString(u": found") + (f_DebugMode ? u": " + UnicodeString(kMaskedPassword) : UnicodeString());
  else
    line += u": not found";
  AddLog(line);
}

void TForm1::HandleTxEnd(const UnicodeString& aText, uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits,
                         bool aPressStop) {
  // Aborts press Stop unless carrier emulation is on; the own-TX view ends in every case.
  if (aPressStop && !cbx_CarrierEmu->isChecked()) btn_TX_StopClick();
  EndOwnTxView();
  const TQEVSystemParameters& sys = SetupData.System;
  if (sys.LogTx)
    AddLog(aText + (sys.LogTiming ? u": " + FormatProtocolStatistic(aTicks, aSound, aLoops, aWaits) : UnicodeString()));
}

void TForm1::DisconnectCleanup() {
  f_MessagesForm->ClearOnDisconnect();
  // Without carrier emulation, Stop is pressed so no transmission stays on after the connection is
  // gone.
  if (!cbx_CarrierEmu->isChecked()) btn_TX_StopClick();
  SetTxStartEnabled(false);
  ResetConnectionView();
  // The keyboard goes back to the client grid once the view is reset.
  FocusClientGrid();
}

void TForm1::TakeNetworkName() {
  // The name is matched against the known networks by ASCII case-insensitive comparison. For
  // example, a manager name "alpha" with "Alpha" at index 0 shows "Alpha", and f_NetworkName is
  // read back from the box.
  const UnicodeString name = QEVManager ? QEVManager->NetworkName() : UnicodeString();
  const UnicodeString upper = AsciiUpperCaseUnicode(name);
  int found = -1;
  for (size_t i = 0; i < f_NetworksArray.size(); ++i) {
    if (AsciiUpperCaseUnicode(f_NetworksArray[i].nr_NetworkName) == upper) {
      found = static_cast<int>(i);
      break;
    }
  }
  // The match is used only if the combo box has that many items; otherwise the manager's name is
  // shown as it is.
  if (found >= 0 && found < cbx_Networks->count()) {
    SetShownEditText(*cbx_Networks, f_NetworksArray[static_cast<size_t>(found)].nr_NetworkName);
    f_NetworkName = BoxName(*cbx_Networks);
  } else {
    SetShownEditText(*cbx_Networks, name);
    f_NetworkName = name;
  }
  f_MessagesForm->SetNetworkTab(f_NetworkName);
}

void TForm1::HandleProtocolInitiated() {
  // QEVManager is dereferenced unchecked, so this must only run while a manager exists; the same
  // holds for HandleProtocolNetChanged.
  TQEVManager& m = *QEVManager;
  SetTxStartEnabled(true);
  TakeNetworkName();
  // Servers that were never connected are dropped, and the current server is added if its main
  // address is missing. The list is then written out and the combo refilled.
  f_ServersList->ExcludeNotConnected();
  if (f_Server && f_ServersList->IndexByAddress(f_Server->MainServerAddress()) < 0) f_ServersList->AddServer(f_Server);
  f_ServersList->WriteListToFile();
  FillServerCombo();
  AddLog(MakeProtocolInitiatedText(m.FactBackupMode(), m.FactConnectedAddress(), m.FactConnectedIP(),
                                   m.FactConnectedPort(), f_NetworkName));
  const uint32_t flags = m.ProtocolExtFlagsWork();
  const UnicodeString id = m.FactClientIdU();
  const int32_t limit = m.ProtocolMaxSpeechLimitTime();
  // The extensions line is logged only if some flag, the client id or a speech limit of at least
  // one is present.
  if (flags != 0 || !id.empty() || limit >= 1) AddLog(MakeProtocolExtensionsIdText(flags, id, limit));
  const int32_t mode = m.FactManagerMode();
  const UnicodeString info = m.FactVesqaServerInfo();
  const int64_t uptime = m.FactServerUptime();
  // The server info line is built only when some part of it is known, and it is logged only if the
  // result is not empty.
  if (mode >= 0 || !info.empty() || uptime >= 0) {
    const UnicodeString line = MakeServerInfoText(info, mode, uptime);
    if (!line.empty()) AddLog(line);
  }
  // Privilege and move permission are taken before the menus, popup and access window are
  // refreshed from them.
  f_Privilege = m.Privilege();
  f_MoveClient = m.ProtoMoveClient();
  UpdateAdminMenu(f_Privilege);
  UpdateAccessConnection(f_Privilege);
  UpdateGridPopupItems();
}

void TForm1::HandleProtocolNetChanged() {
  TQEVManager& m = *QEVManager;
  TakeNetworkName();
  AddShownLog(u"Network is changed by server: " + f_NetworkName,
              QStringLiteral("Network is changed by server: ") + ShownName(f_NetworkName));
  f_MoveClient = m.ProtoMoveClient();
  const TQEVClientPrivilege priv = m.Privilege();
  // A new privilege is logged and applied to the Admin menu only when it differs from the stored
  // one.
  const bool changed = priv != f_Privilege;
  if (changed) AddLog(u"New privilege: " + UnicodeString(ClientPrivilegeNames.at(static_cast<size_t>(priv))));
  const uint32_t flags = m.ProtocolExtFlagsWork();
  const int32_t limit = m.ProtocolMaxSpeechLimitTime();
  const int32_t mode = m.FactManagerMode();
  const int64_t uptime = m.FactServerUptime();
  if (flags != 0 || limit >= 1 || mode >= 0 || uptime >= 1)
    AddLog(MakeProtocolExtensionsText(flags, mode, static_cast<int32_t>(std::min<int64_t>(uptime, INT32_MAX)), limit));
  if (changed) {
    f_Privilege = priv;
    UpdateAdminMenu(f_Privilege);
  }
  UpdateGridPopupItems();
}

void TForm1::HandlePttStatusChanged() {
  // The PTT counter wraps after 999 back to 0, like the LIGHT counter.
  f_PttCntr = (f_PttCntr + 1) % 1000;
  const bool ptt = QEVManager && QEVManager->PttLineStatus();
  lbl_PTT->setText(QStringLiteral("PTT: %1").arg(f_PttCntr));
  SetLineColor(lbl_PTT, ptt, kPttRaisedColor);
  const bool online = IsOnline();
  // With carrier emulation on, both buttons are enabled directly, bypassing SetTxStartEnabled and
  // SetTxStopEnabled. Otherwise a raised PTT offers only Stop while online, and a lowered one
  // offers only Start while online.
  if (cbx_CarrierEmu->isChecked()) {
    btn_TX_Start->setEnabled(true);
    btn_TX_Stop->setEnabled(true);
  } else if (ptt) {
    SetTxStartEnabled(false);
    SetTxStopEnabled(online);
  } else {
    SetTxStartEnabled(online);
    SetTxStopEnabled(false);
  }
}

void TForm1::HandleNetworksArray(TTuqTick32 aTick) {
  const auto a = QEVManager ? QEVManager->NetworksArray() : nullptr;
  // The array is stored for TakeNetworkName and the move dialog; a missing manager or array stores
  // an empty list.
  f_NetworksArray = a ? *a : TQEVNetworksArray();
  std::vector<UnicodeString> names;
  FillStringsWithNetworks(f_NetworksArray, names);
  // The network names refill the combo box's items, and the count with its tick is logged.
  FillShownItems(*cbx_Networks, names);
  AddLog(ListCountLine(TextNetworks(), f_NetworksArray.size(), aTick));
}

}  // namespace qev

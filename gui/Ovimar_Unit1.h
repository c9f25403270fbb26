// The windowed program's main window: it owns the client manager, shows what
// the manager reports (log, client list, receive and transmit state, radio
// lines, sound level) and offers connect, transmit and the menus.
//
// The unit is split by concern:
//   Ovimar_Unit1.cpp         controls, start-up (the engine is built on first show), closing
//   Ovimar_Unit1_view.cpp    connect, transmit, log, client grid, meter, receive information
//   Ovimar_Unit1_events.cpp  the manager's events, menus, popup, keys and mouse
//
// Thread contract: GUI thread only. The manager's events reach it through
// the Qt owner dispatcher, one at a time, while the manager thread waits.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tuq_qev_cli_setup.h"
#include "gui/tuq_qev_gui_dispatcher.h"
#include "lib/tuq_codepages.h"
#include "lib/tuq_types.h"
#include "net/tuq_qev_cli_types.h"
#include "net/tuq_qev_client_changes.h"
#include "net/tuq_qev_server.h"
#include "net/tuq_qev_types.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTableView;
class QTimer;

namespace qev {

class TQEVManager;
class TQEVLoginInfo;
class TQEVClientListModel;
class TQEVLevelMeter;
class TMessagesForm;
class TAbout_Form;
class Tfrm_Blocks_List;
class Tfrm_Mutes_List;
class TAccessControlForm;
class Tfrm_Admins_List;

// Eight widths of the client grid's columns: Flags, ID, CT, Band/Channel,
// Description, Callsign and name, Location, Country.
using TGridColumnsWidths = std::array<int, 8>;
inline constexpr TGridColumnsWidths kDefaultColumnWidths = {32, 100, 25, 128, 200, 160, 180, 100};

// The log view never holds more lines than this.
inline constexpr int kLogMaxLines = 2001;
// A receive information stays this long after the end of a reception.
inline constexpr uint32_t kRxInfoClearMs = 120000;

// Options of one main window; the program uses the defaults, tests change
// the manager's flags (no audio engine, say).
struct TForm1Options {
  int32_t ManagerFlags = 0;
};

// Which items of the administrator menu are usable.
struct TAdminMenuState {
  bool Admin = false, Mutes = false, Blocks = false, Admins = false, Access = false;
};

// Which items of the client grid's popup are visible.
struct TGridPopupState {
  bool SendMessage = false, CopyClientId = false, CopyCallsign = false, CopyCountry = false, CopyDescription = false,
       CopyLocation = false, CopyBand = false, Mute = false, Block = false, TempMuteBlock = false, MakeAdmin = false,
       Move = false;
};

// What a server-box text becomes before a connect.
enum class TServerTextCheck { Accept, Empty, Unencodable };

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(const TForm1Options& aOptions = TForm1Options(), QWidget* aParent = nullptr);
  ~TForm1() override;

  // ---- Pure rules, kept apart so they can be checked as tables

  // Flag letters: speaking 'S', (debug) unicode 'u', muted or listen-only
  // 'M', status '_' / 'N' / 'G'; '_' where a condition is false.
  static QString FormatClientFlags(TQEVVisibleStatus aStatus, bool aMuted, bool aListenOnly, bool aDebugMode,
                                   bool aNotSpeaking, bool aUnicode);
  // The Connect step for the server box: Text is trimmed; when all ASCII its
  // "xn--" labels are decoded for display; otherwise every label must encode
  // cleanly (nothing is ever cut to its low byte).
  static TServerTextCheck PrepareServerText(UnicodeString& aText);
  // The port box: a whole number 1..65535 after trimming.
  static bool CheckPortText(const UnicodeString& aText, int32_t& aPort);
  // Fits the widths to a grid of aGridWidth pixels, keeping the proportions;
  // the Flags column gets aFlagsWidth (32, or what its letters need). With
  // aMinWidths no column gets less than its entry there (what its title needs).
  static void FitColumnWidths(int aGridWidth, bool aDebugMode, TGridColumnsWidths& aWidths, int aFlagsWidth = 32,
                              const TGridColumnsWidths* aMinWidths = nullptr);
  static uint32_t PrivilegeRightsOf(TQEVClientPrivilege aPrivilege);
  static TAdminMenuState AdminMenuFor(TQEVClientPrivilege aPrivilege);
  // aRow: a manager exists and the list has a current row; aPopupRec: that
  // row as the popup copied it.
  static TGridPopupState GridPopupFor(bool aRow, const TQEVClientRec& aPopupRec, TQEVClientPrivilege aPrivilege,
                                      bool aTempMuteBlock, bool aMoveClient);

  // ---- State the tests look at

  bool DebugMode() const { return f_DebugMode; }
  TQEVManager* Manager() const { return QEVManager.get(); }
  TQEVClientListModel* ClientModel() const { return f_ListModel; }
  QTableView* ClientGrid() const { return grd_List; }
  QPlainTextEdit* LogView() const { return Memo1; }
  QMenu* GridPopup() const { return mnu_Grid; }
  bool PopupIsOpen() const { return f_PopupIsOpen; }
  const TQEVClientRec& PopupRec() const { return f_PopupRec; }
  bool ManagerTerminated() const { return f_ManagerTerminated; }
  bool CloseSignaled() const { return f_CloseSignaled; }
  int LogLineCount() const;
  const TGridColumnsWidths& ColumnWidths() const { return CWS; }

  // Controls by the names they have in the window, for tests.
  QPushButton* btn_ConnectButton() const { return btn_Connect; }
  QPushButton* btn_TxStartButton() const { return btn_TX_Start; }
  QPushButton* btn_TxStopButton() const { return btn_TX_Stop; }
  QPushButton* CloseButton() const { return btn_Close; }
  QComboBox* ServerBox() const { return cbx_Server; }
  QLineEdit* PortBox() const { return edt_Port; }
  QComboBox* NetworkBox() const { return cbx_Networks; }
  QLabel* RxInfo() const { return stx_RX; }
  QLabel* PingLabel() const { return stx_Ping; }
  QCheckBox* CarrierEmuBox() const { return cbx_CarrierEmu; }
  QCheckBox* RadioBox() const { return cbx_Radio; }
  std::vector<QWidget*> DebugControls() const;
  QAction* AdminMenu() const { return mnu_Admin_Action; }
  QAction* AdminMutes() const { return mnu_Admin_Mutes; }
  QAction* AdminBlocks() const { return mnu_Admin_Blocks; }
  QAction* AdminAdmins() const { return mnu_Admin_Admins; }
  QAction* AdminAccess() const { return mnu_Admin_Access; }
  QAction* PopupItem(const char* aName) const;
  TMessagesForm* MessagesWindow() const { return f_MessagesForm.get(); }
  TAccessControlForm* AccessWindow() const { return f_AccessForm.get(); }
  // The program's other windows: messages, about, bans, mutes, access, admins.
  std::vector<QWidget*> SecondaryWindows() const;

  // ---- What the Parts name as the window's routines

  void AddLog(const UnicodeString& aText);
  // A log line whose texts from the network are already made ready to draw
  // (aShown); aText is the line as it is reported.
  void AddShownLog(const UnicodeString& aText, const QString& aShown);
  // Ends the program as the Close button does (the engine disconnects and
  // stops, then the window closes); a dialog open over the window is
  // cancelled first.
  void CloseProgram();
  void UpdateAdminMenu(TQEVClientPrivilege aPrivilege);
  void UpdateGridPopupItems();
  void ConnectToServer();
  void DisconnectFromServer();
  void ResetConnectionView();
  void FocusClientGrid();
  // Hands a client list to the grid as the manager's list event does.
  void ShowClients(const TQEVClientsArray& aClients);
  // The list in place of the one shown, the current row kept on its client.
  void ShowClientList(TQEVClientsSnapshot aClients);
  // The list after the one shown, followed change by change (aOps); the
  // whole list when there are more changes than rows worth following.
  void FollowClientList(TQEVClientsSnapshot aClients, const TQEVClientListOps& aOps);
  // Changes followed row by row at most; more take a reset of the grid.
  static constexpr size_t kRowChangesFollowed = 256;
  // Ticks of the receive-information clear, for tests.
  void SetTickSourceForTests(TTuqTick32 (*aTicks)());
  void Timer100Timer();

 public slots:
  void btn_ConnectClick();
  void btn_TX_StartClick();
  void btn_TX_StopClick();

 signals:
  // Every log line as it was added (without the time stamp).
  void LogLineAdded(const QString& aText);

 protected:
  void showEvent(QShowEvent* aEvent) override;
  void closeEvent(QCloseEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;
  void mousePressEvent(QMouseEvent* aEvent) override;
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

 private:
  // ---- start-up and closing (Ovimar_Unit1.cpp)
  void CreateControls();
  void CreateMenus();
  // Opens the menu bar's first menu with the bar in the keyboard's hands (F10).
  void OpenMenuBarByKeyboard();
  void CheckDebugMode();
  void SetCaptions();
  void FormCreate();
  void FormShow();
  void FormDestroy() noexcept;
  void OnBeforeStartThread(TQEVManager& aManager);
  void BindManagerEvents(TQEVManager& aManager);
  void SignalClose();
  void UpdateWindowCaption();
  void ApplyProxySettings();
  // The proxy and the connection times of SetupData.Internet, to the manager.
  void ApplyInternetSettings();
  void ApplyRadioTimes();
  // Radio mode as the Radio box says: ticked, the [Radio] lines are
  // registered with the engine and the mode switched on (a line refused
  // leaves both off and the box unticked, with the reason in the log);
  // unticked, the mode is switched off and the lines released.
  void ApplyRadioBox(bool aOn);
  // The radio interface status, logged once the engine has taken up the
  // radio mode asked for by the tick numbered aTurn.
  void LogRadioStatusOnceOn(uint32_t aTurn);
  TTuqTick32 Now() const;

  // ---- view (Ovimar_Unit1_view.cpp)
  void SetTxStartEnabled(bool aValue);
  void SetTxStopEnabled(bool aValue);
  void CreateGridColumns();
  void FitColumns();
  void ApplyColumnWidths();
  void grd_ListColumnResized(int aColumn, int aOldSize, int aNewSize);
  void cbx_ServerChange(const QString& aText);
  void cbx_ServerCloseUp(int aIndex);
  void SelectServer(int aIndex);
  void FillServerCombo();
  void ResetRxInfo();
  void StartRemainTime();
  void HideRemainTime();
  void UpdateRemainTime();
  void SetLevel(int aValue);
  void SetLevelColor(const QColor& aColor);
  void ShowKeepalive();
  void RebuildRowFlags(const UnicodeString& aClientId, bool aSpeaking);
  void UpdateRowHighlight();
  void CancelRxInfoClear() { f_Timer_RXInfo_On = false; }
  bool IsOnline() const;

  // ---- events and menus (Ovimar_Unit1_events.cpp)
  void DisconnectCleanup();
  void EndOwnTxView();
  void HandleInfo();
  void HandleProtocolInitiated();
  void HandleProtocolNetChanged();
  void HandlePttStatusChanged();
  void HandleClientsArray();
  void HandleRxStarted(const TQEVClientRec& aClient);
  // aEnd: the words that now begin the receive information ("RX is stopped").
  void HandleRxEnded(const UnicodeString& aEnd);
  void HandleTxApproved();
  void HandleTxEnd(const UnicodeString& aText, uint32_t aTicks, uint32_t aSound, uint32_t aLoops, uint32_t aWaits,
                   bool aPressStop);
  void HandleNetworksArray(TTuqTick32 aTick);
  void HandleReadDynPass(const UnicodeString& aEMail, const UnicodeString& aServer, TQEVLoginInfo& aLoginInfo);
  void TakeNetworkName();
  void UpdateAccessConnection(TQEVClientPrivilege aPrivilege);
  void mnu_GridPopup(const QPoint& aGlobalPos);
  void GridPopupAction(const char* aName);
  void ShowMessagesWindow();
  void ShowAccessWindow();
  void ShowListWindow(QWidget* aWindow);
  void _set_ClientStatus_VisibleStatus(TQEVVisibleStatus aStatus);
  void rg_MuteModeClick(int aIndex);
  void SaveStartup(TQEVVisibleStatus aStatus, TQEVLocalMuteMode aMode);
  void mnu_SetupInternet();
  void mnu_SetupRadio();
  void OpenAccountsDialog();
  void AccountChosen(const TQEVAccount& aAccount);
  void cbx_CarrierEmuClick();
  void evnt_AdminsList_DeleteAdmin(const UnicodeString& aClientId);
  // Runs a handler; what it raises is shown to the user, never thrown back
  // into the engine's thread.
  template <class F>
  void Guarded(F&& aHandler);
  // Tells aText in a box modal to this window; returns at once (no event
  // loop of its own runs under the caller) and runs aThen once the box is
  // answered.
  void ShowError(const QString& aText, std::function<void()> aThen = {});
  // Tells why the engine did not start (the settings could not be read).
  void ShowStartupProblem();
  // Tells that there is no account to log in with; false when there is one.
  bool RefuseConnectWithoutAccount();
  // Tells why Connect sent nothing.
  void RefuseConnect(const UnicodeString& aWhy);

  // ---- controls
  QPushButton* btn_Connect = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* btn_Close = nullptr;
  QLabel* stx_Ping = nullptr;
  QLabel* stx_RX = nullptr;
  QPushButton* btn_TX_Start = nullptr;
  QPushButton* btn_TX_Stop = nullptr;
  QComboBox* cbx_Server = nullptr;
  QLineEdit* edt_Port = nullptr;
  QComboBox* cbx_Networks = nullptr;
  QLabel* lbl_Server = nullptr;
  QLabel* lbl_Port = nullptr;
  QLabel* lbl_Network = nullptr;
  QTableView* grd_List = nullptr;
  TQEVClientListModel* f_ListModel = nullptr;
  TQEVLevelMeter* imgPB = nullptr;
  QCheckBox* cbx_Radio = nullptr;
  QCheckBox* cbx_CarrierEmu = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* lbl_BufferPoolCount = nullptr;
  QLabel* lbl_PTT = nullptr;
  QLabel* lbl_LIGHT = nullptr;
  QLabel* lbl_RemainTimeLabel = nullptr;
  QLabel* lbl_RemainTimeValue = nullptr;
  QGroupBox* rg_MuteMode = nullptr;
  QButtonGroup* rg_MuteModeButtons = nullptr;
  QPushButton* btn_Unknown = nullptr;
  QPushButton* btn_TheHour = nullptr;
  QPushButton* btn_TheHour1345 = nullptr;
  QPushButton* btn_FastCarrier = nullptr;
  QPushButton* btn_HugeSnd = nullptr;
  QPushButton* btn_EmptyMsg = nullptr;
  QTimer* Timer100 = nullptr;

  // ---- menus
  QAction* mnu_Messages = nullptr;
  QMenu* mnu_ClientStatus = nullptr;
  QAction* mnu_ClientStatus_Action = nullptr;
  QAction* mnu_Status_Available = nullptr;
  QAction* mnu_Status_NotAvailable = nullptr;
  QAction* mnu_Status_Absent = nullptr;
  QMenu* mnu_Admin = nullptr;
  QAction* mnu_Admin_Action = nullptr;
  QAction* mnu_Admin_Mutes = nullptr;
  QAction* mnu_Admin_Blocks = nullptr;
  QAction* mnu_Admin_Admins = nullptr;
  QAction* mnu_Admin_Access = nullptr;
  QMenu* mnu_Setup = nullptr;
  QAction* mnu_Setup_Audio = nullptr;
  QAction* mnu_Setup_Internet = nullptr;
  QAction* mnu_Setup_Radio = nullptr;
  QAction* mnu_Setup_Manager = nullptr;
  QAction* mnu_Setup_Accounts = nullptr;
  QAction* mnu_About = nullptr;
  QMenu* mnu_Grid = nullptr;

  // ---- the program's other windows (owned)
  std::unique_ptr<TMessagesForm> f_MessagesForm;
  std::unique_ptr<TAbout_Form> f_AboutForm;
  std::unique_ptr<Tfrm_Blocks_List> f_BlocksList;
  std::unique_ptr<Tfrm_Mutes_List> f_MutesList;
  std::unique_ptr<TAccessControlForm> f_AccessForm;
  std::unique_ptr<Tfrm_Admins_List> f_AdminsList;

  // ---- private state
  TForm1Options f_Options;
  int32_t f_RemainTXTime = 0;
  TTuqTick32 f_RemainTXTimeLastTick = 0;
  UnicodeString f_PopupCap;
  TQEVClientRec f_PopupRec;
  bool f_PopupIsOpen = false;
  int f_PttCntr = 0;
  int f_LightCntr = 0;
  TQEVConfigLinker f_CfgLink;
  bool f_TxStartEnabled = false;
  bool f_TxStopEnabled = false;
  TLangInfoArray f_Langs;
  bool f_RunningFormShow = false;
  bool f_RunningFormCreate = false;
  bool f_Shown = false;
  bool f_CloseSignaled = false;
  bool f_AbortSignaled = false;
  bool f_RadioOn = false;     // the engine's lines registered and its radio mode asked on
  uint32_t f_RadioTurn = 0;  // counts the ticks that switched it on
  std::shared_ptr<const TCharsetList> f_CharsetsList;
  QColor i_LevelColor;
  int i_LevelValue = 0;
  int KACnt = 0;
  std::unique_ptr<TQEVServerList> f_ServersList;
  TQEVNetworksArray f_NetworksArray;
  TQEVServerRef f_Server;
  bool f_ManagerTerminated = false;
  bool f_ThreadTerminatedArrived = false;
  TTuqTick32 f_Timer_RXInfo_Tick = 0;
  bool f_Timer_RXInfo_On = false;
  TQEVQtOwnerDispatcher f_Dispatcher;
  // The settings the engine runs on (f_CfgLink points into them); they
  // outlive the manager.
  std::unique_ptr<TQEVSetupData> f_EngineSetup;
  std::unique_ptr<TQEVManager> QEVManager;
  TGridColumnsWidths CWS = kDefaultColumnWidths;
  UnicodeString f_RxClientIdU, f_RxClientIdW, f_TxClientIdW;
  UnicodeString f_NetworkName;
  bool f_DebugMode = false;
  std::string f_DebugRefusal;  // why a ".debug" that stands there does not count, said when the engine starts
  TQEVStartupParameters f_Startup;
  TQEVClientPrivilege f_Privilege = clpr_USER;
  bool f_MoveClient = false;
  bool f_FittingColumns = false;
  int f_FlagsWidth = 32;
  // What each column's title needs.
  TGridColumnsWidths f_TitleWidths{};
  TTuqTick32 (*f_Ticks)() = nullptr;
  // Why the engine did not start; empty when it did.
  QString f_StartupProblem;
  QPointer<QWidget> f_StartupBox;
  // The receive information without its first words ("RX is started: ").
  UnicodeString f_RxInfo;
};

}  // namespace qev

#include "gui/Ovimar_Unit1.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <iterator>

#include "engine/tuq_qev_cli_mngr.h"
#include "engine/tuq_qev_cli_radio_lines.h"
#include "gui/Ovimar_Unit1_private.h"
#include "gui/tuq_qev_gui_client_model.h"
#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_setup.h"
#include "gui/tuq_qev_gui_watch.h"
#include "gui/tuq_qev_gui_windows.h"
#include "lib/tuq_fileutils.h"
#include "lib/tuq_filewriterule.h"
#include "lib/tuq_strutils.h"
#include "net/tuq_qev_message.h"
#include "net/tuq_qev_tags.h"
#include "net/tuq_qev_texts.h"
#include "net/tuq_qev_utils.h"

namespace qev {

namespace {

constexpr int kInitialWidth = 753;
constexpr int kInitialHeight = 426;
constexpr int kTimer100IntervalMs = 1000;
// How often the window looks whether the engine has taken up its radio mode.
constexpr int kRadioModeLookMs = 50;
// Characters of a server's address the server box always has room for.
constexpr int kServerShownChars = 12;
// The room a line edit keeps at each end of its text.
constexpr int kLineEditTextMargin = 2;
// How long the end of a manager thread that has said goodbye may take.
constexpr uint32_t kThreadEndWaitMs = 30000;

}  // namespace

// ---- level meter

TQEVLevelMeter::TQEVLevelMeter(QWidget* aParent) : QWidget(aParent) {
  setMinimumSize(16, 60);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void TQEVLevelMeter::SetLevel(int aValue) {
  f_Value = aValue;
  update();
}

void TQEVLevelMeter::SetColor(const QColor& aColor) {
  f_Color = aColor;
  update();
}

void TQEVLevelMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int h = height();
  const int bar = std::clamp(HumanScaleLevel(h, f_Value), 0, h);
  p.fillRect(0, 0, width(), h - bar, palette().color(QPalette::Base));
  p.fillRect(0, h - bar, width(), bar, f_Color);
}

// ---- construction

TForm1::TForm1(const TForm1Options& aOptions, QWidget* aParent) : QMainWindow(aParent), f_Options(aOptions) {
  setWindowTitle(QStringLiteral("QEV"));
  // Centred on the screen, and brought within it, when it is first shown.
  resize(kInitialWidth, kInitialHeight);
  CreateControls();
  CreateMenus();
  // The other windows bind their events to this one, so they come after it.
  // They are windows of this one: the program ends with it, whichever of
  // them is open.
  f_MessagesForm = std::make_unique<TMessagesForm>(this);
  f_AboutForm = std::make_unique<TAbout_Form>(this);
  f_BlocksList = std::make_unique<Tfrm_Blocks_List>(this);
  f_MutesList = std::make_unique<Tfrm_Mutes_List>(this);
  f_AccessForm = std::make_unique<TAccessControlForm>(this);
  f_AdminsList = std::make_unique<Tfrm_Admins_List>(this);
  f_MutesList->OnUnAction = [this](const UnicodeString& id) {
    if (QEVManager) QEVManager->ClientUnmute(id);
  };
  f_BlocksList->OnUnAction = [this](const UnicodeString& id) {
    if (QEVManager) QEVManager->ClientUnblock(id);
  };
  f_AdminsList->OnDeleteAdmin = [this](const UnicodeString& id) { evnt_AdminsList_DeleteAdmin(id); };
  f_AccessForm->OnAccessOnlyEnabled = [this](bool v) {
    if (QEVManager) QEVManager->SetAccessListEnabled(v);
  };
  f_AccessForm->OnTalkOnlyMarkedEnabled = [this](bool v) {
    if (QEVManager) QEVManager->SetAccessMarkedEnabled(v);
  };
  f_AccessForm->OnAddEmail = [this](const UnicodeString& e) {
    if (QEVManager) QEVManager->AccessAddEmail(e);
  };
  f_AccessForm->OnDeleteEMail = [this](const UnicodeString& e) {
    if (QEVManager) QEVManager->AccessDeleteEmail(e);
  };
  f_AccessForm->OnMarkEMail = [this](const UnicodeString& e) {
    if (QEVManager) QEVManager->AccessMarkEmail(e);
  };
  f_AccessForm->OnUnmarkEMail = [this](const UnicodeString& e) {
    if (QEVManager) QEVManager->AccessUnmarkEmail(e);
  };
  f_AccessForm->OnNotice = [this](const UnicodeString& t) {
    if (QEVManager) QEVManager->NoticeSet(t);
  };
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
}

void TForm1::CreateControls() {
  // All of it in view wherever the screen has room; on a smaller screen it scrolls.
  auto* central = new QWidget;
  setCentralWidget(new TQEVFitScrollArea(central, this));

  lbl_Server = new QLabel(central);
  lbl_Port = new QLabel(central);
  lbl_Network = new QLabel(central);
  cbx_Server = new QComboBox(central);
  cbx_Server->setEditable(true);
  cbx_Server->setInsertPolicy(QComboBox::NoInsert);
  cbx_Server->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // However small the window, a server's address shows whole
  // ("255.255.255.255", a short host name).
  cbx_Server->setMinimumContentsLength(kServerShownChars);
  edt_Port = new QLineEdit(central);
  {
    // As wide as a five-digit port needs in the edit's font and style, and
    // never narrower.
    QStyleOptionFrame opt;
    opt.initFrom(edt_Port);
    opt.lineWidth = edt_Port->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edt_Port);
    const QFontMetrics fm = edt_Port->fontMetrics();
    const QSize text(fm.horizontalAdvance(QStringLiteral("65535")) + 2 * kLineEditTextMargin, fm.height());
    const int width = edt_Port->style()->sizeFromContents(QStyle::CT_LineEdit, &opt, text, edt_Port).width();
    edt_Port->setMinimumWidth(width);
    edt_Port->setMaximumWidth(std::max(70, width));
  }
  cbx_Networks = new QComboBox(central);
  cbx_Networks->setEditable(true);
  cbx_Networks->setInsertPolicy(QComboBox::NoInsert);
  cbx_Networks->setMinimumWidth(140);
  lbl_Server->setBuddy(cbx_Server);
  lbl_Port->setBuddy(edt_Port);
  lbl_Network->setBuddy(cbx_Networks);
  btn_Connect = new QPushButton(central);
  btn_Close = new QPushButton(ToQ(TextClose()), central);

  f_ListModel = new TQEVClientListModel(central);
  f_ListModel->SetFlagsFormat([this](const TQEVClientRec& c, bool aSpeaking) {
    return FormatClientFlags(c.cr_Status, c.cr_Muted, c.cr_ListenOnly, f_DebugMode, !aSpeaking, c.cr_Unicode);
  });
  grd_List = MakeRowsGrid(central, f_ListModel, "grd_List");
  grd_List->horizontalHeader()->setStretchLastSection(false);
  // The columns fill the grid; only titles too wide for it make it scroll.
  grd_List->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  grd_List->setContextMenuPolicy(Qt::CustomContextMenu);
  grd_List->viewport()->installEventFilter(this);

  Memo1 = new QPlainTextEdit(central);
  MakeReadOnlyText(*Memo1);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setMaximumBlockCount(kLogMaxLines);
  QFont mono = Memo1->font();
  mono.setStyleHint(QFont::Monospace);
  mono.setFamily(QStringLiteral("Monospace"));
  Memo1->setFont(mono);

  stx_Ping = new QLabel(central);
  stx_Ping->setTextFormat(Qt::PlainText);
  stx_RX = new QLabel(central);
  stx_RX->setTextFormat(Qt::PlainText);
  stx_RX->setAlignment(Qt::AlignCenter);
  stx_RX->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  stx_RX->setAutoFillBackground(true);
  stx_RX->setMinimumHeight(stx_RX->fontMetrics().height() + 8);
  stx_RX->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  btn_TX_Start = new QPushButton(QStringLiteral("Start TX"), central);
  btn_TX_Stop = new QPushButton(QStringLiteral("Stop TX"), central);
  btn_TX_Start->setEnabled(false);
  btn_TX_Stop->setEnabled(false);

  imgPB = new TQEVLevelMeter(central);
  cbx_Radio = new QCheckBox(QStringLiteral("Radio"), central);
  // The engine starts outside radio mode (Start TX and Stop TX are the
  // carrier), and the box says so.
  cbx_Radio->setChecked(false);
  cbx_CarrierEmu = new QCheckBox(QStringLiteral("Carrier Emu"), central);
  Label1 = new QLabel(QStringLiteral("Free audio buffers:"), central);
  lbl_BufferPoolCount = new QLabel(central);
  lbl_PTT = new QLabel(QStringLiteral("PTT"), central);
  lbl_LIGHT = new QLabel(QStringLiteral("LIGHT"), central);
  for (QLabel* l : {lbl_PTT, lbl_LIGHT}) {
    l->setAutoFillBackground(true);
    l->setAlignment(Qt::AlignCenter);
    l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  }
  lbl_RemainTimeLabel = new QLabel(QStringLiteral("Remain time:"), central);
  lbl_RemainTimeValue = new QLabel(central);
  lbl_RemainTimeLabel->hide();
  lbl_RemainTimeValue->hide();

  rg_MuteMode = new QGroupBox(QStringLiteral(" Mute "), central);
  rg_MuteModeButtons = new QButtonGroup(rg_MuteMode);
  auto* muteLayout = new QVBoxLayout(rg_MuteMode);
  const char* muteItems[] = {"No mute", "Server", "All"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new QRadioButton(QString::fromLatin1(muteItems[i]), rg_MuteMode);
    rg_MuteModeButtons->addButton(b, i);
    muteLayout->addWidget(b);
  }
  rg_MuteModeButtons->button(flmm_MuteNo)->setChecked(true);

  btn_Unknown = new QPushButton(QStringLiteral("Unk"), central);
  btn_TheHour = new QPushButton(QStringLiteral("Hour"), central);
  btn_TheHour1345 = new QPushButton(QStringLiteral("13:45"), central);
  btn_FastCarrier = new QPushButton(QStringLiteral("FC"), central);
  btn_HugeSnd = new QPushButton(QStringLiteral("Snd"), central);
  btn_EmptyMsg = new QPushButton(QStringLiteral("EmpMsg"), central);

  Timer100 = new QTimer(this);
  Timer100->setInterval(kTimer100IntervalMs);

  // ---- layout: server row, grid with the side panel, receive row, log
  auto* top = new QGridLayout;
  top->addWidget(lbl_Server, 0, 0);
  top->addWidget(lbl_Port, 0, 1);
  top->addWidget(lbl_Network, 0, 2);
  top->addWidget(cbx_Server, 1, 0);
  top->addWidget(edt_Port, 1, 1);
  top->addWidget(cbx_Networks, 1, 2);
  top->addWidget(btn_Connect, 1, 3);
  top->addWidget(btn_Close, 1, 4);
  top->setColumnStretch(0, 1);

  auto* side = new QVBoxLayout;
  auto* meterRow = new QHBoxLayout;
  meterRow->addWidget(imgPB);
  auto* lines = new QVBoxLayout;
  lines->addWidget(stx_Ping);
  lines->addWidget(lbl_PTT);
  lines->addWidget(lbl_LIGHT);
  lines->addWidget(cbx_Radio);
  lines->addWidget(cbx_CarrierEmu);
  lines->addStretch(1);
  meterRow->addLayout(lines);
  side->addLayout(meterRow, 1);
  side->addWidget(rg_MuteMode);
  auto* pool = new QHBoxLayout;
  pool->addWidget(Label1);
  pool->addWidget(lbl_BufferPoolCount);
  side->addLayout(pool);
  auto* remain = new QHBoxLayout;
  remain->addWidget(lbl_RemainTimeLabel);
  remain->addWidget(lbl_RemainTimeValue);
  side->addLayout(remain);
  auto* dbg = new QGridLayout;
  dbg->addWidget(btn_Unknown, 0, 0);
  dbg->addWidget(btn_TheHour, 0, 1);
  dbg->addWidget(btn_TheHour1345, 0, 2);
  dbg->addWidget(btn_FastCarrier, 1, 0);
  dbg->addWidget(btn_HugeSnd, 1, 1);
  dbg->addWidget(btn_EmptyMsg, 1, 2);
  side->addLayout(dbg);

  auto* middle = new QHBoxLayout;
  middle->addWidget(grd_List, 1);
  middle->addLayout(side);

  auto* rx = new QHBoxLayout;
  rx->addWidget(stx_RX, 1);
  rx->addWidget(btn_TX_Start);
  rx->addWidget(btn_TX_Stop);

  auto* upper = new QWidget(central);
  auto* upperLayout = new QVBoxLayout(upper);
  upperLayout->setContentsMargins(0, 0, 0, 0);
  upperLayout->addLayout(middle, 1);
  upperLayout->addLayout(rx);
  auto* split = new QSplitter(Qt::Vertical, central);
  split->addWidget(upper);
  split->addWidget(Memo1);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  split->setChildrenCollapsible(false);

  auto* all = new QVBoxLayout(central);
  all->addLayout(top);
  all->addWidget(split, 1);

  // Tab walks the controls as the window shows them: the server row, the
  // grid, the transmit buttons, the side panel, then the log.
  QWidget* order[] = {cbx_Server, edt_Port,     cbx_Networks,   btn_Connect, btn_Close,       grd_List,
                      btn_TX_Start, btn_TX_Stop, cbx_Radio,     cbx_CarrierEmu, rg_MuteModeButtons->button(0),
                      rg_MuteModeButtons->button(1), rg_MuteModeButtons->button(2),
                      btn_Unknown, btn_TheHour, btn_TheHour1345, btn_FastCarrier, btn_HugeSnd, btn_EmptyMsg, Memo1};
  for (size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
  AnswerReturn(*this, nullptr);

  // ---- wiring of the window's own controls
  connect(btn_Connect, &QPushButton::clicked, this, [this] { Guarded([this] { btn_ConnectClick(); }); });
  connect(btn_Close, &QPushButton::clicked, this, &QWidget::close);
  connect(btn_TX_Start, &QPushButton::clicked, this, [this] { Guarded([this] { btn_TX_StartClick(); }); });
  connect(btn_TX_Stop, &QPushButton::clicked, this, [this] { Guarded([this] { btn_TX_StopClick(); }); });
  connect(cbx_Server, &QComboBox::editTextChanged, this, [this](const QString& t) { cbx_ServerChange(t); });
  connect(cbx_Server, QOverload<int>::of(&QComboBox::activated), this, [this](int i) { cbx_ServerCloseUp(i); });
  connect(cbx_Radio, &QCheckBox::clicked, this, [this](bool on) {
    // Ticked before the engine stands, the box is taken up once it does.
    if (!QEVManager) return;
    Guarded([this, on] { ApplyRadioBox(on); });
  });
  connect(cbx_CarrierEmu, &QCheckBox::clicked, this, [this] { Guarded([this] { cbx_CarrierEmuClick(); }); });
  connect(rg_MuteModeButtons, &QButtonGroup::idClicked, this,
          [this](int i) { Guarded([this, i] { rg_MuteModeClick(i); }); });
  auto debugButton = [this](QPushButton* b, void (TQEVManager::*m)()) {
    connect(b, &QPushButton::clicked, this, [this, m] {
      if (QEVManager) Guarded([this, m] { ((*QEVManager).*m)(); });
    });
  };
  debugButton(btn_Unknown, &TQEVManager::SendUnknownCommand);
  debugButton(btn_TheHour, &TQEVManager::PlayCurrentHour);
  debugButton(btn_FastCarrier, &TQEVManager::Emu_FastCarrier);
  debugButton(btn_HugeSnd, &TQEVManager::SendHugeSound);
  debugButton(btn_EmptyMsg, &TQEVManager::SendEmptyMessage);
  connect(btn_TheHour1345, &QPushButton::clicked, this, [this] {
    if (QEVManager) Guarded([this] { QEVManager->PlayTheHour(13, 45); });
  });
  connect(Timer100, &QTimer::timeout, this, [this] { Timer100Timer(); });
  connect(grd_List->horizontalHeader(), &QHeaderView::sectionResized, this,
          [this](int c, int o, int n) { grd_ListColumnResized(c, o, n); });
  connect(grd_List, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { mnu_GridPopup(grd_List->viewport()->mapToGlobal(p)); });

  // Escape anywhere in the window presses Close (an open list takes it first).
  BindEscapeTo(this, btn_Close);
  // Every window of the program fits its screen, gives the keyboard back
  // when it closes, and takes no key that was pressed in another.
  WatchProgramWindows();
  // Every wheel turn of the program reaches the window first (see eventFilter).
  qApp->installEventFilter(this);
}

std::vector<QWidget*> TForm1::DebugControls() const {
  return {cbx_CarrierEmu, btn_TheHour1345, btn_EmptyMsg, btn_Unknown, btn_TheHour, btn_FastCarrier, btn_HugeSnd};
}

std::vector<QWidget*> TForm1::SecondaryWindows() const {
  return {f_MessagesForm.get(), f_AboutForm.get(),  f_BlocksList.get(),
          f_MutesList.get(),    f_AccessForm.get(), f_AdminsList.get()};
}

void TForm1::CheckDebugMode() {
  // Judged as a read: another user's ".debug" in a directory others change
  // does not switch on what it shows.
  f_DebugMode = EntryPresentAsRead(GuiProgramDir() + u".debug", &f_DebugRefusal);
}

void TForm1::SetCaptions() {
  auto q = [](const UnicodeString& s) { return ToQ(s); };
  mnu_Messages->setText(q(TextMessages()));
  mnu_ClientStatus->setTitle(q(TextStatus()));
  mnu_ClientStatus_Action->setText(q(TextStatus()));
  mnu_Status_Available->setText(q(TextAvailable()));
  mnu_Status_NotAvailable->setText(q(TextNotAvailable()));
  mnu_Status_Absent->setText(q(TextAbsent()));
  mnu_Admin->setTitle(q(TextAdministrator()));
  mnu_Admin_Mutes->setText(q(TextMutedClients()));
  mnu_Admin_Blocks->setText(q(TextBlockedClients()));
  mnu_Admin_Access->setText(q(TextAccessList()));
  mnu_Admin_Admins->setText(q(TextAdministrators()));
  mnu_Setup->setTitle(q(TextOptions()));
  mnu_Setup_Audio->setText(q(TextAudio()));
  mnu_Setup_Internet->setText(q(TextInternet()));
  mnu_Setup_Radio->setText(q(TextRadio()));
  mnu_Setup_Manager->setText(q(TextQevSystemManager()));
  mnu_Setup_Accounts->setText(q(TextQevAccounts()));
  mnu_About->setText(q(TextAbout()));
  lbl_Server->setText(q(TextServer()));
  lbl_Port->setText(q(TextPort()));
  lbl_Network->setText(q(TextNetwork()));
  btn_Connect->setText(q(TextConnect()));
}

void TForm1::FormCreate() {
  CheckDebugMode();
  for (QWidget* w : DebugControls()) w->setVisible(f_DebugMode);
  f_CloseSignaled = false;
  f_RunningFormCreate = true;
  SetCaptions();
  f_ServersList = std::make_unique<TQEVServerList>(GuiProgramDir() + u"servers.ini");
  UpdateGridPopupItems();
  UpdateAdminMenu(clpr_USER);
  SetLevelColor(kMeterIdleColor);
  CreateGridColumns();
  f_RunningFormCreate = false;
}

void TForm1::showEvent(QShowEvent* aEvent) {
  QMainWindow::showEvent(aEvent);
  if (f_Shown) return;
  f_Shown = true;
  // The program's first window takes the keyboard, also where no window
  // manager would hand it over.
  raise();
  activateWindow();
  // Built once the window is on screen, so that the first lines are seen.
  QTimer::singleShot(0, this, [this] { FormShow(); });
}

void TForm1::OnBeforeStartThread(TQEVManager& aManager) {
  BindManagerEvents(aManager);
}

void TForm1::FormShow() {
  // Closed before it ever ran: no engine for a window that is gone.
  if (!isVisible() || f_ManagerTerminated) return;
  f_RunningFormShow = true;
  struct TDone {
    TForm1& Form;
    ~TDone() {
      Form.f_RunningFormShow = false;
      // A close asked for meanwhile (or the engine's end) is taken up now.
      if (Form.f_CloseSignaled || Form.f_ThreadTerminatedArrived)
        QTimer::singleShot(0, &Form, [f = &Form] { f->close(); });
    }
  } done{*this};
  lbl_PTT->setText(QStringLiteral("PTT: %1").arg(f_PttCntr));
  lbl_LIGHT->setText(QStringLiteral("LIGHT: %1").arg(f_LightCntr));
  try {
    AddLog(u"QEV engine is starting ...");
    if (!f_DebugRefusal.empty()) AddLog(u"WARNING: " + Utf8StrToUnicodeStr(f_DebugRefusal));
    try {
      GetCodePageList(f_Langs);
      f_CharsetsList = std::shared_ptr<const TCharsetList>(CodePageListToStrings(f_Langs));
    } catch (const std::exception& e) {
      AddLog(u"ERROR: charsets list: " + Utf8StrToUnicodeStr(e.what()));
    }
    if (!f_CharsetsList) f_CharsetsList = std::make_shared<TCharsetList>();
    try {
      f_ServersList->ReadListFromFile();
      FillServerCombo();
    } catch (const std::exception& e) {
      AddLog(u"ERROR: reading server list: " + Utf8StrToUnicodeStr(e.what()));
      FillServerCombo();
    }
    try {
      LoadSetupData();
      try {
        f_Startup = ReadStartupParameters(GetStartupParametersFileName());
      } catch (const EQEVSetupNotRead& e) {
        // A small state file: left unused, and the engine starts as without it.
        f_Startup = TQEVStartupParameters{};
        AddLog(u"WARNING: " + Utf8StrToUnicodeStr(e.what()));
      }
    } catch (const EQEVSetupNotRead& e) {
      // The engine does not start without its settings, so nothing can
      // connect: the user is told so in words that can be read whole.
      f_StartupProblem = QStringLiteral(
                             "The QEV engine is not started: the client cannot connect until the file named below "
                             "is corrected and the program is started again.\n\n") +
                         QString::fromUtf8(e.what());
      AddLog(u"ERROR: QEV engine: " + ReplaceSubstring(U(f_StartupProblem), u"\n\n", u" ", rfReplaceAll));
      QTimer::singleShot(0, this, [this] { ShowStartupProblem(); });
      return;
    }
    SetupData.Server.Conn.VisibleStatus = f_Startup.fsp_VisibleStatus;
    // The engine's threads read their sections while the window reloads and
    // rewrites SetupData: they get a copy of their own, which nothing changes
    // behind them; what the window changes later reaches the engine through
    // the manager's methods.
    f_EngineSetup = std::make_unique<TQEVSetupData>(SetupData);
    f_CfgLink = MakeConfigLinker(*f_EngineSetup, &f_Startup);
    if (QAbstractButton* b = rg_MuteModeButtons->button(f_Startup.fsp_LocalMuteMode)) b->setChecked(true);
    UpdateWindowCaption();

    if (f_CloseSignaled) return;
    try {
      // The events are bound in the manager's before-start callback, so no
      // event of its threads can find a handler missing.
      QEVManager = std::make_unique<TQEVManager>(
          f_Options.ManagerFlags, &f_CfgLink, GetConfigFileName(), [this](TQEVManager& m) { OnBeforeStartThread(m); },
          SetupData.Radio.rad_IdNoSoundListFileName, nullptr, f_CharsetsList, f_Dispatcher);
    } catch (const std::exception& e) {
      QEVManager.reset();
      const QString text = QString::fromUtf8(e.what());
      AddLog(u"ERROR: QEV engine: " + U(text));
      QTimer::singleShot(0, this, [this, text] { ShowError(text, [this] { close(); }); });
      return;
    }
    lbl_BufferPoolCount->setText(QString::number(QEVManager->BufferPoolCount()));

    TQEVManager& m = *QEVManager;
    ApplyProxySettings();
    m.SetCaptDeviceName(SetupData.Audio.CaptDeviceName);
    m.SetPlayDeviceName(SetupData.Audio.PlayDeviceName);
    ApplyRadioTimes();
    f_MessagesForm->f_OnSendQEVMessage = [this](std::unique_ptr<TQEVMessage> aMessage) {
      if (QEVManager) QEVManager->SendMessage(std::move(aMessage));
    };
    m.SetDtmfCommandsText(SetupData.Radio.rad_DtmfCommands);
    m.SetDtmfCommandTimeout(SetupData.Radio.rad_DtmfCommandTimeout);
    m.SetDtmfCommandReconnectInterval(SetupData.Radio.rad_DtmfCommandReconnectInterval);
    ResetConnectionView();
    FocusClientGrid();

    m.StartQEV();
    if (f_CloseSignaled) {
      SignalClose();
      return;
    }
    try {
      m.WaitForAllThreadsAreStarted();
    } catch (const std::exception& e) {
      // Stopped on the user's request while starting: nothing to report.
      if (f_CloseSignaled) return;
      const QString text = QString::fromUtf8(e.what());
      AddLog(u"ERROR: QEV engine: " + U(text));
      QTimer::singleShot(0, this, [this, text] { ShowError(text, [this] { close(); }); });
      return;
    }
    Timer100->start();
    AddLog(u"QEV engine started");
    if (cbx_Radio->isChecked()) ApplyRadioBox(true);
  } catch (const std::exception& e) {
    AddLog(u"ERROR: QEV engine: " + Utf8StrToUnicodeStr(e.what()));
  }
}

void TForm1::ApplyProxySettings() {
  if (!QEVManager) return;
  const TQEVInternetParameters& inet = SetupData.Internet;
  QEVManager->SetProxyType(inet.int_ProxyType);
  QEVManager->SetProxyAddress(inet.int_ProxyAddress);
  QEVManager->SetProxyPort(inet.int_ProxyPort);
  QEVManager->SetProxyCharsetName(inet.int_ProxyCharsetName);
}

void TForm1::ApplyRadioTimes() {
  if (!QEVManager) return;
  TQEVManager& m = *QEVManager;
  const TQEVCfgSection_Radio& r = SetupData.Radio;
  m.SetCTCSSWakeTime(static_cast<int32_t>(r.rad_CTCSSWakeTime));
  m.SetCarrierCatchTime(ClampCarrierTime(static_cast<int32_t>(r.rad_CarrierCatchTime)));
  m.SetCarrierLostTime(ClampCarrierTime(static_cast<int32_t>(r.rad_CarrierLostTime)));
  m.SetCourtesyDelay(r.rad_CourtesyDelay);
  m.SetSquelchSettlingTime(r.rad_SquelchSettlingTime);
}

void TForm1::ApplyRadioBox(bool aOn) {
  if (!QEVManager || aOn == f_RadioOn) return;
  TQEVManager& m = *QEVManager;
  if (!aOn) {
    f_RadioOn = false;
    m.SetRadioMode(false);
    // Released at once: each device closes with its last line (a FILE
    // output is removed, a serial port let go), and what the engine still
    // writes to a line meanwhile finds none.
    UnregisterManagerRadioLines(m);
    m.SetCosDisabled(false);
    AddLog(u"Radio: off; Start TX and Stop TX are the carrier");
    return;
  }
  // A carrier raised by Start TX would come back on its own once the box
  // is unticked again: it ends here.
  if (!cbx_CarrierEmu->isChecked()) m.CarrierOff();
  const TQEVCfgSection_Radio& r = SetupData.Radio;
  UnregisterManagerRadioLines(m);
  if (!RegisterManagerRadioLines(m, r, [this](const UnicodeString& aText) { AddLog(aText); })) {
    UnregisterManagerRadioLines(m);
    QSignalBlocker quiet(cbx_Radio);
    cbx_Radio->setChecked(false);
    AddLog(u"Radio: not switched on: a line of [Radio] in " + GetConfigFileName() +
           u" is refused (above); Start TX and Stop TX stay the carrier");
    return;
  }
  f_RadioOn = true;
  m.SetPttEnabled(r.rad_PTTEnabled);
  m.SetCosDisabled(!r.rad_CosEnabled);
  m.SetRadioMode(true);
  if (r.COSCfg.empty() || !r.rad_CosEnabled)
    AddLog(u"Radio: no COS line is read ([Radio] COS in " + GetConfigFileName() +
           u"): nothing starts a transmission while Radio is ticked");
  LogRadioStatusOnceOn(++f_RadioTurn);
}

void TForm1::LogRadioStatusOnceOn(uint32_t aTurn) {
  // Only for the tick that asked, and only while the engine can still get
  // there: the engine's thread opens the lines when it takes the mode up.
  if (!QEVManager || !f_RadioOn || aTurn != f_RadioTurn || QEVManager->MngrThreadIsStopped()) return;
  if (!QEVManager->RadioMode()) {
    QTimer::singleShot(kRadioModeLookMs, this, [this, aTurn] { LogRadioStatusOnceOn(aTurn); });
    return;
  }
  for (const UnicodeString& l : RadioInterfaceStatusLines(*QEVManager, SetupData.Radio.rad_PTTEnabled)) AddLog(l);
}

void TForm1::UpdateWindowCaption() {
  const UnicodeString text =
      TrimWhiteSpace(AccountTagValueON(SetupData.Auth) + u"; " + AccountTagValueCT(SetupData.Auth));
  // "; " alone means both halves were empty.
  if (text.empty() || text == u";") return;
  setWindowTitle(ToQ(text));
}

void TForm1::SignalClose() {
  f_CloseSignaled = true;
  if (QEVManager && !f_AbortSignaled) {
    f_AbortSignaled = true;
    QEVManager->SignalToAbort(u"");
  }
}

void TForm1::closeEvent(QCloseEvent* aEvent) {
  if (f_RunningFormShow) {
    // The engine is being built: it is stopped once it stands, and the
    // close comes back when the start-up is over.
    SignalClose();
    aEvent->ignore();
    return;
  }
  // The program's end: every other window of it goes with this one.
  auto accept = [this, aEvent] {
    f_ManagerTerminated = true;
    for (QWidget* w : SecondaryWindows()) w->hide();
    aEvent->accept();
  };
  if (!QEVManager || f_ManagerTerminated) {
    accept();
    return;
  }
  if (f_ThreadTerminatedArrived || QEVManager->MngrThreadIsStopped()) {
    // The manager has said goodbye; what is left of its thread is short, and
    // its last synchronised calls are served meanwhile.
    if (QEVManager->WaitForThreadEnd(kThreadEndWaitMs)) {
      accept();
      return;
    }
  }
  // Closing while the engine runs: ask it to stop, and close once it has
  // (OnThreadTerminated). The GUI thread never waits for it here.
  SignalClose();
  aEvent->ignore();
}

void TForm1::FormDestroy() noexcept {
  qApp->removeEventFilter(this);
  Timer100->stop();
  try {
    SaveSetupDataIfModified();
  } catch (...) {
  }
  if (QEVManager) {
    try {
      QEVManager->SignalToAbort(u"");
      if (!QEVManager->WaitForThreadEnd(kThreadEndWaitMs)) {
        // A thread that never ends still uses the manager: leave it be
        // rather than free what it runs on.
        (void)QEVManager.release();
        (void)f_EngineSetup.release();
      }
    } catch (...) {
    }
  }
  f_Dispatcher.Close();
  QEVManager.reset();
  f_ServersList.reset();
}

TTuqTick32 TForm1::Now() const {
  return f_Ticks ? f_Ticks() : GetTickCount32();
}

void TForm1::SetTickSourceForTests(TTuqTick32 (*aTicks)()) {
  f_Ticks = aTicks;
}

int TForm1::LogLineCount() const {
  return Memo1->document()->isEmpty() ? 0 : Memo1->blockCount();
}

void TForm1::CloseProgram() {
  // A dialog open over the window is cancelled first: its event loop has
  // to end before the program's can. Nested ones end one after the other.
  constexpr int kMaxNestedDialogs = 16;
  for (int i = 0; i < kMaxNestedDialogs; ++i) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == this) break;
    // A message box without a button for Escape refuses to close.
    if (!modal->close()) modal->hide();
  }
  btn_Close->click();
}

void TForm1::ShowStartupProblem() {
  if (f_StartupProblem.isEmpty() || !isVisible()) return;
  // Kept to one box, however often it is asked for.
  if (f_StartupBox) {
    f_StartupBox->raise();
    f_StartupBox->activateWindow();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), f_StartupProblem, QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  f_StartupBox = box;
  // The window stays usable behind it (its dialogs still open, so the
  // settings can be looked at); the box only tells.
  box->setWindowModality(Qt::NonModal);
  box->show();
}

void TForm1::ShowError(const QString& aText, std::function<void()> aThen) {
  auto* box = new QMessageBox(QMessageBox::Critical, windowTitle(), aText, QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (aThen) connect(box, &QDialog::finished, this, [then = std::move(aThen)](int) { then(); });
  box->open();
}

}  // namespace qev

/*
 * A Qt window that watches and controls one service, on this PC or on a chosen remote PC.
 * Construction builds the form, the LEDs and the status bar, and wires the timer and five buttons
 * through RunGuarded. FormCreate then fills the default names, loads the chosen PC from the
 * settings file, reads the command line and starts the half-second timer, whose ticks call
 * PollService. Each action holds a TWorkUnderWay, and while it lives the buttons are enabled only
 * as UpdateButtons allows. Closing stops the timer and closes the service handles, and destruction
 * saves the PC shown.
 */
#include "console/framework/basesvc_acess.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Comserv.h"
#include "common/inifile.h"
#include "common/langtext.h"
#include "common/strutil.h"
#include "console/framework/basesvc_format.h"
#include "console/framework/eventsflow.h"
#include "console/framework/oserror.h"
#include "console/framework/selectpc.h"
#include "console/framework/statusbar.h"
#include "console/framework/svcctrl.h"
#include "console/framework/uifacade.h"
#include "platform/atomicfile.h"
#include "platform/remotepc.h"
#include "ui_basesvc_acess.h"

namespace {

// The poll timer's period: two ticks a second.
constexpr int TimerIntervalMs = 500;
// The width and height in pixels of each LED pixmap; SbMainDrawPanel also uses it to centre the
// LED vertically.
constexpr int LedSize = 13;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// An LED of the status bar: a dark disc when off, a lit green one when on.
QPixmap DrawLed(bool on) {
    QPixmap pixmap(LedSize, LedSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The gradient's centre sits above and left of the disc's centre at 6.5, 6.5, which lights the
    // disc from its top-left.
    QRadialGradient light(4.5, 4.5, 8);
    light.setColorAt(0, on ? QColor(190, 255, 170) : QColor(120, 130, 120));
    light.setColorAt(1, on ? QColor(20, 170, 30) : QColor(40, 55, 40));
    painter.setBrush(light);
    painter.setPen(QPen(QColor(30, 40, 30), 1));
    painter.drawEllipse(QRectF(0.5, 0.5, LedSize - 1, LedSize - 1));
    return pixmap;
}

// The header picture: a stack of data files on its way to a central folder.
QPixmap DrawHeaderPicture() {
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(32, 96, 168));
    painter.drawRoundedRect(QRectF(1, 1, 38, 38), 7, 7);
    painter.setBrush(QColor(235, 240, 248));
    painter.setPen(QPen(QColor(32, 96, 168), 1));
    painter.drawRect(QRectF(7, 9, 13, 17));
    painter.drawRect(QRectF(9.5, 12, 13, 17));
    QPainterPath arrow;
    arrow.moveTo(24, 18);
    arrow.lineTo(30, 18);
    arrow.lineTo(30, 14);
    arrow.lineTo(36, 21);
    arrow.lineTo(30, 28);
    arrow.lineTo(30, 24);
    arrow.lineTo(24, 24);
    arrow.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 200, 40));
    painter.drawPath(arrow);
    return pixmap;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool FileExistsAt(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TSvcWndBase::TSvcWndBase(TUiFacade& Ui, std::vector<std::string> Arguments, QWidget* Parent)
    : QWidget(Parent), Ui(Ui), Form(std::make_unique<::Ui::SvcWndBase>()),
      Arguments_(std::move(Arguments)) {
    Form->setupUi(this);
    // The window polls from its own thread: another PC's connection must not hold it.
    SetRemotePcOpenInBackground(true);
    // Index 0 is the off LED and index 1 the on LED; SbMainDrawPanel picks one by that index.
    ImlLed = {DrawLed(false), DrawLed(true)};
    Form->ImgClient->setPixmap(DrawHeaderPicture());
    // An empty value keeps its line, so that the captions stay in place.
    for (QLabel* value : Form->TsHardware->findChildren<QLabel*>())
        if (value->objectName().endsWith("Val"))
            value->setMinimumHeight(value->fontMetrics().height());
    // The timer is created here but started only at the end of FormCreate, so no poll runs before
    // the settings are loaded.
    TmrMain = new QTimer(this);
    TmrMain->setObjectName("TmrMain");
    TmrMain->setInterval(TimerIntervalMs);
    InitStatusBar();
    // ConnectHandlers connects TmrMain's timeout, so the timer must exist before this call.
    ConnectHandlers();
}

// SaveSettings may throw, and an exception must not leave a destructor. Without a settings file
// name there is no path to save to.
TSvcWndBase::~TSvcWndBase() {
    // FormDestroy: the PC shown is kept for the next start; a failure is of no consequence.
    try {
        if (!SettingsFileName.empty())
            SaveSettings(SettingsPath());
    } catch (...) {
    }
}

void TSvcWndBase::InitStatusBar() {
    // Panels 1 and 3 hold the LEDs and panel 4 the status text, as FormCreate takes them by these
    // indexes. Panels 0 and 2 get their captions in LoadCaptions.
    std::vector<TStatusPanel> panels(5);
    panels[0] = {"Service", 45, Qt::AlignRight, false, false};
    panels[1] = {"", 30, Qt::AlignLeft, true, false};
    panels[2] = {"Busy", 45, Qt::AlignRight, false, false};
    panels[3] = {"", 30, Qt::AlignLeft, true, false};
    panels[4] = {"", 0, Qt::AlignLeft, false, true};
    Form->SbMain->SetPanels(std::move(panels));
    // Panel painting is handed to SbMainDrawPanel, which draws only on the two LED panels and
    // returns for the rest.
    Form->SbMain->OnDrawPanel = [this](QPainter& painter, const TStatusPanel* panel,
                                       const QRect& rect) {
        SbMainDrawPanel(painter, panel, rect);
    };
}

void TSvcWndBase::ConnectHandlers() {
    // Wraps a member handler so that each signal runs it inside RunGuarded for this window. The
    // outer lambda holds the member pointer by value for each connection.
    auto guarded = [this](void (TSvcWndBase::*handler)()) {
        return [this, handler] { RunGuarded(Ui, this, [&] { (this->*handler)(); }); };
    };
    connect(TmrMain, &QTimer::timeout, this, guarded(&TSvcWndBase::TmrMainTimer));
    connect(Form->BtnPC, &QPushButton::clicked, this, guarded(&TSvcWndBase::BtnPcClick));
    connect(Form->BtnSrvStart, &QPushButton::clicked, this,
            guarded(&TSvcWndBase::BtnSrvStartClick));
    connect(Form->BtnSrvStop, &QPushButton::clicked, this, guarded(&TSvcWndBase::BtnSrvStopClick));
    connect(Form->BtnConfigure, &QPushButton::clicked, this,
            guarded(&TSvcWndBase::BtnConfigureClick));
    connect(Form->BtnClose, &QPushButton::clicked, this, guarded(&TSvcWndBase::BtnCloseClick));
}

// Must run after construction. It takes the status panels by index, resets the command-line values
// and gives any still-empty name its default, and only then loads the settings and starts the
// timer.
void TSvcWndBase::FormCreate() {
    LedServicePanel = Form->SbMain->Panel(1);
    LedBusyPanel = Form->SbMain->Panel(3);
    StatusPanel = Form->SbMain->Panel(4);
    OpenConfigOnStart = false;
    TimeOverride = 0;
    LoadCaptions();
    ClearStatistics();
    // Only an empty field takes the default, so a value set before FormCreate is kept.
    auto fill = [](std::string& field, const char* defaultValue) {
        if (field.empty())
            field = defaultValue;
    };
    fill(SettingsFileName, langtext::DefaultSettingsFileName);
    fill(ServiceName, langtext::DefaultServiceName);
    fill(LocalConfigFileName, langtext::DefaultLocalConfigFileName);
    fill(InfoPipeName, langtext::DefaultInfoPipeName);
    fill(ControlPipeName, langtext::DefaultControlPipeName);
    // Fills in the dialog and configuration factories only when none was set.
    if (!ConfigDlgClass)
        ConfigDlgClass = &TBaseSvcConfigDlg::Create<TBaseSvcConfigDlg>;
    if (!ConfigClass)
        ConfigClass = &NewFtConfig<TBaseFtConfig>;
    // A settings file that cannot be read or created is reported, and the window opens all
    // the same (without the command line, which comes after it).
    RunGuarded(Ui, this, [this] {
        LoadSettings(SettingsPath());
        ParseCommandLine();
    });
    // The timer is started even when loading failed, so the window still polls.
    TmrMain->start();
}

void TSvcWndBase::LoadCaptions() {
    Form->BtnPC->setText(Q(langtext::WndBtnPc));
    Form->BtnPC->setToolTip(Q(langtext::WndBtnPcHint));
    Form->PgcMain->setTabText(Form->PgcMain->indexOf(Form->TsHardware), Q(langtext::WndTsHardware));
    Form->PgcMain->setTabText(Form->PgcMain->indexOf(Form->TsStatistics),
                              Q(langtext::WndTsStatistics));
    Form->LabLastFileOk->setText(Q(langtext::WndLastFileOk));
    Form->LabLastFileBad->setText(Q(langtext::WndLastFileBad));
    Form->LabLastGroup->setText(Q(langtext::WndLastGroup));
    Form->LabFileCheckAt->setText(Q(langtext::WndFileCheckAt));
    Form->LabLastEvtTime->setText(Q(langtext::WndLastEvtTime));
    Form->LabLastErrTime->setText(Q(langtext::WndLastErrTime));
    Form->LabVersion->setText(Q(langtext::WndVersion));
    Form->LabStartedAt->setText(Q(langtext::WndStartedAt));
    Form->LabConns->setText(Q(langtext::WndConns));
    Form->LabConErrors->setText(Q(langtext::WndConErrors));
    Form->LabReq->setText(Q(langtext::WndReq));
    Form->LabReqBytes->setText(Q(langtext::WndReqBytes));
    Form->LabAns->setText(Q(langtext::WndAns));
    Form->LabAnsBytes->setText(Q(langtext::WndAnsBytes));
    Form->LabWriteErr->setText(Q(langtext::WndWriteErr));
    Form->BtnSrvStart->setText(Q(langtext::WndBtnSrvStart));
    Form->BtnSrvStart->setToolTip(Q(langtext::WndBtnSrvStartHint));
    Form->BtnSrvStop->setText(Q(langtext::WndBtnSrvStop));
    Form->BtnSrvStop->setToolTip(Q(langtext::WndBtnSrvStopHint));
    Form->BtnConfigure->setText(Q(langtext::WndBtnConfigure));
    Form->BtnConfigure->setToolTip(Q(langtext::WndBtnConfigureHint));
    Form->BtnClose->setText(Q(langtext::WndBtnClose));
    Form->SbMain->SetPanelText(Form->SbMain->Panel(0), Q(langtext::WndPanelService));
    Form->SbMain->SetPanelText(Form->SbMain->Panel(2), Q(langtext::WndPanelBusy));
}

// Both files sit in the program directory. For example, SettingsFileName "x.ini" gives
// ProgramDir() + "/x.ini".
std::string TSvcWndBase::SettingsPath() const {
    return ProgramDir() + "/" + SettingsFileName;
}

std::string TSvcWndBase::LocalConfigPath() const {
    return ProgramDir() + "/" + LocalConfigFileName;
}

void TSvcWndBase::LoadSettings(const std::string& FileName) {
    // The program directory may be open to a service's account: a settings file that another
    // user put there does not choose the PC for this user; it is replaced by our own.
    struct stat st {};
    if (::lstat(FileName.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
        // RemotePc is cleared, so this PC is shown, and the other user's file is replaced by an
        // empty one.
        SetRemotePc("");
        ReplaceFileContents(FileName, "", 0644, TLinkRule::ReplaceLink);
        return;
    }
    TIniFile ini(FileName);
    SetRemotePc(ini.ReadString(langtext::SettingsSection, langtext::SettingsRemotePc, ""));
    // The file is written back as it was read, so a missing one now exists (empty).
    if (!FileExistsAt(FileName))
        ReplaceFileContents(FileName, "", 0644);
}

// Writes only the remote PC name, then calls UpdateFile.
void TSvcWndBase::SaveSettings(const std::string& FileName) {
    TIniFile ini(FileName);
    ini.WriteString(langtext::SettingsSection, langtext::SettingsRemotePc, RemotePc);
    ini.UpdateFile();
}

// Takes only the config-open switch and the time override, replacing the values FormCreate reset.
void TSvcWndBase::ParseCommandLine() {
    TConsoleSwitches switches = ParseConsoleSwitches(Arguments_);
    OpenConfigOnStart = switches.OpenConfig;
    TimeOverride = switches.TimeOverride;
}

// Keeps the name and the label that shows it in step.
void TSvcWndBase::SetRemotePc(const std::string& Name) {
    RemotePc = Name;
    Form->StPcDisplayName->setText(Q(PcDisplayName()));
}

// An empty name stands for this PC and is shown with the ThisPc text.
std::string TSvcWndBase::PcDisplayName() const {
    return RemotePc.empty() ? std::string(langtext::ThisPc) : RemotePc;
}

// An empty name gives the local pipe root; otherwise the root is built from the PC name. For
// example, RemotePc "srv" gives \\srv\pipe\.
std::string TSvcWndBase::PipeRoot() const {
    return RemotePc.empty() ? std::string("\\\\.\\pipe\\") : "\\\\" + RemotePc + "\\pipe\\";
}

// Connected means both the manager handle and the service handle are open; CloseServiceHandles
// closes both.
bool TSvcWndBase::IsConnected() const {
    return ScmHandle.IsOpen() && ServiceHandle.IsOpen();
}

// ServiceState counts only while connected; CloseServiceHandles also resets it to 0.
bool TSvcWndBase::IsRunning() const {
    return IsConnected() && ServiceState == SERVICE_RUNNING;
}

// Redraws only when the value changes, since the busy LED is what shows it.
void TSvcWndBase::SetBusy(uint8_t Value) {
    if (Value == Busy)
        return;
    Busy = Value;
    RedrawStatusBar();
}

std::string TSvcWndBase::StatusText() const {
    // Returns an empty string until FormCreate has taken the status panel.
    return StatusPanel ? StatusPanel->Text.toStdString() : std::string();
}

void TSvcWndBase::SetStatusText(const std::string& Text) {
    if (StatusPanel)
        Form->SbMain->SetPanelText(StatusPanel, Q(Text));
}

void TSvcWndBase::RedrawStatusBar() {
    Form->SbMain->update();
}

// Picks LED image 1 (on) or 0 (off): the service LED follows IsRunning, and the busy LED is on for
// any non-zero Busy. Other panels are left as the status bar draws them. For example, a rect 20
// high gives top = Rect.top() + (20 - 13) / 2 = Rect.top() + 3.
void TSvcWndBase::SbMainDrawPanel(QPainter& Painter, const TStatusPanel* Panel, const QRect& Rect) {
    int index = -1;
    if (Panel == LedServicePanel)
        index = IsRunning() ? 1 : 0;
    else if (Panel == LedBusyPanel)
        index = Busy != 0 ? 1 : 0;
    if (index < 0)
        return;
    // Drawn at the panel's left, centred in its height.
    const int top = Rect.top() + (Rect.height() - LedSize) / 2;
    Painter.drawPixmap(Rect.left() + 2, top, ImlLed[static_cast<size_t>(index)]);
}

void TSvcWndBase::CloseServiceHandles() {
    // A poll under way asked the handles being closed: it is not shown, and the next one is due.
    ++PollEpoch;
    NextPollAt = {};
    // State 0 matches none of the SERVICE_ states, so no stale state is left for the next
    // connection.
    ServiceState = 0;
    ServiceHandle.Close();
    ScmHandle.Close();
}

// Start is offered only for a connected service that is not running, Stop only for a running one,
// and Configure only while running. BtnPC is also disabled while work is under way.
void TSvcWndBase::UpdateButtons() {
    const bool idle = !WorkUnderWay;
    Form->BtnSrvStart->setEnabled(idle && IsConnected() && !IsRunning());
    Form->BtnSrvStop->setEnabled(idle && IsConnected() && IsRunning());
    Form->BtnConfigure->setEnabled(idle && IsRunning());
    Form->BtnPC->setEnabled(idle);
    RedrawStatusBar();
}

// Holds WorkUnderWay for its lifetime, so the buttons stay disabled for a whole action and are
// enabled again even when it ends by exception.
TSvcWndBase::TWorkUnderWay::TWorkUnderWay(TSvcWndBase& Window) : Window(Window) {
    Window.WorkUnderWay = true;
    Window.UpdateButtons();
}

TSvcWndBase::TWorkUnderWay::~TWorkUnderWay() {
    Window.WorkUnderWay = false;
    Window.UpdateButtons();
}

void TSvcWndBase::ClearStatistics() {
    for (QLabel* label : {Form->LabVersionVal, Form->LabSartedVal, Form->LabConnsVal,
                          Form->LabConErrorsVal, Form->LabReqVal, Form->LabReqBytesVal,
                          Form->LabAnsVal, Form->LabAnsBytesVal, Form->LabWriteErrVal})
        label->clear();
    // SetBusy(0) also turns the busy LED off.
    SetBusy(0);
    for (QLabel* label : {Form->LabLastFileOkVal, Form->LabLastFileOkAtVal, Form->LabLastFileBadVal,
                          Form->LabLastFileBadAtVal, Form->LabLastGroupVal, Form->LabLastGroupAtVal,
                          Form->LabLastEvtTimeVal, Form->LabLastEvtTextVal})
        label->clear();
    ClearNextCheckAndError();
}

void TSvcWndBase::ClearNextCheckAndError() {
    Form->LabNextFileCheckAtVal->clear();
    Form->LabLastErrTimeVal->clear();
    Form->LabLastErrTextVal->clear();
}

void TSvcWndBase::TmrMainTimer() {
    PollService();
    // OpenConfigOnStart is cleared before the dialog is scheduled, so the command-line request
    // opens it only once.
    if (IsRunning() && OpenConfigOnStart && !WorkUnderWay) {
        OpenConfigOnStart = false;
        // Run after this tick has returned: Qt does not run a timer's handler again while it
        // is still inside it, and the ticks must go on under the dialog.
        QTimer::singleShot(0, this,
                           [this] { RunGuarded(Ui, this, [this] { EditConfiguration(); }); });
    }
}

void TSvcWndBase::closeEvent(QCloseEvent* event) {
    // FormCloseQuery: closing is always allowed.
    TmrMain->stop();
    // Closing the handles also advances PollEpoch, so a poll still under way is not shown.
    CloseServiceHandles();
    event->accept();
}

void TSvcWndBase::BtnPcClick() {
    if (WorkUnderWay)
        return;
    // The timer stays stopped while the dialog is open. RestartTimer starts it again on every way
    // out, cancel and exceptions included.
    TmrMain->stop();
    struct RestartTimer {
        QTimer* timer;
        ~RestartTimer() { timer->start(); }
    } restart{TmrMain};
    TSelectPcDlg dialog(this);
    dialog.SetPcName(RemotePc);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The old PC's handles are closed and its statistics cleared around the change of name.
    CloseServiceHandles();
    UpdateButtons();
    SetRemotePc(dialog.PcName());
    ClearStatistics();
}

// Queries the status once while events keep flowing. If the service is already in State, it tells
// the user, naming the PC, and returns true so the caller does nothing more.
bool TSvcWndBase::ServiceAlreadyIn(uint32_t State, const std::string& Text) {
    const TScService service = ServiceHandle;
    const TServiceStatus status =
        RunWhileEventsFlow([&] { return OSCall([&] { return service.QueryStatus(); }); });
    if (status.CurrentState != State)
        return false;
    Ui.ShowInformation(this, Text + PcDisplayName());
    return true;
}

// Shows the pending state's text and repaints the status bar at once, then waits in AndWait while
// events flow. The reached state's text is shown only if AndWait returns normally.
void TSvcWndBase::StartOrStop(uint32_t Pending, uint32_t Reached,
                              void (*AndWait)(const TScManager&, const std::string&)) {
    const TScManager manager = ScmHandle;
    const std::string name = ServiceName;
    THourglass hourglass(Ui);
    SetStatusText(ServiceStateText(Pending));
    SetBusy(0);
    Ui.RepaintNow(Form->SbMain);
    RunWhileEventsFlow([&] { AndWait(manager, name); });
    SetStatusText(ServiceStateText(Reached));
}

// Does nothing unless connected and idle. After a start, the next-check time and the last error
// are cleared.
void TSvcWndBase::BtnSrvStartClick() {
    if (!IsConnected() || WorkUnderWay)
        return;
    TWorkUnderWay work(*this);
    if (ServiceAlreadyIn(SERVICE_RUNNING, langtext::AlreadyRunningOn))
        return;
    StartOrStop(SERVICE_START_PENDING, SERVICE_RUNNING, StartServiceAndWait);
    ClearNextCheckAndError();
}

// After a stop only the next-check time is cleared; the last error stays shown.
void TSvcWndBase::BtnSrvStopClick() {
    if (!IsConnected() || WorkUnderWay)
        return;
    TWorkUnderWay work(*this);
    if (ServiceAlreadyIn(SERVICE_STOPPED, langtext::AlreadyStoppedOn))
        return;
    StartOrStop(SERVICE_STOP_PENDING, SERVICE_STOPPED, StopServiceAndWait);
    Form->LabNextFileCheckAtVal->clear();
}

// The configuration is edited only when no action is under way.
void TSvcWndBase::BtnConfigureClick() {
    if (!WorkUnderWay)
        EditConfiguration();
}

void TSvcWndBase::BtnCloseClick() {
    close();
}

// These do nothing here: no account change, an empty check result, and false for restoring the
// configuration.
void TSvcWndBase::ChangeServiceAccount(const TScManager&) {}

std::string TSvcWndBase::CheckServiceAccount(const TScManager&) {
    return {};
}

bool TSvcWndBase::AccountChangeRestoresConfiguration(const TScManager&) {
    return false;
}

// The console window on the real service manager, with a service program built on the
// file-tracking framework and its real pipes, driven through its real widgets offscreen.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "common/Comserv.h"
#include "common/inifile.h"
#include "console/framework/basesvc_acess.h"
#include "platform/svcmgr/svcmgr_client.h"
#include "service/framework/srvpipe.h"
#include "tests/console/framework/svcwnd_fixture.h"
#include "tests/console/support/consoletest.h"
#include "tests/support/forked.h"
#include "tests/support/servicepipecall.h"
#include "tests/support/svcmgr_fixture.h"

namespace {

using namespace std::chrono_literals;

// A pipe that answers every request with the bytes a test gives it.
class CannedPipe : public TPipeServer {
public:
    // The server starts serving as soon as it is built, so the window's next request can reach it;
    // until Answer is called the canned reply is empty.
    explicit CannedPipe(const std::string& name) : TPipeServer(name, 1, PipeModeEveryone) {
        Start();
    }
    // Destroy runs in the destructor body, while mutex_ and answer_ still exist; members are
    // destroyed only after that body ends.
    ~CannedPipe() override { Destroy(); }
    // Ignores the request and its capacity, and copies the current canned bytes whatever was
    // asked, so one pipe stands for any command the window sends.
    void ProcessRequest(const uint8_t*, uint32_t, uint8_t* answer, int32_t, uint32_t& length,
                        bool& useDefault) override {
        // The serving thread reads answer_ while the test thread may replace it through Answer, so
        // both sides take the same mutex.
        std::lock_guard lock(mutex_);
        useDefault = false;
        std::memcpy(answer, answer_.data(), answer_.size());
        // The reply length is exactly the canned size, so a test decides the byte count the window
        // receives, as with 594 against 595 below.
        length = static_cast<uint32_t>(answer_.size());
    }
    // Replaces the reply for every later request; the vector is taken by value and moved in under
    // the lock.
    void Answer(std::vector<uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(bytes);
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> answer_;
};

// Builds an answer of `size` bytes filled with 'x', with a zeroed header over its start; Status
// and PayloadLength may deliberately disagree with `size`, e.g. (…, 0, 100, 148) announces 100
// payload bytes inside 148.
std::vector<uint8_t> Message(const char* command, int32_t status, int32_t length, size_t size) {
    std::vector<uint8_t> bytes(size, 'x');
    TPipeMessageHeader header{};
    // Copies at most one byte less than the field, so the zero-initialised header keeps a
    // terminating zero after a long command.
    std::strncpy(header.Command, command, sizeof header.Command - 1);
    header.Status = status;
    header.PayloadLength = length;
    // When `size` is smaller than the header, only its first `size` bytes are copied, which gives
    // the short answers tested below.
    std::memcpy(bytes.data(), &header, std::min(size, sizeof header));
    return bytes;
}

// Opens the window on the fixture's service by default; the other tests pass a different service
// name to reach other pipes.
class ConsoleWindow : public SvcWndFixture {
protected:
    TSvcWndBase& Open(std::vector<std::string> args = {}, const std::string& service = Svc) {
        return OpenWindow(std::move(args), service);
    }
};

} // namespace

TEST_F(ConsoleWindow, PollsStartsShowsStatisticsAndStops) {
    InstallService(BaseIni);
    TSvcWndBase& window = Open();
    // With no remote PC in the settings, the local PC is shown by this fixed name.
    EXPECT_EQ(Text("StPcDisplayName"), "cet PC");
    EXPECT_EQ(Text("LabConns"), "Connections avec succès:");
    // A missing settings file is created at once.
    EXPECT_TRUE(FileExists(window.SettingsPath()));

    // Waits for the first poll of the service state before any button state is checked.
    ASSERT_TRUE(StatusBecomes("Service stopped"));
    EXPECT_TRUE(Enabled("BtnSrvStart"));
    EXPECT_FALSE(Enabled("BtnSrvStop"));
    EXPECT_FALSE(Enabled("BtnConfigure"));

    // The click returns only after the start, which is why the state is checked right after it;
    // the hourglass is shown once and its depth returns to 0, so show and hide stay balanced.
    QTest::mouseClick(W<QPushButton>("BtnSrvStart"), Qt::LeftButton);
    EXPECT_EQ(State(), SERVICE_RUNNING);
    EXPECT_EQ(ui_.HourglassShown, 1);
    EXPECT_EQ(ui_.HourglassDepth, 0);
    EXPECT_TRUE(ui_.Boxes.empty());

    // While it runs, each tick shows its statistics and leaves the status text empty.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Text("LabNextFileCheckAtVal").empty(); }));
    EXPECT_EQ(window.StatusText(), "");
    EXPECT_EQ(Text("LabVersionVal"), "3.1.4");
    EXPECT_TRUE(
        std::regex_match(Text("LabSartedVal"), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)")));
    // The request counter is right-aligned in 12 characters: one digit gets 11 leading spaces,
    // more digits get fewer.
    EXPECT_TRUE(std::regex_match(Text("LabReqVal"), std::regex(R"( {11}\d|  +\d+)")));
    EXPECT_EQ(Text("LabReqVal").size(), 12u);
    EXPECT_TRUE(
        std::regex_search(Text("LabNextFileCheckAtVal"), std::regex(R"( \(dans \d+ sec\)$)")));
    EXPECT_FALSE(Enabled("BtnSrvStart"));
    EXPECT_TRUE(Enabled("BtnSrvStop"));
    EXPECT_TRUE(Enabled("BtnConfigure"));

    // Started elsewhere meanwhile: the start is refused with a box, nothing else happens.
    window.BtnSrvStartClick();
    EXPECT_EQ(ui_.Texts("information"),
              std::vector<std::string>{"The service is running already on cet PC"});

    QTest::mouseClick(W<QPushButton>("BtnSrvStop"), Qt::LeftButton);
    EXPECT_EQ(State(), SERVICE_STOPPED);
    EXPECT_EQ(window.StatusText(), "Service stopped");
    EXPECT_EQ(Text("LabNextFileCheckAtVal"), "");
    EXPECT_EQ(Text("LabVersionVal"), "3.1.4"); // kept until another PC is chosen

    // Closing the window writes its settings; RemotePC is saved, and empty for the local PC.
    window.close();
    window_.reset();
    TIniFile settings(ProgramDir() + "/" + settings_);
    EXPECT_TRUE(settings.ValueExists("General", "RemotePC"));
    EXPECT_EQ(settings.ReadString("General", "RemotePC", "?"), "");
}

TEST_F(ConsoleWindow, UnreachablePcAndMissingServiceLeaveEveryButtonDisabled) {
    // The settings file is written before the window opens, so the window starts on that PC.
    WriteTextFile(ProgramDir() + "/" + settings_, "[General]\nRemotePC=nosuchpc\n");
    TSvcWndBase& window = Open({}, "NoSuchSvc");
    EXPECT_EQ(Text("StPcDisplayName"), "nosuchpc");
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.StatusText().rfind("Service Control Manager erreur sur nosuchpc: ", 0) == 0;
    }));
    // The error text carries a detail after its fixed prefix.
    EXPECT_GT(window.StatusText().size(), strlen("Service Control Manager erreur sur nosuchpc: "));

    // Back to this PC through the PC dialog: an empty name.
    WhenModalOpens([](QDialog* dialog) {
        // Clearing the PC name and confirming returns the window to the local PC.
        Child<QLineEdit>(dialog, "EdPc")->clear();
        Child<QPushButton>(dialog, "BtnOK")->click();
    });
    QTest::mouseClick(W<QPushButton>("BtnPC"), Qt::LeftButton);
    EXPECT_EQ(Text("StPcDisplayName"), "cet PC");
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.StatusText().rfind("accès au service est absent sur cet PC: ", 0) == 0;
    }));
    for (const char* button : {"BtnSrvStart", "BtnSrvStop", "BtnConfigure"})
        EXPECT_FALSE(Enabled(button)) << button;
    window_.reset();
    // After the window is gone, the stored remote PC is empty again because the local PC was
    // chosen last.
    EXPECT_EQ(TIniFile(ProgramDir() + "/" + settings_).ReadString("General", "RemotePC", "?"), "");
}

TEST_F(ConsoleWindow, AnswersAreCheckedBeforeTheyAreShownOrWritten) {
    // With service "Canned" the window uses the pipes "CannedInfo" and "CannedControl", the
    // service name plus "Info" or "Control", as InfoPipeName shows further down.
    TSvcWndBase& window = Open({}, "Canned");
    CannedPipe info("CannedInfo");
    CannedPipe control("CannedControl");
    // Gives both pipe servers time to accept before the first request.
    ProcessEventsFor(100ms);

    // Statistics: 594 bytes are one short; 595 are shown.
    info.Answer(Message("ANSGETSTATS", 0, 0, 594));
    window.QueryStatistics();
    EXPECT_EQ(window.StatusText(), "Length error");
    // A 595-byte answer announcing 567 payload bytes; the counters are written at byte 28 and the
    // state record at byte 84, the offsets the window reads them from.
    std::vector<uint8_t> stats = Message("ANSGETSTATS", 0, 567, 595);
    TPipeStatistics counters{};
    counters.Connections = 1234567;
    TServiceStateRecord state{};
    state.VersionMajor = 1, state.VersionMinor = 12, state.VersionRelease = 0;
    state.FilesOk = 3, state.ElapsedMs = 3723004;
    state.ReportTime.wYear = 2026, state.ReportTime.wMonth = 3, state.ReportTime.wDay = 4;
    // The time is in days, so 40.5/86400 is 40.5 seconds ahead; the label shows 40, dropping the
    // fraction.
    state.NextActionTime = DateTimeToSystemTime(Now() + 40.5 / 86400);
    std::strcpy(state.LastOkFile, "SHOP1/caisse/a.txt");
    std::memcpy(stats.data() + 28, &counters, sizeof counters);
    std::memcpy(stats.data() + 84, &state, sizeof state);
    info.Answer(stats);
    window.QueryStatistics();
    EXPECT_EQ(window.StatusText(), "");
    // 1234567 has 7 digits, so it gets 5 leading spaces to fill 12 characters.
    EXPECT_EQ(Text("LabConnsVal"), "     1234567");
    EXPECT_EQ(Text("LabVersionVal"), "1.12.0");
    // 3723004 ms is 3600000 + 120000 + 3000 + 4, shown as hours:minutes:seconds:milliseconds,
    // 1:02:03:004.
    EXPECT_EQ(Text("LabLastGroupVal"),
              "traité sans erreurs - 3, avec les erreurs - 0, en 1:02:03:004");
    // Only year, month and day were set, so the time part is all zeros.
    EXPECT_EQ(Text("LabLastGroupAtVal"), "04.03.2026 00:00:00");
    EXPECT_TRUE(
        std::regex_search(Text("LabNextFileCheckAtVal"), std::regex(R"( \(dans 40 sec\)$)")))
        << Text("LabNextFileCheckAtVal");
    // An empty file text keeps the file shown; another command changes nothing.
    std::memset(stats.data() + 84 + offsetof(TServiceStateRecord, LastOkFile), 0, 65);
    info.Answer(stats);
    window.QueryStatistics();
    EXPECT_EQ(Text("LabLastFileOkVal"), "SHOP1/caisse/a.txt");
    window.SetStatusText("kept");
    // An answer with another command changes neither the labels nor the status text.
    info.Answer(Message("ANSREQUNKNOWN", 0, 0, 28));
    window.QueryStatistics();
    EXPECT_EQ(window.StatusText(), "kept");

    // Configuration: the announced length decides what is written; too long is refused; a
    // cut file (status 1) and another answer open nothing.
    auto failure = [&] {
        try {
            window.RequestConfiguration();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    control.Answer(Message("ANSGETCONFIG", 0, 100, 148));
    EXPECT_EQ(failure(), "");
    // Exactly the 100 announced payload bytes are written, not all 148 received.
    EXPECT_EQ(ReadTextFile(window.LocalConfigPath()), std::string(100, 'x'));
    struct stat st {};
    ASSERT_EQ(stat(window.LocalConfigPath().c_str(), &st), 0);
    // The local copy may be read and written by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An announced length larger than what the answer carries, or a negative one, is a length
    // error.
    control.Answer(Message("ANSGETCONFIG", 0, 200, 148));
    EXPECT_EQ(failure(), "Length error");
    control.Answer(Message("ANSGETCONFIG", 0, -1, 148));
    EXPECT_EQ(failure(), "Length error");
    // 20 bytes cannot hold a full header, so this is rejected by length as well.
    control.Answer(Message("ANSGETCONFIG", 0, 0, 20));
    EXPECT_EQ(failure(), "Length error");
    // Status 1 with a full 16356-byte payload gives an error naming the 16356-byte limit.
    control.Answer(Message("ANSGETCONFIG", 1, 16356, 16384));
    EXPECT_NE(failure().find("larger than 16356 bytes"), std::string::npos);
    control.Answer(Message("ANSREQUNKNOWN", 0, 0, 28));
    EXPECT_EQ(failure(), "Wrong quittance from Tallix Service");
    // None of the refused answers replaced the local file written earlier.
    EXPECT_EQ(ReadTextFile(window.LocalConfigPath()), std::string(100, 'x'));

    // Sending: a refused write (status 2) is a failure; a working copy over 16356 bytes is
    // not sent at all.
    control.Answer(Message("ANSSETCONFIG", 2, 0, 28));
    EXPECT_FALSE(window.SendConfiguration());
    EXPECT_EQ(ui_.Texts("error").back(), "Wrong quittance from Tallix Service");
    WriteTextFile(window.LocalConfigPath(), std::string(16357, 'y'));
    control.Answer(Message("ANSSETCONFIG", 0, 0, 28));
    EXPECT_FALSE(window.SendConfiguration());
    EXPECT_EQ(ui_.Texts("error").back(),
              "The configuration is 16357 bytes long; at most 16356 bytes can be sent to the "
              "service.");
    WriteTextFile(window.LocalConfigPath(), std::string(16356, 'y'));
    EXPECT_TRUE(window.SendConfiguration());
}

TEST_F(ConsoleWindow, ConfigurationIsFetchedEditedSentAndTheServiceRestarted) {
    InstallService(BaseIni);
    StartDirectly();
    // /TIME:120 sets the period that the sent file must carry, whatever the dialog shows.
    TSvcWndBase& window = Open({"/TIME:120"});
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.IsRunning(); }));
    // The process id tells whether the service was restarted.
    const uint32_t firstPid = Service().QueryStatus().ProcessId;

    // Cancel: nothing is sent, nothing restarted.
    WhenModalOpens([](QDialog* dialog) {
        Child<QSpinBox>(dialog, "SeFreq")->setValue(77);
        Child<QPushButton>(dialog, "BtnCancel")->click();
    });
    QTest::mouseClick(W<QPushButton>("BtnConfigure"), Qt::LeftButton);
    // Cancel leaves the service's file and process as they were.
    EXPECT_EQ(ReadTextFile(ServiceIni()), BaseIni);
    EXPECT_EQ(Service().QueryStatus().ProcessId, firstPid);

    // OK: the file goes back with the period of /TIME:, and the service runs again on it.
    WhenModalOpens([](QDialog* dialog) {
        Child<QSpinBox>(dialog, "SeFreq")->setValue(77);
        Child<QPushButton>(dialog, "BtnOK")->click();
    });
    QTest::mouseClick(W<QPushButton>("BtnConfigure"), Qt::LeftButton);
    EXPECT_TRUE(ui_.Boxes.empty()) << ui_.Boxes.front().Text;
    // 120 comes from /TIME:, not the 77 entered in the dialog; the other sections go back
    // unchanged.
    EXPECT_EQ(TIniFile(ServiceIni()).ReadInteger("General", "TimeBetweenActions", 0), 120);
    EXPECT_EQ(TIniFile(ServiceIni()).ReadString("Directory0", "TrackDirectory", ""), "/nowhere");
    EXPECT_EQ(State(), SERVICE_RUNNING);
    // A new process id shows the service was restarted after the send.
    EXPECT_NE(Service().QueryStatus().ProcessId, firstPid);
    EXPECT_EQ(window.StatusText(), "Service is running");
    EXPECT_EQ(ui_.HourglassDepth, 0);

    // Stopped while the dialog is open: the send fails and is shown, then the question;
    // No leaves the service stopped, Yes starts it.
    for (bool answer : {false, true}) {
        // Running, and its control pipe served (the pipe threads start with the service).
        PipeAnswer ready;
        // Each round starts only when the control pipe answers, since the pipe threads start with
        // the service.
        ASSERT_TRUE(ProcessEventsUntil([&] {
            return window.IsRunning() &&
                   TryCallServicePipe(Svc + "Control", CmdReqGetConfig, "", ready);
        }));
        ui_.Boxes.clear();
        // The scripted answer to the start question: No in the first round, Yes in the second.
        ui_.Answers = {answer};
        // Stops the service while the dialog is still open, so the send that follows OK finds it
        // stopped.
        WhenModalOpens([this](QDialog* dialog) {
            Service().Control(SERVICE_CONTROL_STOP);
            ASSERT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }));
            Child<QPushButton>(dialog, "BtnOK")->click();
        });
        QTest::mouseClick(W<QPushButton>("BtnConfigure"), Qt::LeftButton);
        // First the send error, then the question whether to start the service.
        ASSERT_EQ(ui_.Boxes.size(), 2u);
        EXPECT_EQ(ui_.Boxes[0].Kind, "error");
        EXPECT_EQ(
            ui_.Boxes[0].Text.rfind(
                "La configuration n'est pas envoyée à cet PC: le service ne travaille pas.\r", 0),
            0u)
            << ui_.Boxes[0].Text;
        EXPECT_EQ(ui_.Boxes[1].Text,
                  "Service n'est pas travailler.\rVulez vous demarrer maintenant?");
        EXPECT_EQ(State(), answer ? SERVICE_RUNNING : SERVICE_STOPPED);
        // The No round left it stopped, so it is started for the next round.
        if (!answer)
            StartDirectly();
    }
}

TEST_F(ConsoleWindow, AUserWithoutTheRightsIsRefusedBeforeTheServiceStops) {
    InstallService(BaseIni);
    StartDirectly();
    TSvcWndBase& window = Open();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.IsRunning(); }));
    // The child drops root rights and returns 0 only when ApplyServiceConfig throws an error with
    // code 13; 10, 11 and 12 tell which step failed.
    int result = RunForked([&] {
        if (!DropRootRights())
            return 10;
        try {
            window.ApplyServiceConfig();
        } catch (const std::exception& e) {
            return std::string(e.what()).rfind("System Error.  Code: 13.\r\n", 0) == 0 ? 0 : 11;
        }
        return 12;
    });
    EXPECT_EQ(result, 0);
    // The refusal came before any stop, so the service still runs.
    EXPECT_EQ(State(), SERVICE_RUNNING);
}

namespace {

// SIGSTOP for `pid` while it lives, SIGCONT at its end whatever the test found. A process that
// leads its group (a service's launcher) is stopped with its whole group, the program included.
class Frozen {
public:
    // When pid leads its process group, the negative pid signals the whole group, the service
    // program included.
    explicit Frozen(pid_t pid) : pid_(::getpgid(pid) == pid ? -pid : pid) { ::kill(pid_, SIGSTOP); }
    // Continues the process when the scope ends, also after a failed EXPECT, so later steps find
    // it running.
    ~Frozen() { ::kill(pid_, SIGCONT); }
    // Not copyable, so each stopped process is continued once.
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

private:
    pid_t pid_;
};

// A pipe that admits its clients and answers none of them.
class SilentPipe : public TPipeServer {
public:
    explicit SilentPipe(const std::string& name) : TPipeServer(name, 1, PipeModeEveryone) {
        Start();
    }
    ~SilentPipe() override { Destroy(); }
    // Sleeps one second and then throws instead of filling an answer, so a client waits and gets
    // no reply.
    void ProcessRequest(const uint8_t*, uint32_t, uint8_t*, int32_t, uint32_t&, bool&) override {
        std::this_thread::sleep_for(1s);
        throw std::runtime_error("no answer");
    }
};

} // namespace

TEST_F(ConsoleWindow, AServiceOrManagerThatNeverAnswersNeverHoldsTheWindow) {
    InstallService(BaseIni);
    StartDirectly();
    TSvcWndBase& window = Open();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Text("LabVersionVal") == "3.1.4"; }));
    std::string requests;
    {
        // Stopped, the service admits no connection to its information pipe.
        Frozen service(Service().QueryStatus().ProcessId);
        // LongestHold is the longest time the event loop was blocked; under 300 ms means the
        // window stays responsive.
        EXPECT_LT(LongestHold(4s), 300ms);
        EXPECT_EQ(window.StatusText(), "Connection timed out");
        EXPECT_TRUE(window.IsRunning());
        // Remembers the request count so the test can tell when the thawed service answers again.
        requests = Text("LabReqVal");
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return Text("LabReqVal") != requests; }, 10s));
    EXPECT_EQ(window.StatusText(), "");
    {
        // A pipe that takes the request and never answers.
        SilentPipe silent("SilentInfo");
        // Points the window's information requests at the silent pipe; it is set back before the
        // pipe is destroyed.
        window.InfoPipeName = "SilentInfo";
        EXPECT_LT(LongestHold(2s), 300ms);
        EXPECT_EQ(window.StatusText(), "Connection timed out");
        window.InfoPipeName = Svc + "Info";
    }
    ASSERT_TRUE(StatusBecomes("", 10s));
    {
        // The manager stopped: the state query gives way in the same time.
        Frozen manager(manager_.Pid());
        // With the manager stopped, the state query also times out and the window treats the
        // service as not running.
        EXPECT_LT(LongestHold(3s), 300ms);
        EXPECT_EQ(window.StatusText().rfind("accès au service est absent sur cet PC: ", 0), 0u)
            << window.StatusText();
        EXPECT_FALSE(window.IsRunning());
    }
    ASSERT_TRUE(StatusBecomes("", 10s));
    EXPECT_TRUE(window.IsRunning());
}

TEST_F(ConsoleWindow, StartStopAndRestartLeaveTheWindowLiveAndEndWhenTheStateIsReached) {
    InstallService(BaseIni);
    TSvcWndBase& window = Open();
    ASSERT_TRUE(StatusBecomes("Service stopped"));
    // Clicked again while the start runs: the buttons are off and the handler refuses it.
    bool disabledMeanwhile = false;
    // Runs inside the event loop while the start is under way: it checks that both buttons are
    // disabled and that a second start is refused.
    QTimer::singleShot(0ms, &window, [&] {
        disabledMeanwhile = !Enabled("BtnSrvStart") && !Enabled("BtnPC");
        window.BtnSrvStartClick();
    });
    const auto started = std::chrono::steady_clock::now();
    // The click blocks the event loop for under 200 ms although the start waits for the service.
    EXPECT_LT(LongestHoldDuring([&] { W<QPushButton>("BtnSrvStart")->click(); }), 200ms);
    // The service reports running well within its wait hint of 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(disabledMeanwhile);
    EXPECT_EQ(State(), SERVICE_RUNNING);
    EXPECT_EQ(window.StatusText(), "Service is running");
    EXPECT_TRUE(ui_.Boxes.empty()) << ui_.Boxes.front().Text;

    ASSERT_TRUE(ProcessEventsUntil([&] { return Enabled("BtnConfigure"); }));
    const uint32_t firstPid = Service().QueryStatus().ProcessId;
    // OK with no changes still sends the configuration and restarts the service.
    WhenModalOpens([](QDialog* dialog) { Child<QPushButton>(dialog, "BtnOK")->click(); });
    EXPECT_LT(LongestHoldDuring([&] { W<QPushButton>("BtnConfigure")->click(); }), 200ms);
    EXPECT_TRUE(ui_.Boxes.empty()) << ui_.Boxes.front().Text;
    EXPECT_EQ(State(), SERVICE_RUNNING);
    EXPECT_NE(Service().QueryStatus().ProcessId, firstPid);

    ASSERT_TRUE(ProcessEventsUntil([&] { return Enabled("BtnSrvStop"); }));
    EXPECT_LT(LongestHoldDuring([&] { W<QPushButton>("BtnSrvStop")->click(); }), 200ms);
    EXPECT_EQ(State(), SERVICE_STOPPED);
    EXPECT_EQ(window.StatusText(), "Service stopped");

    // A hung service: the manager's answer decides, the window goes on meanwhile.
    StartDirectly();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Enabled("BtnSrvStop"); }));
    {
        // With the service stopped by signal, Configure times out and Stop fails, each with an
        // error box, and the window stays responsive.
        Frozen service(Service().QueryStatus().ProcessId);
        EXPECT_LT(LongestHoldDuring([&] { W<QPushButton>("BtnConfigure")->click(); }), 200ms);
        EXPECT_LT(LongestHoldDuring([&] { W<QPushButton>("BtnSrvStop")->click(); }), 200ms);
        EXPECT_EQ(ui_.Texts("error"),
                  (std::vector<std::string>{"Connection timed out", "Failed to stop service"}));
    }
    // Once it is continued, the stop already requested completes.
    EXPECT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }));
}

TEST_F(ConsoleWindow, AStartThatMakesNoProgressStillFails) {
    mkdir((manager_.Root() + "/testsvc").c_str(), 0755);
    // The mode file makes the test service start without ever reporting progress.
    WriteTextFile(manager_.Root() + "/testsvc/Stuck.mode", "stuck");
    TScManager::Open("", SC_MANAGER_ALL_ACCESS)
        .CreateService("Stuck", "Stuck", SERVICE_QUERY_STATUS, KV_TESTSVC_PROGRAM, "", "");
    TSvcWndBase& window = Open({}, "Stuck");
    ASSERT_TRUE(ProcessEventsUntil([&] { return Enabled("BtnSrvStart"); }));
    EXPECT_LT(LongestHoldDuring([&] { W<QPushButton>("BtnSrvStart")->click(); }), 200ms);
    // The start gives up with one error box, and the status stays at the last reported starting
    // state.
    EXPECT_EQ(ui_.Texts("error"), std::vector<std::string>{"Failed to start service"});
    EXPECT_EQ(window.StatusText(), "Service starting...");
    WriteTextFile(manager_.Root() + "/testsvc/Stuck.release", "");
}

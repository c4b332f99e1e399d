#include "platform/svcmgr/svcmgr_launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/errors.h"
#include "platform/svcmgr/svcmgr_launch.h"
#include "platform/svcmgr/svcmgr_logon.h"
#include "platform/svcmgr/svcmgr_output.h"
#include "platform/svcmgr/svcmgr_proto.h"

namespace {

// The launcher's child: the namespace's init, or the program's process where there is none.
volatile sig_atomic_t ChildPid = 0;

// SIGTERM to the launcher (the manager's kill of a service) kills its child at once: the
// program, or the namespace's init and with it everything in the namespace.
void OnEndRequest(int) {
    if (ChildPid > 0)
        kill(ChildPid, SIGKILL);
}

// How a process ended, as an exit status to pass on: its code, or 128 + its signal.
int ExitCodeOf(int waitStatus) {
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 127;
}

// Signal that the kernel sends the launcher when its manager ends (PR_SET_PDEATHSIG).
constexpr int ManagerGoneSignal = SIGUSR1;

// The launcher learns of its children's ends, and of its manager's, through a signalfd:
// SIGCHLD and ManagerGoneSignal stay blocked, so that none is lost between two waits.
TUniqueFd LauncherEvents() {
    sigset_t events;
    sigemptyset(&events);
    sigaddset(&events, SIGCHLD);
    sigaddset(&events, ManagerGoneSignal);
    sigprocmask(SIG_BLOCK, &events, nullptr);
    return TUniqueFd(signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Has the kernel send ManagerGoneSignal when `manager`, the launcher's parent, ends; a manager
// that has ended already sends it at once.
void WatchManager(pid_t manager) {
    prctl(PR_SET_PDEATHSIG, ManagerGoneSignal);
    if (getppid() != manager)
        raise(ManagerGoneSignal);
}

// Takes the events that have come; true when the manager's end is among them.
bool ReadEvents(const TUniqueFd& events) {
    bool managerGone = false;
    signalfd_siginfo event;
    while (events && read(events.Get(), &event, sizeof event) == sizeof event)
        managerGone |= event.ssi_signo == static_cast<uint32_t>(ManagerGoneSignal);
    if (!events) {
        sigset_t gone;
        sigemptyset(&gone);
        sigaddset(&gone, ManagerGoneSignal);
        const timespec now{};
        managerGone = sigtimedwait(&gone, nullptr, &now) == ManagerGoneSignal;
    }
    return managerGone;
}

// Forks, with SIGTERM's handler aware of the child from the moment it exists. The child starts
// with default signals.
pid_t ForkChild(int reportFd) {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &previous);
    struct sigaction action {};
    action.sa_handler = OnEndRequest;
    sigaction(SIGTERM, &action, nullptr);
    pid_t child = fork();
    if (child < 0)
        FailLaunch(reportFd, errno, SysErrorMessage(errno));
    if (child == 0) {
        RestoreDefaultSignals();
        return 0;
    }
    ChildPid = child;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return child;
}

// In the program's process, once it has its account's rights: it dies with its parent, so
// that a launcher (or init) killed outright takes the program along.
void EndWithParent(pid_t parent, int reportFd) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        FailLaunch(reportFd, errno, SysErrorMessage(errno));
    if (getppid() != parent)
        _exit(127);
}

[[noreturn]] void RunProgram(const TProgramStart& start, TOutputRelay* relay, pid_t parent) {
    try {
        if (relay)
            relay->ConnectProgram();
    } catch (const EOSError& e) {
        FailLaunch(start.ReportFd, e.Code, e.what());
    }
    start.TakeAccount();
    EndWithParent(parent, start.ReportFd);
    start.Execute();
    _exit(127);
}

// Makes the launcher's next child the init of a new PID namespace; false where that cannot be
// done (no CAP_SYS_ADMIN, namespaces disabled or at their limit). `own` keeps the launcher's
// own namespace for RestorePidNamespace.
bool UnsharePidNamespace(TUniqueFd& own) {
    own.Reset(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
    return unshare(CLONE_NEWPID) == 0;
}

// Children the launcher forks later (a PAM module's helper when the session closes) are born
// in its own namespace again, not in the one that ends with its init.
void RestorePidNamespace(const TUniqueFd& own) {
    if (own)
        setns(own.Get(), CLONE_NEWPID);
}

// The namespace's init (pid 1 there): dies with the launcher, forks the program's process
// (pid 2) and reaps every process of the namespace until the program's has ended, then ends
// with the program's status. The kernel kills what is left in the namespace before the
// launcher learns of that end. `lifeline` is the read end of a pipe whose write end only the
// launcher holds: once the death signal is set, its end tells of a launcher already gone.
[[noreturn]] void RunNamespaceInit(const TProgramStart& start, TOutputRelay* relay,
                                   TUniqueFd lifeline) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        FailLaunch(start.ReportFd, errno, SysErrorMessage(errno));
    pollfd launcherGone{lifeline.Get(), POLLIN, 0};
    if (poll(&launcherGone, 1, 0) != 0)
        _exit(127);
    lifeline.Reset();
    pid_t program = fork();
    if (program < 0)
        FailLaunch(start.ReportFd, errno, SysErrorMessage(errno));
    if (program == 0)
        RunProgram(start, relay, 1);
    close(ServiceChannelFd);
    close(start.ReportFd);
    if (relay)
        relay->CloseAll();
    for (;;) {
        int status = 0;
        pid_t done = waitpid(-1, &status, 0);
        if (done == program)
            _exit(ExitCodeOf(status));
        if (done < 0 && errno != EINTR)
            _exit(127);
    }
}

// Reaps the children that have ended, without waiting. Returns the exit status to pass on
// once `child` has ended, -1 while it runs.
int ReapEnded(pid_t child) {
    for (;;) {
        // Seen before it is reaped, so that the SIGTERM handler never signals a pid that was
        // freed and perhaps given to another process.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                continue;
            return 127;
        }
        if (info.si_pid == 0)
            return -1;
        if (info.si_pid == child)
            ChildPid = 0;
        int status = 0;
        while (waitpid(info.si_pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (info.si_pid == child)
            return ExitCodeOf(status);
    }
}

using TClock = std::chrono::steady_clock;
constexpr TClock::time_point Never = TClock::time_point::max();

// Milliseconds until `deadline` for poll(): -1 for Never, at least 0.
int PollTimeout(TClock::time_point deadline) {
    if (deadline == Never)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Relays the program's output and reaps children until `child` has ended; returns its status.
// Once the manager has gone, `child` is killed OrphanedProgramGrace later.
int Supervise(pid_t child, const TUniqueFd& events, TOutputRelay* relay) {
    bool managerGone = false;
    TClock::time_point killAt = Never;
    for (;;) {
        const int code = ReapEnded(child);
        if (code >= 0)
            return code;
        if (killAt != Never && TClock::now() >= killAt) {
            kill(child, SIGKILL); // not reaped yet: the pid is still the child's
            killAt = Never;
        }
        std::vector<pollfd> fds{{events.Get(), POLLIN, 0}};
        if (relay)
            for (int fd : relay->OpenReadEnds())
                fds.push_back({fd, POLLIN, 0});
        // Without a signalfd (it could not be made), events are looked for every 50 ms.
        int timeout = PollTimeout(killAt);
        if (!events)
            timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        if (poll(fds.data(), fds.size(), timeout) < 0)
            continue;
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0)
                relay->Pump(fds[i].fd);
        if (ReadEvents(events) && !managerGone) {
            managerGone = true;
            killAt = TClock::now() + OrphanedProgramGrace;
        }
    }
}

// The processes whose parent is the launcher, read from /proc.
std::vector<pid_t> LauncherChildren() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc)
        return children;
    while (const dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold anything, so look after its last ')'.
        size_t close = line.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos &&
            std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == self)
            children.push_back(static_cast<pid_t>(pid));
    }
    return children;
}

// Kills and reaps every process the launcher has adopted, and those they leave in turn, until
// it has no child left (a process stuck in the kernel is given up after 5 s). In a namespace,
// the kernel has done that already for the service's processes.
void EndLeftovers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        for (pid_t child : LauncherChildren())
            kill(child, SIGKILL);
        int status = 0;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (done < 0 && errno == ECHILD)
            return;
        usleep(2000);
    }
}

} // namespace

void RestoreDefaultSignals() {
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void BecomeSubreaper(int reportFd) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        FailLaunch(reportFd, errno, SysErrorMessage(errno));
}

void RunLauncher(TLogonSession& session, const TProgramStart& start) {
    // Writing to the manager's output that has gone away drops the line, not the launcher.
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE})
        signal(sig, SIG_IGN);
    TUniqueFd events = LauncherEvents();
    WatchManager(start.Manager);
    std::optional<TOutputRelay> relay;
    try {
        if (start.RelayOutput)
            relay.emplace();
    } catch (const EOSError& e) {
        FailLaunch(start.ReportFd, e.Code, e.what());
    }
    TOutputRelay* output = relay ? &*relay : nullptr;
    TUniqueFd ownNamespace;
    const bool isolated = UnsharePidNamespace(ownNamespace);
    int lifeline[2] = {-1, -1};
    if (isolated && pipe2(lifeline, O_CLOEXEC) != 0)
        FailLaunch(start.ReportFd, errno, SysErrorMessage(errno));
    const pid_t launcher = getpid();
    const pid_t child = ForkChild(start.ReportFd);
    if (child == 0) {
        events.Reset();
        if (!isolated)
            RunProgram(start, output, launcher);
        close(lifeline[1]);
        RunNamespaceInit(start, output, TUniqueFd(lifeline[0]));
    }
    TUniqueFd lifelineHeld(lifeline[1]);
    if (isolated) {
        close(lifeline[0]);
        RestorePidNamespace(ownNamespace);
    }
    ownNamespace.Reset();
    // The channel and the report pipe belong to the service alone: the manager sees their
    // ends when the service's own ends go.
    close(ServiceChannelFd);
    close(start.ReportFd);
    if (output)
        output->CloseWriteEnds();
    const int code = Supervise(child, events, output);
    EndLeftovers();
    if (output)
        output->Drain();
    session.Close();
    _exit(code);
}

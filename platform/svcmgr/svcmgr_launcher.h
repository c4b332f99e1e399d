// The launcher's life: the child that the manager forked stays with the service for its whole
// life, as root, and is the process the service's status names.
//
// Where it may (root), it makes a new PID namespace and forks the namespace's init, which
// forks the program's process and ends with the program's exit status: the kernel then kills
// every process left in the namespace, a chain of daemons that fork and exit as fast as they
// can included, and nothing started inside can leave it. The init dies with the launcher
// (PR_SET_PDEATHSIG). Where no PID namespace can be made (the manager does not run as root),
// the launcher, a child subreaper, forks the program itself and kills and reaps what the
// program left behind after it ends.
//
// SIGTERM to the launcher kills the program (or the namespace) at once; SIGINT, SIGHUP and
// SIGQUIT are ignored. A manager that ends without stopping its services (killed) closes their
// channels, which a service takes for a system shutdown: its launcher ends the program (or the
// namespace) OrphanedProgramGrace later if it is still there, so that no program outlives its
// manager for long, whether or not it heeds its channel. The launcher relays what a root service
// prints (svcmgr_output.h), closes the PAM session once the service's processes are gone and ends
// with the program's exit status (128 + signal for a signal).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

class TLogonSession;

inline constexpr std::chrono::seconds OrphanedProgramGrace{5};

// Writes the failure to the report pipe (the manager reads it as the launch's failure) and ends
// the process.
[[noreturn]] void FailLaunch(int reportFd, int code, const std::string& text);

// Signals as a new program expects them: default actions (of those the manager and the
// launcher change), none blocked.
void RestoreDefaultSignals();

// The launcher adopts every process that the program, or a PAM module, leaves behind (a daemon
// started with setsid, say), so that it can end them with the program.
void BecomeSubreaper(int reportFd);

struct TProgramStart {
    int ReportFd = -1;
    // The manager that forked the launcher: its end starts the grace above.
    pid_t Manager = -1;
    // The program's standard output and error reach the manager's through the relay; without
    // it, they stay what the launcher has (/dev/null for a user account).
    bool RelayOutput = false;
    // In the program's process: takes the account's rights (before the process is bound to
    // its parent's life, which a change of credentials would undo).
    std::function<void()> TakeAccount;
    // In the program's process, last: executes the program; never returns.
    std::function<void()> Execute;
};

// Runs the program as described above and ends with its exit status.
[[noreturn]] void RunLauncher(TLogonSession& session, const TProgramStart& start);

// Texts of the service manager, its client and the service application framework.
#pragma once

#include <cstdint>

namespace svctext {

// State texts, as the service console shows them.
inline constexpr const char* StateStopped = "Service stopped";
// The state texts up to StatePaused are what ServiceStateText returns for states 1 to 7 in this
// order, so reordering these lines changes nothing, but changing a case in the switch below
// changes which text a state shows.
inline constexpr const char* StateStartPending = "Service starting...";
inline constexpr const char* StateStopPending = "Service stopping...";
inline constexpr const char* StateRunning = "Service is running";
inline constexpr const char* StateContinuePending = "Service resuming...";
inline constexpr const char* StatePausePending = "Service pausing...";
inline constexpr const char* StatePaused = "Service paused";
// The fallback text: ServiceStateText returns it for 0, for 8 and for every other value outside 1
// to 7, so an unexpected state still gets a printable text.
inline constexpr const char* StateUnknown = "Service state unknown";

// Text of a service state (1 to 7); any other value is unknown.
inline const char* ServiceStateText(uint32_t state) {
    // Each case returns a pointer to a constant with static lifetime, which callers may keep; for
    // example, state 4 gives "Service is running" and state 6 gives "Service pausing...".
    switch (state) {
    case 1:
        return StateStopped;
    case 2:
        return StateStartPending;
    case 3:
        return StateStopPending;
    case 4:
        return StateRunning;
    case 5:
        return StateContinuePending;
    case 6:
        return StatePausePending;
    case 7:
        return StatePaused;
    default:
        return StateUnknown;
    }
}

// Error texts of the manager's own error codes.
inline constexpr const char* ErrRequestTimeout =
    "The service did not respond to the request in time.";
inline constexpr const char* ErrAlreadyRunning = "The service is already running.";
// A printf-style format with one %s for the service name; like every format in this namespace, it
// needs exactly one argument of the matching type for each conversion, in order.
inline constexpr const char* ErrDoesNotExist = "The service \"%s\" is not installed.";
inline constexpr const char* ErrCannotAcceptControl =
    "The service cannot accept this control request in its present state.";
inline constexpr const char* ErrNotActive = "The service is not running.";
inline constexpr const char* ErrProcessAborted = "The service process ended unexpectedly.";
// The first %s is the account and the second a reason; the two texts after ErrAccountRefused are
// lowercase with no final stop, the shape of that reason.
inline constexpr const char* ErrLogonFailed =
    "The service did not start: logon failure for the account \"%s\" (%s).";
inline constexpr const char* ErrLogonUnknownUser = "no such user";
// Takes the same two arguments as ErrLogonFailed, the account and then the reason, without the
// leading "did not start" clause.
inline constexpr const char* ErrAccountRefused = "Logon failure for the account \"%s\" (%s).";
inline constexpr const char* ErrLogonBadPassword = "wrong password or account refused";
inline constexpr const char* ErrMarkedForDelete = "The service has been marked for deletion.";
inline constexpr const char* ErrExists = "The service \"%s\" is already installed.";
inline constexpr const char* ErrNotInExe = "The program of the service does not implement it.";
inline constexpr const char* ErrStoppedAtStart =
    "The service stopped while it was being started (exit code %d).";
inline constexpr const char* ErrShutdownInProgress = "The service manager is shutting down.";
inline constexpr const char* ErrManagerUnavailable = "The service manager is not running (%s).";
inline constexpr const char* ErrManagerNoAnswer = "The service manager did not answer in time.";
inline constexpr const char* ErrManagerBadAnswer = "The service manager sent a malformed answer.";
inline constexpr const char* ErrBadRequest = "Malformed request to the service manager.";
inline constexpr const char* ErrRequestTooLong = "Request to the service manager too long.";
inline constexpr const char* ErrUnknownRequest = "Unknown request to the service manager.";
inline constexpr const char* ErrInvalidName = "Invalid service name.";
inline constexpr const char* ErrInvalidDisplayName = "Invalid display name.";
inline constexpr const char* ErrInvalidPath =
    "The service program must be given with its absolute path.";
inline constexpr const char* ErrInvalidAccount = "Invalid logon account.";
inline constexpr const char* ErrInvalidPassword = "Invalid password.";
inline constexpr const char* ErrInvalidStartType = "Invalid start type.";
inline constexpr const char* ErrNameStartsWithDot =
    "Invalid service name: a service name may not begin with \".\".";
// %zu needs a size_t argument; an int passed here is undefined behaviour on platforms where the
// two differ in size.
inline constexpr const char* ErrNameTooLong =
    "Invalid service name: a service name may have at most %zu characters.";
inline constexpr const char* ErrServiceDisabled =
    "The service cannot be started because it is disabled.";
inline constexpr const char* ErrTooManyClients =
    "Too many connections to the service manager from this user.";
inline constexpr const char* ErrInvalidControl = "Invalid control code.";
// The first %s is the account and the second a reason, such as the lowercase fragments that
// follow.
inline constexpr const char* ErrCannotPrepareDirectory =
    "The service did not start: its program directory cannot be opened to the account \"%s\" "
    "(%s).";
// A lowercase reason fragment without %s, in the shape of the reason ErrCannotPrepareDirectory and
// ErrCannotTakeBackDirectory take.
inline constexpr const char* ErrLaunchNoLongerWanted = "its service manager has ended meanwhile";
inline constexpr const char* ErrCannotTakeBackDirectory =
    "The service did not start: its program directory cannot be taken back from the account "
    "that had it (%s).";
// A reason fragment with its own %s: printf does not rescan inserted text, so this program name
// must be filled in before the result is passed as another format's %s argument.
inline constexpr const char* ErrOtherProgramInDirectory =
    "it holds another program, %s, which root would run beside the files the account writes: "
    "remove it, or keep it in a directory of its own";
// Like ErrOtherProgramInDirectory, its %s, a path, has to be formatted before the fragment is
// placed into an outer message.
inline constexpr const char* ErrAsideNotRootsOnly =
    "%s is not a directory of root's only: remove it, so that root's files can be kept there";
inline constexpr const char* ErrPipeNameInvalid = "Invalid pipe name \"%s\".";
inline constexpr const char* ErrPipeNotDeclared =
    "The program of the service does not declare the pipe \"%s\".";
// The limit goes through %zu and so must be a size_t.
inline constexpr const char* ErrTooManyPipes = "A service may have at most %zu pipe names.";
// The argument order is fixed: the pipe name first, then the service that owns it.
inline constexpr const char* ErrPipeNameTaken = "The pipe name \"%s\" belongs to service \"%s\".";
inline constexpr const char* ErrHandleClosed = "The handle is not open.";
// The program path first, then the reason text.
inline constexpr const char* ErrCannotRun = "Cannot run the service program %s: %s";
// The account name first, then the reason text.
inline constexpr const char* ErrCannotSwitchUser = "Cannot switch to the account \"%s\": %s";
inline constexpr const char* ErrCannotSave = "Cannot save the service registry: %s";

// Daemon messages (standard error).
inline constexpr const char* MsgManagerStarted = "svcmgr: service manager running, socket %s";
inline constexpr const char* MsgManagerStopped = "svcmgr: service manager stopped";
// Has no "svcmgr:" prefix and no final stop; its %s takes one argument.
inline constexpr const char* MsgAlreadyServing = "another service manager serves %s";
inline constexpr const char* MsgBadRegistryFile = "svcmgr: registry file left out: %s";
inline constexpr const char* MsgAutoStarting = "svcmgr: starting service %s (automatic)";
// Three arguments in order: the service name, a reason text and an int error number for %d.
inline constexpr const char* MsgAutoStartFailed =
    "svcmgr: automatic start of service %s failed: %s (error %d)";
inline constexpr const char* MsgKilledAtShutdown =
    "svcmgr: service %s did not stop in time; killed";

// The administrator's client.
inline constexpr const char* CliUsage =
    "usage: svcmgr run [--shutdown-timeout SECONDS] [--launch-timeout SECONDS]\n"
    "       svcmgr list\n"
    "       svcmgr query NAME\n"
    "       svcmgr start NAME\n"
    "       svcmgr stop NAME\n"
    "       svcmgr starttype NAME auto|demand|disabled\n"
    "       svcmgr config NAME [account USER]   (the password is read from standard input)\n"
    "       svcmgr \\\\PC list | query NAME | start NAME | stop NAME | config NAME ...\n"
    "       svcmgr bridge   (run by ssh from another PC's console or client)\n";

// `svcmgr config`.
inline constexpr const char* CliPasswordPrompt = "Password of %s: ";
// Takes the service name, then the new account.
inline constexpr const char* CliAccountChanged =
    "The logon account of %s is now %s; it applies from the next start.";
// Takes the account, then a directory it cannot write.
inline constexpr const char* CliAccountCannotWrite = "warning: the account %s cannot write %s";
inline constexpr const char* CliConfirmAccount = "Change the account all the same? [y/N] ";
inline constexpr const char* CliAccountNotChanged = "The logon account of %s was not changed.";
// The %s takes a reason, for example one of the three lowercase fragments below.
inline constexpr const char* CliDirectoriesNotChecked =
    "warning: the directories the account must write to were not checked: %s.";
inline constexpr const char* CliConfigNotRoots = "the service's configuration is not root's own";
// A fragment with its own %s for the program, filled before it goes into CliDirectoriesNotChecked.
inline constexpr const char* CliProgramDidNotTell = "its program %s did not tell them";
// The count of directories left out goes through %zu as a size_t.
inline constexpr const char* CliTooManyDirectories = "%zu of them were left out";
// Four %s conversions: the configuration, the service, the keeping directory and the suffix after
// NAME.; a missing argument here is undefined behaviour.
inline constexpr const char* CliTakeBackNote =
    "At the next start the service runs on root's own configuration %s of %s; the files the "
    "account left will be kept in %s (as NAME.%s) for you to read, and never read by the "
    "service.";
// Two %s conversions, the keeping directory and the suffix, with the same wording as
// CliTakeBackNote but no root configuration.
inline constexpr const char* CliTakeBackNoRootConfig =
    "At the next start the service runs without a configuration: root had none when the "
    "account took it over; the files the account left will be kept in %s (as NAME.%s) for you "
    "to read, and never read by the service.";

// Start types as `svcmgr query` shows them.
inline constexpr const char* StartTypeAuto = "automatic";
// These three texts are the start types as `svcmgr query` prints them, while the client's commands
// spell them auto, demand and disabled.
inline constexpr const char* StartTypeDemand = "on demand";
inline constexpr const char* StartTypeDisabled = "disabled";

// The service application framework.
inline constexpr const char* AppNotUnderManager =
    "%s is a service program: the service manager runs it (svcmgr start NAME).\n"
    "Use -INSTALL to register it, -UNINSTALL to remove it (add -SILENT to print nothing).";
inline constexpr const char* AppInstalled = "Service \"%s\" installed.";
inline constexpr const char* AppUninstalled = "Service \"%s\" uninstalled.";
inline constexpr const char* AppInstallFailed = "Service \"%s\" could not be installed: %s";
// Both %s take the service name, so the caller passes the same name twice.
inline constexpr const char* AppAlreadyInstalledHint =
    "To change its logon account: svcmgr config %s account USER (the password is read from "
    "standard input); its start type: svcmgr starttype %s auto|demand|disabled.";
inline constexpr const char* AppUninstallFailed = "Service \"%s\" could not be uninstalled: %s";
// The first %s takes an action, in the lowercase shape of the AppAction texts below, and the
// second a reason.
inline constexpr const char* AppServiceFailed = "Service failed on %s: %s";
// The action words are lowercase so that they read as part of the sentence in AppServiceFailed.
inline constexpr const char* AppActionStart = "start";
inline constexpr const char* AppActionExecute = "execute";
inline constexpr const char* AppActionStop = "stop";
inline constexpr const char* AppActionShutdown = "shutdown";
inline constexpr const char* AppActionInterrogate = "interrogate";

} // namespace svctext

// The application object of a service program: install switches, or the run under the
// manager.
#include <cstdio>
#include <iostream>
#include <strings.h>

#include "platform/procpath.h"
#include "platform/svcapp.h"
#include "platform/svcapp_channel.h"
#include "platform/svcmgr/svcmgr_client.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_texts.h"

namespace {

// Compares `a` with `b` letter by letter, raising only `a`'s ASCII lower-case letters, so `b` must
// be written in upper case; both must end together, e.g. "install" matches "INSTALL" but
// "INSTALLX" does not, because `b[7]` is already the terminator.
bool SameTextAscii(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i])
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// True when `arg` is the switch `name` given with "-" or "/", in any letter case.
bool IsSwitch(const std::string& arg, const char* name) {
    // The length check keeps a bare "-" or "/" from matching; `substr(1)` drops the prefix before
    // the comparison.
    return arg.size() > 1 && (arg[0] == '-' || arg[0] == '/') && SameTextAscii(arg.substr(1), name);
}

// Keeps what follows the last '/', or the whole path when there is none.
std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

TServiceApplication::TServiceApplication(int argc, char** argv) {
    // The name is used only in the message shown when the program was not started by the manager;
    // an empty argv falls back to "service".
    programName_ = argc > 0 && argv[0] ? BaseName(argv[0]) : std::string("service");
    for (int i = 1; i < argc; ++i)
        args_.emplace_back(argv[i]);
}

TServiceApplication::~TServiceApplication() = default;

int TServiceApplication::Run() {
    // Every argument is scanned, so the order of switches does not matter and unknown arguments
    // are ignored; when several are given, ACCOUNTDIRS wins over INSTALL, and INSTALL wins over
    // UNINSTALL.
    bool install = false, uninstall = false, silent = false, accountDirs = false;
    for (const std::string& arg : args_) {
        install = install || IsSwitch(arg, "INSTALL");
        uninstall = uninstall || IsSwitch(arg, "UNINSTALL");
        silent = silent || IsSwitch(arg, "SILENT");
        accountDirs = accountDirs || IsSwitch(arg, "ACCOUNTDIRS");
    }
    if (accountDirs)
        return PrintAccountDirectories();
    if (install)
        return Install(silent);
    if (uninstall)
        return Uninstall(silent);
    return RunAsService();
}

int TServiceApplication::Install(bool silent) {
    // Each service is tried on its own: a failure sets the exit code to 1 but the remaining
    // services are still installed.
    int result = 0;
    for (const auto& service : services_) {
        try {
            // An empty machine name means the manager of this PC; a new connection is opened for
            // each service.
            TScManager manager =
                TScManager::Open("", SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
            manager.CreateService(service->Name, service->DisplayName, SERVICE_QUERY_STATUS,
                                  ProgramFilePath(), service->ServiceStartName, service->Password,
                                  service->StartType);
            if (!silent)
                std::cout << svcproto::Format(svctext::AppInstalled, service->Name.c_str()) << "\n";
        } catch (const std::exception& e) {
            result = 1;
            // Null when the failure is not an OS error, in which case no hint about an existing
            // service is printed.
            const auto* os = dynamic_cast<const EOSError*>(&e);
            if (!silent)
                std::cerr << svcproto::Format(svctext::AppInstallFailed, service->Name.c_str(),
                                              e.what())
                          << "\n";
            // Installing again cannot change an installed service; the manager's client can.
            if (!silent && os && os->Code == ERROR_SERVICE_EXISTS)
                std::cerr << svcproto::Format(svctext::AppAlreadyInstalledHint,
                                              service->Name.c_str(), service->Name.c_str())
                          << "\n";
        }
    }
    return result;
}

int TServiceApplication::Uninstall(bool silent) {
    // Like Install, a failure for one service gives exit code 1 without skipping the rest.
    int result = 0;
    for (const auto& service : services_) {
        try {
            TScManager manager = TScManager::Open("", SC_MANAGER_CONNECT);
            manager.OpenService(service->Name, SERVICE_DELETE).Delete();
            if (!silent)
                std::cout << svcproto::Format(svctext::AppUninstalled, service->Name.c_str())
                          << "\n";
        } catch (const std::exception& e) {
            result = 1;
            if (!silent)
                std::cerr << svcproto::Format(svctext::AppUninstallFailed, service->Name.c_str(),
                                              e.what())
                          << "\n";
        }
    }
    return result;
}

int TServiceApplication::PrintAccountDirectories() {
    std::vector<std::string> all;
    for (const auto& service : services_) {
        std::vector<std::string> directories;
        // All directories are gathered before anything is printed, so when any one service cannot
        // tell its own, nothing is printed and the exit code is 3.
        if (!service->AccountDirectories(directories))
            return ExitAccountDirectoriesUnknown;
        all.insert(all.end(), directories.begin(), directories.end());
    }
    // A path with a line break cannot be given one a line; nothing could check it.
    for (const std::string& directory : all)
        if (!directory.empty() && directory.find('\n') == std::string::npos)
            std::cout << directory << "\n";
    // Flushing first lets a failed write show up in the stream state, which turns into exit code
    // 1.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int TServiceApplication::RunAsService() {
    std::string serviceName;
    // A negative result means no manager channel was passed, so the program was not started by the
    // manager and exits with 2.
    int channel = TakeManagerChannel(serviceName);
    if (channel < 0) {
        std::cerr << svcproto::Format(svctext::AppNotUnderManager, programName_.c_str()) << "\n";
        return 2;
    }
    TService* chosen = nullptr;
    for (const auto& service : services_) {
        // The name matches regardless of letter case; without a name, a program with exactly one
        // service runs that one. When several services match, the last one wins.
        bool named =
            !serviceName.empty() && strcasecmp(service->Name.c_str(), serviceName.c_str()) == 0;
        if (named || (serviceName.empty() && services_.size() == 1))
            chosen = service.get();
    }
    if (!chosen) {
        // The manager still expects a status on the channel, so a stopped status carrying
        // ERROR_SERVICE_NOT_IN_EXE is sent before exiting with 1.
        TServiceChannel reply(channel);
        TServiceStatus stopped;
        stopped.Win32ExitCode = ERROR_SERVICE_NOT_IN_EXE;
        reply.Send(stopped);
        return 1;
    }
    // The channel descriptor is handed over to the service, which keeps it until its service
    // thread ends.
    return chosen->RunService(channel);
}

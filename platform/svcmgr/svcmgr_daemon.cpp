/*
 * Runs the service manager. Setup routes signals into a signalfd, prepares the state and pipe
 * directories, takes an exclusive lock so that one manager serves a directory, loads the service
 * table, binds a SEQPACKET socket any user may connect to, and starts the automatic services. Loop
 * polls the signalfd, the listener, the table's watched descriptors and each client not waiting on
 * a start; it serves whichever are ready, then applies table deadlines and client idle limits.
 * Clients live in a map keyed by id. A Start is answered later through the table's callback
 * AnswerStart, and a waiting client is neither read nor closed for idleness meanwhile.
 */
#include "platform/svcmgr/svcmgr_daemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/namedpipe.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_services.h"
#include "platform/svcmgr/svcmgr_texts.h"
#include "platform/svcroot.h"
#include "platform/uniquefd.h"

using svcproto::TClientRequest;
using svcproto::TOp;
using TClock = std::chrono::steady_clock;

namespace {

// Requests read from one client per wakeup, so one busy client cannot keep the loop from the
// others.
constexpr int MessagesPerWakeup = 16;
// Connections taken from the backlog per wakeup: enough to drain it quickly, few enough that
// a user who keeps connecting does not hold up the answers to others.
constexpr int AcceptsPerWakeup = 64;
// Client id of the starts the manager makes by itself.
constexpr uint64_t ManagerClient = 0;

// One accepted connection. Admin is set for peer uid 0 or the manager's own effective uid; it
// decides which requests Dispatch allows and whether the client counts against a per-user share.
struct TClient {
    TUniqueFd Fd;
    bool Admin = false;
    uid_t Uid = 0;
    TClock::time_point LastActivity; // the connection, or its last request that succeeded
    // Set while a Start answer is pending: the client is then left out of poll and of idle closing
    // until AnswerStart clears the flag.
    bool AwaitingStart = false;
};

void MakeDirectories(const std::string& path, mode_t mode) {
    // Searching from index 1 skips the leading slash, so "/run/a" creates "/run" and then
    // "/run/a". A directory that already exists (EEXIST) is passed over, and the loop ends after
    // the full path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            throw EOSError(errno, part + ": " + SysErrorMessage(errno));
        if (slash == std::string::npos)
            return;
    }
}

// The registry values that a Create or ChangeConfig request carries.
TRegisteredService RegistrationOf(const svcproto::TClientRequest& r) {
    TRegisteredService service;
    service.Name = r.ServiceName;
    service.DisplayName = r.DisplayName;
    service.BinaryPath = r.BinaryPathName;
    service.StartName = r.ServiceStartName;
    service.Password = r.Password;
    service.StartType = r.StartType;
    return service;
}

void Say(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

// The op of a request, read from its header when there is one, for the error answer.
TOp OpOfRawRequest(const char* data, size_t size) {
    // A message shorter than the header gets op 0, which the client treats as a refusal of the
    // connection itself.
    if (size < 8)
        return static_cast<TOp>(0);
    // The op sits in the low 16 bits of the 32-bit word at bytes 4 to 7.
    svcproto::TWireReader in(data + 4, 4);
    return static_cast<TOp>(in.U32() & 0xFFFF);
}

} // namespace

struct TServiceManagerDaemon::TImpl {
    TDaemonOptions options;
    TUniqueFd lockFd, signalFd, listenFd;
    std::string socketPath;
    std::map<uint64_t, TClient> clients;
    // Ids start at 1 because 0 is ManagerClient, the id of starts the manager makes by itself.
    uint64_t nextClientId = 1;
    std::unique_ptr<TServiceTable> table;
    bool shuttingDown = false;
    TClock::time_point shutdownDeadline{};

    void Setup();
    void Loop();
    void HandleSignals();
    void AcceptClients();
    void ServeClient(uint64_t id);
    // Answers one request; `deferred` is set when a start answers later.
    std::string Dispatch(uint64_t id, const TClient& client, const TClientRequest& request,
                         bool& deferred);
    void SendAnswer(uint64_t id, const std::string& answer);
    void AnswerStart(uint64_t id, const std::string& name, int code, const std::string& text,
                     const TServiceStatus& s);
    void StartAutomaticServices();
    // True when a new connection of this user fits its share of the client slots.
    bool HasRoomFor(bool admin, uid_t uid) const;
    void CloseIdleClients(TClock::time_point now);
    int PollTimeout(TClock::time_point now) const;
};

void TServiceManagerDaemon::TImpl::Setup() {
    // Signals arrive through the signalfd; children unblock them again before exec.
    sigset_t handled;
    // These are blocked before the signalfd exists, so they never run their default actions and
    // are read only through signalFd.
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0)
        throw OSErrorFromErrno(errno);
    // A write to a closed peer then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    signalFd.Reset(signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signalFd)
        throw OSErrorFromErrno(errno);

    std::string runtimeDir = SvcMgrRuntimeDir();
    MakeDirectories(runtimeDir, 0755);
    MakeDirectories(SvcMgrStateDir(), 0755);
    // The pipe directory is root's from the start: only the manager binds the pipes of its
    // services there, so no user can take a name before its service runs.
    MakeDirectories(PipeDir(), 0755);
    struct stat pipeDir {};
    // lstat does not follow a symlink, so the path itself must be a directory owned by the
    // manager's effective uid that accepts mode 0755; anything else stops setup with EACCES.
    if (lstat(PipeDir().c_str(), &pipeDir) != 0 || !S_ISDIR(pipeDir.st_mode) ||
        pipeDir.st_uid != geteuid() || chmod(PipeDir().c_str(), 0755) != 0)
        throw EOSError(EACCES, PipeDir() + ": " + SysErrorMessage(EACCES));

    // One manager per directory: the lock is held for the whole run.
    std::string lockPath = runtimeDir + "/svcmgr.lock";
    lockFd.Reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lockFd)
        throw OSErrorFromErrno(errno);
    socketPath = SvcMgrSocketPath();
    // LOCK_NB makes a second manager fail at once with EBUSY instead of waiting for the first one
    // to exit.
    if (flock(lockFd.Get(), LOCK_EX | LOCK_NB) != 0)
        throw EOSError(EBUSY, svcproto::Format(svctext::MsgAlreadyServing, socketPath.c_str()));
    // The lock is ours: the socket files of an earlier run are stale, whoever still holds
    // their listeners (an instance of a service that run started, or a copy of its listener
    // elsewhere). Its services' pipes are bound again for the services started now.
    ClearPipeDirectory();

    // The table reports each start's outcome through this callback, which is how a deferred Start
    // request gets its answer.
    table = std::make_unique<TServiceTable>(
        TServiceRegistry(SvcMgrStateDir() + "/services"),
        [this](uint64_t id, const std::string& name, int code, const std::string& text,
               const TServiceStatus& status) { AnswerStart(id, name, code, text, status); },
        options.LaunchTimeout);
    // Registry problems are logged, and setup goes on with whatever loaded.
    for (const std::string& problem : table->Load())
        Say(svcproto::Format(svctext::MsgBadRegistryFile, problem.c_str()));

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        throw OSErrorFromErrno(ENAMETOOLONG);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Nonblocking, so AcceptClients can drain the backlog until accept fails.
    listenFd.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listenFd)
        throw OSErrorFromErrno(errno);
    unlink(socketPath.c_str()); // left by a manager that was killed; the lock is ours
    // Mode 0666 lets any local user connect, and Dispatch decides per request what each may do.
    // Extra connects wait in the backlog of 64, and the client bounds that wait with its send
    // timeout.
    if (bind(listenFd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(socketPath.c_str(), 0666) != 0 || listen(listenFd.Get(), 64) != 0)
        throw OSErrorFromErrno(errno);
    Say(svcproto::Format(svctext::MsgManagerStarted, socketPath.c_str()));
    // Runs once the socket is bound; outcomes that arrive later reach AnswerStart under
    // ManagerClient once the loop runs.
    StartAutomaticServices();
}

void TServiceManagerDaemon::TImpl::Loop() {
    std::vector<pollfd> fds;
    std::vector<TServiceTable::TWatch> watches;
    std::vector<uint64_t> polledClients;
    for (;;) {
        TClock::time_point now = TClock::now();
        // Shutdown ends once no service process is left, or at the deadline after the remaining
        // ones are killed.
        if (shuttingDown && !table->HasProcesses())
            return;
        if (shuttingDown && now >= shutdownDeadline) {
            table->KillAll([](const std::string& name) {
                Say(svcproto::Format(svctext::MsgKilledAtShutdown, name.c_str()));
            });
            return;
        }

        // fds is laid out as the signalfd at 0, the listener at 1, the watches from 2, and then
        // the polled clients; the index arithmetic below relies on this order.
        fds.clear();
        polledClients.clear();
        fds.push_back({signalFd.Get(), POLLIN, 0});
        fds.push_back({listenFd.Get(), POLLIN, 0});
        // The watches are copied on each pass so their indices still match fds after poll.
        watches = table->Watches();
        for (const auto& watch : watches)
            fds.push_back({watch.Fd, POLLIN, 0});
        for (const auto& [id, client] : clients) {
            // A client waiting for a start is not polled, so any further requests it sends stay
            // queued in its socket.
            if (client.AwaitingStart)
                continue;
            fds.push_back({client.Fd.Get(), POLLIN, 0});
            polledClients.push_back(id);
        }

        int ready = poll(fds.data(), fds.size(), PollTimeout(now));
        if (ready < 0 && errno != EINTR)
            throw OSErrorFromErrno(errno);
        if (ready > 0) {
            // Reports and channels first, so that a service's last words are read before
            // its end is handled.
            for (size_t i = 0; i < watches.size(); ++i)
                if (fds[2 + i].revents)
                    table->OnReadable(watches[i]);
            if (fds[0].revents)
                HandleSignals();
            if (fds[1].revents)
                AcceptClients();
            // Clients accepted above are not in polledClients, and ServeClient looks each id up
            // again, so a client dropped in the meantime is skipped.
            for (size_t i = 0; i < polledClients.size(); ++i)
                if (fds[2 + watches.size() + i].revents)
                    ServeClient(polledClients[i]);
        }
        now = TClock::now();
        // Deadlines and idle limits are checked after every wakeup, including a timeout or EINTR.
        table->CheckDeadlines(now);
        CloseIdleClients(now);
    }
}

int TServiceManagerDaemon::TImpl::PollTimeout(TClock::time_point now) const {
    // Sleeps at most 60 s, and less when a table deadline, the shutdown deadline or a client's
    // idle expiry comes sooner.
    TClock::time_point next = now + std::chrono::seconds(60);
    if (auto deadline = table->NextDeadline())
        next = std::min(next, *deadline);
    if (shuttingDown)
        next = std::min(next, shutdownDeadline);
    for (const auto& [id, client] : clients)
        if (!client.AwaitingStart)
            next = std::min(next, client.LastActivity + options.ClientIdleTimeout);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // duration_cast truncates, so 1 ms is added to wake at or after the deadline rather than just
    // before it: 2.6 ms left gives 2 + 1 = 3. A deadline already passed gives a negative value,
    // which is clamped to 0.
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

void TServiceManagerDaemon::TImpl::HandleSignals() {
    signalfd_siginfo info;
    bool children = false;
    // The signalfd is nonblocking, so this reads until it is empty. SIGHUP is blocked too and is
    // read and dropped here.
    while (read(signalFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD)
            children = true;
        else if ((info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) && !shuttingDown) {
            shuttingDown = true;
            shutdownDeadline = TClock::now() + options.ShutdownTimeout;
            table->BeginShutdown();
        }
    }
    // SIGCHLD may be merged or come before the child's last report: reap whatever ended.
    if (children)
        table->ReapChildren();
}

bool TServiceManagerDaemon::TImpl::HasRoomFor(bool admin, uid_t uid) const {
    if (clients.size() >= options.MaxClients)
        return false;
    // Admins are limited only by MaxClients.
    if (admin)
        return true;
    // Only non-admin clients are counted. With MaxClients 32, ReservedClients 4 and
    // MaxClientsPerUser 8, non-admins can reach 28: at 28, 28 + 4 < 32 fails, leaving 4 slots only
    // admins can take. min caps the reservation at MaxClients, which then refuses every non-admin.
    size_t others = 0, same = 0;
    for (const auto& [id, client] : clients) {
        if (!client.Admin) {
            ++others;
            same += client.Uid == uid ? 1 : 0;
        }
    }
    return same < options.MaxClientsPerUser &&
           others + std::min(options.ReservedClients, options.MaxClients) < options.MaxClients;
}

void TServiceManagerDaemon::TImpl::AcceptClients() {
    // The backlog is always taken, also when every slot is held: a connection beyond its
    // user's share is refused at once instead of waiting there, in front of root's.
    for (int round = 0; round < AcceptsPerWakeup; ++round) {
        // Fails with EAGAIN once the nonblocking backlog is empty, which ends this round.
        int fd = accept4(listenFd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        TClient client;
        client.Fd.Reset(fd);
        ucred peer{};
        socklen_t length = sizeof peer;
        // A connection whose credentials cannot be read is dropped without an answer; client's
        // TUniqueFd closes it at continue.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            continue;
        client.Admin = peer.uid == 0 || peer.uid == geteuid();
        client.Uid = peer.uid;
        if (!HasRoomFor(client.Admin, client.Uid)) {
            // The refusal carries op 0 and EUSERS and is sent without blocking; the connection
            // closes as client leaves scope.
            std::string refusal =
                svcproto::EncodeAnswer(static_cast<TOp>(0), EUSERS, svctext::ErrTooManyClients);
            send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
        }
        client.LastActivity = TClock::now();
        uint64_t id = nextClientId++;
        clients.emplace(id, std::move(client));
        ServeClient(id); // the request is often there already
    }
}

void TServiceManagerDaemon::TImpl::ServeClient(uint64_t id) {
    // Static: one buffer of the largest request size, reused by every call.
    static char buffer[svcproto::MaxMessage];
    for (int round = 0; round < MessagesPerWakeup; ++round) {
        // Looked up on every round, because SendAnswer drops a client whose answer cannot be sent.
        auto it = clients.find(id);
        if (it == clients.end() || it->second.AwaitingStart)
            return;
        TClient& client = it->second;
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // SEQPACKET keeps message boundaries, so each recvmsg yields one request; MSG_TRUNC in
        // msg_flags marks one longer than the buffer.
        ssize_t got = recvmsg(client.Fd.Get(), &message, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        // Zero bytes means the client closed; any error other than EAGAIN or EINTR also drops the
        // client.
        if (got <= 0) {
            clients.erase(it);
            return;
        }
        size_t size = static_cast<size_t>(got);
        // The op is read before decoding, so even an undecodable request gets an answer that bears
        // its op.
        TOp op = OpOfRawRequest(buffer, size);
        if (message.msg_flags & MSG_TRUNC) {
            // A message longer than any request: answered, then the client is dropped.
            SendAnswer(id, svcproto::EncodeAnswer(op, EMSGSIZE, svctext::ErrRequestTooLong));
            clients.erase(id);
            return;
        }
        std::string answer;
        bool deferred = false;
        try {
            TClientRequest request = svcproto::DecodeRequest(buffer, size);
            answer = Dispatch(id, client, request, deferred);
            // Only a request that succeeds keeps the connection: failing requests cannot
            // hold a slot for ever.
            client.LastActivity = TClock::now();
        } catch (const EOSError& e) {
            // An EOSError keeps its code and text; any other exception is answered with EIO.
            answer = svcproto::EncodeAnswer(op, e.Code, e.what());
        } catch (const std::exception& e) {
            answer = svcproto::EncodeAnswer(op, EIO, e.what());
        }
        // A deferred start sends nothing now and stops reading this client; AnswerStart later
        // sends the answer and clears the flag.
        if (deferred) {
            client.AwaitingStart = true;
            return;
        }
        SendAnswer(id, answer);
    }
}

std::string TServiceManagerDaemon::TImpl::Dispatch(uint64_t id, const TClient& client,
                                                   const TClientRequest& r, bool& deferred) {
    auto requireAdmin = [&client](bool needed) {
        if (needed && !client.Admin)
            throw OSErrorFromErrno(EACCES);
    };
    svcproto::TWireWriter out;
    switch (r.Op) {
    case TOp::OpenManager:
        // OpenManager only checks whether the requested rights need an admin; the manager keeps
        // nothing for the handle.
        requireAdmin(svcproto::NeedsAdminForManager(svcproto::MapManagerAccess(r.Access)));
        break;
    case TOp::OpenService: {
        // The lookup comes first, so a missing service is reported before any access refusal. The
        // name returned is the one as registered.
        std::string name = table->Open(r.ServiceName);
        requireAdmin(svcproto::NeedsAdminForService(svcproto::MapServiceAccess(r.Access)));
        out.Str(name);
        break;
    }
    // Queries and listing carry no admin check.
    case TOp::QueryStatus:
        out.Status(table->QueryStatus(r.ServiceName));
        break;
    case TOp::QueryConfig:
        return svcproto::EncodeAnswer(
            r.Op, 0, svcproto::EncodeConfigPayload(table->QueryConfig(r.ServiceName)));
    case TOp::ListServices:
        return svcproto::EncodeAnswer(r.Op, 0, svcproto::EncodeListPayload(table->List()));
    case TOp::Start:
        requireAdmin(true);
        table->Start(r.ServiceName, id);
        // The answer comes later through AnswerStart; the empty string returned here is never
        // sent.
        deferred = true;
        return {};
    case TOp::Control:
        // Interrogating needs no admin; every other control does.
        requireAdmin(r.Control != SERVICE_CONTROL_INTERROGATE);
        out.Status(table->Control(r.ServiceName, r.Control));
        break;
    case TOp::ChangeConfig:
        requireAdmin(true);
        table->ChangeConfig(r.ServiceName, r.ChangeMask, RegistrationOf(r));
        break;
    case TOp::CheckAccount:
        requireAdmin(true);
        return svcproto::EncodeAnswer(
            r.Op, 0,
            svcproto::EncodeDirectoriesPayload(
                table->CheckAccount(r.ServiceName, r.ServiceStartName, r.Password, r.Directories)));
    case TOp::Create:
        requireAdmin(true);
        table->Create(RegistrationOf(r));
        break;
    case TOp::Delete:
        requireAdmin(true);
        table->Delete(r.ServiceName);
        break;
    default:
        // An unknown op reaches ServeClient's catch and is answered with EOPNOTSUPP.
        throw EOSError(EOPNOTSUPP, svctext::ErrUnknownRequest);
    }
    return svcproto::EncodeAnswer(r.Op, 0, out.Data());
}

void TServiceManagerDaemon::TImpl::StartAutomaticServices() {
    for (const std::string& name : table->AutomaticServices()) {
        Say(svcproto::Format(svctext::MsgAutoStarting, name.c_str()));
        try {
            // With ManagerClient as the id, the outcome goes to the log instead of a connection; a
            // failure thrown at once is logged here.
            table->Start(name, ManagerClient);
        } catch (const EOSError& e) {
            Say(svcproto::Format(svctext::MsgAutoStartFailed, name.c_str(), e.what(), e.Code));
        }
    }
}

void TServiceManagerDaemon::TImpl::AnswerStart(uint64_t id, const std::string& name, int code,
                                               const std::string& text,
                                               const TServiceStatus& status) {
    // Starts made by the manager itself only log their failures.
    if (id == ManagerClient) {
        if (code != 0)
            Say(svcproto::Format(svctext::MsgAutoStartFailed, name.c_str(), text.c_str(), code));
        return;
    }
    auto it = clients.find(id);
    // The client may have disconnected or been dropped before the start ended; its answer is then
    // discarded.
    if (it == clients.end())
        return;
    it->second.AwaitingStart = false;
    // Counts as activity, so the idle timer restarts from the answer rather than from the request.
    it->second.LastActivity = TClock::now();
    // Success carries the status payload, and failure carries the error text.
    SendAnswer(id, svcproto::EncodeAnswer(
                       TOp::Start, code, code == 0 ? svcproto::EncodeStatusPayload(status) : text));
}

void TServiceManagerDaemon::TImpl::SendAnswer(uint64_t id, const std::string& answer) {
    auto it = clients.find(id);
    if (it == clients.end())
        return;
    ssize_t sent;
    do
        sent = send(it->second.Fd.Get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A client that does not take its answers (or is gone) is dropped, never waited for.
    if (sent < 0)
        clients.erase(it);
}

void TServiceManagerDaemon::TImpl::CloseIdleClients(TClock::time_point now) {
    for (auto it = clients.begin(); it != clients.end();) {
        // erase returns the next iterator, so removing entries during the walk stays valid.
        if (!it->second.AwaitingStart && now - it->second.LastActivity >= options.ClientIdleTimeout)
            it = clients.erase(it);
        else
            ++it;
    }
}

TServiceManagerDaemon::TServiceManagerDaemon(TDaemonOptions options)
    : impl_(std::make_unique<TImpl>()) {
    impl_->options = options;
}

TServiceManagerDaemon::~TServiceManagerDaemon() = default;

int TServiceManagerDaemon::Run() {
    try {
        // Any exception from setup or the loop is printed and ends the run with status 1.
        impl_->Setup();
        impl_->Loop();
    } catch (const std::exception& e) {
        Say(std::string("svcmgr: ") + e.what());
        return 1;
    }
    // After a normal shutdown, the connections and the listener are closed and the socket file is
    // removed before the stop message is logged.
    impl_->clients.clear();
    impl_->listenFd.Reset();
    unlink(impl_->socketPath.c_str());
    Say(svctext::MsgManagerStopped);
    return 0;
}

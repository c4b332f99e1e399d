/*
 * Sends service-manager requests on behalf of client handles. Each TScManager or TScService method
 * first checks the handle's open flag and the rights recorded in it, then builds one
 * TClientRequest. Call encodes that request and sends it over a fresh SOCK_SEQPACKET connection
 * (SvcMgrTransact), or through the remote-PC transport when the path starts with two backslashes.
 * Call then decodes the answer, requires its op to match the request's and checks its code, so
 * each method only decodes the payload it expects. Open fixes the socket path and the granted
 * rights, and OpenService copies that path into the service handle so its later calls reach the
 * same manager.
 */
#include "platform/svcmgr/svcmgr_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/remotepc.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_texts.h"
#include "platform/svcroot.h"
#include "platform/uniquefd.h"

using svcproto::TClientRequest;
using svcproto::TOp;

namespace {

// A start waits for the manager to launch the program, which includes the logon check.
constexpr int StartTimeoutMs = 60000;
// Default limit of one request, and also the longest any connect may wait (see SvcMgrTransact).
constexpr int RequestTimeoutMs = SvcMgrRequestTimeoutMs;

// Every failure to reach the socket carries this one code; the reason appears only in the text.
EOSError Unavailable(const std::string& why) {
    return svcproto::Error(ERROR_MANAGER_UNAVAILABLE,
                           svcproto::Format(svctext::ErrManagerUnavailable, why.c_str()));
}

// Connects within `timeoutMs`: a manager whose backlog is full makes connect wait, and that
// wait must not outlast the request's own time limit.
TUniqueFd ConnectTo(const std::string& socketPath, int timeoutMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL copied below, so a path exactly its size is
    // already too long.
    if (socketPath.size() >= sizeof address.sun_path)
        throw Unavailable(socketPath + ": " + SysErrorMessage(ENAMETOOLONG));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd)
        throw OSErrorFromErrno(errno);
    // Splits milliseconds into seconds and microseconds: 2500 ms gives {2, 500000}. Under
    // SO_SNDTIMEO this limit also bounds a blocking connect on a Unix socket.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        throw OSErrorFromErrno(errno);
    int result;
    do
        result = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    // A connect cut short by the send timeout fails with EAGAIN or EINPROGRESS and is reported as
    // a manager that does not answer; any other error is reported with its own text.
    if (result != 0 && (errno == EAGAIN || errno == EINPROGRESS))
        throw svcproto::Error(ERROR_MANAGER_UNAVAILABLE, svctext::ErrManagerNoAnswer);
    if (result != 0)
        throw Unavailable(socketPath + ": " + SysErrorMessage(errno));
    return fd;
}

// Waits for readability until the deadline; false on timeout.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The remaining time is recomputed on each pass, so retries after EINTR do not lengthen
        // the wait. It is truncated to whole milliseconds, so less than 1 ms left counts as timed
        // out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        // A zero from poll falls through to the next pass, which finds no time left and returns
        // false.
        if (ready < 0 && errno != EINTR)
            throw OSErrorFromErrno(errno);
    }
}

svcproto::TAnswer Call(const std::string& socketPath, const TClientRequest& request,
                       int timeoutMs = RequestTimeoutMs) {
    // The manager of another PC is addressed as "\\PC" (a socket path never starts so).
    const bool remote = socketPath.starts_with("\\\\");
    // Both transports take the same encoded bytes and time limit and return the raw answer for
    // DecodeAnswer.
    std::string raw =
        remote ? RemotePcManagerTransact(socketPath, svcproto::EncodeRequest(request), timeoutMs)
               : SvcMgrTransact(socketPath, svcproto::EncodeRequest(request), timeoutMs);
    svcproto::TAnswer answer = svcproto::DecodeAnswer(raw.data(), raw.size());
    // Another PC's error text is printed and shown: its control characters go first.
    if (remote && answer.Code != 0)
        answer.Payload = PrintableRemoteText(answer.Payload.substr(0, answer.Payload.find('\0')));
    // Op 0 with an error: the manager refused the connection itself (too many of this user's).
    if (answer.Op == static_cast<TOp>(0) && answer.Code != 0)
        svcproto::CheckAnswer(answer);
    // Any other op means the answer does not belong to this request, so it is reported as EBADMSG
    // before its code is looked at.
    if (answer.Op != request.Op)
        throw svcproto::Error(EBADMSG, svctext::ErrManagerBadAnswer);
    // Checked only after the op matched, so the code examined belongs to this request.
    svcproto::CheckAnswer(answer);
    return answer;
}

// Rights are compared bit by bit: with granted 0x5, needed 0x4 passes, but needed 0x6 masks to 0x4
// and fails with EACCES. A closed handle gives EBADF before any rights are examined.
void Require(bool open, uint32_t granted, uint32_t needed) {
    if (!open)
        throw svcproto::Error(EBADF, svctext::ErrHandleClosed);
    if ((granted & needed) != needed)
        throw OSErrorFromErrno(EACCES);
}

// A request `op` on a handle, once the handle is found open with the `needed` rights; for a
// service's handle, about that service.
TClientRequest CheckedRequest(TOp op, bool open, uint32_t granted, uint32_t needed,
                              const std::string& serviceName = {}) {
    // Runs before anything is sent, so a closed handle or a missing right fails without contacting
    // the manager.
    Require(open, granted, needed);
    TClientRequest request;
    request.Op = op;
    request.ServiceName = serviceName;
    return request;
}

std::string StripBackslashes(const std::string& name) {
    // Every leading backslash is dropped, so "\\PC" and "PC" compare alike; a name made only of
    // backslashes becomes empty and thus means this PC.
    size_t start = 0;
    while (start < name.size() && name[start] == '\\')
        ++start;
    return name.substr(start);
}

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z; every other byte, including non-ASCII letters, must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::string SvcMgrTransact(const std::string& socketPath, const std::string& request,
                           int timeoutMs) {
    // The deadline covers connect, send and the wait for the answer together, measured from here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The connect wait is clamped to between 1 ms and the ordinary request limit. A 60000 ms start
    // still stops connecting after RequestTimeoutMs, and a zero limit becomes 1 ms because a zero
    // SO_SNDTIMEO means no limit at all.
    TUniqueFd fd = ConnectTo(socketPath, std::clamp(timeoutMs, 1, RequestTimeoutMs));
    ssize_t sent;
    do
        sent = send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // A refused connection is closed at once; its answer may already wait to be read.
    if (sent < 0 && errno != EPIPE && errno != ECONNRESET)
        throw Unavailable(socketPath + ": " + SysErrorMessage(errno));
    if (!WaitReadable(fd.Get(), deadline))
        throw svcproto::Error(ERROR_MANAGER_UNAVAILABLE, svctext::ErrManagerNoAnswer);
    // One byte more than MaxMessage, so an answer longer than the protocol allows does not arrive
    // cut to a length a valid answer could have.
    std::string buffer(svcproto::MaxMessage + 1, '\0');
    ssize_t got;
    do
        got = recv(fd.Get(), buffer.data(), buffer.size(), 0);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        throw Unavailable(socketPath + ": " + SysErrorMessage(errno));
    // Zero bytes means the manager closed the connection without answering; this is reported as a
    // reset.
    if (got == 0)
        throw Unavailable(socketPath + ": " + SysErrorMessage(ECONNRESET));
    buffer.resize(static_cast<size_t>(got));
    return buffer;
}

bool IsLocalMachineName(const std::string& machineName) {
    std::string name = StripBackslashes(machineName);
    if (name.empty() || name == "." || SameTextAscii(name, "localhost"))
        return true;
    // The buffer is zeroed and gethostname gets one byte less, so the name stays NUL-terminated
    // even when it is truncated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return false;
    std::string own(host);
    // The short name is the part before the first dot, and a name without a dot is used whole, so
    // "host.example" matches both "host" and "host.example".
    std::string shortOwn = own.substr(0, own.find('.'));
    return SameTextAscii(name, own) || SameTextAscii(name, shortOwn);
}

TScManager TScManager::Open(const std::string& machineName, uint32_t desiredAccess, int timeoutMs) {
    TScManager manager;
    // A remote PC is stored as two backslashes plus its checked name, the form Call recognises as
    // remote.
    manager.socketPath_ = IsLocalMachineName(machineName)
                              ? SvcMgrSocketPath()
                              : "\\\\" + CheckedRemotePcName(machineName);
    TClientRequest request;
    request.Op = TOp::OpenManager;
    request.Access = desiredAccess;
    Call(manager.socketPath_, request, timeoutMs);
    // Granted rights are derived here from the desired access rather than read from the answer.
    // CONNECT is always added, so OpenService's check passes on every opened manager.
    manager.access_ = svcproto::MapManagerAccess(desiredAccess) | SC_MANAGER_CONNECT;
    manager.open_ = true;
    return manager;
}

TScService TScManager::OpenService(const std::string& serviceName, uint32_t desiredAccess,
                                   int timeoutMs) const {
    TClientRequest request =
        CheckedRequest(TOp::OpenService, open_, access_, SC_MANAGER_CONNECT, serviceName);
    request.Access = desiredAccess;
    svcproto::TAnswer answer = Call(socketPath_, request, timeoutMs);
    // The answer carries only the service's name; ExpectEnd rejects any bytes after it.
    svcproto::TWireReader in(answer.Payload);
    TScService service;
    service.name_ = in.Str(); // the name as it was registered
    in.ExpectEnd();
    service.access_ = svcproto::MapServiceAccess(desiredAccess);
    // The service handle takes the manager's path, so its requests reach the same manager, local
    // or remote.
    service.socketPath_ = socketPath_;
    service.open_ = true;
    return service;
}

TScService TScManager::CreateService(const std::string& serviceName, const std::string& displayName,
                                     uint32_t desiredAccess, const std::string& binaryPathName,
                                     const std::string& serviceStartName,
                                     const std::string& password, uint32_t startType) const {
    TClientRequest request =
        CheckedRequest(TOp::Create, open_, access_, SC_MANAGER_CREATE_SERVICE, serviceName);
    request.DisplayName = displayName;
    request.BinaryPathName = binaryPathName;
    request.ServiceStartName = serviceStartName;
    request.Password = password;
    request.StartType = startType;
    // Creating and opening are two separate requests; the handle comes from the OpenService that
    // follows, which uses the default time limit.
    Call(socketPath_, request);
    return OpenService(serviceName, desiredAccess);
}

std::vector<TServiceListEntry> TScManager::ListServices() const {
    TClientRequest request =
        CheckedRequest(TOp::ListServices, open_, access_, SC_MANAGER_ENUMERATE_SERVICE);
    return svcproto::DecodeListPayload(Call(socketPath_, request).Payload);
}

TServiceStatus TScService::QueryStatus(int timeoutMs) const {
    TClientRequest request =
        CheckedRequest(TOp::QueryStatus, open_, access_, SERVICE_QUERY_STATUS, name_);
    return svcproto::DecodeStatusPayload(Call(socketPath_, request, timeoutMs).Payload);
}

TServiceConfig TScService::QueryConfig() const {
    TClientRequest request =
        CheckedRequest(TOp::QueryConfig, open_, access_, SERVICE_QUERY_CONFIG, name_);
    return svcproto::DecodeConfigPayload(Call(socketPath_, request).Payload);
}

void TScService::Start() const {
    TClientRequest request = CheckedRequest(TOp::Start, open_, access_, SERVICE_START, name_);
    // Uses the longer start limit because the manager holds back its answer until the launch has
    // an outcome.
    Call(socketPath_, request, StartTimeoutMs);
}

TServiceStatus TScService::Control(uint32_t controlCode) const {
    // The right needed depends on the control code, as AccessForControl maps it.
    TClientRequest request = CheckedRequest(TOp::Control, open_, access_,
                                            svcproto::AccessForControl(controlCode), name_);
    request.Control = controlCode;
    return svcproto::DecodeStatusPayload(Call(socketPath_, request).Payload);
}

void TScService::ChangeConfig(const std::string* displayName, const std::string* binaryPathName,
                              const std::string* serviceStartName,
                              const std::string* password) const {
    TClientRequest request =
        CheckedRequest(TOp::ChangeConfig, open_, access_, SERVICE_CHANGE_CONFIG, name_);
    // Each value given sets its bit in ChangeMask and is copied. With only a password given, the
    // mask holds ChangePassword alone and the other fields stay empty.
    auto take = [&request](const std::string* value, uint32_t bit, std::string& field) {
        if (value) {
            request.ChangeMask |= bit;
            field = *value;
        }
    };
    take(displayName, svcproto::ChangeDisplayName, request.DisplayName);
    take(binaryPathName, svcproto::ChangeBinaryPath, request.BinaryPathName);
    take(serviceStartName, svcproto::ChangeStartName, request.ServiceStartName);
    take(password, svcproto::ChangePassword, request.Password);
    Call(socketPath_, request);
}

std::vector<std::string>
TScService::CheckAccount(const std::string& serviceStartName, const std::string& password,
                         const std::vector<std::string>& directories) const {
    TClientRequest request =
        CheckedRequest(TOp::CheckAccount, open_, access_, SERVICE_CHANGE_CONFIG, name_);
    request.ServiceStartName = serviceStartName;
    request.Password = password;
    request.Directories = directories;
    return svcproto::DecodeDirectoriesPayload(Call(socketPath_, request).Payload);
}

void TScService::ChangeStartType(uint32_t startType) const {
    TClientRequest request =
        CheckedRequest(TOp::ChangeConfig, open_, access_, SERVICE_CHANGE_CONFIG, name_);
    // Sent as a ChangeConfig whose mask holds only ChangeStartType, so the name, path, account and
    // password fields are sent empty and unmarked.
    request.ChangeMask = svcproto::ChangeStartType;
    request.StartType = startType;
    Call(socketPath_, request);
}

void TScService::Delete() const {
    TClientRequest request = CheckedRequest(TOp::Delete, open_, access_, SERVICE_DELETE, name_);
    Call(socketPath_, request);
}

// The server side of the named pipes: the instances of one listening socket, their admission
// of clients and their non-blocking reads and writes.
#include "platform/namedpipe.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/namedpipe_socket.h"
#include "platform/svcroot.h"

using namespace namedpipe_socket;

namespace {

// How long the listening socket rests after the process ran out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Most newcomers refused in one go, so that users who keep reconnecting cannot hold the
// server thread in its accept loop.
constexpr int kRefusalsPerRound = 64;

} // namespace

TManualResetEvent::TManualResetEvent() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0)
        ThrowErrno(errno);
}

TManualResetEvent::~TManualResetEvent() {
    ::close(fd_);
}

void TManualResetEvent::Set() {
    uint64_t one = 1;
    // The counter only fails to grow when it is near its limit, which leaves it signaled.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void TManualResetEvent::Reset() {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool TManualResetEvent::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void TManualResetEvent::WaitFor() const {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------------

namespace {
enum class PipeOp { None, Connect, Read, Write };
}

struct TNamedPipeServer::Instance {
    int fd = -1;
    PipeOp pending = PipeOp::None;
    bool done = false; // the pending operation has completed
    bool ok = false;
    uint32_t bytes = 0;
    int error = 0;
    bool signaled = false;
    void* readBuffer = nullptr;
    const void* writeBuffer = nullptr;
    uint32_t length = 0; // read capacity or write length
    // When the client was admitted, whether it has sent a request since, and when the pending
    // read or write fails for the client's silence.
    std::chrono::steady_clock::time_point admitted{};
    bool spoke = false;
    std::chrono::steady_clock::time_point deadline{};
    // The client's user, and whether it is one whose share of the instances is limited
    // (anyone but root and the server's own user).
    uid_t uid = 0;
    bool limited = false;

    void Start(PipeOp op) {
        pending = op;
        done = false;
        ok = false;
        bytes = 0;
        error = 0;
        signaled = false;
    }
    // The completed operation ended the exchange with the client: the instance is about to be
    // disconnected and to wait for the next client.
    bool Ending() const {
        return signaled && done && (!ok || (pending == PipeOp::Read && bytes == 0));
    }
    void Complete(bool success, uint32_t count, int code) {
        done = true;
        ok = success;
        bytes = count;
        error = code;
        signaled = true;
    }
};

TNamedPipeServer::TNamedPipeServer(const std::string& name, int instanceCount, mode_t mode) {
    ValidatePipeName(name);
    path_ = PipeSocketPath(name);
    SocketAddress(path_);
    // The instances first: nothing can fail once the socket exists.
    instances_.reserve(instanceCount > 0 ? static_cast<size_t>(instanceCount) : 0);
    for (int i = 0; i < instanceCount; ++i)
        instances_.push_back(std::make_unique<Instance>());

    // A socket from the binder is the service manager's: the manager removes its file when
    // the service's process has ended, and a later bind replaces it, so this server never
    // touches it. A socket bound here is this server's to remove.
    ownsSocketFile_ = !PipeBinder();
    Fd listener(ownsSocketFile_ ? BindPipeListener(name, mode) : PipeBinder()(name, mode));
    ::fcntl(listener.Get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(listener.Get(), F_SETFL, ::fcntl(listener.Get(), F_GETFL) | O_NONBLOCK);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    listenFd_ = listener.Release();
}

TNamedPipeServer::~TNamedPipeServer() {
    for (auto& inst : instances_)
        if (inst->fd >= 0)
            ::close(inst->fd);
    ::close(listenFd_);
    // Remove the socket file unless another server has put its own in its place meanwhile.
    struct stat st {};
    if (ownsSocketFile_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_)
        ::unlink(path_.c_str());
}

void TNamedPipeServer::Admit(Instance& inst, int fd, uid_t uid) {
    int code = 0;
    if (SendMessage(fd, &Admitted, 1, code) == 1) {
        inst.fd = fd;
        inst.uid = uid;
        inst.limited = IsLimitedUser(uid);
        inst.admitted = std::chrono::steady_clock::now();
        inst.spoke = false;
        inst.Complete(true, 0, 0);
    } else {
        ::close(fd);
        inst.Complete(false, 0, code);
    }
}

void TNamedPipeServer::Refuse(int fd) {
    int ignored = 0;
    SendMessage(fd, &AllBusy, 1, ignored);
    ::close(fd);
}

TPipeStart TNamedPipeServer::Connect(int i, int& error) {
    Instance& inst = At(i);
    if (inst.fd >= 0) {
        ::close(inst.fd);
        inst.fd = -1;
    }
    inst.Start(PipeOp::Connect);
    if (std::chrono::steady_clock::now() < acceptPausedUntil_)
        return TPipeStart::Pending;
    int refused = 0;
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        uid_t uid = 0;
        if (fd >= 0 && !WithinShare(fd, uid)) {
            Refuse(fd);
            if (++refused < kRefusalsPerRound)
                continue;
            return TPipeStart::Pending;
        }
        if (fd >= 0) {
            Admit(inst, fd, uid);
            if (!inst.ok) // the client left before it was admitted: report it as a failed connect
                return TPipeStart::Pending;
            inst.Start(PipeOp::None);
            return TPipeStart::Connected;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN)
            return TPipeStart::Pending;
        if (IsResourceShortage(errno)) {
            acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
            return TPipeStart::Pending;
        }
        error = errno;
        inst.Start(PipeOp::None);
        return TPipeStart::Failed;
    }
}

TPipeStart TNamedPipeServer::Read(int i, void* buffer, uint32_t capacity, uint32_t& bytes,
                                  int& error) {
    Instance& inst = At(i);
    inst.Start(PipeOp::Read);
    if (inst.fd < 0) {
        inst.Start(PipeOp::None);
        error = ENOTCONN;
        return TPipeStart::Failed;
    }
    int code = 0;
    ssize_t n = ReceiveMessage(inst.fd, buffer, capacity, code);
    if (n >= 0) {
        inst.Complete(true, static_cast<uint32_t>(n), 0);
        bytes = inst.bytes;
        return TPipeStart::Completed;
    }
    if (code == EAGAIN) {
        inst.readBuffer = buffer;
        inst.length = capacity;
        inst.deadline = inst.spoke ? std::chrono::steady_clock::now() + idleLimit_
                                   : inst.admitted + firstRequestLimit_;
        return TPipeStart::Pending;
    }
    inst.Start(PipeOp::None);
    error = code;
    return TPipeStart::Failed;
}

TPipeStart TNamedPipeServer::Write(int i, const void* buffer, uint32_t length, uint32_t& bytes,
                                   int& error) {
    Instance& inst = At(i);
    inst.Start(PipeOp::Write);
    inst.spoke = true; // an answer follows a request
    if (inst.fd < 0) {
        inst.Start(PipeOp::None);
        error = ENOTCONN;
        return TPipeStart::Failed;
    }
    int code = 0;
    ssize_t n = SendMessage(inst.fd, buffer, length, code);
    if (n >= 0) {
        inst.Complete(true, static_cast<uint32_t>(n), 0);
        bytes = inst.bytes;
        return TPipeStart::Completed;
    }
    if (code == EAGAIN) {
        inst.writeBuffer = buffer;
        inst.length = length;
        inst.deadline = std::chrono::steady_clock::now() + idleLimit_;
        return TPipeStart::Pending;
    }
    inst.Start(PipeOp::None);
    error = code;
    return TPipeStart::Failed;
}

bool TNamedPipeServer::GetResult(int i, uint32_t& bytes, int& error) {
    Instance& inst = At(i);
    if (!inst.done) {
        error = EINPROGRESS;
        return false;
    }
    bytes = inst.bytes;
    error = inst.error;
    return inst.ok;
}

void TNamedPipeServer::CancelIo(int i) {
    At(i).Start(PipeOp::None);
}

bool TNamedPipeServer::Disconnect(int i, int& error) {
    Instance& inst = At(i);
    inst.Start(PipeOp::None);
    error = 0;
    if (inst.fd >= 0 && ::close(inst.fd) != 0)
        error = errno;
    inst.fd = -1;
    return error == 0;
}

void TNamedPipeServer::SetEvent(int i) {
    At(i).signaled = true;
}

int TNamedPipeServer::NextSignaled() {
    size_t n = instances_.size();
    size_t first = static_cast<size_t>(lastSignaled_ + 1);
    for (size_t k = 0; k < n; ++k) {
        size_t i = (first + k) % n;
        if (instances_[i]->signaled) {
            lastSignaled_ = static_cast<int>(i);
            return lastSignaled_;
        }
    }
    return -1;
}

TNamedPipeServer::Instance* TNamedPipeServer::WaitingInstance() const {
    for (const auto& inst : instances_)
        if (inst->pending == PipeOp::Connect && !inst->done)
            return inst.get();
    return nullptr;
}

bool TNamedPipeServer::InstanceIsFreeing() const {
    for (const auto& inst : instances_)
        if (inst->Ending())
            return true;
    return false;
}

void TNamedPipeServer::Perform(Instance& inst) {
    int code = 0;
    ssize_t n = inst.pending == PipeOp::Read
                    ? ReceiveMessage(inst.fd, inst.readBuffer, inst.length, code)
                    : SendMessage(inst.fd, inst.writeBuffer, inst.length, code);
    if (n < 0 && code == EAGAIN)
        return; // not ready after all
    inst.Complete(n >= 0, n >= 0 ? static_cast<uint32_t>(n) : 0, n >= 0 ? 0 : code);
}

void TNamedPipeServer::SetSilenceLimits(std::chrono::milliseconds firstRequest,
                                        std::chrono::milliseconds idle) {
    firstRequestLimit_ = firstRequest;
    idleLimit_ = idle;
}

int TNamedPipeServer::ExpireSilentClients() {
    const auto now = std::chrono::steady_clock::now();
    int next = -1;
    for (auto& inst : instances_) {
        const bool waiting = inst->fd >= 0 && !inst->done &&
                             (inst->pending == PipeOp::Read || inst->pending == PipeOp::Write);
        if (!waiting)
            continue;
        if (now >= inst->deadline) {
            inst->Complete(false, 0, ETIMEDOUT);
            continue;
        }
        const int left = RemainingMs(inst->deadline) + 1;
        next = next < 0 ? left : std::min(next, left);
    }
    return next;
}

void TNamedPipeServer::AcceptWaiting() {
    for (int refused = 0; refused < kRefusalsPerRound; ++refused) {
        int fd;
        do {
            fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        Instance* waiting = WaitingInstance();
        if (fd < 0) {
            if (IsResourceShortage(errno))
                acceptPausedUntil_ = std::chrono::steady_clock::now() + kAcceptPause;
            else if (errno != EAGAIN && errno != ECONNABORTED && waiting)
                waiting->Complete(false, 0, errno);
            return;
        }
        uid_t uid = 0;
        if (waiting && WithinShare(fd, uid)) {
            Admit(*waiting, fd, uid);
            return;
        }
        Refuse(fd);
        // A newcomer beyond its user's share lets the next one in the backlog (perhaps root's)
        // be looked at at once; when every instance is busy, one refusal per round as ever.
        if (!waiting)
            return;
    }
}

bool TNamedPipeServer::IsLimitedUser(uid_t uid) {
    return uid != 0 && uid != ::geteuid();
}

bool TNamedPipeServer::WithinShare(int fd, uid_t& uid) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    uid = peer.uid;
    if (!IsLimitedUser(uid))
        return true;
    // One instance stays for root, unless the pipe has just one.
    const size_t share = instances_.size() > 1 ? instances_.size() - 1 : instances_.size();
    // An instance whose client has just left does not count against that user, but it is not
    // free yet either: it counts in the share, so a user who reconnects at once never takes
    // the instance kept for root meanwhile.
    size_t held = 0;
    for (const auto& inst : instances_) {
        if (inst->fd < 0 || !inst->limited)
            continue;
        if (inst->uid == uid && !ClientHasLeft(*inst))
            return false; // one instance per user
        ++held;
    }
    return held < share;
}

bool TNamedPipeServer::ClientHasLeft(const Instance& inst) {
    if (inst.Ending())
        return true;
    pollfd p{inst.fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

int TNamedPipeServer::Wait(const TManualResetEvent& stop, int& error) {
    std::vector<pollfd> fds;
    std::vector<Instance*> owners;
    for (;;) {
        if (stop.IsSet())
            return 0;
        const int silenceTimeout = ExpireSilentClients();
        // An instance that is signaled already does not end the wait before the sockets were
        // looked at: the other instances' completions and the clients that wait to be
        // admitted are taken in as well, so one client whose requests follow each other
        // without a break cannot keep the server from everybody else. The sockets of the
        // signaled instances are watched for a client that has left.
        bool signaled = false;
        fds.assign(1, pollfd{stop.Fd(), POLLIN, 0});
        owners.clear();
        bool listening = std::chrono::steady_clock::now() >= acceptPausedUntil_;
        if (listening)
            fds.push_back(pollfd{listenFd_, POLLIN, 0});
        for (auto& inst : instances_) {
            signaled = signaled || inst->signaled;
            if (inst->fd < 0)
                continue;
            short events = 0;
            if (!inst->done && inst->pending == PipeOp::Read)
                events = POLLIN;
            else if (!inst->done && inst->pending == PipeOp::Write)
                events = POLLOUT;
            else if (!inst->signaled)
                continue;
            fds.push_back(pollfd{inst->fd, events, 0});
            owners.push_back(inst.get());
        }
        int timeout = -1;
        if (signaled)
            timeout = 0;
        else if (!listening)
            timeout = RemainingMs(acceptPausedUntil_) + 1;
        // A client that stays silent is dropped when its limit is reached.
        if (silenceTimeout >= 0 && (timeout < 0 || silenceTimeout < timeout))
            timeout = silenceTimeout;

        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return -1;
        }
        if (fds[0].revents)
            continue;
        size_t firstInstance = listening ? 2 : 1;
        bool clientLeft = false;
        for (size_t k = firstInstance; k < fds.size(); ++k) {
            // A client that has hung up (perhaps right after its last request, which is read
            // now and answered in vain) frees its instance soon.
            if (fds[k].revents & (POLLHUP | POLLERR))
                clientLeft = true;
            if (fds[k].revents && fds[k].events)
                Perform(*owners[k - firstInstance]);
        }
        // A newcomer is admitted by a waiting instance at once. It is refused only when no
        // instance is about to be freed: a client that has just left frees its instance
        // before a newcomer is told that every instance is busy.
        bool freeing = clientLeft || InstanceIsFreeing();
        if (listening && (fds[1].revents & POLLIN) && (WaitingInstance() || !freeing))
            AcceptWaiting();
        // Signaled instances take their turn one after the other.
        if (int next = NextSignaled(); next >= 0)
            return next + 1;
    }
}

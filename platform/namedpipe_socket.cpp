/*
 * Implements the socket helpers that both pipe sides share: raising errors from errno codes,
 * checking names and addresses, creating non-blocking sequenced-packet sockets, deadline
 * arithmetic, and sending or receiving one message. The send and receive retry on EINTR but never
 * wait. The binder lives in a function-local static, so SetPipeBinder writes to and PipeBinder
 * reads from the same object. Outside this file it can only be replaced through SetPipeBinder.
 */
#include "platform/namedpipe_socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "platform/errors.h"

namespace namedpipe_socket {

[[noreturn]] void ThrowErrno(int code) {
    throw OSErrorFromErrno(code);
}

bool IsResourceShortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void ValidatePipeName(const std::string& name) {
    if (!IsValidPipeName(name))
        ThrowErrno(EINVAL);
}

sockaddr_un SocketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The test uses >= so the terminating NUL always fits, and the copy below takes size + 1 bytes
    // to include it. A path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path)
        ThrowErrno(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int NewSeqPacketSocket() {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        ThrowErrno(errno);
    return fd;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0, which makes poll return at once. A negative value would make poll
    // wait forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool PollOne(int fd, short events, int timeoutMs) {
    // The deadline is fixed once, so a retry after EINTR waits only for the time still left, not
    // for the full timeout again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            ThrowErrno(errno);
    }
}

ssize_t ReceiveMessage(int fd, void* buffer, size_t capacity, int& error) {
    for (;;) {
        iovec iov{buffer, capacity};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        // recvmsg returns the cut length and flags MSG_TRUNC. Turning that into EMSGSIZE keeps a
        // partial message from being taken as a whole one.
        if (n >= 0 && (msg.msg_flags & MSG_TRUNC)) {
            error = EMSGSIZE;
            return -1;
        }
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

ssize_t SendMessage(int fd, const void* data, size_t length, int& error) {
    for (;;) {
        // MSG_NOSIGNAL makes a vanished peer show up as an EPIPE error instead of raising SIGPIPE
        // in the process.
        ssize_t n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

namespace {
TPipeBinder& Binder() {
    // Function-local static: it is built on first use, and its initialisation is thread-safe.
    static TPipeBinder binder;
    return binder;
}
} // namespace

const TPipeBinder& PipeBinder() {
    return Binder();
}

} // namespace namedpipe_socket

void SetPipeBinder(TPipeBinder binder) {
    namedpipe_socket::Binder() = std::move(binder);
}

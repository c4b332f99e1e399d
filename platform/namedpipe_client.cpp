// The client side of the named pipes: a connection admitted by a free instance of a listener
// that root or the caller's own user set up, and the one-call transaction.
#include "platform/namedpipe.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/langtext.h"
#include "platform/errors.h"
#include "platform/namedpipe_socket.h"
#include "platform/remotepc.h"
#include "platform/svcmgr/svcmgr_client.h"
#include "platform/svcroot.h"

using namespace namedpipe_socket;

namespace {

// True when the listening socket that `fd` is connected to was set up by root (the service
// manager binds the sockets of its services) or by this process's own user.
bool ListenerIsTrusted(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

} // namespace

TPipeClient::TPipeClient(const std::string& pipePath, int timeoutMs) : timeoutMs_(timeoutMs) {
    std::string name = PipeNameFromPath(pipePath);
    sockaddr_un addr = SocketAddress(PipeSocketPath(name));
    Fd sock(NewSeqPacketSocket());
    if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int code = errno;
        if (code == EAGAIN) // the backlog is full: certainly no instance is free
            throw EOSError(ERROR_PIPE_BUSY, langtext::PipeAllInstancesBusy);
        ThrowErrno(code == ECONNREFUSED ? ENOENT : code);
    }
    if (!ListenerIsTrusted(sock.Get()))
        ThrowErrno(EACCES);
    if (!PollOne(sock.Get(), POLLIN, timeoutMs))
        ThrowErrno(ETIMEDOUT);
    unsigned char token = 0;
    int code = 0;
    ssize_t n = ReceiveMessage(sock.Get(), &token, 1, code);
    if (n == 1 && token == AllBusy)
        throw EOSError(ERROR_PIPE_BUSY, langtext::PipeAllInstancesBusy);
    if (n != 1 || token != Admitted) // the server went away, or it is not a pipe server
        ThrowErrno(EPIPE);
    fd_ = sock.Release();
}

TPipeClient::~TPipeClient() {
    Close();
}

void TPipeClient::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void TPipeClient::Send(const void* data, size_t length) {
    if (fd_ < 0)
        ThrowErrno(EBADF);
    for (;;) {
        int code = 0;
        if (SendMessage(fd_, data, length, code) >= 0)
            return;
        if (code != EAGAIN)
            ThrowErrno(code == ECONNRESET ? EPIPE : code);
        if (!PollOne(fd_, POLLOUT, timeoutMs_))
            ThrowErrno(ETIMEDOUT);
    }
}

size_t TPipeClient::Receive(void* buffer, size_t capacity, int timeoutMs) {
    if (fd_ < 0)
        ThrowErrno(EBADF);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!PollOne(fd_, POLLIN, RemainingMs(deadline)))
            ThrowErrno(ETIMEDOUT);
        int code = 0;
        ssize_t n = ReceiveMessage(fd_, buffer, capacity, code);
        // An empty message cannot be told from the end of the connection; servers never send one.
        if (n > 0)
            return static_cast<size_t>(n);
        if (n == 0 || code == ECONNRESET)
            ThrowErrno(EPIPE);
        if (code != EAGAIN)
            ThrowErrno(code);
    }
}

size_t CallNamedPipe(const std::string& pipePath, const void* request, size_t requestLength,
                     void* answer, size_t answerCapacity, int timeoutMs) {
    if (std::string pc, name; SplitRemotePipePath(pipePath, pc, name))
        return IsLocalMachineName(pc)
                   ? CallNamedPipe("\\\\.\\pipe\\" + name, request, requestLength, answer,
                                   answerCapacity, timeoutMs)
                   : RemotePcCallPipe(pc, name, request, requestLength, answer, answerCapacity,
                                      timeoutMs);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    TPipeClient client(pipePath, timeoutMs);
    client.Send(request, requestLength);
    return client.Receive(answer, answerCapacity, RemainingMs(deadline));
}

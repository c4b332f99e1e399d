// The socket level shared by the two sides of the named pipes (platform/namedpipe*.cpp only):
// descriptors, addresses, one-message sends and receives without waiting, and the pipe binder
// that a service's servers get their listening sockets from.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "platform/namedpipe.h"
#include "platform/uniquefd.h"

namespace namedpipe_socket {

// The one-byte message a client gets right after its connection is accepted.
constexpr unsigned char Admitted = 0x01;
constexpr unsigned char AllBusy = 0x02;

// The descriptors of this level are the platform's own owners.
using Fd = TUniqueFd;

[[noreturn]] void ThrowErrno(int code);
bool IsResourceShortage(int code);
// Throws EINVAL for a name that IsValidPipeName refuses.
void ValidatePipeName(const std::string& name);
// Throws ENAMETOOLONG for a path that does not fit into a socket address.
sockaddr_un SocketAddress(const std::string& path);
// A new non-blocking, close-on-exec AF_UNIX SOCK_SEQPACKET socket.
int NewSeqPacketSocket();

// Milliseconds left until `deadline`, at least 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline);
// Waits until `fd` is ready for `events`; false on time-out.
bool PollOne(int fd, short events, int timeoutMs);
// Receives one message without waiting. Returns its length, or -1 with `error` set; a
// message longer than `capacity` fails with EMSGSIZE (the rest of it is discarded).
ssize_t ReceiveMessage(int fd, void* buffer, size_t capacity, int& error);
// Sends one message without waiting; -1 with `error` set when it fails.
ssize_t SendMessage(int fd, const void* data, size_t length, int& error);

// The binder set with SetPipeBinder; empty when servers bind their sockets themselves.
const TPipeBinder& PipeBinder();

} // namespace namedpipe_socket

/*
 * Relays framed requests read from one descriptor either to the service manager's socket or to a
 * named pipe, and writes exactly one answer frame per request to another descriptor. A frame is
 * four little-endian 32-bit words (magic, kind, value, payload length) followed by the payload.
 * The bridge first sends a hello frame carrying Version, then serves requests until its input
 * ends. A failed relay comes back as an answer frame whose value is an error code and whose
 * payload is the error text; a broken request stream or a failed write ends the bridge with 1.
 */
#include "platform/svcmgr/svcmgr_bridge.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fdwrite.h"
#include "platform/namedpipe.h"
#include "platform/svcmgr/svcmgr_client.h"
#include "platform/svcroot.h"

namespace svcbridge {

namespace {

// Least significant byte first: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const unsigned char* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

} // namespace

std::string EncodeFrame(uint32_t kind, uint32_t value, const std::string& payload) {
    std::string frame;
    frame.reserve(HeaderSize + payload.size());
    PutU32(frame, Magic);
    PutU32(frame, kind);
    PutU32(frame, value);
    PutU32(frame, static_cast<uint32_t>(payload.size()));
    frame += payload;
    return frame;
}

// `bytes` must hold a whole header. Rejecting lengths above MaxPayload bounds the buffer that the
// caller allocates before reading the payload.
bool DecodeHeader(const unsigned char* bytes, TFrameHeader& header) {
    if (GetU32(bytes) != Magic)
        return false;
    header.Kind = GetU32(bytes + 4);
    header.Value = GetU32(bytes + 8);
    header.Length = GetU32(bytes + 12);
    return header.Length <= MaxPayload;
}

std::string EncodePipeRequest(const std::string& pipeName, const void* message, size_t length) {
    std::string payload;
    // A pipe payload is the name's length as a 32-bit word, then the name, then the message, which
    // runs to the end.
    PutU32(payload, static_cast<uint32_t>(pipeName.size()));
    payload += pipeName;
    payload.append(static_cast<const char*>(message), length);
    return payload;
}

bool DecodePipeRequest(const std::string& payload, std::string& pipeName, std::string& message) {
    if (payload.size() < 4)
        return false;
    // Held in 64 bits so that `4 + nameLength` cannot wrap. For a 10-byte payload with a name
    // length of 6, the name fills the payload and the message is empty; with a name length of 7
    // the payload is rejected.
    uint64_t nameLength = GetU32(reinterpret_cast<const unsigned char*>(payload.data()));
    if (4 + nameLength > payload.size())
        return false;
    pipeName = payload.substr(4, nameLength);
    message = payload.substr(4 + nameLength);
    return true;
}

} // namespace svcbridge

namespace {

using namespace svcbridge;

// Reads exactly `length` bytes; 0 at the end of the input before the first byte, -1 when the
// input ends or fails part way.
int ReadExact(int fd, void* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        // Short reads are resumed and EINTR is retried, so only end of input or a real error stops
        // the loop.
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done == 0 && n == 0 ? 0 : -1;
        done += static_cast<size_t>(n);
    }
    return 1;
}

// Relays one request; returns the answer frame.
std::string Relay(const TFrameHeader& header, const std::string& payload) {
    // The header's value is the timeout in milliseconds; 0, or anything above MaxTimeoutMs,
    // becomes MaxTimeoutMs.
    int timeoutMs = static_cast<int>(
        header.Value == 0 || header.Value > MaxTimeoutMs ? MaxTimeoutMs : header.Value);
    try {
        if (header.Kind == KindManager)
            return EncodeFrame(KindManager, 0,
                               SvcMgrTransact(SvcMgrSocketPath(), payload, timeoutMs));
        if (header.Kind == KindPipe) {
            std::string name, message;
            if (!DecodePipeRequest(payload, name, message))
                throw OSErrorFromErrno(EBADMSG);
            // The answer is read into a buffer of PipeMessageMax bytes and then cut to the length
            // actually received.
            std::string answer(PipeMessageMax, '\0');
            size_t length = CallNamedPipe("\\\\.\\pipe\\" + name, message.data(), message.size(),
                                          answer.data(), answer.size(), timeoutMs);
            answer.resize(length);
            return EncodeFrame(KindPipe, 0, answer);
        }
        // An unknown kind is answered with EOPNOTSUPP rather than ending the bridge.
        throw OSErrorFromErrno(EOPNOTSUPP);
    } catch (const EOSError& e) {
        return EncodeFrame(header.Kind, static_cast<uint32_t>(e.Code), e.what());
    } catch (const std::exception& e) {
        // Exceptions that are not OS errors carry EIO as their code.
        return EncodeFrame(header.Kind, EIO, e.what());
    }
}

} // namespace

int RunSvcMgrBridge(int inFd, int outFd) {
    // A client that goes away must end the bridge through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The client waits for the hello frame before sending anything; if it cannot be written, the
    // bridge ends at once.
    if (!WriteAll(outFd, EncodeFrame(KindHello, 0, Version)))
        return 1;
    for (;;) {
        unsigned char raw[HeaderSize];
        int got = ReadExact(inFd, raw, sizeof raw);
        // An input that ends cleanly between frames is the normal way the bridge finishes.
        if (got == 0)
            return 0;
        TFrameHeader header;
        if (got < 0 || !DecodeHeader(raw, header)) {
            std::fprintf(stderr, "svcmgr bridge: broken request stream\n");
            return 1;
        }
        std::string payload(header.Length, '\0');
        // An empty payload needs no read; ReadExact would return 0 for a zero length.
        if (header.Length > 0 && ReadExact(inFd, payload.data(), payload.size()) != 1) {
            std::fprintf(stderr, "svcmgr bridge: broken request stream\n");
            return 1;
        }
        // With SIGPIPE ignored, a client that has gone away makes this write fail, which ends the
        // loop with 1.
        if (!WriteAll(outFd, Relay(header, payload)))
            return 1;
    }
}

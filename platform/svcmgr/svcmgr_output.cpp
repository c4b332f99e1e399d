#include "platform/svcmgr/svcmgr_output.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/fdwrite.h"
#include "platform/remotepc.h"

namespace {

// Length of the longest prefix of `text` that does not end inside a UTF-8 sequence, so that a
// piece of a long line cut there does not break a character that the next piece completes.
size_t CompleteSequencesLength(std::string_view text) {
    size_t start = text.size();
    for (size_t back = 0; back < 3 && start > 0; ++back) {
        const unsigned char c = static_cast<unsigned char>(text[start - 1]);
        if ((c & 0xC0) != 0x80)
            break;
        --start;
    }
    if (start == 0)
        return text.size();
    const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
    const size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const size_t present = text.size() - start + 1;
    return expected > present && lead >= 0xC0 ? start - 1 : text.size();
}

} // namespace

std::string PrintableServiceLine(std::string_view line) {
    // Tabs are kept: the shared replacement treats them as the controls they are elsewhere.
    std::string out;
    out.reserve(line.size());
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        out += PrintableRemoteText(line.substr(start, tab - start));
        if (tab == std::string_view::npos)
            return out;
        out += '\t';
        start = tab + 1;
    }
}

TOutputRelay::TOutputRelay() {
    for (int target : {1, 2}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw OSErrorFromErrno(errno);
        TStream& stream = streams_[target - 1];
        stream.Read.Reset(fds[0]);
        stream.Write.Reset(fds[1]);
        stream.Target = target;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
}

void TOutputRelay::ConnectProgram() {
    for (TStream& stream : streams_) {
        if (dup2(stream.Write.Get(), stream.Target) < 0)
            throw OSErrorFromErrno(errno);
    }
    CloseAll();
}

void TOutputRelay::CloseWriteEnds() {
    for (TStream& stream : streams_)
        stream.Write.Reset();
}

void TOutputRelay::CloseAll() {
    for (TStream& stream : streams_) {
        stream.Read.Reset();
        stream.Write.Reset();
    }
}

std::vector<int> TOutputRelay::OpenReadEnds() const {
    std::vector<int> fds;
    for (const TStream& stream : streams_)
        if (stream.Read)
            fds.push_back(stream.Read.Get());
    return fds;
}

void TOutputRelay::Pump(int fd) {
    for (TStream& stream : streams_)
        if (stream.Read && stream.Read.Get() == fd)
            PumpStream(stream);
}

void TOutputRelay::Drain() {
    for (TStream& stream : streams_) {
        while (stream.Read && PumpStream(stream)) {
        }
        if (stream.Read)
            Finish(stream);
    }
}

void TOutputRelay::Emit(TStream& stream, std::string_view line) {
    // A manager's output that has gone away drops the line.
    WriteAll(stream.Target, PrintableServiceLine(line) + "\n");
}

// Reads once from the pipe, emits the complete lines and cuts a line that reached the bound.
// False when the pipe held nothing (EAGAIN) or ended; at its end (or an error) the last piece
// goes out and the pipe is closed.
bool TOutputRelay::PumpStream(TStream& stream) {
    char buffer[MaxRelayedLine];
    ssize_t got;
    while ((got = read(stream.Read.Get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (got < 0 && errno == EAGAIN)
        return false;
    if (got <= 0) {
        Finish(stream);
        return false;
    }
    stream.Pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = stream.Pending.find('\n', start)) != std::string::npos; start = end + 1)
        Emit(stream, std::string_view(stream.Pending).substr(start, end - start));
    stream.Pending.erase(0, start);
    while (stream.Pending.size() >= MaxRelayedLine) {
        std::string_view piece = std::string_view(stream.Pending).substr(0, MaxRelayedLine);
        const size_t length = CompleteSequencesLength(piece);
        Emit(stream, piece.substr(0, length));
        stream.Pending.erase(0, length);
    }
    return true;
}

void TOutputRelay::Finish(TStream& stream) {
    if (!stream.Pending.empty())
        Emit(stream, stream.Pending);
    stream.Pending.clear();
    stream.Read.Reset();
}

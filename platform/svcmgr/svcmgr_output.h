// What a service running as root prints, passed on to the manager's standard output and error.
// The program's standard output and error are pipes that the launcher reads; each line goes on
// to the launcher's own descriptor of the same number (the manager's) with every control
// character (C0 but tab, DEL, C1) and every byte outside well-formed UTF-8 replaced by '?', so
// that nothing the service echoes (a peer's answer, say) acts on root's terminal or journal.
// A line is held until its newline, at most MaxRelayedLine bytes: a longer one goes on in
// pieces, each ended by a newline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/uniquefd.h"

inline constexpr size_t MaxRelayedLine = 4096;

// `line` (without its newline) as it is written to the manager's output.
std::string PrintableServiceLine(std::string_view line);

class TOutputRelay {
public:
    // Makes the pipes; raises EOSError when they cannot be made.
    TOutputRelay();

    // In the program's process: the write ends become its fds 1 and 2, the rest is closed.
    void ConnectProgram();
    // In the launcher once the program's process is forked: only the read ends stay.
    void CloseWriteEnds();
    // In a process that neither writes nor reads (the PID namespace's init).
    void CloseAll();

    // Read ends still open, for poll().
    std::vector<int> OpenReadEnds() const;
    // Relays one read's worth of what `fd` holds (without waiting); at its end, the last piece
    // of a line.
    void Pump(int fd);
    // Relays whatever the pipes hold now and their last pieces of lines, and closes them (a
    // writer left behind cannot hold the launcher).
    void Drain();

private:
    struct TStream {
        TUniqueFd Read;
        TUniqueFd Write;
        int Target = -1;     // the launcher's own fd 1 or 2
        std::string Pending; // the start of a line without its newline yet
    };
    static void Emit(TStream& stream, std::string_view line);
    static bool PumpStream(TStream& stream);
    static void Finish(TStream& stream);

    TStream streams_[2];
};

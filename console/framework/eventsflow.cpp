#include "console/framework/eventsflow.h"

#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <exception>
#include <thread>
#include <unistd.h>

namespace {

// How often the event loop looks whether the work has ended.
constexpr int EndLookIntervalMs = 10;

// The process whose event loop the windows run in, taken at the program's start.
const pid_t EventLoopProcess = ::getpid();

} // namespace

void RunVoidWhileEventsFlow(const std::function<void()>& Work) {
    // A process forked from the windows' one has no event loop to keep going (the threads that
    // share its state did not survive the fork): the work runs at once.
    if (::getpid() != EventLoopProcess) {
        Work();
        return;
    }
    std::exception_ptr failure;
    std::atomic<bool> ended{false};
    std::thread thread([&] {
        try {
            Work();
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
    });
    // The end is looked for by a timer of this thread rather than signalled from the work's
    // thread, so that nothing but this thread touches its event loop.
    QEventLoop loop;
    QTimer look;
    look.setInterval(EndLookIntervalMs);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (ended)
            loop.quit();
    });
    look.start();
    if (!ended)
        loop.exec();
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

/*
 * Runs a service in its own process. RunService opens the channel to the manager and routes pipe
 * binding through it. It then starts a TServiceThread and dispatches control codes from the
 * channel until that thread signals an eventfd on finishing. The thread runs OnStart, then either
 * OnExecute or its own waiting request loop, then a final pass over whatever is still queued.
 * Control codes reach the thread through a mutex-guarded queue that PostRequest fills and
 * ProcessRequests drains. Each status report is built under statusMutex_ and sent over the
 * channel. Stop and shutdown run on the service thread and end it through Terminate.
 */
#include "platform/svcapp.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/namedpipe.h"
#include "platform/svcapp_channel.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcmgr/svcmgr_texts.h"

namespace {

std::string Failure(const char* action, const std::exception& e) {
    return svcproto::Format(svctext::AppServiceFailed, action, e.what());
}

bool IsPending(TCurrentStatus status) {
    return status == csStartPending || status == csStopPending || status == csContinuePending ||
           status == csPausePending;
}

} // namespace

// --- TServiceThread ---

TServiceThread::TServiceThread(TService& service) : service_(service) {}

TServiceThread::~TServiceThread() {
    WaitFor();
}

void TServiceThread::Start(std::function<void()> finished) {
    // finished is called after Execute returns, also after a failed start, so the eventfd that
    // RunService polls is written whenever Execute returns.
    thread_ = std::thread([this, finished = std::move(finished)] {
        threadId_ = std::this_thread::get_id();
        Execute();
        finished();
    });
    threadId_ = thread_.get_id();
}

void TServiceThread::WaitFor() {
    if (thread_.joinable()) {
        thread_.join();
        threadId_ = std::thread::id();
    }
}

void TServiceThread::Terminate() {
    std::lock_guard lock(mutex_);
    terminated_ = true;
    wake_.notify_all();
}

void TServiceThread::PostRequest(uint32_t CtrlCode) {
    {
        std::lock_guard lock(mutex_);
        auto interrogation =
            std::find(queue_.begin(), queue_.end(), uint32_t{SERVICE_CONTROL_INTERROGATE});
        // Every code except an interrogation is inserted ahead of a waiting interrogation, not
        // only stop and shutdown. Example: with queue [INTERROGATE], posting STOP gives [STOP,
        // INTERROGATE]. Posting a second INTERROGATE adds nothing and falls through to
        // ReportStatus.
        if (CtrlCode != SERVICE_CONTROL_INTERROGATE || interrogation == queue_.end()) {
            // A stop or shutdown goes before the interrogation that waits, so that a job that
            // looks at the first request sees it at once.
            queue_.insert(CtrlCode == SERVICE_CONTROL_INTERROGATE ? queue_.end() : interrogation,
                          CtrlCode);
            wake_.notify_all();
            return;
        }
    }
    // One interrogation waits already: this one is answered from the current status, so that
    // interrogations from many users never pile up in the queue.
    service_.ReportStatus();
}

bool TServiceThread::PeekFirstRequest(uint32_t& CtrlCode) const {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return false;
    CtrlCode = queue_.front();
    return true;
}

bool TServiceThread::IsQueued(uint32_t CtrlCode) const {
    std::lock_guard lock(mutex_);
    return std::find(queue_.begin(), queue_.end(), CtrlCode) != queue_.end();
}

void TServiceThread::ProcessRequests(bool WaitForMessage) {
    for (;;) {
        uint32_t code;
        {
            std::unique_lock lock(mutex_);
            if (WaitForMessage) {
                // Termination wins even when requests are still queued. Those requests are left
                // for the later pass with WaitForMessage false, which drains the queue without
                // waiting.
                wake_.wait(lock, [this] { return terminated_ || !queue_.empty(); });
                if (terminated_)
                    break;
            } else if (queue_.empty()) {
                break;
            }
            code = queue_.front();
            queue_.pop_front();
        }
        // Dispatch runs after the lock is released, so a handler can post requests or peek at the
        // queue without blocking on mutex_.
        Dispatch(code);
    }
}

void TServiceThread::Dispatch(uint32_t CtrlCode) {
    switch (CtrlCode) {
    case SERVICE_CONTROL_STOP:
        // Once terminated, the stop has been carried out: a repeated request is dropped so
        // that the stop handler never runs twice.
        if (!Terminated())
            service_.DoStop();
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        if (!Terminated())
            service_.DoShutdown();
        break;
    case SERVICE_CONTROL_INTERROGATE:
        service_.ReportStatus();
        break;
    default: // pause, continue and custom codes are not accepted
        break;
    }
}

void TServiceThread::Execute() {
    service_.SetStatus(csStartPending);
    // Started begins as true, so a service with no OnStart, or one whose handler leaves the flag
    // set, goes on to run.
    bool Started = true;
    try {
        if (service_.OnStart)
            service_.OnStart(&service_, Started);
    } catch (const std::exception& e) {
        service_.LogMessage(Failure(svctext::AppActionStart, e));
        Started = false;
    }
    // A failed start leaves the status at start-pending. RunService reports stopped once this
    // thread has ended.
    if (!Started)
        return;
    try {
        service_.SetStatus(csRunning);
        if (service_.OnExecute)
            service_.OnExecute(&service_);
        else
            ProcessRequests(true);
        // After OnExecute or the waiting loop ends, the requests still queued are handled once
        // more, for example a stop posted while OnExecute was returning.
        ProcessRequests(false);
    } catch (const std::exception& e) {
        service_.LogMessage(Failure(svctext::AppActionExecute, e));
    }
}

// --- TService ---

TService::TService() = default;

TService::~TService() = default;

bool TService::AccountDirectories(std::vector<std::string>& Directories) {
    Directories.clear();
    return true;
}

void TService::Controller(uint32_t CtrlCode) {
    if (serviceThread_)
        serviceThread_->PostRequest(CtrlCode);
}

TCurrentStatus TService::Status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

void TService::SetStatus(TCurrentStatus Value) {
    {
        std::lock_guard lock(statusMutex_);
        if (status_ != Value)
            checkPoint_ = 0; // a new state counts its checkpoints from 1 again
        status_ = Value;
    }
    ReportStatus();
}

void TService::ReportStatus() {
    std::lock_guard lock(statusMutex_);
    TServiceStatus report;
    report.CurrentState = status_;
    // Start-pending, stop-pending and stopped accept no controls. Every other state accepts
    // shutdown, and accepts stop only when AllowStop is set.
    if (status_ != csStartPending && status_ != csStopped && status_ != csStopPending) {
        report.ControlsAccepted = SERVICE_ACCEPT_SHUTDOWN;
        if (AllowStop)
            report.ControlsAccepted |= SERVICE_ACCEPT_STOP;
    }
    // Example: going from running to csStopPending resets checkPoint_ to 0 in SetStatus, so the
    // first report carries checkpoint 1 and each later report in that state 2, 3 and so on. A
    // settled state leaves the report's checkpoint unset and resets the count.
    if (IsPending(status_)) {
        report.CheckPoint = ++checkPoint_;
        report.WaitHint = WaitHint;
    } else {
        checkPoint_ = 0;
    }
    // A nonzero ErrCode takes precedence: Win32ExitCode becomes ERROR_SERVICE_SPECIFIC_ERROR and
    // ErrCode travels beside it. Otherwise Win32ErrCode goes out as it is.
    if (ErrCode != 0) {
        report.Win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        report.ServiceSpecificExitCode = ErrCode;
    } else {
        report.Win32ExitCode = Win32ErrCode;
    }
    // Without a channel, before RunService or after its end, the report is built and the
    // checkpoint advanced, but nothing is sent.
    if (channel_)
        channel_->Send(report);
}

void TService::LogMessage(const std::string& Message, int EventType) {
    EventLogger()->LogMessage(Message, EventType);
}

TEventLogger* TService::EventLogger() {
    // The logger is created lazily under its own mutex, so concurrent first calls still produce a
    // single logger.
    std::lock_guard lock(loggerMutex_);
    if (!eventLogger_)
        eventLogger_ = std::make_unique<TEventLogger>(Name);
    return eventLogger_.get();
}

void TService::DoStop() {
    // previous is restored when OnStop refuses or throws, so a refused stop returns the service to
    // the state it had, for example running.
    TCurrentStatus previous = Status();
    SetStatus(csStopPending);
    bool Stopped = true;
    try {
        if (OnStop)
            OnStop(this, Stopped);
    } catch (const std::exception& e) {
        LogMessage(Failure(svctext::AppActionStop, e));
        Stopped = false;
    }
    if (Stopped)
        serviceThread_->Terminate();
    else
        SetStatus(previous);
}

void TService::DoShutdown() {
    SetStatus(csStopPending);
    try {
        if (OnShutdown)
            OnShutdown(this);
    } catch (const std::exception& e) {
        LogMessage(Failure(svctext::AppActionShutdown, e));
    }
    // A shutdown cannot be refused.
    serviceThread_->Terminate();
}

int TService::RunService(int channelFd) {
    channel_ = std::make_unique<TServiceChannel>(channelFd);
    // The pipe directory is root's: the manager binds this service's pipes, whatever account
    // the service runs under, and keeps their names as this service's.
    TServiceChannel* channel = channel_.get();
    SetPipeBinder([channel](const std::string& name, mode_t mode) {
        return channel->BindPipe(name, static_cast<unsigned>(mode));
    });
    TUniqueFd finished(eventfd(0, EFD_CLOEXEC));
    serviceThread_ = std::make_unique<TServiceThread>(*this);
    int finishedFd = finished.Get();
    // The callback captures only the descriptor number. finished stays open until RunService
    // returns, and that happens only after WaitFor has joined the thread.
    serviceThread_->Start([finishedFd] {
        uint64_t one = 1;
        ssize_t ignored = write(finishedFd, &one, sizeof one);
        (void)ignored;
    });

    // The control dispatcher: control codes from the manager go to the controller until
    // the service thread has ended. A lost manager counts as a system shutdown.
    TServiceController controller = GetServiceController();
    bool channelOpen = true;
    for (;;) {
        // After the channel closes, its slot holds -1, which poll skips, so a closed channel
        // cannot wake the loop over and over.
        pollfd fds[2] = {{finishedFd, POLLIN, 0}, {channelOpen ? channel_->Fd() : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // The thread's end is checked before the channel, so no further control code is delivered
        // once the thread has finished.
        if (fds[0].revents)
            break;
        if (!fds[1].revents)
            continue;
        uint32_t code = 0;
        switch (channel_->Receive(code)) {
        case TServiceChannel::TReceived::Control:
            // A controller from GetServiceController takes precedence over Controller, which only
            // queues the code for the service thread.
            if (controller)
                controller(code);
            else
                Controller(code);
            break;
        case TServiceChannel::TReceived::Closed:
            channelOpen = false;
            Controller(SERVICE_CONTROL_SHUTDOWN);
            break;
        case TServiceChannel::TReceived::Nothing:
            break;
        }
    }
    serviceThread_->WaitFor();
    // Stopped is reported only after the join, so it follows every handler. The binder is cleared
    // before channel_ is reset because the binder lambda holds a raw pointer to that channel.
    SetStatus(csStopped);
    serviceThread_.reset();
    SetPipeBinder(nullptr);
    channel_.reset();
    return 0;
}

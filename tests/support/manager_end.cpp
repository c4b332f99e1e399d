/*
 * Plays the manager's end of a service channel for tests. The constructor makes a socket pair,
 * keeps one end and starts a reader thread on it, then runs RunService asynchronously on the other
 * end. The reader answers pipe-bind requests on the descriptor that came with each one and queues
 * every other message as a status report. The test's calls wait on that queue under one mutex and
 * condition variable. Close has to come before waiting on the future, since shutting the socket is
 * what ends the reader.
 */
#include "tests/support/manager_end.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fdpassing.h"
#include "platform/namedpipe.h"
#include "platform/svcmgr/svcmgr_proto.h"
#include "platform/svcroot.h"

ManagerEnd::ManagerEnd(TService& service) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error("socketpair");
    fd_.Reset(pair[0]);
    // The service is captured by reference, so it must outlive this object; the destructor waits
    // for RunService to return.
    int serviceFd = pair[1];
    reader_ = std::thread([this] { ReadChannel(); });
    done_ = std::async(std::launch::async,
                       [&service, serviceFd] { return service.RunService(serviceFd); });
}

ManagerEnd::~ManagerEnd() {
    Close();
    if (done_.valid())
        done_.wait();
    // The service has ended: its socket files go, as the manager removes them.
    for (const std::string& path : boundPipes_)
        unlink(path.c_str());
}

void ManagerEnd::Close() {
    if (fd_)
        shutdown(fd_.Get(), SHUT_RDWR); // ends the reader's wait
    if (reader_.joinable())
        reader_.join();
    // The descriptor is released only after the join, so the reader never reads from a closed
    // descriptor.
    fd_.Reset();
}

void ManagerEnd::ReadChannel() {
    for (;;) {
        TReceivedMessage message = ReceiveWithDescriptor(fd_.Get());
        // An empty message means the channel ended. Setting closed_ lets waiting callers return at
        // once instead of waiting out their timeout.
        if (message.Data.empty()) {
            std::lock_guard lock(mutex_);
            closed_ = true;
            arrived_.notify_all();
            return;
        }
        const std::string& data = message.Data;
        try {
            // Only PipeBind is answered here; any other operation is decoded as a status report.
            if (svcproto::ChannelOp(data.data(), data.size()) ==
                static_cast<uint16_t>(svcproto::TOp::PipeBind)) {
                std::string name;
                uint32_t mode = 0;
                svcproto::DecodePipeBind(data.data(), data.size(), name, mode);
                try {
                    TUniqueFd listener(ReplacePipeListener(name, mode));
                    std::lock_guard lock(mutex_);
                    boundPipes_.push_back(PipeSocketPath(name));
                    SendWithDescriptor(message.Fd.Get(), svcproto::EncodePipeBound(0, ""),
                                       listener.Get());
                } catch (const EOSError& e) {
                    std::string answer = svcproto::EncodePipeBound(e.Code, e.what());
                    send(message.Fd.Get(), answer.data(), answer.size(), MSG_NOSIGNAL);
                }
                continue;
            }
            TServiceStatus status = svcproto::DecodeStatusReport(data.data(), data.size());
            std::lock_guard lock(mutex_);
            reports_.push_back(status);
            arrived_.notify_all();
        } catch (const EOSError&) {
            ADD_FAILURE() << "malformed channel message";
        }
    }
}

void ManagerEnd::Send(uint32_t code) {
    std::string message = svcproto::EncodeControlCode(code);
    ASSERT_EQ(send(fd_.Get(), message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
}

std::optional<TServiceStatus> ManagerEnd::TryNextStatus(int timeoutMs) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return !reports_.empty() || closed_; });
    // After a timeout or close, queued reports are still returned; none only when the queue is
    // empty.
    if (reports_.empty())
        return std::nullopt;
    TServiceStatus status = reports_.front();
    reports_.pop_front();
    return status;
}

TServiceStatus ManagerEnd::NextStatus() {
    auto status = TryNextStatus(5000);
    if (!status) {
        ADD_FAILURE() << "no status report";
        return TServiceStatus{0, 0, 0, 0, 0, 0, 0, 0, -1};
    }
    return *status;
}

TServiceStatus ManagerEnd::AwaitState(uint32_t state) {
    for (;;) {
        auto status = TryNextStatus(5000);
        if (!status) {
            ADD_FAILURE() << "no status " << state;
            return {};
        }
        if (status->CurrentState == state)
            return *status;
    }
}

std::vector<TServiceStatus> ManagerEnd::Reports(int timeoutMs) {
    std::vector<TServiceStatus> reports;
    // Only the first wait uses timeoutMs; later ones pass 0 and just drain the queue, so three
    // queued reports come back without further waiting.
    while (auto status = TryNextStatus(reports.empty() ? timeoutMs : 0))
        reports.push_back(*status);
    return reports;
}

bool ManagerEnd::Finished(int timeoutMs) {
    // This does not consume the future, so Result can still be called afterwards.
    return done_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

#include "console/framework/svcctrl.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/langtext.h"
#include "console/framework/oserror.h"
#include "platform/svcmgr/svcmgr_client.h"
#include "platform/svcmgr/svcmgr_texts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto StopWait = std::chrono::milliseconds(2000);
// How often the state is looked at while a wait runs.
constexpr auto StateLookInterval = std::chrono::milliseconds(100);

// Queries until the service reaches `target` or shows no progress. Each wait lasts
// `wait(status)` of the status that began it; the state is looked at every
// StateLookInterval meanwhile, so that a service that reaches the target ends the wait at
// once, and the checkpoints are compared at the end of the whole wait, so that a service that
// makes progress slowly is still waited for.
template <class Wait>
TServiceStatus WaitForState(const TScService& service, TServiceStatus status, uint32_t target,
                            Wait&& wait) {
    while (status.CurrentState != target) {
        const uint32_t checkpoint = status.CheckPoint;
        const Clock::time_point end = Clock::now() + wait(status);
        do {
            const Clock::duration left = std::max(end - Clock::now(), Clock::duration::zero());
            std::this_thread::sleep_for(std::min<Clock::duration>(StateLookInterval, left));
            status = OSCall([&] { return service.QueryStatus(); });
            if (status.CurrentState == target)
                return status;
        } while (Clock::now() < end);
        if (status.CheckPoint <= checkpoint)
            break;
    }
    return status;
}

} // namespace

void StartServiceAndWait(const TScManager& Manager, const std::string& ServiceName) {
    TScService service = OSCall(
        [&] { return Manager.OpenService(ServiceName, SERVICE_START | SERVICE_QUERY_STATUS); });
    OSCall([&] {
        service.Start();
        return 0;
    });
    TServiceStatus status = OSCall([&] { return service.QueryStatus(); });
    status = WaitForState(service, status, SERVICE_RUNNING, [](const TServiceStatus& last) {
        return std::chrono::milliseconds(last.WaitHint);
    });
    if (status.CurrentState != SERVICE_RUNNING)
        throw Exception(langtext::FailedToStartService);
}

void StopServiceAndWait(const TScManager& Manager, const std::string& ServiceName) {
    TScService service = OSCall(
        [&] { return Manager.OpenService(ServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS); });
    OSCall([&] { return service.Control(SERVICE_CONTROL_STOP); });
    TServiceStatus status = OSCall([&] { return service.QueryStatus(); });
    status = WaitForState(service, status, SERVICE_STOPPED,
                          [](const TServiceStatus&) { return StopWait; });
    if (status.CurrentState != SERVICE_STOPPED)
        throw Exception(langtext::FailedToStopService);
}

std::string ServiceStateText(uint32_t State) {
    return svctext::ServiceStateText(State);
}

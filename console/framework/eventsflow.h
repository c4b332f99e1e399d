// Work that waits on a service manager or a service, run so that the window stays live: the
// window thread's event loop goes on (repaints, clicks, timer ticks) while the work runs on a
// thread of its own.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Runs `Work` on a thread of its own and lets the calling thread's event loop run until it has
// ended; an exception of `Work` is raised here. `Work` must not touch widgets. When the
// application quits meanwhile, the end of `Work` is awaited without the event loop. In a
// process forked from the program, `Work` runs at once.
void RunVoidWhileEventsFlow(const std::function<void()>& Work);

// The same, returning the result of `work`.
template <class Work> auto RunWhileEventsFlow(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        RunVoidWhileEventsFlow(std::function<void()>(std::forward<Work>(work)));
    } else {
        std::optional<Result> result;
        RunVoidWhileEventsFlow([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

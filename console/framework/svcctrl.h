// Starting and stopping a service through the service manager, waiting until it has reached
// the target state, and the display text of a service state. The caller owns the manager
// handle (of this PC or of another one). Both waits block the calling thread: the console
// runs them on a thread of its own (RunWhileEventsFlow).
#pragma once

#include <cstdint>
#include <string>

class TScManager;

// Returns once the service runs, looking at its state every 100 ms. Keeps waiting as long as
// the service advances its checkpoint over each wait hint it gives; raises "Failed to start
// service" at the end of the first wait without progress, and the console's operating-system
// error when a manager call fails.
void StartServiceAndWait(const TScManager& Manager, const std::string& ServiceName);

// Returns once the service is stopped, comparing the checkpoints every 2 s, by the same rule;
// "Failed to stop service" when the service stops making progress. Stopping a service that is
// already stopped raises the manager's error for the stop control.
void StopServiceAndWait(const TScManager& Manager, const std::string& ServiceName);

// "Service stopped", "Service starting...", ... for the states 1 to 7; "Service state unknown"
// for any other value.
std::string ServiceStateText(uint32_t State);

#pragma once
#include <chrono>

// The agent's start-up wiring, apart from the entry point so tests can use it.
namespace rh::app {

// Holds back SIGINT and SIGTERM (Ctrl+C and console close on Windows) from
// handlers, for waitForStopRequest to take. Call first, before any thread
// starts: threads inherit the mask.
void holdStopRequests();

// Sleeps until a stop request arrives; the process does not wake meanwhile.
void waitForStopRequest();

// The cloud link's start-up (it comes first), with the background tasks it
// starts when the stored settings ask for them.
void initCloud();

// Ends the cloud link's background tasks (a service stop), waiting at most
// `deadline`; true when all ended.
bool stopCloud(std::chrono::milliseconds deadline);

}  // namespace rh::app

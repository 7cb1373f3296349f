#include <windows.h>

#include "app/app.hpp"

namespace rh::app {

namespace {
// Manual-reset: set once, by the console's control handler.
HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent);
  return TRUE;
}
}  // namespace

void holdStopRequests() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

void waitForStopRequest() { WaitForSingleObject(stopEvent, INFINITE); }

}  // namespace rh::app

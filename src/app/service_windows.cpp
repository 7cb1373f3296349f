/*
 * Windows service support. runsAsService takes a process snapshot and checks whether this
 * process's parent is services.exe. runAsService fills one Dispatch, publishes it in current, and
 * blocks in the service control dispatcher, which then calls serviceMain. serviceMain registers
 * onControl to queue every control code and runs the handler with an outlet that forwards status
 * to SetServiceStatus. When the handler returns, it reports the stopped state with the handler's
 * exit codes. current is valid only while runAsService is on the stack.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>

#include "app/service.hpp"
#include "codec/utf16_windows.hpp"

namespace rh::app {

namespace {

struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  ControlRequests requests;
  SERVICE_STATUS_HANDLE handle = nullptr;
};
// Set by runAsService for the one service this process runs.
Dispatch* current = nullptr;

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  // Every code, Interrogate included, is queued and acknowledged; the handler decides what
  // matters.
  static_cast<Dispatch*>(context)->requests.push(control);
  return NO_ERROR;
}

void report(SERVICE_STATUS_HANDLE handle, const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.currentState;
  st.dwControlsAccepted = s.controlsAccepted;
  st.dwWin32ExitCode = s.win32ExitCode;
  st.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  SetServiceStatus(handle, &st);
}

// Runs on the dispatcher's own thread for the service.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *current;
  d.handle = RegisterServiceCtrlHandlerExW(d.name.c_str(), onControl, &d);
  // Without a status handle nothing can be reported, so the handler is not run.
  if (!d.handle) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(toUtf8(argv[i]));
  const auto [specific, code] =
      d.handler->Execute(args, d.requests, [&d](const ServiceStatus& s) { report(d.handle, s); });
  ServiceStatus stopped;
  stopped.currentState = kStateStopped;
  // For example, {true, 7} reports ERROR_SERVICE_SPECIFIC_ERROR with specific code 7, and {false,
  // 0} reports 0 and 0.
  stopped.win32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : code;
  stopped.serviceSpecificExitCode = specific ? code : 0;
  report(d.handle, stopped);
}

// Closes a handle of the tool-help API on every way out.
struct Snapshot {
  HANDLE h;
  ~Snapshot() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

Result<bool> runsAsService() {
  // The service control manager starts every service process itself.
  Snapshot snap{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snap.h == INVALID_HANDLE_VALUE) return fail("cannot list processes");
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return fail("this process is not listed");
  e.dwSize = sizeof(e);
  // A second walk over the same snapshot, from its start, looks up the parent's entry by ID.
  for (BOOL more = Process32FirstW(snap.h, &e); more; more = Process32NextW(snap.h, &e)) {
    // Case-insensitive name compare; a parent no longer listed falls through to false.
    if (e.th32ProcessID == parent) return _wcsicmp(e.szExeFile, L"services.exe") == 0;
  }
  return false;
}

// The readiness callback is unnamed and unused on this platform.
Error runAsService(const std::string& name, ServiceHandler& handler, const std::function<bool()>&) {
  Dispatch d;
  d.name = toWide(name);
  d.handler = &handler;
  current = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  // Cleared once the dispatcher returns, because d is about to go out of scope.
  current = nullptr;
  if (!ok) return "cannot reach the service control manager (error " + std::to_string(GetLastError()) + ")";
  return {};
}

}  // namespace rh::app

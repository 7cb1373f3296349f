// The real executable as a service of Wine's (or Windows') service control
// manager, installed with its sc tool.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kStatusBody = "{\"last_print\":\"0001-01-01T00:00:00Z\",\"paused\":false}\n";

// The build's path as Windows sees it: the host's root is drive Z: under Wine.
std::string agentPath() {
  std::string p = RH_AGENT_EXE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

DWORD stateOf(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  return QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
}

bool answers() {
  try {
    return rh::test::request(8000, "GET", "/api/status").body == kStatusBody;
  } catch (...) {
    return false;
  }
}

struct ServiceHandles {
  SC_HANDLE scm = nullptr;
  SC_HANDLE svc = nullptr;
  ~ServiceHandles() {
    if (svc) {
      SERVICE_STATUS st{};
      ControlService(svc, SERVICE_CONTROL_STOP, &st);
      CloseServiceHandle(svc);
      std::system("sc delete relayHARBOR >nul 2>&1");
    }
    if (scm) CloseServiceHandle(scm);
  }
};

TEST(WindowsService, StartsAnswersIgnoresInterrogateAndStopsWithin5s) {
  ServiceHandles h;
  h.scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(h.scm);
  // One left by an aborted run goes first.
  if (SC_HANDLE old = OpenServiceW(h.scm, L"relayHARBOR", SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS st{};
    ControlService(old, SERVICE_CONTROL_STOP, &st);
    DeleteService(old);
    CloseServiceHandle(old);
  }
  const std::string bin = "\"" + agentPath() + "\"";
  h.svc = CreateServiceA(h.scm, "relayHARBOR", "relayHARBOR", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr, nullptr,
                         nullptr);
  ASSERT_TRUE(h.svc) << GetLastError();
  // A fresh Wine prefix keeps its service database locked, or does not see a
  // new service, while its own services still start (each of them may take
  // the manager's 10 s limit): the start is retried.
  DWORD refusal = 0;
  const bool started = rh::test::waitFor(
      [&] {
        if (StartServiceW(h.svc, 0, nullptr)) return true;
        refusal = GetLastError();
        return false;
      },
      90s);
  if (!started && (refusal == ERROR_SERVICE_DATABASE_LOCKED || refusal == ERROR_SERVICE_DOES_NOT_EXIST ||
                   refusal == ERROR_SERVICE_REQUEST_TIMEOUT)) {
    GTEST_SKIP() << "the service manager of this Wine prefix refused the start (error " << refusal << ")";
  }
  ASSERT_TRUE(started) << refusal;
  ASSERT_TRUE(rh::test::waitFor([&] { return stateOf(h.svc) == SERVICE_RUNNING; }, 30s));
  ASSERT_TRUE(rh::test::waitFor(answers, 30s));

  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(h.svc, &st));
  EXPECT_EQ(st.dwControlsAccepted, 5u);  // stop and shutdown
  EXPECT_TRUE(ControlService(h.svc, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(stateOf(h.svc), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(answers());

  const auto stopAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(h.svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(rh::test::waitFor([&] { return stateOf(h.svc) == SERVICE_STOPPED; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
  ASSERT_TRUE(QueryServiceStatus(h.svc, &st));
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  EXPECT_FALSE(answers());
}

}  // namespace
